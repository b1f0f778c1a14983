// The older Elasticsearch writer on a task that must not wait: a full queue
// parks the event on the task instead of holding it, what was parked is
// handed on in order once the server heals, and refused once the writer
// closes.
#include "pipeline/output/elasticsearch/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/httpx/client.h"
#include "pipeline/context.h"
#include "pipeline/handover_book.h"
#include "pipeline/output/httpout/common/testing.h"
#include "pipeline/park_testutil.h"
#include "pipeline/publish_group.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using httpout::common::testing::eventually;
using httpout::common::testing::uniqueID;

// How long a publish that must not wait may take before the test calls it
// blocked.
constexpr auto kReturnsAtOnce = 10s;

class EsWriterParkTest : public ::testing::Test {
 protected:
  ~EsWriterParkTest() override {
    heal();
    for (auto& w : writers_) w->Close();
  }

  // A server that takes every bulk request and answers none until heal.
  void stall() {
    testsupport::EsFault f;
    f.kind = testsupport::EsFault::Kind::kNormal;
    f.delay = 10min;
    es_.FailNext(f, 1000);
  }
  void heal() { es_.ReleaseDelayed(); }

  // A writer of four queue entries that posts every event at once, its
  // server stalled on the first post and its queue full behind it ("e0"
  // posted, "e1" to "e4" queued).
  std::shared_ptr<elasticsearch> fullWriter() {
    auto w = started("park", 4);
    stall();
    w->Publish(pipeline::Context(), handed("e0"));
    // The post has begun: the writer's task handed the queue's room back.
    EXPECT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
    for (int i = 1; i <= 4; ++i) w->Publish(pipeline::Context(), handed(fmt::format("e{}", i)));
    return w;
  }

  // A started writer of `queueSize` entries that posts every event at once.
  std::shared_ptr<elasticsearch> started(const std::string& what, int64_t queueSize) {
    OutputConfig c{.SendFrequency = 10s,
                   .SendBytes = 1 << 30,
                   .SendEvents = 1,
                   .GZipCompressionLevel = 1,
                   .DataStream = "logs-a",
                   .DataStreamForFailedEvents = "",
                   .QueueSize = queueSize};
    auto w = NewElasticSearchPipelineOutput(client_, uniqueID(what) + "datastream=logs-a ", "elasticsearch",
                                            std::move(c), clock_);
    EXPECT_TRUE(w->Initialize(pipeline::Context()));
    writers_.push_back(w);
    return w;
  }

  // An event that the hand-over book follows, so that a refusal shows, and
  // whose acknowledgement is noted.
  std::unique_ptr<pipeline::Event> handed(const std::string& name) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = name;
    ev->Time = std::chrono::system_clock::now();
    ev->AckID = "park-" + name;
    ev->SetAckClosure([this, name] {
      std::lock_guard l(mu_);
      acked_.push_back(name);
    });
    book_->hand(*ev);
    return ev;
  }

  // Publishes `names` on a task of its own inside a NoWaitScope and takes
  // what the task parked; heals the server when that blocks.
  std::optional<std::vector<Parked>> publishNoWait(elasticsearch& w, const pipeline::Context& ctx,
                                                   const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<pipeline::Event>> events;
    for (const auto& n : names) events.push_back(handed(n));
    return fakes::PublishNoWait(w, ctx, std::move(events), kReturnsAtOnce, [this] { heal(); });
  }

  std::vector<std::string> acked() {
    std::lock_guard l(mu_);
    return acked_;
  }

  // The messages stored in the data stream, in arrival order.
  std::vector<std::string> arrived() const {
    std::vector<std::string> out;
    for (const std::string& doc : es_.Documents("logs-a")) {
      const std::string key = R"("message":")";
      const size_t at = doc.find(key);
      if (at == std::string::npos) continue;
      const size_t from = at + key.size();
      out.push_back(doc.substr(from, doc.find('"', from) - from));
    }
    return out;
  }

  testsupport::EsBulkServer es_;
  core::FakeClock clock_;
  // Longer than any test: a stalled post stays in flight until the server
  // heals.
  std::shared_ptr<core::httpx::Client> client_ = [this] {
    auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(es_.URL()).value()),
                               core::httpx::WithURLAsBase(), core::httpx::WithTimeout(10min)});
    return std::shared_ptr<core::httpx::Client>(std::move(*c));
  }();
  std::shared_ptr<pipeline::Handover> book_ = std::make_shared<pipeline::Handover>();
  std::mutex mu_;  // guards acked_
  std::vector<std::string> acked_;
  std::vector<std::shared_ptr<elasticsearch>> writers_;
};

