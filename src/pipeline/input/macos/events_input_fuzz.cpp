// Fuzz target for the saved last boot that the events input reads back from
// the state ("macos.last_boot"): any stored bytes give at most one boot
// event, whose message is a JSON object beginning with "event":"boot",
// never a crash; bytes that hold the current session give none.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/events_input_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/database/errors.h"
#include "core/jsonx/parse.h"
#include "core/log/logger.h"
#include "pipeline/input/macos/events_input.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline::input::macos;

class bytesState final : public State {
 public:
  explicit bytesState(std::string b) : bytes_(std::move(b)) {}
  core::Result<std::string> GetBytes(const core::Context&, std::string_view) override { return bytes_; }
  core::Result<void> SaveBytes(const core::Context&, std::string_view, std::string_view b) override {
    bytes_ = b;
    return core::Ok();
  }

 private:
  std::string bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    core::log::SetLevels({{"", "fatal"}});
    return true;
  }();
  (void)quiet;
  auto state = std::make_shared<bytesState>(std::string(reinterpret_cast<const char*>(data), size));
  HostEvents hub;
  const core::WallTime boot{std::chrono::seconds(1709280000)};
  checkBoot(core::Background(), state, &hub, "fuzz-session", boot);
  if (hub.size() > 1) std::abort();
  if (auto ev = hub.take()) {
    auto j = core::jsonx::Parse(ev->message);
    if (!j || !j->is_object() || j->value("event", "") != "boot") std::abort();
    if (ev->ackID != "macos_events:boot:fuzz-session" || !ev->ack) std::abort();
    // Acknowledged, the boot is saved; the same boot then posts nothing.
    ev->ack();
    checkBoot(core::Background(), state, &hub, "fuzz-session", boot);
    if (hub.size() != 0) std::abort();
  }
  return 0;
}
