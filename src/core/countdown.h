// Countdown: "N parts, then run this", for work that ends in parts on any
// task and must go on once, after the last, without a thread waiting for it.
//
//   auto cd = std::make_shared<core::Countdown>(1, [] { allEnded(); });
//   for (auto& part : parts) {
//     cd->Add();
//     part.Begin([cd] { cd->Done(); });   // may end at once, or later
//   }
//   cd->Done();                            // the part of whoever began them
//
// The one who begins the parts holds a part of its own until all are begun,
// so that parts ending at once cannot run `then` early. Done returns true for
// the last part, after `then` (when set) ran on that task. Add only while a
// part is still held. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace quorvand::core {

class Countdown {
 public:
  explicit Countdown(size_t parts, std::function<void()> then = nullptr)
      : left_(parts), then_(std::move(then)) {}
  Countdown(const Countdown&) = delete;
  Countdown& operator=(const Countdown&) = delete;

  // n more parts.
  void Add(size_t n = 1) { left_.fetch_add(n, std::memory_order_relaxed); }
  // One part ended. What each part did before is seen by `then`.
  bool Done();
  size_t Left() const { return left_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> left_;
  std::function<void()> then_;
};

}  // namespace quorvand::core
