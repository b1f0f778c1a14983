// lightMutex: a mutex for the delivery engine's short critical sections on
// every publish (the acknowledgement order, the byte budget). Taking and
// giving it back uncontended is one atomic operation each and a few
// instructions, against some eighty instructions a pair for std::mutex
// through pthreads; a contended lock sleeps in the kernel (futex, through
// std::atomic's wait) rather than spinning. Not recursive; no condition
// variable works with it (waits use core::Signal). Meets Lockable, so
// std::lock_guard and std::unique_lock take it. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvand::pipeline::output::httpout {

class lightMutex {
 public:
  lightMutex() = default;
  lightMutex(const lightMutex&) = delete;
  lightMutex& operator=(const lightMutex&) = delete;

  // The contended path is out of line, so that taking the lock inlines
  // into every caller as the one instruction it mostly is.
  [[gnu::always_inline]] void lock() {
    uint32_t c = kFree;
    if (state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lockContended(c);
  }
  bool try_lock() {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  [[gnu::always_inline]] void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  [[gnu::noinline]] void lockContended(uint32_t c) {
    // Marked as waited for before sleeping, so that the unlock that frees
    // it wakes a sleeper; a lock taken this way keeps the mark, which costs
    // at most one needless wake-up.
    if (c != kWaited) c = state_.exchange(kWaited, std::memory_order_acquire);
    while (c != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
      c = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }

  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kWaited = 2;  // locked, and someone may sleep on it
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace quorvand::pipeline::output::httpout
