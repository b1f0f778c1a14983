// The watcher's engine: the records behind a Watcher and the operations of
// its two halves. Internal to the package (watcher.h is the public face).
//
// Front half (sink.cpp): the source loop, the sink, the enumeration sweep,
// one transition task per busy entry, the build slots and the shared waits,
// Close. Reconcile (reconcile.cpp): the transition loop and the planning of
// still wanted objects. Units (units.cpp): building one unit and the runs
// read before it. Closing (closing.cpp): closing, draining, owed drains,
// the closing plan and the loss reports.
//
// Locking: mu_ guards the watcher's closing state, enumeration number,
// entry table and wanted count, and every entry's desired, final,
// finalUntrusted, epoch, busy, dirty, wake, retry and shown. It is never held while
// waiting or while a source, factory, filter, Final or handler is called.
// An entry's units and runs tables belong to its transition task (and to
// the unit operations that task runs and joins).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/countdown.h"
#include "core/log/logger.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "core/timer.h"
#include "core/wait_group.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/config.h"
#include "pipeline/watcher/contracts.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/key_runs.h"
#include "pipeline/watcher/metrics.h"
#include "pipeline/watcher/ownership.h"
#include "pipeline/watcher/watcher.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::watcher {

// The loss reasons of the engine's reports: a unit never read at all, and
// the tail an incomplete drain left that nobody reads again.
inline constexpr const char* kUnitUnread = "unit_unread";
inline constexpr const char* kTailUnread = "tail_unread";

// How a unit is closed.
enum class closeMode { plain = 0, drain = 1, shutdownDrain = 2 };

struct buildOptions {
  // Wait for the source's previous owner instead of giving up at once: the
  // build ends as waitsForOwner, and the release of the owner's claim takes
  // the object's transition up again (no thread waits).
  bool wait = false;
  // How a Finite unit is closed right after its build.
  closeMode mode = closeMode::plain;
  // Waits end at the shutdown deadline; a dirty entry does not abandon.
  bool shutdownAware = false;
  bool goneIsFinal = false;
  bool readAsLast = false;
  // Non-empty: a Finite unit leaves its open logs to this run.
  std::string run;
  std::shared_ptr<bequest> giveTo;
  std::shared_ptr<bequest> takeFrom;
};

// The templates: every build and repay of still planned units; repays and
// final reads that do not wait for the source's owner; the closing side
// while the watcher closes.
inline buildOptions defaultBuild() {
  buildOptions o;
  o.wait = true;
  o.mode = closeMode::drain;
  return o;
}
inline buildOptions withoutWaiting() {
  buildOptions o;
  o.mode = closeMode::drain;
  return o;
}
inline buildOptions shutdownBuild() {
  buildOptions o;
  o.wait = true;
  o.mode = closeMode::shutdownDrain;
  o.shutdownAware = true;
  return o;
}

// waitsForOwner: another object's unit holds the source; the end of its
// claim retries the object (see entry::ownerFreed).
enum class buildOutcome { built, idle, failed, abandoned, heldElsewhere, waitsForOwner };

// The signal that stands for nothing pending: closed from the start.
core::Signal closedSignal();

struct unitState {
  Unit unit;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<ownerToken> owner;
  bool drained = false;
  bool owed = false;
  bool idle = false;
  bool awaiting = false;
  core::Signal pending = closedSignal();
  std::optional<core::Error> cause;
  std::string ranEvidence;
  int failedBuilds = 0;
  // Its drain was cut as its source went, and the end of the reading on of
  // that source retries it (once).
  bool retriedAtReadOnEnd = false;
  bool unread = false;
  // What its last drain left was told and counted as given up at the stop
  // (its object is gone): the reports that follow do not tell it again.
  bool tailTold = false;
  // The handler its last close let go (it may read on in the background):
  // told when the unit's tail is told as given up, so that what it holds is
  // not told again by its own parts.
  std::weak_ptr<Handler> closedHandler;
  // Set when the background reading of that handler ended having
  // delivered all it read (and the close before it left nothing): a drain
  // that returned early to read on then left nothing to lose.
  std::shared_ptr<std::atomic<bool>> readOnDelivered;
  std::optional<std::set<std::string>> replacedBy;
  std::set<std::string> alongside;
  std::string followedBy;
  // Its last repay or final read found the source held by another object's
  // unit: at a stop it is kept (not told lost) while that wait may still
  // end before the stop's deadline.
  bool ownerBusy = false;
};
using statePtr = std::shared_ptr<unitState>;

