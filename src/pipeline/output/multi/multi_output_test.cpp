/*
 * Tests the multi-output router, and the queue in front of a named output, against fake outputs
 * that count what reaches them. The fixture puts its builders behind a factory that counts
 * lookups, so a test can tell a remembered route from a new lookup. Its fake clock stands still
 * unless a test advances it, which makes the 30 s retry, the 60 s between warnings and the close
 * timeout exact. Acknowledgement counts separate events that were delivered or dropped from those
 * refused around a close.
 */
#include "pipeline/output/multi/multi_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "pipeline/output/multi/multi_testutil.h"

namespace quorvand::pipeline::output::multi {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::DefaultingBuilder;
using testing::FakeBuilder;
using testing::NewEvent;
using testing::RecordingOutput;
using testsupport::LogCapture;

// Counts the names the router asks the factory for.
class CountingFactory final : public Factory {
 public:
  explicit CountingFactory(std::shared_ptr<Factory> f) : f_(std::move(f)) {}
  // Get() is the only lookup the router uses, so it is the only one counted.
  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override {
    gets.fetch_add(1);
    return f_->Get(name);
  }
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view index) override {
    return f_->GetIndexed(name, index);
  }
  bool IsDevNull(std::string_view name) override { return f_->IsDevNull(name); }
  void Register(std::string_view name, std::shared_ptr<PipelineOutputBuilder> b) override {
    f_->Register(name, std::move(b));
  }
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<Factory> f_;
};

std::unique_ptr<Event> eventFor(std::string_view output, std::atomic<int>* acks = nullptr) {
  auto ev = NewEvent("event", acks);
  ev->Annotations.Output = output;
  return ev;
}

using testutil::eventually;

// The counter belongs to the process and keeps the drops of earlier tests, so tests compare it
// with a value taken beforehand.
int64_t droppedCount() { return droppedEventsCounter()->Get().Value; }

class MultiOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = NewFactory();
    // Both registrations share one builder object: route() recognises a name the factory does not
    // know by comparing the builder it gets with the default one.
    real->Register("", defBuilder);
    real->Register("splunk", defBuilder);
    real->Register("splunk::prod", prodBuilder);
    real->Register("splunk::slow", slowBuilder);
    real->Register("splunk::bad", badBuilder);
    f = std::make_shared<CountingFactory>(real);
  }

  // The constructor and Initialize() have run when this returns, so a lookup count taken
  // afterwards covers routing alone. Size 0 gives queues of 100 events.
  std::shared_ptr<multiOutput> newRouter(Config conf = {.AsyncEnabled = true, .AsyncBufferSize = 0}) {
    auto r = New("splunk", f, conf, clock);
    EXPECT_TRUE(r->Initialize(Context(core::Background(), r->Name())));
    return r;
  }

  // Belongs to the fixture so that it outlives the routers, which are locals of the tests and keep
  // a reference to it.
  core::FakeClock clock;
  std::shared_ptr<RecordingOutput> def = std::make_shared<RecordingOutput>("splunk");
  std::shared_ptr<DefaultingBuilder> defBuilder = std::make_shared<DefaultingBuilder>("splunk", def, "def-metrics");
  std::shared_ptr<RecordingOutput> prod = std::make_shared<RecordingOutput>("splunk::prod");
  std::shared_ptr<DefaultingBuilder> prodBuilder =
      std::make_shared<DefaultingBuilder>("splunk::prod", prod, "prod-metrics");
  std::shared_ptr<RecordingOutput> slow = std::make_shared<RecordingOutput>("splunk::slow");
  // A plain FakeBuilder offers no default metrics index, which gives DefaultMetricsIndexFor() its
  // empty answer for this name.
  std::shared_ptr<FakeBuilder> slowBuilder = std::make_shared<FakeBuilder>("splunk::slow", slow);
  std::shared_ptr<FakeBuilder> badBuilder =
      std::make_shared<FakeBuilder>("splunk::bad", std::make_shared<RecordingOutput>("splunk::bad"));
  std::shared_ptr<CountingFactory> f;
};

