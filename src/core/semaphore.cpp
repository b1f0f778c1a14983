/*
 * Keeps a permit count under one mutex and offers two ways to wait for it: blocking in Acquire,
 * which the end of a Context also wakes, or taking a Signal that the next Release closes. Release
 * raises the count first and wakes afterwards; a woken waiter checks the count again, so a freed
 * permit goes to whoever locks first.
 */
#include "core/semaphore.h"

namespace quorvand::core {

Semaphore::Semaphore(int64_t permits) : permits_(permits < 0 ? 0 : permits) {}

bool Semaphore::Acquire(const Context& ctx) { return Acquire(ctx, 1); }

bool Semaphore::Acquire(const Context& ctx, int64_t n) {
  if (n < 1) n = 1;
  Registration wake;
  std::unique_lock lock(mu_);
  if (ctx.Done()) return false;
  if (permits_ < n) {
    lock.unlock();
    if (ctx.Cancellable()) {
      wake = ctx.OnCancel([this] {
        // Taking mu_ keeps this wake-up from falling between a waiter's check of ctx and its
        // sleep, where it would be lost.
        std::lock_guard l(mu_);
        freed_.notify_all();
      });
    }
    lock.lock();
    if (n > 1) ++manyWaiters_;
    freed_.wait(lock, [&] { return permits_ >= n || ctx.Done(); });
    if (n > 1) --manyWaiters_;
  }
  const bool ok = !ctx.Done();
  if (ok) permits_ -= n;
  // A waiter leaving without a permit passes its wake-up on.
  const bool pass_on = !ok && permits_ > 0;
  const bool all = manyWaiters_ > 0;
  lock.unlock();
  if (pass_on) {
    if (all) {
      freed_.notify_all();
    } else {
      freed_.notify_one();
    }
  }
  // Stop() may wait for the cancel callback, which takes mu_, so the lock must be released by now.
  wake.Stop();
  return ok;
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

bool Semaphore::TryAcquire(Signal& room) {
  std::lock_guard lock(mu_);
  if (permits_ > 0) {
    --permits_;
    return true;
  }
  if (!room_) room_.emplace();
  room = *room_;
  return false;
}

void Semaphore::Release(int64_t n) {
  if (n <= 0) return;
  std::optional<Signal> room;
  bool all = false;
  {
    std::lock_guard lock(mu_);
    permits_ += n;
    room.swap(room_);
    all = manyWaiters_ > 0;
  }
  // Closed outside the lock: its callbacks may take a permit at once.
  if (room) room->Close();
  if (n == 1 && !all) {
    freed_.notify_one();
  } else {
    freed_.notify_all();
  }
}

int64_t Semaphore::Available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

}  // namespace quorvand::core
