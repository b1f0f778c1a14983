// Fuzz target for what the status input reads from outside: the output of
// `launchctl list`, of the posture commands, and the updates state stored
// under "macos.updates" and "macos.updates.sent". Any bytes give services
// with labels, settings of 0 or 1, and at most one pending and one change
// event, never a crash.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/status_readers_fuzz/) by the test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/log/logger.h"
#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/status_readers.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline::input::macos;

class storedBytes final : public State {
 public:
  explicit storedBytes(std::string b) : bytes_(std::move(b)) {}
  core::Result<std::string> GetBytes(const core::Context&, std::string_view) override { return bytes_; }
  core::Result<void> SaveBytes(const core::Context&, std::string_view, std::string_view) override {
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
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto services = parseLaunchctlList(text)) {
    for (const auto& s : *services) {
      if (s.label.empty() || (s.running && s.pid <= 0)) std::abort();
    }
  }
  for (const auto& [name, v] : sharingSettings(disabledOverrides(text))) {
    if (v != 0 && v != 1) std::abort();
  }
  (void)firewallState(text);
  (void)xprotectVersion(text);

  StatusOptions o;
  o.Interval = std::chrono::seconds(60);
  o.Events = std::make_shared<HostEvents>();
  o.State = std::make_shared<storedBytes>(text);
  status s(o, statusSources{});
  updatesReading r;
  r.pending = {{"a-1", "", "", false}};
  const Instant now = Instant::FromWall(core::WallTime{std::chrono::seconds(1709294400)});
  updatesCheck c = s.checkUpdates(core::Background(), now, r);
  if (!c.aged) std::abort();  // the store always reads
  if (o.Events->size() < 1 || o.Events->size() > 2) std::abort();
  auto first = o.Events->take();
  auto j = core::jsonx::Parse(first->message);
  if (!j || j->value("event", "") != "updates_pending") std::abort();
  return 0;
}
