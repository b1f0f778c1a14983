// The settings of one watcher, their defaults and their validation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

struct Config {
  // Log prefix, metric prefix, task label and watchdog name.
  std::string Name;
  std::shared_ptr<watcher::Source> Source;
  // Planned in this order.
  std::vector<std::shared_ptr<Factory>> Factories;
  // Objects for which it returns false are treated as deleted; empty: all pass.
  std::function<bool(const Object&)> Filter;
  core::Duration DrainTimeout{};
  core::Duration DrainRetryInterval{};
  core::Duration MaxDrainRetryInterval{};
  // Zero takes the default (10 s); a negative value means none was
  // configured, and a stop still ends its waits and drains after 10 s.
  core::Duration ShutdownDrainTimeout{};
  int MaxParallelBuilds = 0;
  core::Duration RestartPause{};
  core::Duration MinBackoff{};
  core::Duration MaxBackoff{};
  core::Duration WatchdogGrace{};

  // Fills in every unset timing (and the build slots), raising each cap to
  // at least the interval it caps.
  void ApplyDefaults();
  // The first problem found, or nothing. Durations are not checked.
  core::Result<void> Validate() const;
};

}  // namespace quorvand::pipeline::watcher
