/*
 * Builds a watcher's metric handles, reports the start of its oldest running operation to a
 * watchdog, and limits repeated messages by key. newMetrics obtains the handles from a factory
 * named after the watcher, then touches the series of each unit factory. Every activity::begin
 * needs an end with the same activeOp; both update the set of operations and the check under one
 * mutex. LogLimiter is independent of the rest and remembers when each key was last let through.
 */
#include "pipeline/watcher/metrics.h"

namespace quorvand::pipeline::watcher {

const std::vector<double>& transitionBuckets() {
  // Built once, on the first call, and kept to the end of the program, so the returned reference
  // stays valid.
  static const std::vector<double> kBuckets{0.001, 0.01, 0.1, 0.5, 1, 5, 30, 120};
  return kBuckets;
}

watcherMetrics newMetrics(const std::string& watcherName, const std::vector<std::string>& factoryNames) {
  auto f = core::metrics::ForName(watcherName);
  // Designated initializers have to follow the order in which watcherMetrics declares its fields;
  // a new metric goes at the same place in both.
  watcherMetrics m{
      .objects = f.GetGauge("containers",
                         "Number of objects (containers/pods) currently wanted by this watcher: observed by its source "
                         "and not yet deleted or swept."),
      .live = f.NewGaugeVec("factory",
                         "Number of live handlers per factory: units whose pipelines are running. Incremented when a "
                         "build succeeds, decremented when the handler closes (drain, replacement, delete or shutdown).",
                         {"name"}),
      .drained = f.NewGaugeVec(
      "units_drained",
      "Number of finite units per factory that were drained to completion and released (a terminated container's "
      "logs, a stopped pod's volume); they hold no resources and stay until their object is deleted or rebuilt, or, "
      "ended (a finished pod), is forgotten once all its units are drained.",
      {"name"}),
      .owed = f.NewGaugeVec(
      "units_owed",
      "Number of units per factory whose last drain did not complete \u2014 see drains_cut for the four causes \u2014 "
      "and that owe the tail they left unacknowledged; each is built and drained again on the next observation of "
      "its object or on the retry timer.",
      {"name"}),
      .idle = f.NewGaugeVec("units_idle",
                         "Number of units per factory the factory had nothing to run for (a configuration it cannot "
                         "act on, an output that is devnull); they are built again only once their fingerprint "
                         "changes.",
                         {"name"}),
      .drainsCut = f.NewCounterVec(
      "drains_cut",
      "Drains that did not complete, per factory, whatever the cause: a deadline that fired before the source was "
      "read to its end, a read that failed, acknowledgements that had not settled when the close's settle window "
      "expired, or a source gone from under its name whose open descriptors read on. All four leave a non-ephemeral "
      "unit owed a retry (an ephemeral one held nothing to repay) \u2014 except the drain of a reader being replaced, "
      "whose replacement is built right away and reads on from the acknowledged position \u2014 but only the first "
      "two always mean something is wrong: the last two are the ordinary end of a container's life, so this counter "
      "rising on its own is not evidence of an outage \u2014 though acknowledgements that did not settle can also be "
      "an output that has stalled, which is why the log line says which cause it was. The log line for each says "
      "which cause it was.",
      {"name"}),
      .drainRetries = f.NewCounterVec(
      "drain_retries",
      "Owed drains tried again, per factory: the unit was built once more and drained from the acknowledged "
      "position.",
      {"name"}),
      .tailsUnread = f.NewCounterVec(
      "tails_unread",
      "Owed tails settled with nothing left to read them, per factory: a drain was cut before it reached the end of "
      "its source \u2014 by its deadline, or by a read error \u2014 and when the unit was built again to read the "
      "rest, the source was gone. Whatever lay past the acknowledged position was never read by anyone. Zero on a "
      "healthy node; each increment has a warning naming the unit. Drains cut because acknowledgements had not "
      "settled, or because the source went while its descriptors read on, are not counted: what they left was "
      "delivered.",
      {"name"}),
      .unitsUnread = f.NewCounterVec(
      "units_unread",
      "Units never read at all, per factory: planned from the final state of an object that was deleted before they "
      "were built (a pod deleted as soon as it finished, a Job with ttlSecondsAfterFinished: 0, a burst of pods "
      "finishing while builds queue), and not read because either their source was gone by the time they were (the "
      "kubelet had removed the pod's logs) or the final state could not say how the object was configured (an owner "
      "of the pod, or its namespace, could not be read), so nothing of it was read. A container's new run (a "
      "restart) whose build found its files already gone is counted too. Everything the unit's source held was "
      "lost. Zero on a healthy node; each increment has a warning naming the unit and the cause.",
      {"name"}),
      .transitions = f.NewTimerVecWithBuckets(
      "transition_seconds",
      "Duration of one unit operation: build (Factory Build, under the semaphore), drain (a bounded draining close, "
      "including of a reader being replaced) or close (a hard close of a handler at shutdown, or of an ephemeral one "
      "being replaced).",
      transitionBuckets(), {"kind"}),
      .sourceRestarts = f.NewCounterVec(
      "source_restarts",
      "Times Source.Run returned and was restarted: reason=end for a benign end of stream (restarted after a short "
      "pause), reason=error for a failure (restarted with exponential backoff).",
      {"reason"}),
      .handoffWaits = f.GetCounter(
      "handoff_waits",
      "Builds that had to wait for the previous owner of their source (a log directory, a cgroup) to close before "
      "starting; non-zero during crash loops and static-pod recreations, and a sign of slow drains if it grows."),
  };
  // Asking for a label value is enough to create its series at zero, so a factory that has done
  // nothing still shows up. Gauges and counters need separate lists because a braced list holds
  // one pointer type. transitions and sourceRestarts are left out, as their labels are a kind and
  // a reason, not a factory name.
  for (const auto& name : factoryNames) {
    for (auto* vec : {&m.live, &m.drained, &m.owed, &m.idle}) vec->WithLabels({name});
    for (auto* vec : {&m.drainsCut, &m.drainRetries, &m.tailsUnread, &m.unitsUnread}) vec->WithLabels({name});
  }
  return m;
}

activity::activeOp activity::begin() {
  // The clock is read before the lock is taken, so two threads may insert in the opposite order of
  // their start times. That does no harm, because the set sorts by start.
  activeOp op{clock_.Now(), 0};
  std::lock_guard lock(mu_);
  // The id keeps operations with an equal start apart; without it the set would merge them, and
  // the first end would remove both.
  op.id = ++nextID_;
  ops_.emplace(op.started, op.id);
  // Reporting before the lock is released keeps a slower thread from overwriting a newer start
  // with an older one.
  reportLocked();
  return op;
}

// Finds the operation by its start and id, so op must be passed back unchanged. A second end with
// the same op erases nothing and just repeats the report.
void activity::end(const activeOp& op) {
  std::lock_guard lock(mu_);
  ops_.erase({op.started, op.id});
  reportLocked();
}

size_t activity::inFlight() const {
  std::lock_guard lock(mu_);
  return ops_.size();
}

// Leaves ops_ as it is, so a begin or end that comes later reports from the set again and replaces
// the idle mark.
void activity::idle() {
  if (check_ != nullptr) check_->BeginAt(core::WallTime{});
}

// The caller holds mu_. The set is ordered by start, so its first element is the oldest operation:
// with starts at 0 s and 10 s the check is given 0 s until that one ends, then 10 s. An empty set
// gives the zero time, which means idle.
void activity::reportLocked() {
  if (check_ == nullptr) return;
  check_->BeginAt(ops_.empty() ? core::WallTime{} : ops_.begin()->first);
}

bool LogLimiter::Allow(const std::string& key) {
  auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  // A refused call does not renew the stored time, so the period runs from the last message let
  // through. With one hour, a message at 0 min blocks one at 59 min, and one at 60 min passes
  // because the comparison is strict.
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second < period_) return false;
  // Expired keys are removed only when the table is full, which spares the other calls a full
  // scan. If every key is still fresh the whole table is cleared: memory stays bounded, at the
  // price that keys seen within the period may pass once more.
  if (static_cast<int>(seen_.size()) >= capacity_) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second >= period_; });
    if (static_cast<int>(seen_.size()) >= capacity_) seen_.clear();
  }
  seen_[key] = now;
  return true;
}

}  // namespace quorvand::pipeline::watcher
