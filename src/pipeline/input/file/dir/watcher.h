// Watcher: one line reader and one pipeline for every selected log file
// below a root directory.
//
// A monitor task walks the root once at start and then once per WalkPolling
// (polling; no file-system notification). Each new file gets a reader
// (reader::Reader) and a pipeline built from the configured template; a
// file that disappears is read to its end and closed only once what was
// read from it is acknowledged. The watcher is a pipeline closer with four
// close modes, each also begun without waiting (BeginClose):
//
//   auto w = dir::NewWatcher(cfg);                 // starts the monitor
//   if (!w) return w.error();                      // "dir: root is required"
//   ...
//   auto r = (*w)->DrainAndClose();                 // or Close, ...UntilAcked, ...WithTimeout
//   (*w)->BeginClose(pipeline::CloseKind::kDrain, {}, [](core::Result<void> r) {...});  // the same, no thread waits
//   if (!r && core::Is(r.error(), pipeline::ErrDrainIncomplete)) ...  // what was left
//   (*w)->Done().Wait();                           // every drain finished, files closed
//
// The result of a close is ranked: none (everything read and acknowledged),
// then pipeline::ErrDrainReadingOn (a gone file is read on by a drain
// behind the close), ErrDrainAcksNotSettled, ErrDrainReadFailed (a walk or
// a read did not see everything) and ErrDrainCutByDeadline, the highest
// rank met winning. A second close of any kind, while the first runs or
// after it, fails at once with "already closed" (pipeline::AlreadyClosed)
// and changes nothing, as every closer's does.
//
// Messages go to "quorvand/pipeline/input/file" with Name + " - " in front.
// Close operations may be called from any task; tasks of the watcher keep
// it alive until they end, so the shared pointer may be dropped after a
// close even while drains go on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "pipeline/contracts.h"
#include "pipeline/input/file/dir/config.h"
#include "pipeline/input/file/dir/errors.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/reader/reader.h"

namespace quorvand::pipeline {
class ReportLimiter;
}

