// The pure rules of the watcher's planning: which operation a planned unit
// gets, plan validation, names of set-aside states, the restart pause of the
// source and the retry delay of owed drains.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

// Neither unit is ephemeral and they read different runs.
bool anotherRun(const Unit& a, const Unit& b);
// The runs started at different times.
bool startedAgain(const Unit& a, const Unit& b);

// What the current state of a planned key is, as far as choosing its
// operation goes.
struct stateView {
  const Unit* unit = nullptr;  // nullptr: the key has no state
  bool runs = false;           // holds a handler
  bool owed = false;
  bool idle = false;
  bool awaiting = false;
  bool drained = false;
};

// The operation a planned unit gets; the first matching rule wins.
enum class planRow {
  build,         // no state yet
  repay,         // owed: repay, or rebuild over the repaid tail
  rebuildIdle,   // idle with another fingerprint
  tryAwaiting,   // waiting for its turn
  finish,        // running and now finite for the same run: drain to its end
  rebuildDrained,
  replace,       // running with another fingerprint
  refresh,       // nothing to do; the stored unit is refreshed in place
};

struct planChoice {
  planRow row = planRow::refresh;
  // For rebuildIdle, tryAwaiting, rebuildDrained and replace: the new unit
  // reads another run (or, for rebuildDrained, started again).
  bool flag = false;
};

planChoice choosePlanRow(const stateView& state, const Unit& planned);

// The planned units of one factory by key, in plan order of first sight;
// skipped units are warned about under the watcher's name.
std::map<std::string, Unit> validPlan(std::string_view watcherName, const std::string& factory,
                                      const std::string& objectKey, std::vector<Unit> units);

// The key a state moves to when its key now reads another run: "%s (%q)" of
// the key and the reads it had, then "%s (%q, %d)" from 2 on while taken.
std::string setAsideName(const std::string& key, const std::string& reads,
                         const std::function<bool(const std::string&)>& taken);

// The pause before the source runs again: RestartPause after a clean end,
// a doubling back-off from MinBackoff up to MaxBackoff after failures.
class restartBackoff {
 public:
  restartBackoff(core::Duration restartPause, core::Duration minBackoff, core::Duration maxBackoff);
  core::Duration afterEnd();
  core::Duration afterError();

 private:
  core::Duration restartPause_;
  core::Duration min_;
  core::Duration max_;
  core::Duration next_;
};

// A restart pause longer than this is worth a warning.
inline constexpr core::Duration quietRestartPause = std::chrono::seconds(1);

// The delay before owed drains are tried again: for each owed state the
// interval doubled once per failed rebuild (at most ten times, capped at
// each step), the largest of those and the interval, capped.
core::Duration retryDelay(const std::vector<int>& failedBuildsOfOwed, core::Duration interval, core::Duration max);

}  // namespace quorvand::pipeline::watcher