// The builder the factory answers supplies the name, so "SPLUNK" becomes "splunk-multioutput".
// Without a factory there is no builder and the given text is used.
TEST_F(MultiOutputTest, NameIsTheDefaultBuildersNameWithASuffix) {
  auto r = New("SPLUNK", f, {}, clock);
  EXPECT_EQ(r->Name(), "splunk-multioutput");
  auto bare = New("nowhere", nullptr, {}, clock);
  EXPECT_EQ(bare->Name(), "nowhere-multioutput");
}

TEST_F(MultiOutputTest, EventsWithoutANameOrWithTheDefaultsNameGoToTheDefaultOutput) {
  auto r = newRouter();
  const int gets = f->gets.load();
  r->Publish(Context(), eventFor(""));
  r->Publish(Context(), eventFor("splunk"));
  EXPECT_EQ(def->Published(), 2);
  // route() settles both events before it looks at the factory, so the lookup count must not move.
  EXPECT_EQ(f->gets.load(), gets);
  EXPECT_EQ(def->Initialized(), 1);
  EXPECT_EQ(defBuilder->Builds(), 1);
}

TEST_F(MultiOutputTest, UnknownNameIsRememberedAsAnAliasOfTheDefault) {
  LogCapture logs;
  auto r = newRouter();
  const int gets = f->gets.load();
  r->Publish(Context(), eventFor("splunk::unknown"));
  r->Publish(Context(), eventFor("splunk::unknown"));
  EXPECT_EQ(def->Published(), 2);
  // One lookup for two events: the first is answered with the default's builder and stored in
  // defaultAliases_, where the second finds it.
  EXPECT_EQ(f->gets.load(), gets + 1);
  EXPECT_EQ(logs.Count("WARN", "unknown output splunk::unknown. using default"), 1);
  EXPECT_EQ(r->RouteName(*eventFor("splunk::unknown")), "splunk");
  EXPECT_EQ(defBuilder->Builds(), 1);
}

// A factory without a default output answers no builder at all for a name
// it does not know; the router's own default output takes those events.
TEST_F(MultiOutputTest, UnknownNameOfAFactoryWithoutADefaultGoesToTheRoutersDefault) {
  LogCapture logs;
  auto bare = NewFactory();
  bare->Register("splunk", defBuilder);
  auto r = New("splunk", bare, {.AsyncEnabled = true, .AsyncBufferSize = 0}, clock);
  ASSERT_TRUE(r->Initialize(Context(core::Background(), r->Name())));
  std::atomic<int> acks{0};
  // Get() returns null here, and route() must turn that into an alias before it comes to call
  // Build().
  r->Publish(Context(), eventFor("splunk::unknown", &acks));
  r->Publish(Context(), eventFor("splunk::unknown", &acks));
  EXPECT_EQ(def->Published(), 2);
  EXPECT_EQ(r->RouteName(*eventFor("splunk::unknown")), "splunk");
  EXPECT_EQ(logs.Count("WARN", "unknown output splunk::unknown. using default"), 1);
  EXPECT_TRUE(r->Close());
}

TEST_F(MultiOutputTest, NamedOutputIsBuiltOnceInitializedAndFedThroughItsQueue) {
  auto r = newRouter();
  std::atomic<int> acks{0};
  for (int i = 0; i < 5; ++i) r->Publish(Context(), eventFor("splunk::prod", &acks));
  // The queue's own task hands the events over, so the test waits for it before it looks at the
  // counts.
  ASSERT_TRUE(prod->WaitPublished(5));
  EXPECT_EQ(acks.load(), 5);
  EXPECT_EQ(prodBuilder->Builds(), 1);
  EXPECT_EQ(prod->InitNames(), std::vector<std::string>{"splunk::prod"});
  EXPECT_EQ(def->Published(), 0);
  EXPECT_EQ(r->RouteName(*eventFor("splunk::prod")), "splunk::prod");
  EXPECT_EQ(r->RouteName(*eventFor("")), "splunk");
}

TEST_F(MultiOutputTest, WithoutQueuesNamedOutputsArePublishedDirectly) {
  auto r = newRouter({.AsyncEnabled = false, .AsyncBufferSize = 0});
  r->Publish(Context(), eventFor("splunk::prod"));
  EXPECT_EQ(prod->Published(), 1);  // already there: no queue in between
}