namespace quorvand::pipeline::input::file::dir {

class Watcher;

// Applies the defaults (MaxDepth 16, MaxFiles 1000, HardCloseMonitorGrace
// 10 s, an empty field set), validates, builds the walker, logs "watching
// <root> (glob = "...", match = "...")" and starts the monitor. On a
// validation error nothing is started and the error is returned.
core::Result<std::shared_ptr<Watcher>> NewWatcher(Config cfg);

// The rank of a pipeline's close error: none 0, ErrDrainCutByDeadline 4,
// ErrDrainReadFailed 3, ErrDrainAcksNotSettled 2, ErrDrainReadingOn 1, any
// other ErrDrainIncomplete 3, anything else 0.
int drainRankOf(const std::optional<core::Error>& err);

// For tests: called first by every bounded check of the process's
// directory watchers (standing for a stat that hangs on a stuck filesystem,
// which cannot be made here). An empty function removes it.
void SetCheckHookForTesting(std::function<void()> hook);

// The process's limiter of the warnings of removed files whose lines a stop
// gave up ("[loss=removed_at_stop]"): a few one by one, then a sum.
pipeline::ReportLimiter& LostAtStopReports();

class Watcher final : public pipeline::StreamCloserWithTimeout,
                      public pipeline::StreamCloserUntilAcked,
                      public pipeline::AsyncStreamCloser,
                      public pipeline::DrainDeadlineAdvancer,
                      public pipeline::LossToldByOwner,
                      public watcherReceiver,
                      public std::enable_shared_from_this<Watcher> {
 public:
  ~Watcher() override;

  // Stops without draining: waits at most HardCloseMonitorGrace for the
  // monitor, files being added and pending drains.
  core::Result<void> Close() override;
  // Drains every file to its end; no deadline.
  core::Result<void> DrainAndClose() override;
  // Drains and waits for every acknowledgement.
  core::Result<void> DrainAndCloseUntilAcked() override;
  // Drains until deadline (capped by MaxHoldAfterClose).
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) override;
  // Any of the four without holding a thread while it waits: its waits are
  // registrations and timers of the clock, its steps run on the read pool.
  void BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                  std::function<void(core::Result<void>)> done) override;
  // Brings the deadline of its drain forward to `by`: the files' drains
  // are cut by then, and at `by` the close waits no longer for the monitor,
  // a file being added or removed files' drains (those end behind the
  // output, each telling its lines lost as it ends).
  void AdvanceDrainDeadline(core::WallTime by) override;
  // Its owner (a watcher unit of a deleted pod's volume) told the lines it
  // still holds as lost: a removed file's drain that a stop ends
  // incomplete tells nothing more of its own.
  void OwnerToldLoss() override;

  // Closed once the close has finished everything: the monitor stopped, no
  // drain of a removed file is pending, the walker closed its files.
  core::Signal Done() const { return done; }

  // watcherReceiver (the walker's calls).
  int drainingCount() override;
  core::Result<void> onAdded(const std::shared_ptr<file::File>& f) override;
  core::Result<void> onRemoved(const std::shared_ptr<file::File>& f) override;

  const Config& config() const { return cfg; }

 private:
  friend core::Result<std::shared_ptr<Watcher>> NewWatcher(Config cfg);

  struct watcherInput {
    std::shared_ptr<file::File> file;
    std::shared_ptr<reader::Reader> input;
    std::shared_ptr<pipeline::Pipeline> pipeline;
  };
  struct removal {
    core::Signal done;
    // Under mu: whether a stop told its loss already.
    bool toldLost = false;
  };
  struct detachedInput {
    core::Signal done;
    bool cut = false;
    bool handed = false;
  };

  explicit Watcher(Config c);

  void monitor();
  // Marks the monitor stopped (monitorExited, monitorDone).
  void monitorStopped();
  class pooledMonitor;
  core::Result<watcherInput> newInput(const std::shared_ptr<file::File>& f);
  std::shared_ptr<removal> trackRemovalLocked(const db::FileID& id);
  void untrackRemoval(const db::FileID& id, const std::shared_ptr<removal>& r);
  void startDrain(watcherInput in, std::shared_ptr<removal> r);
  // A removed file's drain on a thread of its own (a process whose read
  // pool is unusable).
  void drainRemoved(watcherInput in, std::shared_ptr<removal> r);
  // The same without a thread: the drain's close is begun without waiting
  // (pipeline::AsyncStreamCloser), its retries are timers of the clock and
  // its steps run on the read pool.
  struct drainOp;
  void drainBegin(const std::shared_ptr<drainOp>& op);
  void drainEnded(const std::shared_ptr<drainOp>& op, core::Result<void> res);
  void drainRebuild(const std::shared_ptr<drainOp>& op, bool countAttempts);
  void drainFinish(const std::shared_ptr<drainOp>& op);
  // After a drain read a removed file to its end: when no name leads to
  // the file any more, its saved position goes (reader::Reader::Forget).
  void forgetIfGone(const watcherInput& in);
  // A removed file's drain that a stop ended incomplete, or kept from
  // reading again: its lines are given up, told once (held to a few lines
  // and a sum across the process).
  void tellLostAtStop(const std::shared_ptr<removal>& r, const std::string& path, const std::string& why);
  // Runs fn on the read pool, at once or `d` from now on the clock.
  void post(std::function<void()> fn);
  void postAfter(core::Duration d, std::function<void()> fn);
  // The close's steps, each run when what it waits for came or its bound
  // passed.
  struct closeOp;
  void closeTakeInputs(const std::shared_ptr<closeOp>& op);
  void closeAfterInputs(const std::shared_ptr<closeOp>& op);
  void closeEnd(const std::shared_ptr<closeOp>& op);
  // Runs fn(true) once s closed, or fn(false) once limit passed on the
  // clock, whichever comes first, on the read pool; no thread waits.
  // When `cuttable`, drainCut closing ends the wait as the limit would.
  void whenClosed(std::optional<core::Signal> s, core::SteadyTime limit, std::function<void(bool)> fn,
                  bool cuttable = false);
  // At `by` on the clock: drains under way are let go and drainCut closes.
  void cutDrainsAt(core::WallTime by);
  // The close of a taken input: which close, and what follows its result.
  pipeline::CloseKind takenCloseKind(const watcherInput& in, bool drain, std::optional<core::WallTime> deadline,
                                     bool untilAcked);
  void closeTaken(const db::FileID& id, const watcherInput& in, const std::shared_ptr<detachedInput>& d, bool drain,
                  std::optional<core::WallTime> deadline, bool untilAcked, std::function<void()> after);
  // What follows a taken file's close: whether it stopped short of its end
  // and is gone from under its name (checks no task waits for), then
  // takenSettled, then `after`.
  void takenClosed(const db::FileID& id, const watcherInput& in, const std::shared_ptr<detachedInput>& d, bool drain,
                   const core::Result<void>& res, std::function<void()> after);
  void takenSettled(const db::FileID& id, const watcherInput& in, const std::shared_ptr<detachedInput>& d, bool drain,
                    const core::Result<void>& res, bool stoppedShort, bool gone);
  // Closes `done` once the monitor stopped, the pipelines were closed and
  // (unless the close stopped without draining) no removed file is being
  // drained; waits for each as a registration, not a thread.
  void finish();
  void raise(int rank);
  bool waitSignal(const core::Signal& s, core::SteadyTime limit);
  // Runs check on a probe task (it may hang on a stuck filesystem); its
  // answer, or def when none came within d. Waits: for a forked child's
  // own threads only.
  bool within(core::Duration d, bool def, std::function<bool()> check);
  // The same without a waiting task: `then` gets the answer, or def once d
  // passed, whichever comes first, on the read pool.
  void checkThen(core::Duration d, bool def, std::function<bool()> check, std::function<void(bool)> then);
  void sleep(core::Duration d);

  core::log::Logger log;
  Config cfg;
  core::Clock& clock;
  core::Context ctx;
  std::unique_ptr<walker> walker_;
  std::shared_ptr<pipeline::EventFields> fields;

  std::mutex mu;  // guards the fields up to detachedInputs
  std::unordered_map<db::FileID, watcherInput> inputs;
  bool detached = false;
  bool monitorExited = false;
  int building = 0;
  core::Signal built;
  std::unordered_map<db::FileID, std::shared_ptr<removal>> removals;
  core::Signal removed;
  std::unordered_map<db::FileID, std::shared_ptr<detachedInput>> detachedInputs;

  std::atomic<bool> closed{false};
  std::atomic<int32_t> rank{0};
  core::Signal chClose;
  core::Signal monitorDone;
  // The monitor when its walks run in turns on the shared read pool (see
  // NewWatcher); null when it has a thread of its own.
  std::shared_ptr<pooledMonitor> pooled;
  core::Signal pipelinesClosed;
  core::Signal done;
  // Set by a close without drain: a drain of a removed file that comes
  // back incomplete is not tried again (the file is gone, nobody reads it
  // after this process), and from drainsLetGo on drains still under way
  // (behind a stalled output, which closes only after the watcher is done)
  // no longer hold `done`.
  std::atomic<bool> stopping{false};
  std::atomic<bool> drainsLetGo{false};
  // Set by OwnerToldLoss.
  std::atomic<bool> ownerToldLoss{false};
  std::atomic<bool> finished{false};
  // Under mu: the latest end of a drain once brought forward, and the
  // pipelines of the files the close took (for bringing it forward).
  std::optional<core::WallTime> drainBy;
  std::vector<std::shared_ptr<pipeline::Pipeline>> closingPipelines;
  // Closed when a deadline brought forward comes.
  core::Signal drainCut;
  // finish()'s waits, under mu (each kept until the watcher goes).
  std::vector<core::Registration> finishRegs;
};

}  // namespace quorvand::pipeline::input::file::dir
