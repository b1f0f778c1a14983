#include "pipeline/stop.h"

#include <atomic>

namespace quorvand::pipeline {

namespace {

// Nanoseconds since the epoch of the wall clock; 0 when no stop is under way.
std::atomic<int64_t> stopBy{0};

}  // namespace

void BeginStop(core::WallTime by) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(by.time_since_epoch()).count();
  stopBy.store(ns == 0 ? 1 : ns);
}

void EndStop() { stopBy.store(0); }

std::optional<core::WallTime> StopDeadline() {
  const int64_t ns = stopBy.load();
  if (ns == 0) return std::nullopt;
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace quorvand::pipeline