TEST_F(MultiOutputTest, AFailingOutputIsRetriedAfterThirtySeconds) {
  LogCapture logs;
  badBuilder->buildError = core::Error("cannot build");
  auto r = newRouter();
  r->Publish(Context(), eventFor("splunk::bad"));
  r->Publish(Context(), eventFor("splunk::bad"));
  EXPECT_EQ(def->Published(), 2);
  EXPECT_EQ(badBuilder->Builds(), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to construct the output splunk::bad, retrying in 30s. cannot build"), 1);

  // 29 s after the failure the mark still holds and the event goes to the default output; the next
  // second reaches the limit of 30 s, and that event builds anew.
  clock.Advance(std::chrono::seconds(29));
  r->Publish(Context(), eventFor("splunk::bad"));
  EXPECT_EQ(badBuilder->Builds(), 1);

  clock.Advance(std::chrono::seconds(1));
  badBuilder->buildError.reset();
  r->Publish(Context(), eventFor("splunk::bad"));
  EXPECT_EQ(badBuilder->Builds(), 2);
  EXPECT_EQ(def->Published(), 3);
  EXPECT_EQ(logs.Count("failed to construct the output splunk::bad"), 1);
}

TEST_F(MultiOutputTest, AnOutputThatFailsToInitializeIsTreatedAsFailed) {
  LogCapture logs;
  // The build succeeds and only Initialize() fails; route() treats both alike and keeps no entry
  // for the name.
  prod->initError = core::Error("no connection");
  auto r = newRouter();
  r->Publish(Context(), eventFor("splunk::prod"));
  EXPECT_EQ(def->Published(), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to construct the output splunk::prod, retrying in 30s. no connection"), 1);
}

TEST_F(MultiOutputTest, ADefaultOutputThatWasNotBuiltDropsEachEventWithAWarning) {
  LogCapture logs;
  // Without Initialize() no default output exists, and Publish() checks that before it routes, so
  // the event for splunk::prod is dropped as well.
  auto r = New("splunk", f, {}, clock);
  std::atomic<int> acks{0};
  r->Publish(Context(), eventFor("", &acks));
  r->Publish(Context(), eventFor("splunk::prod", &acks));
  EXPECT_EQ(acks.load(), 2);
  EXPECT_EQ(logs.Count("WARN", "default output splunk is not initialized, dropping event"), 2);
  EXPECT_EQ(def->Published(), 0);
}

TEST_F(MultiOutputTest, InitializeAnswersTheDefaultOutputsFailure) {
  defBuilder->buildError = core::Error("default unavailable");
  auto r = New("splunk", f, {}, clock);
  auto init = r->Initialize(Context());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(), "default unavailable");

  auto none = New("splunk", nullptr, {}, clock);
  EXPECT_FALSE(none->Initialize(Context()));
}

TEST_F(MultiOutputTest, DefaultMetricsIndexFollowsTheRoute) {
  // Initialize() is not called: asking for the default's index builds the default output by
  // itself, and the later call reuses it, hence one build.
  auto r = New("splunk", f, {.AsyncEnabled = true, .AsyncBufferSize = 0}, clock);
  EXPECT_EQ(r->DefaultMetricsIndexFor("splunk::prod"), "prod-metrics");
  EXPECT_EQ(r->DefaultMetricsIndexFor(""), "def-metrics");
  EXPECT_EQ(r->DefaultMetricsIndexFor("splunk::unknown"), "def-metrics");
  EXPECT_EQ(r->DefaultMetricsIndexFor("splunk::slow"), "");
  EXPECT_EQ(defBuilder->Builds(), 1);
}

TEST_F(MultiOutputTest, AStuckOutputDropsPastItsQueueCountsAndWarnsOncePerMinute) {
  LogCapture logs;
  auto r = newRouter({.AsyncEnabled = true, .AsyncBufferSize = 2});
  const int64_t before = droppedCount();
  slow->Block();
  std::atomic<int> acks{0};
  r->Publish(Context(), eventFor("splunk::slow", &acks));
  // Without this wait the first event might still be in the queue of 2, and the third would
  // already be dropped.
  ASSERT_TRUE(slow->WaitEntered(1));  // the sending task is stuck inside the output
  r->Publish(Context(), eventFor("splunk::slow", &acks));
  r->Publish(Context(), eventFor("splunk::slow", &acks));  // two wait in the queue
  EXPECT_EQ(acks.load(), 0);

  // The fourth event finds no room. It is the reporter's first drop, so the warning comes at once.
  r->Publish(Context(), eventFor("splunk::slow", &acks));
  EXPECT_EQ(droppedCount() - before, 1);
  EXPECT_EQ(acks.load(), 1);  // a dropped event releases its input's position
  EXPECT_EQ(logs.Count("WARN",
                       "output splunk::slow is not accepting events, dropping events: 1 since the last warning, 1 in "
                       "total [loss=output_dropped events=1]"),
            1);

  // These two raise the total to 3 within the minute, so they log nothing and arm the timer just
  // once.
  r->Publish(Context(), eventFor("splunk::slow", &acks));
  r->Publish(Context(), eventFor("splunk::slow", &acks));
  auto piped = eventFor("splunk::slow", &acks);
  piped->Drop();  // already dropped by a pipe: acknowledged, not counted
  r->Publish(Context(), std::move(piped));
  EXPECT_EQ(droppedCount() - before, 3);
  // Three drops for want of room and the piped event; the three held by the blocked output and its
  // queue are still open.
  EXPECT_EQ(acks.load(), 4);
  EXPECT_EQ(logs.Count("dropping events"), 1);

  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(logs.Count("dropping events"), 1);
  // 60 s after the first warning the timer fires: 3 in total less 1 reported leaves 2.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(logs.Count("WARN",
                       "output splunk::slow is not accepting events, dropping events: 2 since the last warning, 3 in "
                       "total [loss=output_dropped events=2]"),
            1);

  slow->Unblock();
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(slow->Published(), 3);
  EXPECT_EQ(acks.load(), 7);
  EXPECT_EQ(slow->Closes(), 1);
  EXPECT_EQ(slow->PublishedAfterClose(), 0);
}

