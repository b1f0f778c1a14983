// The shared read pool's workers and their queue.
#include "pipeline/running_pipeline_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "core/allocator.h"
#include "core/thread_start.h"

namespace quorvand::pipeline {

namespace {

// A worker gives its thread cache back when it finds nothing queued after
// this many turns (at most once in 10 s).
constexpr int kTurnsBeforeRelease = 16;

// The waits before a worker is started again after the system refused one.
constexpr core::Duration kNoThreadBackoffMin = std::chrono::milliseconds(100);
constexpr core::Duration kNoThreadBackoffMax = std::chrono::seconds(5);

class readPool {
 public:
  void post(std::shared_ptr<ReadPoolJob> job) {
    std::unique_lock lock(mu_);
    ready_.push_back({std::move(job), core::RealClock().Steady()});
    // One worker on its way takes every turn queued meanwhile: the timers
    // of many quiet pipelines come due together, and waking a worker for
    // each would cost a wake-up per turn.
    if (wakes_ > 0) return;
    if (idle_ > 0) {
      ++wakes_;
      lock.unlock();
      cv_.notify_one();
      return;
    }
    // Without a thread to be had, the stall check tries again.
    if (threads_ < kReadPoolKeep && spawnLocked()) return;
    armStallCheckLocked();
  }

  bool hasRoom() {
    std::lock_guard lock(mu_);
    return idle_ > wakes_ || (threads_ < kReadPoolKeep && mayStartLocked());
  }