// What a predecessor publishes for its successors of the same Source.
class handoff {
 public:
  // Sets the pending signal, then closes `closed`; only the first call counts.
  void publish(core::Signal pending);
  core::Signal closed() const { return closed_; }
  core::Signal pending() const;

 private:
  core::Signal closed_;
  mutable std::mutex mu_;  // guards pending_ and published_
  core::Signal pending_ = closedSignal();
  bool published_ = false;
};
using handoffPtr = std::shared_ptr<handoff>;
using handoffList = std::vector<handoffPtr>;

struct unitOp {
  std::string factory;
  std::string key;
  std::function<statePtr()> run;
  // Set for an operation that holds no thread while it waits (a running
  // unit's close): it begins, and calls its argument once, from any task,
  // with what run would have returned. It never waits for another
  // operation.
  std::function<void(std::function<void(statePtr)>)> begin{};
};

using unitTable = std::map<std::string, statePtr>;

struct earlyBox {
  // The run the logs belong to.
  std::string reads;
  std::shared_ptr<bequest> box;
  // Count the logs given to the box as held until the record goes.
  std::vector<std::shared_ptr<void>> held;
};

struct entry {
  explicit entry(std::string k) : key(std::move(k)) {}
  const std::string key;
  // Guarded by the watcher lock.
  std::shared_ptr<const Object> desired;
  std::shared_ptr<const Object> final;
  bool finalUntrusted = false;
  uint64_t epoch = 0;
  // A transition took up a wanted state of the object (and built, or tried
  // to build, its units).
  bool taken = false;
  // The boxes of logs of the units of the object's final state, opened as
  // its deletion came, per factory and unit key: made by whichever comes
  // first, the opening or the final read, which builds over what the box
  // holds when its build comes.
  std::map<std::string, std::map<std::string, earlyBox>> early;
  bool busy = false;
  bool dirty = false;
  core::Signal wake;
  core::Timer retry;
  // The ends of the background readings of owed units whose source went
  // while they drained, and the releases of sources its builds found held
  // by another object: each retries the entry when it comes.
  std::vector<core::Registration> readOnEnds;
  // Guarded by the watcher lock: the signals of the claims that the builds
  // of the running step found in their way (closed as each is released),
  // which the step's end registers on; and the sources those builds wait
  // for, whose wait is told once they are built.
  std::vector<core::Signal> ownerFreed;
  std::set<std::string> waitedFor;
  // What Units shows: the unit states as the last step of a transition
  // left them. Guarded by the watcher lock, as the tables below are not.
  std::vector<Watcher::UnitView> shown;
  // Owned by the transition task.
  std::map<std::string, unitTable> units;
  runsTable runs;
  // Of an ended object only: the units (factory, key) its last planning
  // named, and whether a factory failed to plan it. Each must hold a state
  // before the object is forgotten: a build that failed is tried again at
  // the object's next report.
  std::vector<std::pair<std::string, std::string>> endedPlan;
  bool endedPlanFailed = false;
};
using entryPtr = std::shared_ptr<entry>;

// The watcher's tasks, on at most kMaxThreads threads whatever the number
// of objects: a task spawned while every thread is busy is queued and taken
// up, first in first out, by the next thread whose task ends; tasks queued
// with spawnFirst go before those queued with spawn. Tasks that
// wait on each other must therefore not wait for a queued task:
//  - a task that starts helpers it then waits for uses trySpawn, which
//    starts a helper only when a thread takes it up at once, and runs the
//    helper itself otherwise (in order, so that a helper waits only for
//    earlier ones, which have ended or run);
//  - what only a queued task may end (a source claim held by another
//    object's unit, whose transition may be queued) is not waited for on a
//    thread: the task ends, and a registration on that end spawns the
//    work again.
// Waits that other running work ends (a build slot, a drain) hold their
// thread. The set never has more than its cap of threads. Threads are started as the work needs them: kKeep at once, and
// one more whenever a queued task has waited kStall for one (a burst of
// short transitions, such as a relisting of unchanged objects, runs on the
// few threads awake instead of starting the cap's worth). Idle threads
// linger a while for the next burst and then end; kKeep of them stay.
// joinAll joins them all.
class taskSet {
 public:
  // eager: a queued task that finds no idle thread gets a new one at once
  // (within the cap), for tasks that mostly block, such as closes.
  // keep: the idle threads that stay however long they wait.
  // name: its threads' name (core::NameThread), a literal.
  explicit taskSet(size_t maxThreads = kMaxThreads, bool eager = false, size_t keep = kKeep,
                   const char* name = "watcher-task")
      : cap_(maxThreads < 1 ? 1 : maxThreads), eager_(eager), keep_(keep), name_(name) {}
  ~taskSet() { joinAll(); }
  taskSet(const taskSet&) = delete;
  taskSet& operator=(const taskSet&) = delete;

