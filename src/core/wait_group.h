// WaitGroup: waits for a counted set of tasks to finish.
//
//   WaitGroup wg;
//   wg.Add(1);
//   std::jthread t([&] { work(); wg.Done(); });
//   if (!wg.Wait(ctx)) { ... gave up: ctx ended first ... }
//
// Add before starting the work it counts; Done once per unit when it ends.
// Thread-safe; the WaitGroup must outlive every call on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"

namespace quorvand::core {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (may be negative) to the counter; waiters wake when it reaches
  // zero. A counter below zero is a programming error and aborts the
  // process with "internal: wait group counter below zero".
  void Add(int64_t n = 1);

  // Add(-1).
  void Done();

  // Blocks until the counter is zero.
  void Wait() const;

  // Blocks until the counter is zero (returns true) or d has passed in real
  // time (returns false).
  bool WaitFor(Duration d) const;

  // Blocks until the counter is zero (returns true) or ctx ends (returns
  // false; an ended ctx still returns true when the counter is zero).
  bool Wait(const Context& ctx) const;

  // The counter right now.
  int64_t Count() const;

 private:
  mutable std::mutex mu_;  // guards count_
  mutable std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace quorvand::core
