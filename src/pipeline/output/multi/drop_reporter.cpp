/*
 * Counts lost events and turns them into rate-limited log lines. A drop raises both totals before
 * note() decides whether to log at once or leave it to the one timer; note(), the timer's callback
 * and WarnPending() all end in warnNowLocked(), which logs only what came after the last report.
 * warnMu_ guards the warning state, while the drop total is atomic and rises outside the lock.
 */
#include "pipeline/output/multi/drop_reporter.h"

#include "core/log/logger.h"
#include "pipeline/loss/loss.h"

namespace quorvand::pipeline::output::multi {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output");
  return l;
}

}  // namespace

core::metrics::Counter* droppedEventsCounter() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "multioutput_dropped_events",
      "Events dropped by the multi-output async proxy because the per-output buffer was full; indicates a downstream "
      "output is slow or down.");
  return c;
}

dropReporter::~dropReporter() { timer_.Stop(); }

void dropReporter::Drop() {
  droppedEventsCounter()->Increment();
  dropped_.fetch_add(1);
  note();
}

void dropReporter::note() {
  std::lock_guard lock(warnMu_);
  const core::SteadyTime now = clock_.Steady();
  if (!warned_ || now - lastWarning_ >= dropWarnEvery) {
    warnNowLocked();
    return;
  }
  if (pending_) return;
  pending_ = true;
  // With the last warning 20 s ago this gives 40 s, so the deferred line comes one minute after
  // the previous one.
  const core::Duration remaining = dropWarnEvery - (now - lastWarning_);
  // The one timer is re-armed, never replaced: replacing it would wait, with
  // warnMu_ held, for a firing that may itself be waiting for warnMu_.
  if (timerMade_) {
    timer_.Reset(remaining);
    return;
  }
  timerMade_ = true;
  timer_ = core::AfterFunc(remaining, [this] { deferred(); }, clock_);
}

void dropReporter::deferred() {
  std::lock_guard lock(warnMu_);
  pending_ = false;
  warnNowLocked();
}

void dropReporter::WarnPending() {
  std::lock_guard lock(warnMu_);
  pending_ = false;
  timer_.Stop();
  warnNowLocked();
}

void dropReporter::warnNowLocked() {
  const int64_t total = dropped_.load();
  const int64_t since = total - reported_;
  // A total of 3 with 1 reported logs 2; with nothing new no line is written and lastWarning_
  // stays as it was.
  if (since <= 0) return;
  reported_ = total;
  warned_ = true;
  lastWarning_ = clock_.Steady();
  logger().Warn().Printf("output {} is not accepting events, dropping events: {} since the last warning, {} in total{}",
                         name_, since, total, loss::Events("output_dropped", since));
}

}  // namespace quorvand::pipeline::output::multi