  // Runs fn on a thread of the set, now or once one is free.
  void spawn(std::function<void()> fn);
  // As spawn, but before every task queued with spawn (after those queued
  // with spawnFirst before it).
  void spawnFirst(std::function<void()> fn);
  // As spawnFirst for each of first, then spawn for each of rest, under
  // one lock.
  void spawnAll(std::vector<std::function<void()>> first, std::vector<std::function<void()>> rest);
  // Runs fn on a thread of the set when one takes it up at once (an idle
  // thread, or a new one within the cap) and returns true; otherwise
  // queues nothing and returns false.
  bool trySpawn(std::function<void()>& fn);
  // Waits until no task runs (also those spawned meanwhile), then joins
  // every thread. Not from a task of the set.
  void joinAll();
  // Threads right now, busy or idle.
  size_t size() const;
  // The most threads there were at once since the set was made.
  size_t peak() const;
  // Tasks waiting for a thread.
  size_t queued() const;

  static constexpr size_t kMaxThreads = 12;
  // Idle threads that stay however long they wait, and how long the others
  // linger without a task.
  static constexpr size_t kKeep = 2;
  static constexpr std::chrono::seconds kLinger{10};
  // How long a queued task waits for a thread before one more is started.
  static constexpr std::chrono::milliseconds kStall{5};

 private:
  struct worker {
    std::jthread thread;
    std::list<worker>::iterator self;
  };
  void loop(worker* w);
  // Starts a thread or wakes an idle one when queued work has none; mu_ held.
  void dispatchLocked();
  // False when the system gave no thread; mu_ held.
  bool startLocked();
  // Queued work and no thread to be had: the stall check tries again.
  void retryLocked();
  size_t queuedLocked() const;
  // The stall timer's call: one more thread when queued work still waits.
  void stalled();

  const size_t cap_;
  const bool eager_;
  const size_t keep_;
  const char* const name_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable quiet_;
  std::deque<std::function<void()>> queue_;
  // Queued with spawnFirst (and trySpawn): taken before queue_.
  std::deque<std::function<void()>> first_;
  std::list<worker> workers_;
  // Workers whose thread ended, to be joined and dropped.
  std::vector<worker*> ended_;
  // Threads waiting for work, and wake-ups sent to them not yet taken up.
  size_t idle_ = 0;
  size_t calls_ = 0;
  // Tasks queued or running.
  size_t busy_ = 0;
  // Threads whose loop has not ended, and the most there were.
  size_t live_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
  // Armed while queued work waits for a thread that may be started.
  core::Timer stall_;
  bool stallMade_ = false;
};

class engine {
 public:
  engine(Config conf, core::Context parent);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  void start();
  void close();
  core::Signal done() const { return done_; }

  // Sink operations.
  void upsert(std::shared_ptr<const Object> o);
  // rejected: the filter turned the object away; its units are closed,
  // and its last state is not read.
  void del(const std::string& key, bool rejected = false);
  void deleteFinal(std::shared_ptr<const Object> o);
  void beginEnumeration();
  void endEnumeration();
  // The calling task's sink calls until endBatch hold back the tasks they
  // spawn; endBatch spawns them.
  void beginBatch();
  void endBatch();

  // For tests and checks: waits until no transition runs and no early
  // open is queued or running.
  bool quiet(core::Duration bound);
  // The unit states of an entry as its last step left them.
  std::vector<Watcher::UnitView> shownUnits(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    return it->second->shown;
  }
  bool hasEntry(const std::string& key) {
    std::lock_guard lock(mu_);
    return entries_.contains(key);
  }
  // With the early opens' thread (the sum of the two peaks: at least the
  // peak of the sum).
  size_t threads() const { return tasks_.size() + opener_.size(); }
  size_t peakThreads() const { return tasks_.peak() + opener_.peak(); }

 private:
  friend class watcherSink;

