// Internal to package core: the shared state behind Signal, Registration and
// the end of a Context. Other packages use core/signal.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace quorvand::core::detail {

struct SignalState {
  // Closes once; wakes the waiters, then runs the callbacks on this thread.
  // Returns false when already closed.
  bool Close();
  void Wait();
  // Real steady time; kForever waits without a limit. Returns closed.
  bool WaitUntil(SteadyTime t);
  // Stores fn and returns its id, or (already closed) runs fn now and
  // returns 0.
  uint64_t Register(std::function<void()>& fn);

  std::atomic<bool> closed{false};  // written under mu
  std::mutex mu;                    // guards everything below and the wait
  std::condition_variable cv;       // closed
  // Pending callbacks by id: ids grow, so the map runs them in registration
  // order.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  // The callback the closing thread runs right now (0: none), so that a
  // Registration::Stop() on another thread can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callbacks_cv;  // running_id changed
};

}  // namespace quorvand::core::detail
