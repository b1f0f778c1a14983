// dropReporter: counts the events an output queue could not take and warns
// about them at most once a minute.
//
// Every drop adds one to the process counter "multioutput_dropped_events"
// and to the reporter's own total. The first drop of a quiet output is
// warned about at once; the drops of the following minute are summed up by
// one deferred warning (or by WarnPending, at close):
//
//   output <name> is not accepting events, dropping events: <n> since the
//   last warning, <total> in total [loss=output_dropped events=<n>]
//
// Safe from any task. The deferred warning runs on the clock's timer; the
// reporter stops it (and waits for it) when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/timer.h"

namespace quorvand::pipeline::output::multi {

// How often at most a queue warns about its drops.
inline constexpr core::Duration dropWarnEvery = std::chrono::seconds(60);

// The process counter "multioutput_dropped_events".
core::metrics::Counter* droppedEventsCounter();

class dropReporter {
 public:
  dropReporter(std::string name, core::Clock& clock) : name_(std::move(name)), clock_(clock) {}
  ~dropReporter();
  dropReporter(const dropReporter&) = delete;
  dropReporter& operator=(const dropReporter&) = delete;

  // Counts one dropped event and warns now or later.
  void Drop();
  // Gives a deferred warning now (drops not yet reported are logged).
  void WarnPending();
  // Events dropped so far.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  void note();
  void warnNowLocked();
  // The deferred warning, run by timer_.
  void deferred();

  std::string name_;
  core::Clock& clock_;
  std::atomic<int64_t> dropped_{0};
  std::mutex warnMu_;  // guards the four below and the timer's arming
  bool warned_ = false;
  core::SteadyTime lastWarning_{};
  int64_t reported_ = 0;
  bool pending_ = false;
  // timer_ has been made; later warnings re-arm it rather than replace it.
  bool timerMade_ = false;
  // Declared last: destroyed (stopped, waited for) before the rest.
  core::Timer timer_;
};

}  // namespace quorvand::pipeline::output::multi