  // ---- front half (sink.cpp)
  entryPtr newEntryLocked(const std::string& key);
  void forgetLocked(const entryPtr& e);
  // rejected: as del's.
  void deleteGone(const std::string& key, bool rejected = false);
  // Opens the logs of the units of final on opener_, into e.early.
  void openEarlyLocked(const entryPtr& e, const std::shared_ptr<const Object>& final);
  // The box of e.early for the unit, made when there is none; nullptr when
  // the one there is for another run.
  std::shared_ptr<bequest> earlyBoxLocked(const entryPtr& e, const std::string& factory, const Unit& u);
  // An object that goes without a final state keeps its last wanted state
  // as its final one, so that units it never built are read or told.
  void lastStateAsFinalLocked(const entryPtr& e);
  bool takesDeletionLocked() const { return !closing_ || !sourceSettled_.Closed(); }
  // Spawns on tasks_ (first: with spawnFirst) and opener_, or holds them
  // back when the calling task is in a batch; mu_ held.
  void spawnLocked(std::function<void()> fn, bool first);
  void openLocked(std::function<void()> fn);
  void kickLocked(const entryPtr& e);
  // Takes the entry's transition up again while it is still the one of its
  // key and no stop took every entry up itself; `why` goes to the debug
  // line ("{key}: {why}").
  void takeUpAgain(const std::weak_ptr<entry>& w, const char* why);
  bool acquireBuildSlot(const core::Signal& cancel, bool shutdownAware);
  void releaseBuildSlot();
  std::optional<core::Signal> untilShutdown();
  bool await(const std::optional<core::Signal>& signal, const std::optional<core::Signal>& cancel,
             bool shutdownAware);
  bool awaitHandoffs(const handoffList& list, const core::Signal& cancel);
  bool isDirty(const entryPtr& e);

  // ---- reconcile (reconcile.cpp)
  // One reconcile's operations in flight.
  struct step {
    std::vector<unitOp> ops;
    std::vector<statePtr> results;
    // Operations not yet ended, and one for the task that begins them.
    core::Countdown left{1};
    bool closing = false;
  };
  // Runs the entry's steps until nothing is left or a step waits for
  // closes begun without a thread; the last of those resumes it on the
  // task set.
  void transition(const entryPtr& e);
  // After a step: another is due, the transition ended, or (at a stop) it
  // waits for sources other objects' units hold, and the release of one of
  // them, or the stop's deadline, resumes it on the task set.
  enum class afterStep { again, ended, suspended };
  afterStep stepped(const entryPtr& e, bool closing);
  // Every unit that e's last planning named has read to its end or had
  // nothing to read, and no other state of e still runs or owes.
  static bool atRest(const entry& e);
  void stepEnded(const entryPtr& e, const std::shared_ptr<step>& s);
  std::shared_ptr<step> reconcile(const entryPtr& e, const std::shared_ptr<const Object>& desired,
                                  const std::shared_ptr<const Object>& final, bool finalUntrusted, bool closing,
                                  const core::Signal& wake);
  void storeResults(const entryPtr& e, step& s);
  std::vector<unitOp> planOps(const entryPtr& e, const std::shared_ptr<const Object>& desired,
                              const core::Signal& wake);
  void setAside(const entryPtr& e, const std::string& factory, unitTable& table,
                const std::function<bool(const std::string&)>& planned, const std::string& key,
                const std::string& followedBy);
  statePtr awaitingRun(const Unit& u, bool unread);
  void neverRead(const entryPtr& e, const std::string& factory, const std::string& key, const Unit& u);

  // ---- units (units.cpp)
  // With closeLater, a Finite unit is returned running, its close left
  // to the caller.
  std::pair<statePtr, buildOutcome> buildUnit(const entryPtr& e, const std::string& factory, const Unit& u,
                                              const core::Signal& cancel, const buildOptions& o,
                                              bool closeLater = false);
  std::pair<statePtr, buildOutcome> buildRun(const entryPtr& e, const std::string& factory, keyRuns* runs,
                                             const core::Signal& cancel, const Unit& u, const buildOptions& o);
  // built when every earlier run was read; otherwise what stopped it.
  buildOutcome readBefore(const entryPtr& e, const std::string& factory, const std::string& key, keyRuns* runs,
                  const std::shared_ptr<bequest>& giveInto, const core::Signal& cancel, const Unit& u,
                  const buildOptions& o);
  bool goneForGood(const entryPtr& e, const Unit& u, bool goneIsFinal);

