// rescanTicker: the rescans of every rotated input of the process on one
// task per clock, instead of a task of its own per input. A thousand idle
// inputs then cost one wake-up per period between them, not a thousand.
//
//   auto token = rescanTicker::add(clock, kRescanEvery, [this] { tick(); });
//   ...
//   rescanTicker::remove(clock, token);   // a tick under way has ended
//
// A clock's task starts with its first tick and ends (joined) when its last
// tick is removed, so a test's clock may go once its inputs went. Ticks run
// one after another on that task, each outside every lock of the table; a
// slow tick delays the others of its clock. Every operation is safe from
// any task except remove from within a tick of the same clock.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"

namespace quorvand::pipeline::input::file::rotated::rescanTicker {

// Adds a tick to run every `every` (the first add of a clock sets its
// period) on clock's task; returns the token that removes it.
uint64_t add(core::Clock& clock, core::Duration every, std::function<void()> tick);

// Removes a tick; returns once a run of it that was under way has ended.
// An unknown token is ignored.
void remove(core::Clock& clock, uint64_t token);

}  // namespace quorvand::pipeline::input::file::rotated::rescanTicker