TEST_F(MultiOutputTest, CloseReportsDropsNotYetWarnedAbout) {
  LogCapture logs;
  auto r = newRouter({.AsyncEnabled = true, .AsyncBufferSize = 1});
  slow->Block();
  r->Publish(Context(), eventFor("splunk::slow"));
  ASSERT_TRUE(slow->WaitEntered(1));
  r->Publish(Context(), eventFor("splunk::slow"));
  r->Publish(Context(), eventFor("splunk::slow"));  // dropped, warned now
  r->Publish(Context(), eventFor("splunk::slow"));  // dropped, deferred
  slow->Unblock();
  // The clock is never advanced, so the timer cannot fire; the close has to give the deferred
  // warning, with 2 drops less 1 reported.
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(logs.Count("dropping events: 1 since the last warning, 2 in total [loss=output_dropped events=1]"), 1);
}

TEST_F(MultiOutputTest, FlushWithAFullQueueFlushesTheOutputFromTheCaller) {
  auto r = newRouter({.AsyncEnabled = true, .AsyncBufferSize = 1});
  slow->Block();
  r->Publish(Context(), eventFor("splunk::slow"));
  ASSERT_TRUE(slow->WaitEntered(1));
  r->Publish(Context(), eventFor("splunk::slow"));  // the queue is full now
  // The queue of 1 has no place for a flush item while the output is stuck, so the caller flushes
  // the output directly instead of queueing up.
  r->Flush(Context(), true);
  EXPECT_EQ(slow->Flushes(), 1);
  EXPECT_EQ(def->Flushes(), 1);
  slow->Unblock();
  ASSERT_TRUE(r->Close());
}

TEST_F(MultiOutputTest, FlushWaitsUntilWhatWasQueuedIsHandedOverAndFlushed) {
  auto r = newRouter();
  for (int i = 0; i < 20; ++i) r->Publish(Context(), eventFor("splunk::prod"));
  // Even with wait false the call comes back only after the 20 events ahead of the flush were
  // handed over; the counts below are read without waiting.
  r->Flush(Context(), false);
  EXPECT_EQ(prod->Published(), 20);
  EXPECT_EQ(prod->Flushes(), 1);
  EXPECT_EQ(def->Flushes(), 1);
}