  // ---- closing (closing.cpp)
  std::vector<unitOp> closeOps(const entryPtr& e, bool closing, bool gone, const std::shared_ptr<const Object>& final,
                               bool finalUntrusted, const core::Signal& wake);
  bool closeUnit(const entryPtr& e, const std::string& factory, const std::string& key, unitState& st,
                 closeMode mode);
  // A handler's close: what BeginClose gets, and what the outcome needs.
  struct closeStart {
    activity::activeOp act;
    core::SteadyTime started{};
    pipeline::CloseKind kind = pipeline::CloseKind::kClose;
    core::WallTime deadline{};
    // Its number among the drains a stop brings forward, or 0.
    uint64_t drainId = 0;
  };
  closeStart startClose(const std::string& name, const std::shared_ptr<Handler>& h, closeMode mode);
  // A drain that did not complete is told by its cause; `told` is set when
  // what it left was told and counted as given up (a deleted object's
  // unit at the stop, with no time left to drain it again).
  std::optional<core::Error> closeOutcome(const entryPtr& e, const std::string& factory, const std::string& name,
                                          closeMode mode, const closeStart& c, const core::Result<void>& r,
                                          bool& told);
  std::optional<core::Error> closeHandler(const entryPtr& e, const std::string& factory, const std::string& name,
                                          const std::shared_ptr<Handler>& h, closeMode mode, bool& told);
  // Reports the tail a deleted object's unit leaves at the stop, counted,
  // the first few of an interval in full (the rest in a summary); nothing
  // when it was told already.
  void tailGivenUp(const unitState& st, const std::function<void(const std::string& tag)>& warn,
                   const std::string& factory);
  // Whether the unit's last drain returned early to read on, and that
  // reading delivered all it read: it ended so, or its handler tells so
  // while only the write of its positions is left.
  static bool deliveredByReadingOn(const unitState& st);
  // Tells the unit's handler (running, or the one its last close let go)
  // that the unit's tail was told as given up (pipeline::LossToldByOwner).
  static void lossToldToHandler(const unitState& st);
  // closeUnit without a waiting thread: `then` gets what closeUnit returns.
  void beginCloseUnit(const entryPtr& e, const std::string& factory, const std::string& key, const statePtr& st,
                      closeMode mode, std::function<void(bool)> then);
  // What follows a handler's close (or stands for it when none runs).
  bool closeTail(const std::string& factory, unitState& st, const std::optional<core::Error>& cause);
  statePtr release(const entryPtr& e, const std::string& factory, const std::string& key, const statePtr& st);
  statePtr owe(const std::string& factory, const statePtr& st);
  bool owedInstead(const std::string& factory, unitState& st);
  std::pair<statePtr, core::Signal> repay(const entryPtr& e, const std::string& factory, const std::string& key,
                                          const statePtr& st, bool keepRunning, const core::Signal& wake,
                                          const buildOptions& o);
  void settled(const entryPtr& e, const std::string& factory, const std::string& key, const unitState& st);
  std::map<std::string, std::vector<Unit>> finalUnits(const entryPtr& e, const std::shared_ptr<const Object>& final,
                                                      bool untrusted);
  // The build options and the state of a final unit's read; makes `b` when
  // the unit can take over logs and none was given.
  std::pair<buildOptions, statePtr> finalStart(const Unit& u, bool fresh, bool closing, std::shared_ptr<bequest>& b,
                                               const std::string& runTo);
  statePtr readFinal(const entryPtr& e, const std::string& factory, keyRuns* runs, bool fresh, bool closing,
                     const core::Signal& wake, std::shared_ptr<bequest> b, const Unit& u, const std::string& runTo);
  void handedUnread(const entryPtr& e, const std::string& factory, unitState& st, bool deleted);
  // Whether the entry's object is deleted (read under the lock).
  bool objectGone(const entryPtr& e);
  void owedAtShutdown(const entryPtr& e, const std::string& factory, const std::string& key, const unitState& st);
  std::string countLoss(const char* reason, const std::string& factory);
  statePtr runningClose(const entryPtr& e, const std::string& factory, const std::string& key, const statePtr& st,
                        const handoffPtr& h, bool gone, bool closing, const std::shared_ptr<bequest>& b);
  // A deleted object's running unit whose drain at the stop did not
  // complete: its tail is given up.
  void notDrainedAtShutdown(const entryPtr& e, const std::string& factory, const std::string& key,
                            const unitState& st);
  // Runs `fn` once the unit's last close has nothing left reading: at once,
  // unless that close returned early to read on in the background; then
  // when that reading ends, or at the stop's deadline, whichever comes
  // first. No thread waits: `fn` runs where the first of them happens, so
  // it must not block.
  void afterReadingOn(const unitState& st, std::function<void()> fn);
  void beginRunningClose(const entryPtr& e, const std::string& factory, const std::string& key, const statePtr& st,
                         const handoffPtr& h, bool gone, bool closing, const std::shared_ptr<bequest>& b,
                         std::function<void(statePtr)> then);
  void beginFinalRead(const entryPtr& e, const std::string& factory, const Unit& u, bool fresh, bool closing,
                      const core::Signal& wake, const std::shared_ptr<bequest>& b, const std::string& runTo,
                      keyRuns* runs, std::function<void(statePtr)> then);
  statePtr settleOp(const entryPtr& e, const std::string& factory, const std::string& key, const statePtr& st,
                    const handoffList& snapshot, const handoffPtr& own, bool gone, bool closing,
                    const core::Signal& wake, const std::shared_ptr<bequest>& b);
  statePtr finalRead(const entryPtr& e, const std::string& factory, const Unit& u, const handoffList& snapshot,
                     const statePtr& predecessor, bool fresh, bool closing, const core::Signal& wake,
                     const std::shared_ptr<bequest>& b, const std::string& runTo, keyRuns* runs);

