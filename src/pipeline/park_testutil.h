// Helpers for the tests of outputs that park what they have no room for
// (publish_group.h): a counting input read on the shared read pool, a
// publish on a task that must not wait, and the hand-on of what it parked.
// Header only: for test programs, which link gtest.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline::fakes {

// A fake input whose pipeline reads on the shared read pool, with short
// back-offs; counts the events it handed out.
class CountingPolledInput : public FakeInput, public PolledInput {
 public:
  CountingPolledInput() {
    conf.Polling = std::chrono::milliseconds(10);
    conf.MaxPolling = std::chrono::milliseconds(20);
  }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    auto r = FakeInput::Next(ctx);
    if (r && *r) taken_++;
    return r;
  }
  // Events read so far.
  int Taken() const { return taken_.load(); }

 private:
  std::atomic<int> taken_{0};
};

// Waits until `inputs` read no event for 40 looks 5 ms apart (several
// back-offs of theirs), at most 30 s; answers the events read by then, or
// nothing when they never stopped.
inline std::optional<int> WaitUntilReadingStops(const std::vector<std::shared_ptr<CountingPolledInput>>& inputs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int last = -1;
  int steady = 0;
  while (std::chrono::steady_clock::now() < until) {
    int now = 0;
    for (const auto& in : inputs) now += in->Taken();
    steady = now == last ? steady + 1 : 0;
    last = now;
    if (steady >= 40) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Publishes `events` into `out` on a task of its own inside a NoWaitScope
// and takes what the task parked. When the publishing does not return
// within `bound`, fails the test, calls `unstick` (which must let it
// return) and answers nothing.
inline std::optional<std::vector<Parked>> PublishNoWait(Output& out, const Context& ctx,
                                                        std::vector<std::unique_ptr<Event>> events,
                                                        std::chrono::milliseconds bound,
                                                        const std::function<void()>& unstick) {
  auto publishing = std::async(std::launch::async, [&out, &ctx, events = std::move(events)]() mutable {
    NoWaitScope noWait;
    for (auto& ev : events) out.Publish(ctx, std::move(ev));
    return TakeParked();
  });
  if (publishing.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "a publish that must not wait blocked on the full queue";
    unstick();
    publishing.wait();
    return std::nullopt;
  }
  return publishing.get();
}

// Hands on every parked record in order, each once its signal closed.
inline void HandOnAll(std::vector<Parked>& parked) {
  for (Parked& p : parked) {
    core::Signal wake = p.wake;
    for (;;) {
      ASSERT_TRUE(wake.WaitFor(std::chrono::seconds(30))) << "the signal of a parked event never closed";
      if (p.records->TryHandOn(wake)) break;
    }
  }
  parked.clear();
}

}  // namespace quorvand::pipeline::fakes
