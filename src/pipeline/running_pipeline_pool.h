// The shared read pool: where pipelines of polled inputs read, so that a
// quiet source costs a timer, not a thread.
//
// A pipeline's read loop normally owns a thread that sleeps through its
// back-off. An input marked PolledInput promises that Next never waits for
// data (it answers ErrNoData or ErrWaiting at once); its pipeline then runs
// its read loop in turns on this pool: a turn reads while there is data and
// ends where the loop would sleep, and a timer on the pipeline's clock posts
// the next turn when the back-off has passed (or at once, when a close wakes
// it). A source that keeps delivering keeps its worker for as long as it
// does.
//
// Workers are started as turns need them: two stay. One worker is woken for
// the turns posted together and runs them one after another; whenever a
// queued turn has waited kReadPoolStall (the workers awake are held by long
// turns), another idle worker is woken, or one more started when none is
// idle, up to kReadPoolMax workers. Such extra workers end after
// kReadPoolLinger without work. The number of threads thus follows the
// number of pipelines reading at the same time, not the number of
// pipelines, and never passes the cap: a turn does not wait in an output
// that has no room (it parks what it published and gives its worker back,
// see publish_group.h), so a stalled output holds no worker.
//
// Turns of closes (pipelines whose close began: their drains and
// read-ons) go behind those of running pipelines: a burst of pods that
// came and went leaves thousands of them queued, and a new pod's first turn
// waited behind them all. A turn is sorted when a worker comes to it (a
// turn queued before its pipeline's close began counts as a close's), and
// while turns of both kinds wait, one in kReadPoolClosingShare goes to the
// closes, so that they are never held for good.
//
// Thread-safety: every function may be called from any thread. The pool
// lives as long as the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/clock.h"

namespace quorvand::pipeline {

// The mark of an input whose Next never blocks waiting for data (see the
// file comment). Inheriting it is all there is to it.
class PolledInput {
 public:
  virtual ~PolledInput() = default;
};

// How long a posted turn waits for a free worker before one more is started.
inline constexpr core::Duration kReadPoolStall = std::chrono::milliseconds(10);
// How long an extra worker stays without work.
inline constexpr core::Duration kReadPoolLinger = std::chrono::seconds(10);
// Workers that stay however idle.
inline constexpr size_t kReadPoolKeep = 2;
// The most workers at once, however many turns wait.
inline constexpr size_t kReadPoolMax = 16;
// While turns of running pipelines wait, one turn in this many is a close's.
inline constexpr size_t kReadPoolClosingShare = 4;

// Wakes of the real clock's loops fall on a grid, so that the timers of
// many quiet pipelines come due together and are run by one wake-up of the
// clock's task and of a worker instead of one each. The grid's step is
// this, doubled while it stays within an eighth of the sleep, up to
// kReadPoolMaxGrain: the long sleeps of quiet pipelines meet on a coarse
// grid (a thousand files backing off to 2 s wake about eight times a second
// between them), and no sleep is cut by more than a quarter (an eighth from
// 128 ms on). Every step is a multiple of the finer ones, so loops of
// different sleeps still meet.
inline constexpr core::Duration kReadPoolGrain = std::chrono::milliseconds(16);
inline constexpr core::Duration kReadPoolMaxGrain = std::chrono::milliseconds(256);

// The grid step of a sleep of `d` (see kReadPoolGrain); zero for sleeps
// shorter than four of the finest steps, which are kept as they are.
core::Duration ReadPoolGrainOf(core::Duration d);

// When a loop that sleeps `d` until `when` is woken: `when` moved back to
// its grid (ReadPoolGrainOf), so a line is never read later than the
// back-off says; short sleeps are kept as they are.
core::SteadyTime ReadPoolWake(core::SteadyTime when, core::Duration d);

// One unit of work of the pool: a turn of a read loop.
class ReadPoolJob {
 public:
  virtual ~ReadPoolJob() = default;
  // Runs on a worker. A job is never run by two workers at once as long as
  // it is posted again only after its turn (the read loops post themselves
  // from their timer, which they arm at the end of a turn).
  virtual void Run() = 0;
  // Whether the turn is a close's (see the file comment); asked under the
  // pool's lock, so it only reads an atomic.
  virtual bool Closing() const noexcept { return false; }
};

// Whether pipelines may read on the pool: false in a child forked without
// exec, which has neither the pool's workers nor the real clock's timer
// task; its pipelines read on threads of their own.
bool ReadPoolUsable();

// Queues `job` to run on a worker as soon as one is free.
void PostReadTurn(std::shared_ptr<ReadPoolJob> job);
// Queues `fn` as a job of its own (a step of a close, a release), to run
// once on a worker as soon as one is free.
void PostReadCall(std::function<void()> fn);

// Queues `job` and wakes a worker for it only when one is idle (or starts
// one of the kReadPoolKeep that stay); otherwise queues nothing and answers
// false. For work its poster can as well do itself (a file's next block,
// read ahead): it never waits behind turns, and never makes the pool grow
// beyond the workers that stay.
bool PostReadTurnIfIdle(std::shared_ptr<ReadPoolJob> job);
// Whether PostReadTurnIfIdle would queue a job now (a hint: another task
// may take the idle worker first).
bool ReadPoolHasRoom();

// The pool's counters, for tests and diagnostics.
struct ReadPoolStats {
  size_t threads = 0;  // workers alive
  size_t idle = 0;     // workers waiting for work
  size_t queued = 0;   // turns waiting for a worker
};
ReadPoolStats ReadPoolStatsNow();

}  // namespace quorvand::pipeline