  // Flag changes, each moving its gauge once.
  void setDrained(const std::string& factory, unitState& st, bool v);
  void setOwed(const std::string& factory, unitState& st, bool v);
  void setIdle(const std::string& factory, unitState& st, bool v);
  std::string unitName(const std::string& factory, const std::string& key, const entryPtr& e) const {
    return factory + "/" + key + " for " + e->key;
  }
  core::Clock& clock() const { return parent_.GetClock(); }

  Config conf_;
  const core::Context parent_;
  core::log::Logger log_;
  watcherMetrics m_;
  // The warnings of units never read because their object went first, and
  // of builds that failed.
  ReportLimiter unread_;
  ReportLimiter failedBuilds_;
  // The warnings of tails that deleted objects' units leave at the stop.
  ReportLimiter tailsGivenUp_;
  core::health::Check* health_;
  core::Context ctx_;  // the source's; Close cancels it
  core::Signal sourceDone_;
  // Closed when the source has returned, or when the close stopped waiting
  // for it at the stop's deadline (a source blocked in a look-up that never
  // answers); from then on a closing engine takes no deletion from it.
  core::Signal sourceSettled_;
  core::Signal closed_;
  core::WaitGroup runOn_;
  core::Signal done_;
  ownership owners_;
  core::Semaphore buildSem_;
  activity activity_;
  core::WaitGroup transitions_;
  // The early opens handed to opener_ (or held for a batch's end) and not
  // yet ended, for quiet: an open runs beside the transitions, and may end
  // after the final read it was made for.
  core::WaitGroup opens_;

  // Logs opened early (entry.early) and not yet closed; shared with the
  // boxes that hold them, which may outlive the engine's tables.
  std::shared_ptr<std::atomic<int64_t>> earlyHeld_ = std::make_shared<std::atomic<int64_t>>(0);

  std::mutex mu_;
  bool closing_ = false;
  core::WallTime shutdownBy_{};
  std::optional<core::Signal> shutdownSignal_;
  core::Timer shutdownTimer_;
  uint64_t epoch_ = 0;
  std::map<std::string, entryPtr> entries_;
  // The task in a batch, and the spawns its calls held back.
  std::thread::id batcher_{};
  std::vector<std::function<void()>> heldFirst_, held_, heldOpens_;

  // The drains begun before the stop and not yet ended, by number: the
  // stop brings their deadline forward to its own. Taken after mu_.
  std::mutex drainingMu_;  // guards draining_ and drainingNext_
  std::map<uint64_t, std::weak_ptr<Handler>> draining_;
  uint64_t drainingNext_ = 0;
  int64_t wanted_ = 0;

  // The callbacks that release a source once a closed unit's reading on
  // ended, by number.
  std::mutex readingOnMu_;  // guards readingOn_ and readingOnNext_
  std::map<uint64_t, core::Registration> readingOn_;
  uint64_t readingOnNext_ = 0;

  std::unique_ptr<Sink> sink_;
  // Opens the logs of deleted objects' final states: a thread of its own,
  // as every thread of tasks_ may be waiting for a build slot while the
  // runtime removes those logs; one of the watcher's kMaxThreads, which
  // tasks_ leaves it. Joined before anything above goes.
  static constexpr size_t kOpenerThreads = 1;
  taskSet opener_{kOpenerThreads, true, 0, "watcher-open"};
  // Last: joined before anything above goes.
  taskSet tasks_{taskSet::kMaxThreads - kOpenerThreads};
};

}  // namespace quorvand::pipeline::watcher
