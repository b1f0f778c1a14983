// elasticPool: a queue of jobs with workers that come and go with the work.
// A push has up to the given number of workers on the queue: those asleep
// first, then new ones up to maxThreads; a worker that finds nothing to do
// for `linger` ends (and its thread-local state with it). An idle pool
// holds no thread, and a busy one as many as the work keeps busy, up to the
// cap: the compressors of a quiet output cost neither threads nor their
// per-thread compressor state, while a steady load keeps its workers warm.
//
//   elasticPool<int> pool({.name = "gzip-bodies", .maxThreads = 8, .capacity = 64},
//                         [](int& job) { ... });
//   if (!pool.push(42)) { /* queue full, or no thread: run it here */ }
//
// `take` picks the next job under the pool's lock (by default it pops the
// front); a job that several workers share (tasks of one parallel job)
// stays queued until `take` drops it. Jobs still queued when the pool is
// destroyed are dropped; the destructor joins every worker. When the system
// gives no thread for a new worker, the pool runs on with the workers it
// has; with none at all, the push is refused so that the caller does the
// job itself (core::StartThread warns of it). Safe for concurrent use.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_start.h"

namespace quorvand::pipeline::output::httpout {

template <class Job>
class elasticPool {
 public:
  struct Options {
    const char* name = "pool";
    size_t maxThreads = 1;
    // Queued jobs at most; 0: no bound.
    size_t capacity = 0;
    std::chrono::steady_clock::duration linger = std::chrono::seconds(10);
  };
  using Run = std::function<void(Job&)>;
  // Under the pool's lock: moves the next job into `out`, or answers false.
  using Take = std::function<bool(std::deque<Job>&, Job& out)>;

  elasticPool(Options o, Run run, Take take = popFront)
      : opts_(o), run_(std::move(run)), take_(std::move(take)) {
    opts_.maxThreads = std::max<size_t>(1, opts_.maxThreads);
  }
  elasticPool(const elasticPool&) = delete;
  elasticPool& operator=(const elasticPool&) = delete;

  ~elasticPool() {
    std::list<std::jthread> running;
    std::vector<std::jthread> ended;
    ptrdiff_t wake = 0;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      wake = idle_;
      idle_ = 0;
      // Workers check stop_ before they leave, so none touches the lists
      // once they are taken here.
      running.swap(threads_);
      ended.swap(ended_);
    }
    if (wake > 0) permits_.release(wake);
    // Joined as the lists go.
  }

  // Queues j and has up to `workers` workers on the queue. False, with j
  // dropped, when the queue is full, the pool is being destroyed, or the
  // pool has no worker and none could be started.
  bool push(Job j, size_t workers = 1) {
    // Workers that ended, joined as this goes, outside the lock.
    std::vector<std::jthread> reap;
    ptrdiff_t wake = 0;
    {
      std::lock_guard lock(mu_);
      if (stop_ || (opts_.capacity > 0 && jobs_.size() >= opts_.capacity)) return false;
      jobs_.push_back(std::move(j));
      wake = std::min<ptrdiff_t>(idle_, static_cast<ptrdiff_t>(workers));
      idle_ -= wake;
      for (size_t more = workers - static_cast<size_t>(wake); more > 0 && threads_.size() < opts_.maxThreads; --more)
        if (!startLocked()) break;
      reap.swap(ended_);
      if (threads_.empty()) {
        // Nobody would ever take it.
        jobs_.pop_back();
        return false;
      }
    }
    // A semaphore's release is one atomic operation and a futex wake: it
    // never waits for the woken thread, as a condition variable's signal
    // may (glibc's group switch).
    if (wake > 0) permits_.release(wake);
    return true;
  }

  size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

  static bool popFront(std::deque<Job>& q, Job& out) {
    if (q.empty()) return false;
    out = std::move(q.front());
    q.pop_front();
    return true;
  }

 private:
  using threadList = std::list<std::jthread>;

  // Started under the lock, so that the worker finds its own place in the
  // list filled in before it can look at it. False when the system gave no
  // thread.
  bool startLocked() {
    auto self = threads_.emplace(threads_.end());
    auto t = core::StartThread(opts_.name, [this, self] { loop(self); });
    if (!t) {
      threads_.erase(self);
      return false;
    }
    *self = std::move(*t);
    return true;
  }

  void loop(typename threadList::iterator self) {
    // Named for the thread lists of a running daemon: otherwise they carry
    // the name of whichever task first needed them.
    pthread_setname_np(pthread_self(), opts_.name);
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) return;
      Job j;
      if (take_(jobs_, j)) {
        lock.unlock();
        run_(j);
        j = Job();
        lock.lock();
        continue;
      }
      // Asleep until a push counts this worker off idle_ and gives it a
      // permit (which may come before the acquire).
      ++idle_;
      lock.unlock();
      const bool woken = permits_.try_acquire_for(opts_.linger);
      lock.lock();
      if (woken) continue;
      if (stop_) return;
      if (idle_ > 0) {
        // Nobody counted this worker off: it leaves. Its thread is joined
        // by the next push or the destructor.
        --idle_;
        ended_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      // A push counted a sleeper off (this one or another) and its permit
      // is on its way: every sleeper not counted in idle_ has one, so this
      // acquire returns at once.
      lock.unlock();
      permits_.acquire();
      lock.lock();
    }
  }

  Options opts_;
  const Run run_;
  const Take take_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<Job> jobs_;
  // Workers asleep (or about to be) with no permit given yet.
  ptrdiff_t idle_ = 0;
  std::counting_semaphore<> permits_{0};
  bool stop_ = false;
  threadList threads_;
  std::vector<std::jthread> ended_;
};

}  // namespace quorvand::pipeline::output::httpout