// A publish that must not wait returns at once on a full queue with the
// event parked, and every later one of its task parked behind it; once the
// server heals, the writer hands room back, the signal closes, and what was
// parked is handed on: every event arrives once, in the order published.
TEST_F(EsWriterParkTest, AFullQueueParksTheEventAndEveryEventArrivesOnceInOrderAfterTheServerHeals) {
  auto w = fullWriter();
  auto parked = publishNoWait(*w, pipeline::Context(), {"e5", "e6", "e7"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 3u);
  EXPECT_FALSE((*parked)[0].wake.Closed()) << "the queue is full: no room yet";
  EXPECT_TRUE((*parked)[1].wake.Closed()) << "parked behind the first, tried once it is handed on";
  core::Signal wake;
  EXPECT_FALSE((*parked)[0].records->TryHandOn(wake)) << "still no room";
  EXPECT_FALSE(wake.Closed());
  EXPECT_TRUE(es_.Documents("logs-a").empty());

  heal();
  fakes::HandOnAll(*parked);
  ASSERT_TRUE(es_.WaitForDocuments("logs-a", 8));
  ASSERT_TRUE(eventually([&] { return acked().size() == 8; }));
  const std::vector<std::string> want{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
  EXPECT_EQ(arrived(), want);
  EXPECT_EQ(acked(), want);
  EXPECT_EQ(book_->givenBack(), 0u);
}

// Closing the writer wakes the tasks it parked, even with the server still
// stalled; what they parked is then refused, not acknowledged: handed on
// when woken, handed on waiting, or never handed on at all.
TEST_F(EsWriterParkTest, EventsParkedWhenTheWriterClosesAreRefused) {
  auto w = fullWriter();
  auto parked = publishNoWait(*w, pipeline::Context(), {"p0", "p1", "p2"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 3u);
  core::Signal wake = (*parked)[0].wake;
  ASSERT_FALSE(wake.Closed());

  std::jthread closer([&] { ASSERT_TRUE(w->Close().has_value()); });
  EXPECT_TRUE(wake.WaitFor(30s)) << "the close wakes the parked task";
  // The close waits for the post in flight; the server answers it now.
  heal();
  closer.join();

  EXPECT_TRUE((*parked)[0].records->TryHandOn(wake));
  (*parked)[1].records->HandOn();
  parked->pop_back();  // never handed on
  EXPECT_EQ(book_->givenBack(), 3u);
  const std::vector<std::string> sent{"e0", "e1", "e2", "e3", "e4"};
  EXPECT_EQ(acked(), sent);
  EXPECT_EQ(arrived(), sent);
}

// A parked event handed on once its context ended (the pipeline closes) is
// refused at once rather than waiting for room.
TEST_F(EsWriterParkTest, AParkedEventHandedOnAfterItsContextEndedIsRefusedAtOnce) {
  auto w = fullWriter();
  pipeline::Context ctx(core::WithCancel(core::Background()), "elasticsearch");
  auto parked = publishNoWait(*w, ctx, {"p0"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 1u);
  ctx.Cancel();
  auto handing = std::async(std::launch::async, [&] { (*parked)[0].records->HandOn(); });
  if (handing.wait_for(kReturnsAtOnce) != std::future_status::ready) {
    heal();
    FAIL() << "the hand-on waited for room under an ended context";
  }
  EXPECT_EQ(book_->givenBack(), 1u);
}


// A close against a server that takes the post and never answers: the post
// on the wire gets its grace (on the writer's clock) and is then cancelled,
// whatever the client's time-out; the event it carried and every event
// queued behind it are given back, none acknowledged, and none posted.
TEST_F(EsWriterParkTest, ACloseAgainstAServerThatNeverAnswersCancelsThePostAfterItsGraceAndGivesEverythingBack) {
  auto w = fullWriter();
  auto closing = std::async(std::launch::async, [&] { return w->Close(); });
  // Far less than the stalled answer's delay or the client's time-out.
  for (int i = 0; i < 100 && closing.wait_for(20ms) != std::future_status::ready; ++i) clock_.Advance(100ms);
  if (closing.wait_for(kReturnsAtOnce) != std::future_status::ready) {
    heal();
    closing.wait();
    FAIL() << "the close waited for the post on the wire past its grace";
  }
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_TRUE(acked().empty());
  EXPECT_EQ(book_->givenBack(), 5u);
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(es_.RequestCount(), 1);
}

// Once a post failed while the writer closes, what it holds and every event
// still queued go back unacknowledged: no further post, each of which would
// wait out the client's time-out against a peer that does not answer.
TEST_F(EsWriterParkTest, AfterAFailedPostUnderCloseNothingIsPostedAgainAndEverythingIsGivenBack) {
  testsupport::EsFault f = testsupport::EsFault::Status(503);
  es_.FailNext(f, 1000);
  auto w = started("failclose", 8);
  w->Publish(pipeline::Context(), handed("e0"));
  // Failed, and waiting for the next tick to try again.
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
  for (int i = 1; i <= 3; ++i) w->Publish(pipeline::Context(), handed(fmt::format("e{}", i)));
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(es_.RequestCount(), 1);
  EXPECT_TRUE(acked().empty());
  EXPECT_EQ(book_->givenBack(), 4u);
  EXPECT_TRUE(book_->settled());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
