/*
 * Decides what happens to each planned unit and how long to pause, without touching any running
 * handler. validPlan filters a factory's units into a map by key, and choosePlanRow compares one
 * such unit with the state its key has now. Only the back-off object keeps state between calls;
 * the other functions work from their arguments, apart from logging.
 */
#include "pipeline/watcher/plan.h"

#include <algorithm>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::pipeline::watcher {

namespace {

core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/watcher"); }

}  // namespace

bool anotherRun(const Unit& a, const Unit& b) { return !a.Ephemeral && !b.Ephemeral && a.reads() != b.reads(); }

bool startedAgain(const Unit& a, const Unit& b) { return a.Started != b.Started; }

// The order of the tests is the rule. An owed state is repaid even if the fingerprint changed, and
// a running unit that turned finite for the same run is drained to its end before a changed
// fingerprint could replace it. A drained unit planned again as finite, same run and same start,
// falls through to refresh.
planChoice choosePlanRow(const stateView& state, const Unit& planned) {
  if (state.unit == nullptr) return {planRow::build, false};
  const Unit& current = *state.unit;
  bool other = anotherRun(current, planned);
  bool changed = current.Fingerprint != planned.Fingerprint;
  if (state.owed) return {planRow::repay, false};
  if (state.idle && changed) return {planRow::rebuildIdle, other};
  if (state.awaiting) return {planRow::tryAwaiting, other};
  if (planned.Finite && state.runs && !other) return {planRow::finish, false};
  bool again = startedAgain(current, planned);
  if (state.drained && (!planned.Finite || other || again)) return {planRow::rebuildDrained, other || again};
  if (changed && state.runs) return {planRow::replace, other};
  return {planRow::refresh, false};
}

std::map<std::string, Unit> validPlan(std::string_view watcherName, const std::string& factory,
                                      const std::string& objectKey, std::vector<Unit> units) {
  std::map<std::string, Unit> plan;
  for (Unit& u : units) {
    if (u.Key.empty()) {
      logger().Warn().Printf("{} - {} planned a unit without a key for {}, ignoring it", watcherName, factory,
                             objectKey);
      continue;
    }
    if (!u.Build) {
      logger().Warn().Printf("{} - {} planned unit {} without a build for {}, ignoring it", watcherName, factory, u.Key,
                             objectKey);
      continue;
    }
    // Only kept units count as seen: a valid unit is still accepted after a skipped one with the
    // same key.
    if (plan.contains(u.Key)) {
      logger().Warn().Printf("{} - {} planned unit {} twice for {}, keeping the first", watcherName, factory, u.Key,
                             objectKey);
      continue;
    }
    if (u.Before && !u.Before->Build) {
      logger().Warn().Printf(
          "{} - {} planned unit {} for {} with a run before it and no build for that run, ignoring the run before",
          watcherName, factory, u.Key, objectKey);
      u.Before.reset();
    }
    // Copied, not moved out of u, so that the stored unit keeps its own Key.
    std::string key = u.Key;
    plan.emplace(std::move(key), std::move(u));
  }
  return plan;
}

std::string setAsideName(const std::string& key, const std::string& reads,
                         const std::function<bool(const std::string&)>& taken) {
  std::string quoted = core::text::Quote(reads);
  std::string name = key + " (" + quoted + ")";
  for (int n = 2; taken(name); ++n) name = key + " (" + quoted + ", " + std::to_string(n) + ")";
  return name;
}

restartBackoff::restartBackoff(core::Duration restartPause, core::Duration minBackoff, core::Duration maxBackoff)
    : restartPause_(restartPause), min_(minBackoff), max_(maxBackoff), next_(minBackoff) {}

core::Duration restartBackoff::afterEnd() {
  next_ = min_;
  return restartPause_;
}

// Hands out the current pause and then doubles it for next time: with 3 s and a cap of 5 s, the
// calls give 3 s, 5 s, 5 s.
core::Duration restartBackoff::afterError() {
  core::Duration pause = next_;
  next_ = std::min(2 * next_, max_);
  return pause;
}

// With a 60 s interval and a 3600 s cap, failures of {0, 3, 1} give 60 s, 480 s and 120 s, so the
// result is 480 s.
core::Duration retryDelay(const std::vector<int>& failedBuildsOfOwed, core::Duration interval, core::Duration max) {
  core::Duration delay = interval;
  for (int failed : failedBuildsOfOwed) {
    core::Duration d = interval;
    for (int i = 0; i < std::min(failed, 10); ++i) d = std::min(2 * d, max);
    delay = std::max(delay, d);
  }
  // Needed for an interval that is itself above the cap, which the loop may never have lowered.
  return std::min(delay, max);
}

}  // namespace quorvand::pipeline::watcher
