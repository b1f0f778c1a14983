// The older HEC writer on a task that must not wait: a full queue parks the
// event on the task instead of holding it, what was parked is handed on in
// order once the collector heals, and refused once the writer closes; and
// pooled pipelines into a stalled collector hold no read-pool worker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "pipeline/builder.h"
#include "pipeline/handover_book.h"
#include "pipeline/park_testutil.h"
#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/runtime_testutil.h"
#include "pipeline/output/splunk/writer.h"
#include "pipeline/output/splunk/writer_testutil.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
namespace ht = httpout::common::testing;

// How long a publish that must not wait may take before the test calls it
// blocked.
constexpr auto kReturnsAtOnce = 10s;

class WriterParkTest : public WriterFixture {
 public:
  void heal() {
    hec_.SetScript(nullptr);
    hec_.ReleaseDelayed();
  }

 protected:
  // A collector that takes every post and answers none until Heal.
  void stall() {
    hec_.SetScript([](int, const std::string&) -> std::optional<testsupport::HECFault> {
      testsupport::HECFault f;
      f.delay = std::chrono::minutes(10);
      return f;
    });
  }
  // A writer of four queue entries that posts every event at once, its
  // collector stalled on the first post and its queue full behind it
  // ("e0" posted, "e1" to "e4" queued).
  std::shared_ptr<writer> fullWriter(std::string_view what) {
    WriterConfig c = config(what);
    c.QueueSize = 4;
    c.SendEvents = 1;
    id_ = c.ID;
    auto w = start(std::move(c));
    stall();
    w->Publish(pipeline::Context(), handed("e0"));
    EXPECT_TRUE(hec_.WaitForDelayed(1));
    for (int i = 1; i <= 4; ++i) w->Publish(pipeline::Context(), handed(fmt::format("e{}", i)));
    return w;
  }

  // An event that the hand-over book follows, so that a refusal shows.
  std::unique_ptr<pipeline::Event> handed(const std::string& name) {
    auto ev = event(name, &acks_);
    book_->hand(*ev);
    return ev;
  }

  // Publishes `names` on a task of its own inside a NoWaitScope and takes
  // what the task parked; heals the collector when that blocks.
  std::optional<std::vector<Parked>> publishNoWait(writer& w, const pipeline::Context& ctx,
                                                   const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<pipeline::Event>> events;
    for (const auto& n : names) events.push_back(handed(n));
    return fakes::PublishNoWait(w, ctx, std::move(events), kReturnsAtOnce, [this] { heal(); });
  }

  int64_t refusedWhileClosing() const { return ht::counter("splunk_post_closing_aborted_events(" + id_ + ")"); }

  std::vector<std::string> arrived() const {
    std::vector<std::string> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& e) { out.push_back(e.Member("event")); });
    return out;
  }

  std::shared_ptr<pipeline::Handover> book_ = std::make_shared<pipeline::Handover>();
  std::string id_;
};