TEST_F(MultiOutputTest, CloseDrainsTheQueuesAndClosesEveryOutput) {
  auto r = newRouter();
  prod->Block();
  for (int i = 0; i < 10; ++i) r->Publish(Context(), eventFor("splunk::prod"));
  r->Publish(Context(), eventFor(""));
  // Close() waits for the queue to drain, so the output has to be unblocked from another thread.
  // The clock stands still, which keeps the close timeout from cutting the drain short.
  std::thread unblock([&] {
    ASSERT_TRUE(prod->WaitEntered(1));
    prod->Unblock();
  });
  ASSERT_TRUE(r->Close());
  unblock.join();
  EXPECT_EQ(prod->Published(), 10);
  EXPECT_EQ(prod->Closes(), 1);
  EXPECT_EQ(def->Closes(), 1);
  EXPECT_EQ(prod->PublishedAfterClose(), 0);
  EXPECT_TRUE(r->Close());  // a second close does nothing
  EXPECT_EQ(prod->Closes(), 1);
}

TEST_F(MultiOutputTest, ACloseFailureIsLoggedNotAnswered) {
  LogCapture logs;
  def->closeError = core::Error("busy");
  prod->closeError = core::Error("stuck");
  // With queues off both outputs are closed through closeLogged(), which turns an error into a
  // warning while Close() still answers success.
  auto r = newRouter({.AsyncEnabled = false, .AsyncBufferSize = 0});
  r->Publish(Context(), eventFor("splunk::prod"));
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(logs.Count("WARN", "failed to close the output. busy"), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to close the output. stuck"), 1);
}

TEST_F(MultiOutputTest, AQueueThatDoesNotDrainIsAbandonedAfterThirtySecondsButClosedOnlyAfterItsTask) {
  LogCapture logs;
  auto r = newRouter({.AsyncEnabled = true, .AsyncBufferSize = 10});
  const int64_t before = droppedCount();
  slow->Block();
  std::atomic<int> acks{0};
  for (int i = 0; i < 4; ++i) r->Publish(Context(), eventFor("splunk::slow", &acks));
  ASSERT_TRUE(slow->WaitEntered(1));

  std::thread closer([&] { EXPECT_TRUE(r->Close()); });
  // The clock may move only once the close is waiting on it; advanced earlier, the timeout would
  // start after the jump and not run out.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(closeTimeout);
  // The close has given up on the queue but waits for the publish under way.
  const std::string timedOut = "output splunk::slow close timed out after 30s, some buffered events may be lost";
  ASSERT_TRUE(eventually([&] { return logs.Count("WARN", timedOut) == 1; }));
  EXPECT_EQ(logs.Count("WARN", timedOut), 1);
  EXPECT_EQ(slow->Closes(), 0);
  slow->Unblock();
  closer.join();

  // One of the 4 events was inside the output; the other 3 were in the queue when it was given up.
  EXPECT_EQ(slow->Published(), 1);
  EXPECT_EQ(slow->Closes(), 1);
  EXPECT_EQ(slow->PublishedAfterClose(), 0);
  // The three given up never reached the output: refused, not acknowledged,
  // so that they are read again after a restart; nothing was lost.
  EXPECT_EQ(droppedCount() - before, 0);
  EXPECT_EQ(acks.load(), 1);
  EXPECT_EQ(logs.Count("[loss=output_dropped"), 0);
}

TEST_F(MultiOutputTest, EventsPublishedAfterCloseAreRefusedNotSent) {
  LogCapture logs;
  auto queued = newRouter();
  queued->Publish(Context(), eventFor("splunk::prod"));
  ASSERT_TRUE(queued->Close());
  const int64_t before = droppedCount();
  std::atomic<int> acks{0};
  // Publish() refuses all three at its closed_ check, before routing, so a known name, the default
  // and a new name fare alike.
  queued->Publish(Context(), eventFor("splunk::prod", &acks));
  queued->Publish(Context(), eventFor("", &acks));
  queued->Publish(Context(), eventFor("splunk::never-seen", &acks));
  // Stored nowhere: given back unacknowledged, and read again after a
  // restart, rather than lost.
  EXPECT_EQ(acks.load(), 0);
  EXPECT_EQ(droppedCount() - before, 0);
  EXPECT_EQ(prod->PublishedAfterClose(), 0);
  EXPECT_EQ(def->PublishedAfterClose(), 0);
  EXPECT_EQ(logs.Count("[loss=output_dropped"), 0);
  // Nothing new is built after the close.
  EXPECT_EQ(queued->RouteName(*eventFor("splunk::slow")), "splunk");
  // RouteName() has no closed_ check of its own; route() makes it before asking the factory and
  // leaves the name to the default.
  EXPECT_EQ(slowBuilder->Builds(), 0);
  queued->Flush(Context(), true);
  EXPECT_EQ(def->Flushes(), 0);
}

TEST_F(MultiOutputTest, UnqueuedNamedOutputGetsNothingAfterClose) {
  LogCapture logs;
  auto r = newRouter({.AsyncEnabled = false, .AsyncBufferSize = 0});
  r->Publish(Context(), eventFor("splunk::prod"));
  ASSERT_TRUE(r->Close());
  std::atomic<int> acks{0};
  // With no queue in between, the router's own check is what keeps the event from the closed
  // output.
  r->Publish(Context(), eventFor("splunk::prod", &acks));
  EXPECT_EQ(acks.load(), 0);
  EXPECT_EQ(prod->Published(), 1);
  EXPECT_EQ(prod->PublishedAfterClose(), 0);
  EXPECT_EQ(logs.Count("output splunk::prod is not accepting events"), 0);
}

TEST_F(MultiOutputTest, ConcurrentPublishersAndCloseNeverReachAClosedOutput) {
  auto r = newRouter({.AsyncEnabled = false, .AsyncBufferSize = 0});
  std::atomic<int> acks{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      // Even i goes to the default output and odd i to splunk::prod, 250 of each per thread.
      // Close() may come anywhere among them.
      for (int i = 0; i < 500; ++i) r->Publish(Context(), eventFor(i % 2 ? "splunk::prod" : "", &acks));
    });
  }
  ASSERT_TRUE(r->Close());
  for (auto& t : publishers) t.join();
  // What reached an output before its close was acknowledged there; the
  // rest was refused.
  EXPECT_EQ(acks.load(), prod->Published() + def->Published());
  EXPECT_EQ(prod->PublishedAfterClose(), 0);
  EXPECT_EQ(def->PublishedAfterClose(), 0);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::multi

