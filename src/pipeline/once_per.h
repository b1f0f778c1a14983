// OncePer: a lock-free rate gate that lets at most one caller through per
// period. It keeps warnings that could repeat for every record down to one
// a minute or so:
//
//   static pipeline::OncePer warned;
//   if (warned.Allow(std::chrono::minutes(1))) logger.Warn().Printf(...);
//
// The first call passes; afterwards a call passes once a full period has
// gone by since the last call that passed, and of several callers racing at
// the end of a period exactly one passes. Safe to share between any number
// of threads; it takes no lock and never blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace quorvand::pipeline {

class OncePer {
 public:
  // A gate on the real clock.
  OncePer() noexcept : clock_(&core::RealClock()) {}
  // A gate on `clock`, which must outlive it (tests drive a FakeClock).
  explicit OncePer(core::Clock& clock) noexcept : clock_(&clock) {}

  OncePer(const OncePer&) = delete;
  OncePer& operator=(const OncePer&) = delete;

  // True when the caller may go ahead: on the first call, and when at least
  // `period` has passed since the last call that got true.
  bool Allow(core::Duration period) noexcept;

 private:
  // Wall time of the last call let through, in nanoseconds since the Unix
  // epoch; 0 for never.
  std::atomic<int64_t> last_{0};
  core::Clock* clock_;
};

}  // namespace quorvand::pipeline
