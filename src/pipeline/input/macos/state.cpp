/*
 * Adapts the settings store to the byte-keyed State interface: reads and writes go straight
 * through to the shared store, and store errors are passed back so that Absent can still recognise
 * a key that was never saved.
 */
#include "pipeline/input/macos/state.h"

#include <cstdint>
#include <span>

#include "core/database/errors.h"
#include "settings/store.h"

namespace quorvand::pipeline::input::macos {
namespace {

class settingsState final : public State {
 public:
  explicit settingsState(std::shared_ptr<settings::Store> store) : store_(std::move(store)) {}

  core::Result<std::string> GetBytes(const core::Context& ctx, std::string_view key) override {
    auto b = store_->GetBytes(ctx, key);
    if (!b) return core::Fail(b.error());
    return std::string(b->begin(), b->end());
  }

  core::Result<void> SaveBytes(const core::Context& ctx, std::string_view key, std::string_view bytes) override {
    // The span borrows the caller's bytes and carries their length, so a zero byte inside the
    // value does not end it.
    return store_->SaveBytes(
        ctx, key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

 private:
  std::shared_ptr<settings::Store> store_;
};

}  // namespace

std::shared_ptr<State> NewState(std::shared_ptr<settings::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<settingsState>(std::move(store));
}

bool Absent(const core::Error& err) { return core::Is(err, core::database::EndOfData); }

}  // namespace quorvand::pipeline::input::macos
