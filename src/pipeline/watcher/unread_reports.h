// unreadReports: keeps a flood of one kind of warning down to a few lines.
// When objects come and go faster than their units are built (a replay of
// a whole cluster's pods, a proxy that drops the node selector), every one
// of them is reported as never read, and every build that finds its
// container's logs not there yet fails; the first kInFull of an interval
// are logged one by one, the rest are counted and summed up in one line
// when the interval ends (or at flush). Each one is still counted in the
// watcher's metrics by its caller.
//
//   unreadReports reports(log, clock, "units were never read: ...");
//   if (reports.admit()) log.Warn().Printf("... was never read ...");
//
// Safe for concurrent use. The summary is logged from the clock's timer
// task; destroying the object stops that timer (waiting for a summary
// being written).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/log/logger.h"
#include "core/timer.h"

namespace quorvand::pipeline::watcher {

class unreadReports {
 public:
  static constexpr core::Duration kInterval = std::chrono::minutes(1);
  static constexpr int kInFull = 5;

  // log must outlive this object. The summary reads "<count> more
  // <what> (within <interval>; at most <inFull> such warnings are written
  // one by one in that time)".
  unreadReports(core::log::Logger& log, core::Clock& clock, std::string what, core::Duration interval = kInterval,
                int inFull = kInFull);
  ~unreadReports();
  unreadReports(const unreadReports&) = delete;
  unreadReports& operator=(const unreadReports&) = delete;

  // True when this report is to be logged in full; false when it was
  // counted for the interval's summary.
  bool admit();
  // Logs the summary of what the current interval held back, if anything.
  void flush();
  // Reports held back and not yet summed up (for tests).
  int64_t held() const;

 private:
  core::log::Logger& log_;
  core::Clock& clock_;
  const std::string what_;
  const core::Duration interval_;
  const int inFull_;
  mutable std::mutex mu_;  // guards everything below
  bool open_ = false;
  core::SteadyTime start_{};
  int logged_ = 0;
  int64_t held_ = 0;
  core::Timer summary_;
  bool timerMade_ = false;
};

}  // namespace quorvand::pipeline::watcher
