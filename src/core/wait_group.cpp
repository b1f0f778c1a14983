/*
 * Keeps one counter under a mutex, with a condition variable that is signalled when the counter
 * reaches zero; a waiter rechecks the counter under that mutex each time it wakes.
 */
#include "core/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace quorvand::core {

void WaitGroup::Add(int64_t n) {
  bool zero;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) {
      // The logger lives above this package; a broken count cannot go on.
      std::fputs("internal: wait group counter below zero\n", stderr);
      std::abort();
    }
    zero = count_ == 0;
  }
  if (zero) zero_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return zero_.wait_until(lock, SteadyAfter(std::chrono::steady_clock::now(), d), [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) const {
  Registration wake;
  std::unique_lock lock(mu_);
  if (count_ == 0) return true;
  if (ctx.Done()) return false;
  lock.unlock();
  if (ctx.Cancellable()) {
    wake = ctx.OnCancel([this] {
      // Locking mu_ before notifying closes the gap between a waiter's check of its condition and
      // its sleep; a cancellation falling in that gap would otherwise be missed.
      std::lock_guard l(mu_);
      zero_.notify_all();
    });
  }
  lock.lock();
  zero_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
  const bool ok = count_ == 0;
  lock.unlock();
  // Stopped with mu_ released, since the callback locks mu_ itself.
  wake.Stop();
  return ok;
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace quorvand::core