namespace quorvand::pipeline::output::multi {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(AsyncOutputTest, HandsEventsOverInOrderAndHoldsAHundredByDefault) {
  auto out = std::make_shared<RecordingOutput>("o");
  auto q = NewAsyncOutput("o", out, 0);
  EXPECT_EQ(q->Capacity(), 100u);
  EXPECT_EQ(NewAsyncOutput("o", out, 5)->Capacity(), 5u);
  for (int i = 0; i < 50; ++i) q->Publish(Context(), NewEvent(std::to_string(i)));
  // The flush takes its turn behind the 50 events, so the recorded list is complete when it
  // returns.
  q->Flush(Context(), true);
  auto events = out->Events();
  ASSERT_EQ(events.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(std::string_view(events[i]->Message), std::to_string(i));
  q->Close();
  q->Close();  // once only
  EXPECT_EQ(out->Closes(), 1);
}

TEST(AsyncOutputTest, AFlushWaitsNoLongerThanItsContext) {
  core::FakeClock clock;
  auto out = std::make_shared<RecordingOutput>("o");
  auto q = NewAsyncOutput("o", out, 10, clock);
  out->Block();
  q->Publish(Context(), NewEvent("stuck"));
  ASSERT_TRUE(out->WaitEntered(1));
  // The timeout runs on the fake clock, so Advance() alone decides when the flush gives up.
  auto ctx = Context(core::WithTimeout(core::WithClock(core::Background(), clock), std::chrono::seconds(2)));
  std::thread flusher([&] { q->Flush(ctx, true); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(2));
  flusher.join();  // returned although the queue is stuck
  // The flush item is still behind the stuck event; giving up ends only the caller's wait and does
  // not withdraw the item.
  EXPECT_EQ(out->Flushes(), 0);
  out->Unblock();
  q->Close();
  EXPECT_EQ(out->Flushes(), 1);  // the flush item was still handed over in turn
}

}}  // namespace
}  // namespace quorvand::pipeline::output::multi
