// A stand-in for the read pool in race tests of parking: tasks run in turns
// on a few threads; a turn that finds no room registers on the signal it was
// handed and gives its thread back, and the signal's close posts it again.
// A wake-up lost between a failed take and the registration that follows it
// leaves a task that never finishes.
//
//   bool all = testsupport::RunParkingTasks(64, 4, [&](int t, core::Signal& room) {
//     if (done[t] == kRounds) return testsupport::Step::kDone;
//     if (!sem.TryAcquire(room)) return testsupport::Step::kPark;
//     ...
//     return testsupport::Step::kAgain;
//   }, 30s);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/signal.h"

namespace quorvand::testsupport {

enum class Step {
  kAgain,  // one more step in this turn
  kYield,  // the turn ends and the task is posted again, as a turn does now and then
  kPark,   // the turn ends and the task waits for the signal it set
  kDone,   // the task has finished
};

// Runs `tasks` tasks (0 .. tasks-1) in turns on `workers` threads, each
// turn calling step(t, signal) until it says otherwise. True once every task
// finished within `bound`; the threads are stopped and joined either way.
inline bool RunParkingTasks(int tasks, int workers, const std::function<Step(int, core::Signal&)>& step,
                            std::chrono::milliseconds bound) {
  struct parked {
    // Kept to the end: a registration may be stored after the turn it posts
    // has begun on another worker.
    std::mutex mu;
    std::vector<core::Registration> regs;
  };
  std::vector<parked> regs(static_cast<size_t>(tasks));
  std::mutex mu;  // guards queue
  std::condition_variable cv;
  std::deque<int> queue;
  std::atomic<int> finished{0};
  auto post = [&](int t) {
    {
      std::lock_guard lock(mu);
      queue.push_back(t);
    }
    cv.notify_one();
  };
  auto turn = [&](int t) {
    for (;;) {
      core::Signal wake;
      switch (step(t, wake)) {
        case Step::kAgain: continue;
        case Step::kYield: post(t); return;
        case Step::kDone: finished.fetch_add(1); return;
        case Step::kPark: {
          core::Registration reg = wake.OnClose([&post, t] { post(t); });
          parked& p = regs[static_cast<size_t>(t)];
          std::lock_guard lock(p.mu);
          p.regs.push_back(std::move(reg));
          return;
        }
      }
    }
  };
  std::vector<std::jthread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&](std::stop_token st) {
      for (;;) {
        int t = 0;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return st.stop_requested() || !queue.empty(); });
          if (queue.empty()) return;
          t = queue.front();
          queue.pop_front();
        }
        turn(t);
      }
    });
  }
  for (int t = 0; t < tasks; ++t) post(t);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (finished.load() < tasks && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool all = finished.load() == tasks;
  for (auto& th : threads) th.request_stop();
  { std::lock_guard lock(mu); }  // each worker waits, or sees the stop before it does
  cv.notify_all();
  threads.clear();
  for (auto& p : regs) p.regs.clear();
  return all;
}

}  // namespace quorvand::testsupport
