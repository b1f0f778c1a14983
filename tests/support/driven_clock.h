// Moving a fake clock past a deadline and then holding it still.
//
// A test that moves the clock until a bounded close ends, and then checks
// how far the clock went, measures how late a loaded machine wakes the
// close's threads as much as the bound. Here the clock goes in steps up to
// a point just past the deadline and stays there, firing only timers that
// are already due; a close bounded by that deadline must then end without
// more of the clock, however slowly its threads run.
//
//   EXPECT_TRUE(testsupport::EndsWithoutMoreClock(clock, [&] { return closed.load(); },
//                                                 start + 10s + 200ms, 20ms));
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/clock.h"

namespace quorvand::testsupport {

inline bool EndsWithoutMoreClock(core::FakeClock& clock, const std::function<bool()>& done, core::SteadyTime until,
                                 core::Duration step, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  using namespace std::chrono_literals;
  while (!done() && clock.Steady() < until) {
    clock.Advance(std::min(step, until - clock.Steady()));
    std::this_thread::sleep_for(100us);
  }
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    clock.Advance(core::Duration::zero());  // timers set for a time already past
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace quorvand::testsupport