// A publish that must not wait returns at once on a full queue with the
// event parked, and every later one of its task parked behind it; once the
// collector heals, the queue drains, the signal closes, and what was parked
// is handed on: every event arrives once, in the order published.
TEST_F(WriterParkTest, AFullQueueParksTheEventAndEveryEventArrivesOnceInOrderAfterTheCollectorHeals) {
  auto w = fullWriter("park");
  auto parked = publishNoWait(*w, pipeline::Context(), {"e5", "e6", "e7"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 3u);
  EXPECT_FALSE((*parked)[0].wake.Closed()) << "the queue is full: no room yet";
  EXPECT_TRUE((*parked)[1].wake.Closed()) << "parked behind the first, tried once it is handed on";
  core::Signal wake;
  EXPECT_FALSE((*parked)[0].records->TryHandOn(wake)) << "still no room";
  EXPECT_FALSE(wake.Closed());
  EXPECT_EQ(hec_.EventCount(), 0);
  EXPECT_EQ(book_->givenBack(), 0u);

  heal();
  fakes::HandOnAll(*parked);
  ASSERT_TRUE(hec_.WaitForEvents(8));
  ASSERT_TRUE(eventually([&] { return acks_.size() == 8; }));
  const std::vector<std::string> want{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
  EXPECT_EQ(arrived(), want);
  EXPECT_EQ(acks_.all(), want);
  EXPECT_EQ(book_->givenBack(), 0u);
  EXPECT_EQ(refusedWhileClosing(), 0);
}

// Closing the writer wakes the tasks it parked, even with the collector
// still stalled; what they parked is then refused, not acknowledged, and
// counted with the events refused while closing: handed on when woken,
// handed on waiting, or never handed on at all.
TEST_F(WriterParkTest, EventsParkedWhenTheWriterClosesAreRefusedAndCounted) {
  auto w = fullWriter("parkclose");
  auto parked = publishNoWait(*w, pipeline::Context(), {"p0", "p1", "p2"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 3u);
  core::Signal wake = (*parked)[0].wake;
  ASSERT_FALSE(wake.Closed());

  std::jthread closer([&] { ASSERT_TRUE(w->Close().has_value()); });
  EXPECT_TRUE(wake.WaitFor(30s)) << "the close wakes the parked task";
  // The close waits for the post in flight; the collector answers it now.
  heal();
  closer.join();

  const int64_t before = refusedWhileClosing();
  EXPECT_TRUE((*parked)[0].records->TryHandOn(wake));
  (*parked)[1].records->HandOn();
  parked->pop_back();  // never handed on
  EXPECT_EQ(refusedWhileClosing(), before + 3);
  EXPECT_EQ(book_->givenBack(), 3u);
  EXPECT_EQ(acks_.all(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  EXPECT_EQ(arrived(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
}

// A parked event handed on once its context ended (the pipeline closes) is
// refused at once rather than waiting for room.
TEST_F(WriterParkTest, AParkedEventHandedOnAfterItsContextEndedIsRefusedAtOnce) {
  auto w = fullWriter("parkctx");
  pipeline::Context ctx(core::WithCancel(core::Background()), "splunk");
  auto parked = publishNoWait(*w, ctx, {"p0"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 1u);
  ctx.Cancel();
  const int64_t before = refusedWhileClosing();
  auto handing = std::async(std::launch::async, [&] { (*parked)[0].records->HandOn(); });
  if (handing.wait_for(kReturnsAtOnce) != std::future_status::ready) {
    heal();
    FAIL() << "the hand-on waited for room under an ended context";
  }
  EXPECT_EQ(refusedWhileClosing(), before + 1);
  EXPECT_EQ(book_->givenBack(), 1u);
  heal();
}

// Pipelines on the read pool whose collector takes posts and answers none
// park their events instead of holding a pool worker each: a pipeline of
// another output on the same pool reads all it has meanwhile, and once the
// collector answers, every event of every pipeline arrives once, in its
// source's order.
TEST_F(WriterParkTest, PooledPipelinesIntoAStalledCollectorHoldNoWorkerAndDeliverInOrderOnceItHeals) {
  constexpr int kPipelines = static_cast<int>(kReadPoolMax) + 4;
  constexpr int kEach = 30;
  WriterConfig c = config("pooled");
  c.QueueSize = 8;
  c.SendEvents = 1;
  auto w = start(std::move(c));
  stall();
  std::vector<std::shared_ptr<fakes::CountingPolledInput>> inputs;
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    auto in = std::make_shared<fakes::CountingPolledInput>();
    for (int k = 0; k < kEach; ++k) in->Push(event(fmt::format("{} {}", i, k), &acks_));
    auto p = PipelineBuilder(fmt::format("splunk-{}", i)).SetInput(in).SetOutput(w).Build();
    ASSERT_TRUE(p.has_value());
    inputs.push_back(in);
    pipelines.push_back(std::move(*p));
  }
  struct healOnExit {
    WriterParkTest& t;
    ~healOnExit() { t.heal(); }
  } healer{*this};
  // The pipelines stop reading once the queue is full.
  const std::optional<int> read = fakes::WaitUntilReadingStops(inputs);
  ASSERT_TRUE(read.has_value()) << "the pipelines never stopped reading";
  ASSERT_LT(*read, kPipelines * kEach) << "the stalled collector must hold the writer up";

  auto other = std::make_shared<fakes::FakeOutput>();
  auto otherIn = std::make_shared<fakes::CountingPolledInput>();
  for (int k = 0; k < 100; ++k) otherIn->Push(fakes::NewEvent("other"));
  auto otherPipe = PipelineBuilder("other").SetInput(otherIn).SetOutput(other).Build();
  ASSERT_TRUE(otherPipe.has_value());
  if (!other->WaitPublished(100, 20s)) {
    const size_t threads = ReadPoolStatsNow().threads;
    // The pool's workers wait in the writer: they must be let go before the
    // other pipeline's close can end its read task.
    heal();
    FAIL() << other->Published() << " of 100 read, " << threads
           << " workers: a pipeline of another output reads on while the collector is stalled";
  }
  EXPECT_TRUE(eventually([] {
    const ReadPoolStats s = ReadPoolStatsNow();
    return s.queued == 0 && s.idle == s.threads;
  })) << "no worker is held by a stalled pipeline: " << ReadPoolStatsNow().threads << " workers, "
      << ReadPoolStatsNow().idle << " idle";

  heal();
  ASSERT_TRUE(hec_.WaitForEvents(kPipelines * kEach, 60s)) << hec_.EventCount() << " arrived";
  std::map<int, std::vector<int>> seen;
  hec_.ForEachEvent([&](const testsupport::HECEvent& e) {
    const std::string m = e.Member("event");
    const size_t blank = m.find(' ');
    seen[std::stoi(m.substr(0, blank))].push_back(std::stoi(m.substr(blank + 1)));
  });
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPipelines));
  std::vector<int> want(kEach);
  for (int k = 0; k < kEach; ++k) want[static_cast<size_t>(k)] = k;
  for (auto& [p, ks] : seen) EXPECT_EQ(ks, want) << "pipeline " << p;
  ASSERT_TRUE(eventually([&] { return acks_.size() == static_cast<size_t>(kPipelines * kEach); }));
  ASSERT_TRUE((*otherPipe)->Close().has_value());
  for (auto& p : pipelines) ASSERT_TRUE(p->Close().has_value());
}


// A close against a collector that takes the post and never answers: the
// post on the wire gets its grace (on the writer's clock) and is then
// cancelled, whatever the client's time-out; the event it carried and every
// event queued behind it are given back and counted, none acknowledged,
// none posted again, and no line calls them lost.
TEST_F(WriterParkTest, ACloseAgainstACollectorThatNeverAnswersCancelsThePostAfterItsGraceAndGivesEverythingBack) {
  auto w = fullWriter("stuckclose");
  const int64_t before = refusedWhileClosing();
  auto closing = std::async(std::launch::async, [&] { return w->Close(); });
  // Far less than the stalled answer's delay.
  for (int i = 0; i < 100 && closing.wait_for(20ms) != std::future_status::ready; ++i) clock_.Advance(100ms);
  if (closing.wait_for(kReturnsAtOnce) != std::future_status::ready) {
    heal();
    closing.wait();
    FAIL() << "the close waited for the post on the wire past its grace";
  }
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_EQ(acks_.size(), 0u);
  EXPECT_EQ(book_->givenBack(), 5u);
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(refusedWhileClosing(), before + 5);
  EXPECT_EQ(logs_.Text().find("[loss="), std::string::npos) << logs_.Text();
  EXPECT_EQ(lines("INFO", "closing: giving back a batch of 1 events the collector did not take"), 1);
  heal();
}

// A flush on a task that must not wait (a pooled read turn, a close step)
// returns at once on a full queue, whatever its wait flag and budget.
TEST_F(WriterParkTest, AFlushOnATaskThatMustNotWaitReturnsWhileTheQueueIsStillFull) {
  WriterConfig c = config("flushnowait");
  c.QueueSize = 1;
  // Not initialized: nothing takes from the queue.
  auto w = NewSplunkPipelineOutput(std::move(c), clock_);
  writers_.push_back(w);
  w->Publish(pipeline::Context(), handed("fills"));
  // The flush budget runs on this clock, which the test does not move.
  const pipeline::Context ctx(core::WithClock(core::Background(), clock_), "splunk");
  auto flushing = std::async(std::launch::async, [&] {
    pipeline::NoWaitScope noWait;
    w->Flush(ctx, true);
  });
  if (flushing.wait_for(kReturnsAtOnce) != std::future_status::ready) {
    clock_.Advance(5s);
    flushing.wait();
    FAIL() << "the flush waited for room on a task that must not wait";
  }
  // Still full: a publish that must not wait parks its event.
  auto parked = publishNoWait(*w, pipeline::Context(), {"parks"});
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->size(), 1u);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