  bool postIfIdle(std::shared_ptr<ReadPoolJob> job) {
    std::unique_lock lock(mu_);
    // Idle and not woken yet: a worker on its way takes what was queued
    // before this.
    if (idle_ > wakes_) {
      ready_.push_back({std::move(job), core::RealClock().Steady()});
      ++wakes_;
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    // The workers that stay are started by the first turns that need them.
    if (threads_ < kReadPoolKeep && mayStartLocked()) {
      ready_.push_back({std::move(job), core::RealClock().Steady()});
      if (spawnLocked()) return true;
      ready_.pop_back();
    }
    return false;
  }

  ReadPoolStats stats() {
    std::lock_guard lock(mu_);
    return {threads_, idle_, ready_.size() + closing_.size()};
  }

 private:
  struct queued {
    std::shared_ptr<ReadPoolJob> job;
    core::SteadyTime since;
  };
  struct worker {
    std::jthread thread;
  };

  // False when the system gave no thread: starts are then not tried again
  // for a while, longer while they keep failing.
  bool spawnLocked() {
    if (!mayStartLocked()) return false;
    worker& w = workers_.emplace_back();
    auto t = core::StartThread("read-pool", [this, &w] { run(w); });
    if (!t) {
      workers_.pop_back();
      noThreadBackoff_ = std::clamp(2 * noThreadBackoff_, kNoThreadBackoffMin, kNoThreadBackoffMax);
      noThreadUntil_ = core::SteadyAfter(core::RealClock().Steady(), noThreadBackoff_);
      return false;
    }
    ++threads_;
    w.thread = std::move(*t);
    noThreadBackoff_ = core::Duration::zero();
    return true;
  }

  bool mayStartLocked() const {
    return noThreadBackoff_ == core::Duration::zero() || core::RealClock().Steady() >= noThreadUntil_;
  }

  bool queuedLocked() const { return !ready_.empty() || !closing_.empty(); }

  // When the turn that has waited longest was queued.
  core::SteadyTime oldestLocked() const {
    if (ready_.empty()) return closing_.front().since;
    if (closing_.empty()) return ready_.front().since;
    return std::min(ready_.front().since, closing_.front().since);
  }

  // The next turn to run: a running pipeline's, but a close's once in
  // kReadPoolClosingShare while both wait. Turns of pipelines whose close
  // began since they were queued move to the closes' queue first, each once.
  std::shared_ptr<ReadPoolJob> takeLocked() {
    while (!ready_.empty() && ready_.front().job->Closing()) {
      closing_.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    std::deque<queued>* from = &ready_;
    if (ready_.empty() || (!closing_.empty() && runningStreak_ + 1 >= kReadPoolClosingShare)) from = &closing_;
    runningStreak_ = from == &ready_ ? runningStreak_ + 1 : 0;
    std::shared_ptr<ReadPoolJob> job = std::move(from->front().job);
    from->pop_front();
    return job;
  }

  // While turns wait and no worker is free, looks again every stall period
  // and starts a worker when the oldest turn has waited that long.
  void armStallCheckLocked() {
    if (stallArmed_) return;
    stallArmed_ = true;
    core::SteadyTime at = core::SteadyAfter(core::RealClock().Steady(), kReadPoolStall);
    // Turns that wait for a thread the system refused wait for the next
    // try, not for each stall period.
    if (threads_ == 0 && !mayStartLocked()) at = std::max(at, noThreadUntil_);
    core::RealClock().Schedule(at, [this] { stallCheck(); });
  }

  void stallCheck() {
    std::unique_lock lock(mu_);
    stallArmed_ = false;
    if (!queuedLocked()) return;
    if (core::RealClock().Steady() - oldestLocked() >= kReadPoolStall) {
      // The workers awake are held by long turns: one more takes the queue,
      // an idle one when there is one.
      if (idle_ > wakes_) {
        ++wakes_;
        cv_.notify_one();
      } else if (threads_ < kReadPoolMax) {
        spawnLocked();
      }
    }
    armStallCheckLocked();
  }

  void run(worker& self) {
    pthread_setname_np(pthread_self(), "read-pool");
    std::unique_lock lock(mu_);
    core::IdleCacheRelease release(kTurnsBeforeRelease);
    for (;;) {
      if (queuedLocked()) {
        release.Worked();
        std::shared_ptr<ReadPoolJob> job = takeLocked();
        // Turns left behind wait for this one unless it is short: the
        // stall check makes sure they do not wait long.
        if (queuedLocked()) armStallCheckLocked();
        lock.unlock();
        job->Run();
        job.reset();
        lock.lock();
        continue;
      }
      // Nothing queued after much work: what it freed goes back.
      if (release.WhenIdle(lock)) continue;
      ++idle_;
      bool woken = true;
      if (threads_ > kReadPoolKeep) {
        woken = cv_.wait_for(lock, kReadPoolLinger, [this] { return wakes_ > 0 || queuedLocked(); });
      } else {
        cv_.wait(lock, [this] { return wakes_ > 0 || queuedLocked(); });
      }
      --idle_;
      if (wakes_ > 0) --wakes_;
      if (!woken && !queuedLocked() && threads_ > kReadPoolKeep) {
        --threads_;
        // The clock's task joins the thread as it returns, so no ended
        // thread waits for a join that would come only with the next one.
        auto it = std::find_if(workers_.begin(), workers_.end(), [&](const worker& w) { return &w == &self; });
        auto ending = std::make_shared<std::jthread>(std::move(it->thread));
        workers_.erase(it);
        lock.unlock();
        core::RealClock().Schedule(core::RealClock().Steady(), [ending] { ending->join(); });
        return;
      }
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<queued> ready_;    // turns of running pipelines (and of closes not sorted yet)
  std::deque<queued> closing_;  // turns of closes
  size_t runningStreak_ = 0;    // turns taken from ready_ since the last from closing_
  std::list<worker> workers_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  // Notifications sent and not yet taken by a worker: a worker counted idle
  // but already woken is not woken twice.
  size_t wakes_ = 0;
  bool stallArmed_ = false;
  // After a refused start: no start is tried before noThreadUntil_; the
  // wait doubles while starts keep failing (zero: the last one went).
  core::Duration noThreadBackoff_ = core::Duration::zero();
  core::SteadyTime noThreadUntil_{};
};

std::atomic<bool> forkedChild{false};
// Registered at load, so that every child forked later knows it.
[[maybe_unused]] const int atforkRegistered =
    ::pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });

readPool& pool() {
  // Leaked on purpose, as the real clock whose timers post into it: turns
  // may still be posted while statics are destroyed.
  static readPool* p = new readPool();
  return *p;
}

}  // namespace

core::Duration ReadPoolGrainOf(core::Duration d) {
  if (d < 4 * kReadPoolGrain) return core::Duration::zero();
  core::Duration step = kReadPoolGrain;
  while (2 * step <= d / 8 && 2 * step <= kReadPoolMaxGrain) step *= 2;
  return step;
}

core::SteadyTime ReadPoolWake(core::SteadyTime when, core::Duration d) {
  const core::Duration step = ReadPoolGrainOf(d);
  if (step == core::Duration::zero()) return when;
  return when - when.time_since_epoch() % step;
}

bool ReadPoolUsable() { return !forkedChild.load(std::memory_order_relaxed); }

void PostReadTurn(std::shared_ptr<ReadPoolJob> job) { pool().post(std::move(job)); }

namespace {

class callJob final : public ReadPoolJob {
 public:
  explicit callJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

void PostReadCall(std::function<void()> fn) { PostReadTurn(std::make_shared<callJob>(std::move(fn))); }

bool PostReadTurnIfIdle(std::shared_ptr<ReadPoolJob> job) { return pool().postIfIdle(std::move(job)); }

bool ReadPoolHasRoom() { return pool().hasRoom(); }

ReadPoolStats ReadPoolStatsNow() { return pool().stats(); }

}  // namespace quorvand::pipeline
