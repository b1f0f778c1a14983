/*
 * Gates callers through one atomic timestamp, without a lock.
 */
#include "pipeline/once_per.h"

#include <chrono>

namespace quorvand::pipeline {

bool OncePer::Allow(core::Duration period) noexcept {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  int64_t last = last_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < period.count()) return false;
  // Strong, since a spurious failure would refuse a lone caller; a real one means another call
  // passed.
  return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace quorvand::pipeline
