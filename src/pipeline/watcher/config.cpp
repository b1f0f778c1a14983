/*
 * Fills unset timings and build slots in place, then separately checks the name, source and
 * factories. Neither step relies on the other: validation reads none of the values that the
 * defaults change. It stops at the first failure, so the order of its checks decides which message
 * a caller sees.
 */
#include "pipeline/watcher/config.h"

#include <set>

#include "core/text/text.h"

namespace quorvand::pipeline::watcher {

namespace {

using namespace std::chrono_literals;

void defaultWhenUnset(core::Duration& d, core::Duration def) {
  if (d <= core::Duration::zero()) d = def;
}

}  // namespace

void Config::ApplyDefaults() {
  defaultWhenUnset(DrainTimeout, 120s);
  defaultWhenUnset(DrainRetryInterval, 60s);
  defaultWhenUnset(MaxDrainRetryInterval, 3600s);
  // Must follow both defaults: with an interval of 7200 s and no cap set, the cap first becomes
  // 3600 s and is then raised to 7200 s.
  if (MaxDrainRetryInterval < DrainRetryInterval) MaxDrainRetryInterval = DrainRetryInterval;
  // Negative is kept: none was configured (the stop bounds itself).
  if (ShutdownDrainTimeout == core::Duration::zero()) ShutdownDrainTimeout = 10s;
  if (MaxParallelBuilds <= 0) MaxParallelBuilds = 4;
  defaultWhenUnset(RestartPause, 100ms);
  defaultWhenUnset(MinBackoff, 100ms);
  defaultWhenUnset(MaxBackoff, 10s);
  if (MaxBackoff < MinBackoff) MaxBackoff = MinBackoff;
  defaultWhenUnset(WatchdogGrace, 300s);
}

core::Result<void> Config::Validate() const {
  if (Name.empty()) return core::Fail("watcher: name is required");
  if (!Source) return core::Fail("watcher: source is required");
  if (Factories.empty()) return core::Fail("watcher: at least one factory is required");
  std::set<std::string> seen;
  for (const auto& f : Factories) {
    // Comes before the call to Name, which would dereference the null pointer.
    if (!f) return core::Fail("watcher: nil factory");
    std::string name = f->Name();
    if (name.empty()) return core::Fail("watcher: factory without a name");
    if (!seen.insert(name).second) return core::Fail("watcher: duplicate factory name " + core::text::Quote(name));
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::watcher
