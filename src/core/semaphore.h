// Semaphore: a counting semaphore whose waits a Context can cut short.
//
// Limits how many tasks do something at once (at most four builds, say):
//
//   Semaphore builds(4);
//   if (!builds.Acquire(ctx)) return;  // ctx ended while waiting
//   ... build ...
//   builds.Release();
//
// Waiters are not served in any particular order. Thread-safe; the
// Semaphore must outlive every call on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/signal.h"

namespace quorvand::core {

class Semaphore {
 public:
  // A semaphore with `permits` permits available (negative counts as 0).
  explicit Semaphore(int64_t permits);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until a permit is free and takes it (returns true), or until ctx
  // ends (returns false, nothing taken). An ended ctx returns false at once,
  // even when a permit is free.
  bool Acquire(const Context& ctx);
  // The same for n permits at once (n > 0), taken together: a waiter never
  // holds part of them, so waiters for many cannot hold each other up.
  bool Acquire(const Context& ctx, int64_t n);

  // Takes a permit when one is free right now. Returns false otherwise.
  bool TryAcquire();
  // As TryAcquire; when no permit is free, `room` is set to a signal that
  // closes at the next Release (a task that must not wait retries then).
  // The signal is taken under the same lock as the count, so a Release
  // after the failed take always closes it.
  bool TryAcquire(Signal& room);

  // Gives back n permits (n > 0) taken before, waking waiters.
  void Release(int64_t n = 1);

  // Permits free right now.
  int64_t Available() const;

 private:
  mutable std::mutex mu_;  // guards permits_
  std::condition_variable freed_;
  int64_t permits_;
  // Waiters for more than one permit: a release then wakes every waiter,
  // since the one woken may not find enough.
  int64_t manyWaiters_ = 0;
  // Closed and dropped by Release; made only when a TryAcquire(room) found
  // no permit (a signal is an allocation).
  std::optional<Signal> room_;
};

}  // namespace quorvand::core
