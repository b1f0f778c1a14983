// The coarse wall clock: Clock::Now() at a fraction of its cost, for time
// stamps taken per event and measured against waits and bounds far longer
// than a few milliseconds.
//
//   const core::WallTime now = core::CoarseNow(ctx.GetClock());
//
// Safe from any thread.
#pragma once

#include "core/clock.h"

namespace quorvand::core {

// clock.Now(), read from the system's coarse wall clock (a few milliseconds
// of resolution, trailing the precise one by at most that) when clock is
// RealClock(); any other clock (a test's FakeClock) answers itself.
WallTime CoarseNow(const Clock& clock);

}  // namespace quorvand::core
