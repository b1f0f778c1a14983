// A gate that a test store's writes pass through: while it is held, each
// write waits in Pass, as one to a disk that stopped answering does, until
// the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvand::testsupport {

class WriteGate {
 public:
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void LetGo() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Whether a write waits here, within `bound`.
  bool WaitsHeld(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return waiting_ > 0; });
  }
  // The writes that reached the gate so far.
  int Reached() {
    std::lock_guard lk(mu_);
    return reached_;
  }
  // Called by each write: returns at once unless the gate is held.
  void Pass() {
    std::unique_lock lk(mu_);
    ++reached_;
    if (!held_) return;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  int reached_ = 0;
};

}  // namespace quorvand::testsupport
