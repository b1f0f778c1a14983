/*
 * Recognises the real clock by its address and answers for it from the kernel's coarse time.
 */
#include "core/coarse_clock.h"

#include <time.h>

namespace quorvand::core {

WallTime CoarseNow(const Clock& clock) {
  static const Clock* const real = &RealClock();
  if (&clock != real) return clock.Now();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // The sum is in nanoseconds; the cast truncates when WallTime's tick is coarser.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace quorvand::core
