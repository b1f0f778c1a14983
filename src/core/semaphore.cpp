#include "core/semaphore.h"

namespace quorvand::core {

Semaphore::Semaphore(int64_t permits) : permits_(permits < 0 ? 0 : permits) {}

bool Semaphore::Acquire(const Context& ctx) {
  Registration wake;
  std::unique_lock lock(mu_);
  if (ctx.Done()) return false;
  if (permits_ == 0) {
    lock.unlock();
    if (ctx.Cancellable()) {
      wake = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        freed_.notify_all();
      });
    }
    lock.lock();
    freed_.wait(lock, [&] { return permits_ > 0 || ctx.Done(); });
  }
  const bool ok = !ctx.Done();
  if (ok) --permits_;
  // A waiter leaving without a permit passes its wake-up on.
  const bool pass_on = !ok && permits_ > 0;
  lock.unlock();
  if (pass_on) freed_.notify_one();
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
  {
    std::lock_guard lock(mu_);
    permits_ += n;
    room.swap(room_);
  }
  // Closed outside the lock: its callbacks may take a permit at once.
  if (room) room->Close();
  if (n == 1) {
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
