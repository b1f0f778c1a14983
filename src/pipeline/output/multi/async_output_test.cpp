// The queue's close against an output whose Publish waits for room until
// its context ends (a collector that is down), and its flush on a task that
// must not wait.
#include "pipeline/output/multi/async_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/clock.h"
#include "pipeline/publish_group.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "pipeline/output/multi/multi_testutil.h"

namespace quorvand::pipeline::output::multi {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::NewEvent;

// Publish waits until its context ends, then gives the event back.
class StalledOutput final : public pipeline::Output, public Closer {
 public:
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "stalled"; }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override {
    entered.fetch_add(1);
    ctx.Wait();
    if (closes.load() > 0) afterClose.fetch_add(1);
    refused.fetch_add(1);
    event->Refuse();
  }
  core::Result<void> Close() override {
    closes.fetch_add(1);
    return core::Ok();
  }
  std::atomic<int> entered{0}, refused{0}, closes{0}, afterClose{0};
};

using testutil::eventually;

class AsyncOutputCloseTest : public ::testing::TestWithParam<bool> {};

// With a background publishing context (no cancellation of its own) and
// with a cancellable one: either way the drain window's end ends the wait.
TEST_P(AsyncOutputCloseTest, ABlockedPublishIsCutShortWhenTheDrainWindowRunsOut) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto out = std::make_shared<StalledOutput>();
  auto q = NewAsyncOutput("stalled", out, 10, clock);
  const core::Context parent = core::WithCancel(core::Background());
  const Context ctx = GetParam() ? Context(parent) : Context();
  std::atomic<int> acks{0};
  for (int i = 0; i < 3; ++i) q->Publish(ctx, NewEvent("e", &acks));
  ASSERT_TRUE(eventually([&] { return out->entered.load() == 1; }));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    q->Close();
    closed = true;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(closeTimeout - std::chrono::seconds(1));
  EXPECT_FALSE(closed.load());
  clock.Advance(std::chrono::seconds(1));
  closer.join();

  EXPECT_EQ(out->refused.load(), 1);     // given back, not acknowledged
  EXPECT_EQ(out->entered.load(), 1);     // the rest never reached the output
  EXPECT_EQ(acks.load(), 0);             // the rest: given back as well, to be read again
  EXPECT_EQ(q->Dropped(), 0);
  EXPECT_EQ(out->closes.load(), 1);
  EXPECT_EQ(out->afterClose.load(), 0);  // closed only after the publish returned
  EXPECT_FALSE(parent.Done());           // the caller's context is left alone
  EXPECT_EQ(logs.Count("WARN", "output stalled close timed out after 30s, some buffered events may be lost"), 1);
}

INSTANTIATE_TEST_SUITE_P(Contexts, AsyncOutputCloseTest, ::testing::Bool());


// A flush on a task that must not wait (a pooled read loop's end, a
// pipeline's close) queues its marker and returns: the queue's own task
// flushes the output, however long that takes.
TEST(AsyncOutputFlushTest, AFlushOnATaskThatMustNotWaitLeavesTheWaitToTheQueuesTask) {
  struct slowFlush final : pipeline::Output {
    void Flush(const Context&, bool) override {
      entered.Close();
      release.Wait();
      flushed.fetch_add(1);
    }
    core::Result<void> Initialize(const Context&) override { return core::Ok(); }
    std::string Name() const override { return "slow"; }
    void Publish(const Context&, std::unique_ptr<Event> event) override { event->Ack(); }
    core::Signal entered, release;
    std::atomic<int> flushed{0};
  };
  core::FakeClock clock;
  auto out = std::make_shared<slowFlush>();
  auto q = NewAsyncOutput("slow", out, 10, clock);
  auto flushing = std::async(std::launch::async, [&] {
    NoWaitScope noWait;
    q->Flush(Context(), true);
  });
  ASSERT_TRUE(out->entered.WaitFor(std::chrono::seconds(10))) << "the queue's task never flushed";
  const bool returned = flushing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the flush waited for the output's";
  out->release.Close();
  flushing.wait();
  q->Close();
  EXPECT_EQ(out->flushed.load(), 1);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::multi
