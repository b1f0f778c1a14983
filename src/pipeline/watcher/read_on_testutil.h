// Clock driving shared by the read-on tests.
#pragma once

#include <chrono>
#include <future>

#include "core/clock.h"
#include "pipeline/watcher/read_on.h"

namespace quorvand::pipeline::watcher {

// Moves the clock one read-on tick at a time (once a timer is armed on it)
// until f is ready, letting tasks that run in real time (the probe, a
// pipeline's own checks) answer between ticks. False when f is still not ready after a generous bound.
template <typename T>
bool driveUntil(core::FakeClock& clock, std::future<T>& f) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 3000; ++i) {
    if (f.wait_for(1ms) == std::future_status::ready) return true;
    clock.BlockUntilTimers(1, 100ms);
    clock.Advance(readOn::kTick);
  }
  return f.wait_for(0s) == std::future_status::ready;
}

}  // namespace quorvand::pipeline::watcher
