// ReportLimiter: keeps a warning that can repeat without end (a file flipped
// between a regular file and a link, again and again) down to a few lines an
// interval. The first inFull reports of an interval are logged one by one;
// the rest are counted and summed up in one line when the interval ends, at
// Flush, or when the limiter goes away.
//
//   ReportLimiter refusals(log, clock, "refusals in the log folder /var/log/pods/x/web");
//   if (refusals.Admit()) log.Warn().Printf("... is not read");
//
// The watcher's warnings of units never read and of failed builds use it,
// and the line reader's failed position saves (per input, with the files
// and the last error in the summary) and over-long lines (per file).
// Safe for concurrent use. The summary is logged from the clock's timer
// task; destroying the limiter stops that timer (waiting for a summary
// being written) and writes what is still held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/log/logger.h"
#include "core/timer.h"

namespace quorvand::pipeline {

class ReportLimiter {
 public:
  static constexpr core::Duration kInterval = std::chrono::minutes(1);
  static constexpr int kInFull = 5;

  // log and clock must outlive the limiter. The summary reads "<count>
  // more <what> (within <interval>; at most <inFull> such warnings are
  // written one by one in that time)".
  ReportLimiter(core::log::Logger& log, core::Clock& clock, std::string what, core::Duration interval = kInterval,
                int inFull = kInFull);
  ~ReportLimiter();
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  // What a summary sums up: the reports held back, how many distinct
  // subjects they were about (0 when Admit was not told) and the cause of
  // the last one.
  struct Summary {
    int64_t count = 0;
    size_t subjects = 0;
    std::string lastCause;
    // A few of the subjects (at most kNamed), sorted.
    std::vector<std::string> named;
  };
  static constexpr size_t kNamed = 5;
  // Ends the summary line above with `tag`: the loss tag (pipeline/loss)
  // of what the reports summed up lost, so that every line telling a loss
  // carries it. Call it before the first Admit.
  void TagSummary(std::string tag);
  // Writes the summary with `fn` in place of the line above (on the
  // clock's timer task, at Flush or at destruction). Call it before the
  // first Admit.
  void SummarizeWith(std::function<void(const Summary&)> fn);

  // True when this report is to be logged in full; false when it was
  // counted for the interval's summary.
  bool Admit();
  // The same for a report about `subject` (a file, say) with `cause`: the
  // summary also counts the distinct subjects held back and gives the last
  // cause.
  bool Admit(std::string_view subject, std::string_view cause);
  // Logs the summary of what the current interval held back, if anything.
  void Flush();
  // Reports held back and not yet summed up.
  int64_t Held() const;

 private:
  // Under mu_.
  bool admitLocked();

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
  std::unordered_set<std::string> subjects_;
  std::string lastCause_;
  std::function<void(const Summary&)> summarize_;
  std::string tag_;
  core::Timer summary_;
  bool timerMade_ = false;
};

}  // namespace quorvand::pipeline
