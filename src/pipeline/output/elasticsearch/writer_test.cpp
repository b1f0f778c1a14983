// The older writer and the data-stream separator against the loopback bulk
// API server, on a driven clock: when batches go out, what a bulk answer's
// items do to them, retries and closing.
#include "pipeline/output/elasticsearch/writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/context.h"
#include "pipeline/output/elasticsearch/separator.h"
#include "pipeline/output/httpout/common/testing.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace metrics = core::metrics;

using httpout::common::testing::counter;
using httpout::common::testing::eventually;
using httpout::common::testing::histogram;
using httpout::common::testing::reading;
using httpout::common::testing::uniqueID;

// Builds an event whose acknowledgement adds one to `acks`. The closure keeps only the pointer, so
// the counter must outlive the event; with a null pointer no closure is set. An empty `index`
// leaves the stream to the output's DataStream setting, which the separator tests rely on.
std::unique_ptr<pipeline::Event> event(std::string_view message, std::atomic<int>* acks, std::string index = {}) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Message = message;
  ev->Time = std::chrono::system_clock::now();
  // Shared by the whole process, so no two events get the same AckID: "w-src0", "w-src1" and so
  // on, across tests as well.
  static std::atomic<int> sources{0};
  ev->AckID = "w-src" + std::to_string(sources.fetch_add(1));
  ev->Annotations.Index = std::move(index);
  if (acks) ev->SetAckClosure([acks] { acks->fetch_add(1); });
  return ev;
}

class WriterTest : public ::testing::Test {
 protected:
  // Settings under which neither count nor size sends a batch: SendEvents 0 sets no count limit,
  // and 1 << 30 bytes (1 GiB) is far beyond these short messages. What remains is Flush, a tick of
  // the driven clock or Close, so each test decides when a post happens.
  OutputConfig config() {
    return OutputConfig{.SendFrequency = 10s,
                        .SendBytes = 1 << 30,
                        .SendEvents = 0,
                        .GZipCompressionLevel = 1,
                        .DataStream = "logs-a",
                        .DataStreamForFailedEvents = "",
                        .QueueSize = 0};
  }
  // Makes and starts a writer. The id ends up in metric names and log lines, so tests that read
  // those pass their own; the space after the stream name is part of it and must match in the
  // lookups.
  std::shared_ptr<elasticsearch> writer(OutputConfig c, std::string id = {}) {
    if (id.empty()) id = uniqueID("w") + "datastream=" + c.DataStream + " ";
    auto w = NewElasticSearchPipelineOutput(client_, id, "elasticsearch", std::move(c), clock_);
    EXPECT_TRUE(w->Initialize(pipeline::Context()));
    return w;
  }
  // Advances the clock one period and waits until the writer handled the
  // tick.
  void tick(elasticsearch& w, core::Duration period = 10s) {
    // Read before the clock moves: read afterwards, it could already include the new tick, and the
    // wait below would then run out. A failed assertion here leaves only this helper, not the
    // calling test.
    const uint64_t before = w.handledTicks();
    clock_.Advance(period);
    ASSERT_TRUE(eventually([&] { return w.handledTicks() > before; }));
  }
  // Advances the clock a period at a time until pred holds: a tick that
  // comes while the writer is still reading an answer is not the tick its
  // retry waits for.
  bool advanceUntil(const std::function<bool()>& pred, core::Duration period = 10s) {
    // At most 100 rounds of about 200 ms real time each, some 20 s in all, while the driven clock
    // moves 1000 s at the default period. The clock is advanced at least once, even if pred
    // already holds.
    for (int i = 0; i < 100; ++i) {
      clock_.Advance(period);
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
      }
    }
    return pred();
  }
  int posts(const std::string& path) {
    int n = 0;
    // The comparison adds 1 or 0. Retries are separate requests and count again.
    for (const auto& r : es_.Requests()) n += r.method == "POST" && r.path == path;
    return n;
  }

  // Captures from debug level up, because some tests count DEBUG lines. Declared first, it is
  // destroyed last and outlives the server and the client.
  testsupport::LogCapture logs_{"quorvand/pipeline/output/elasticsearch", "debug"};
  testsupport::EsBulkServer es_;
  core::FakeClock clock_;
  // Members are initialised in order of declaration, and this initialiser asks es_ for its URL, so
  // es_ has to stay above it.
  std::shared_ptr<core::httpx::Client> client_ = [this] {
    auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(es_.URL()).value()),
                               core::httpx::WithURLAsBase(), core::httpx::WithTimeout(5s)});
    return std::shared_ptr<core::httpx::Client>(std::move(*c));
  }();
};

// Five events against a limit of three: m0 to m2 leave together when m2 comes in, while m3 and m4
// stay in the batch. The clock stands still, so only the Flush sends those two, which makes two
// requests in all.
TEST_F(WriterTest, TheThirdRecordPostsABatchOfThree) {
  OutputConfig c = config();
  c.SendEvents = 3;
  auto w = writer(c);
  std::atomic<int> acks{0};
  for (int i = 0; i < 5; ++i) w->Publish(pipeline::Context(), event("m" + std::to_string(i), &acks));
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; }));
  EXPECT_EQ(es_.Documents("logs-a").size(), 3u);
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 5; }));
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/logs-a/_bulk");
  EXPECT_EQ(reqs[0].headers["content-encoding"], "gzip");
  w->Close();
}

TEST_F(WriterTest, AQuietBatchGoesOutBetweenOneAndTwoPeriodsAfterTheLastPost) {
  auto w = writer(config());
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("quiet", &acks));
  // Waits until the writer has taken the event from its queue into the batch; otherwise the first
  // tick could pass before there was anything to judge.
  ASSERT_TRUE(eventually([&] { return w->hasData() == 1; }));
  tick(*w);  // exactly one period after the start: not later than it
  EXPECT_EQ(es_.RequestCount(), 0);
  // Now 20 s have passed since the start, more than the 10 s period, so the batch goes out. At the
  // first tick it was 10 s against 10 s, which is not enough.
  tick(*w);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  EXPECT_EQ(es_.RequestCount(), 1);
  EXPECT_EQ(w->hasData(), 0);
  w->Close();
}

// Events that yield no record must still be acknowledged, or their sources would wait for them.
// They keep to the timing of a real batch: nothing at the first tick, all four acknowledgements at
// the second.
TEST_F(WriterTest, ABatchOfDroppedEventsIsAcknowledgedAtATickWithoutARequest) {
  auto w = writer(config());
  std::atomic<int> acks{0};
  for (int i = 0; i < 3; ++i) {
    auto ev = event("gone", &acks);
    ev->Drop();
    w->Publish(pipeline::Context(), std::move(ev));
  }
  // Not dropped, but a message of white space alone yields no record either, so it counts as the
  // fourth acknowledgement beside the three dropped events.
  auto blank = event("  \n", &acks);
  w->Publish(pipeline::Context(), std::move(blank));
  tick(*w);
  EXPECT_EQ(acks.load(), 0);
  tick(*w);
  ASSERT_TRUE(eventually([&] { return acks.load() == 4; }));
  EXPECT_EQ(es_.RequestCount(), 0);
  w->Close();
}

TEST_F(WriterTest, TheQueueHoldsAThousandAndTwentyFourWhenItsSizeIsZero) {
  // Not initialized: nothing takes from the queue.
  auto w = NewElasticSearchPipelineOutput(client_, uniqueID("q"), "elasticsearch", config(), clock_);
  std::atomic<int> acks{0};
  // Nothing drains the queue, so a capacity below 1024 would leave this loop waiting for room on a
  // context that does not end.
  for (int i = 0; i < 1024; ++i) w->Publish(pipeline::Context(), event("q", &acks));
  // With the queue full, the next Publish can return only because its context has ended. None of
  // the events was posted, so none may be acknowledged, not even by the Close.
  core::Context ended = core::WithCancel(core::Background());
  ended.Cancel();
  w->Publish(pipeline::Context(ended, "elasticsearch"), event("one too many", &acks));
  w->Close();
  EXPECT_EQ(acks.load(), 0);
}

// `name` becomes the suffix of the test's name, so it must be unique and made of characters gtest
// accepts there. An empty `failedStream` means that none is configured.
struct ItemsCase {
  std::string name;
  std::string failedStream;
};

class WriterItemsTest : public WriterTest, public ::testing::WithParamInterface<ItemsCase> {};

// A mapping error is final for its event: "bad" is not tried again, and the batch of three is
// acknowledged in full. The parameter decides whether "bad" is lost or stored in the failed-events
// stream.
TEST_P(WriterItemsTest, ARejectedItemIsCountedAndTheBatchAcknowledged) {
  es_.SetItemScript([](const std::string& target, const nlohmann::json& doc) -> std::optional<testsupport::EsItemOutcome> {
    // Limited to logs-a, so the copy posted to failed-x is accepted.
    if (target == "logs-a" && doc.value("message", "") == "bad") {
      return testsupport::EsItemOutcome::MapperError("failed to parse");
    }
    return std::nullopt;
  });
  OutputConfig c = config();
  c.DataStreamForFailedEvents = GetParam().failedStream;
  const std::string id = uniqueID("items") + "datastream=logs-a ";
  auto w = writer(c, id);
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("good", &acks));
  w->Publish(pipeline::Context(), event("bad", &acks));
  w->Publish(pipeline::Context(), event("fine", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; }));
  w->Close();
  EXPECT_EQ(logs_.Count("first error from bulk insert: item create failed with status 400 (failed to parse)"), 1);
  EXPECT_EQ(counter("elasticsearch_post_failed_events(" + id + ")"), 1);
  if (GetParam().failedStream.empty()) {
    EXPECT_EQ(logs_.Count("response contains errors, 1 events failed to be indexed, data stream for failed events is "
                          "not configured, those events will be dropped"),
              1);
    EXPECT_EQ(es_.RequestCount(), 1);
  } else {
    EXPECT_EQ(logs_.Count("response contains errors, 1 events failed to be indexed, posting to failed-x"), 1);
    EXPECT_EQ(posts("/failed-x/_bulk"), 1);
    auto failed = es_.Documents("failed-x");
    ASSERT_EQ(failed.size(), 1u);
    // Parsed twice because the failed-events record carries the original document as a JSON string
    // in its own "message". The outer parse yields that string, the inner one the document whose
    // message is "bad".
    auto doc = nlohmann::json::parse(nlohmann::json::parse(failed[0]).at("message").get<std::string>());
    EXPECT_EQ(doc.at("message"), "bad");
    EXPECT_EQ(histogram("elasticsearch_failedevents_post_events_count(" + id + ")").Sum, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WriterItemsTest,
                         ::testing::Values(ItemsCase{"NoFailedStream", ""}, ItemsCase{"FailedX", "failed-x"}),
                         [](const auto& info) { return info.param.name; });

// An answer that carries one item fewer than the request had events, for instance one item for two
// events.
testsupport::EsFault EsFaultOneItemShort() {
  testsupport::EsFault f;
  f.kind = testsupport::EsFault::Kind::kOneItemShort;
  return f;
}

// The flush makes the first post, and later ones come from ticks. Posts 1 to 3 get a 503 and the
// fourth is accepted, hence three failure lines, a success line that speaks of 3 retries, and the
// document stored once.
TEST_F(WriterTest, FailedPostsAreRetriedAtEveryTickUntilAccepted) {
  es_.FailNext(testsupport::EsFault::Status(503), 3);
  const std::string id = uniqueID("retry") + "datastream=logs-a ";
  auto w = writer(config(), id);
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("retry me", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(advanceUntil([&] { return es_.RequestCount() == i; })) << i;
  }
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  w->Close();
  EXPECT_EQ(logs_.Count("failed to submit to data stream logs-a: request failed, status code 503"), 3);
  EXPECT_EQ(logs_.Count("INFO", id + " successfully posted after 3 retries to data stream logs-a"), 1);
  EXPECT_EQ(es_.Documents("logs-a").size(), 1u);
}

// A success after a single retry is logged at DEBUG, whereas the test above sees INFO after three.
TEST_F(WriterTest, OneFailedPostLogsItsSuccessAtDebug) {
  es_.FailNext(testsupport::EsFault::Status(502), 1);
  const std::string id = uniqueID("once") + "datastream=logs-a ";
  auto w = writer(config(), id);
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("once", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
  ASSERT_TRUE(advanceUntil([&] { return acks.load() == 1; }));
  w->Close();
  EXPECT_EQ(logs_.Count("DEBUG", id + " successfully posted after 1 retries to data stream logs-a"), 1);
}

TEST_F(WriterTest, ClosingWhilePostsFailAcknowledgesNothing) {
  // Far more faults than the test can use up, so no post made during the close can succeed.
  es_.FailNext(testsupport::EsFault::Status(503), 1000);
  auto w = writer(config());
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("stuck", &acks));
  w->Flush(pipeline::Context(), false);
  // Close must come after a post has reached the server, so that the writer holds a batch to retry
  // rather than a fresh one.
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
  w->Close();
  EXPECT_EQ(acks.load(), 0);
  EXPECT_GE(logs_.Count("closing, not retrying"), 1);
  // Refused after Close, and not acknowledged either.
  w->Publish(pipeline::Context(), event("late", &acks));
  EXPECT_EQ(acks.load(), 0);
}

TEST_F(WriterTest, ItemsRefusedForNowArePostedAgainAloneBeforeTheBatchIsAcknowledged) {
  std::atomic<int> busy{0};
  es_.SetItemScript([&](const std::string&, const nlohmann::json& doc) -> std::optional<testsupport::EsItemOutcome> {
    // fetch_add returns the old value, so only the first attempt at "busy" is refused. The message
    // is compared first, which keeps "ok" from using up that one refusal.
    if (doc.value("message", "") == "busy" && busy.fetch_add(1) == 0) return testsupport::EsItemOutcome::Rejected();
    return std::nullopt;
  });
  auto w = writer(config());
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("ok", &acks));
  w->Publish(pipeline::Context(), event("busy", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
  // "ok" is stored by now but not acknowledged: the batch is acknowledged as a whole, once "busy"
  // is in too.
  EXPECT_EQ(acks.load(), 0);
  ASSERT_TRUE(advanceUntil([&] { return acks.load() == 2; }));
  w->Close();
  auto docs = es_.Documents("logs-a");
  // Posting the whole batch again would store "ok" twice and give three documents.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(docs[1]).at("message"), "busy");
  EXPECT_EQ(es_.RequestCount(), 2);
}

// With one item missing, the answer cannot be matched to the two events, so nothing is
// acknowledged and the batch is posted again. The second answer is complete: "bad" is rejected for
// good, "good" is stored, and both are acknowledged.
TEST_F(WriterTest, AnAnswerWithErrorsAndTooFewItemsIsRetried) {
  es_.SetItemScript([](const std::string&, const nlohmann::json& doc) -> std::optional<testsupport::EsItemOutcome> {
    if (doc.value("message", "") == "bad") return testsupport::EsItemOutcome::MapperError("nope");
    return std::nullopt;
  });
  es_.FailNext(EsFaultOneItemShort(), 1);
  auto w = writer(config());
  std::atomic<int> acks{0};
  w->Publish(pipeline::Context(), event("bad", &acks));
  w->Publish(pipeline::Context(), event("good", &acks));
  w->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == 1; }));
  EXPECT_EQ(acks.load(), 0);
  ASSERT_TRUE(advanceUntil([&] { return acks.load() == 2; }));
  w->Close();
  EXPECT_EQ(logs_.Count("bulk response reports errors but carries 1 items for 2 events"), 1);
}

TEST_F(WriterTest, EachWritersRequestsCountInItsOwnMetrics) {
  const std::string a = uniqueID("own") + "datastream=logs-a ";
  const std::string b = uniqueID("own") + "datastream=logs-b ";
  OutputConfig cb = config();
  cb.DataStream = "logs-b";
  auto wa = writer(config(), a);
  auto wb = writer(cb, b);  // made last: it installed the client's hook last
  std::atomic<int> acks{0};
  wa->Publish(pipeline::Context(), event("to a", &acks));
  wa->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  // Both writers share one client. If requests were booked to whichever writer set its hook last,
  // this one would show up under b.
  EXPECT_EQ(histogram("elasticsearch_post_requests_seconds(" + a + ")").Count, 1u);
  EXPECT_EQ(histogram("elasticsearch_post_requests_seconds(" + b + ")").Count, 0u);
  wa->Close();
  wb->Close();
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

// Runs the separator on WriterTest's server, clock and log capture. The separator publishes each
// event to the writer of its stream and makes that writer on first use.
class SeparatorTest : public WriterTest {
 protected:
  // `cleanPeriod` is how long a stream's writer may lie idle before the cleaner closes it; zero
  // means no cleaner.
  std::shared_ptr<DataStreamSeparator> separator(OutputConfig c, core::Duration cleanPeriod = 300s,
                                                 std::string id = {}) {
    if (id.empty()) id = uniqueID("sep");
    auto s = NewElasticSearchDataStreamSeparator(client_, id, cleanPeriod, "elasticsearch", std::move(c), clock_);
    EXPECT_TRUE(s);
    return *s;
  }
  std::shared_ptr<pipeline::EventFields> agent_ = [] {
    auto f = std::make_shared<pipeline::EventFields>();
    f->V.insert_or_assign("agent.version", std::string("1.2.3"));
    return f;
  }();
};

TEST_F(SeparatorTest, EachDataStreamGetsAWriterOfItsOwn) {
  OutputConfig c = config();
  c.DataStream = "logs-quorvand-{{agent.version}}";
  const std::string id = uniqueID("sep");
  auto s = separator(c, 300s, id);
  std::atomic<int> acks{0};
  s->Publish(pipeline::Context(), event("to a", &acks, "logs-a"));
  s->Publish(pipeline::Context(), event("to a again", &acks, "logs-a"));
  // One writer for the configured stream name, made with the separator, and one for logs-a, which
  // the second event reuses.
  EXPECT_EQ(metrics::GetGauge("elasticsearch_index_separator_outputs_counter", "")->Get().Value, 2);
  auto ev = event("templated", &acks);
  ev->BaseFields = agent_;
  s->Publish(pipeline::Context(), std::move(ev));
  // The event has no field called "missing", so the placeholder stays as written and the stream is
  // named "logs-{{missing}}".
  auto unresolved = event("unresolved", &acks, "logs-{{missing}}");
  s->Publish(pipeline::Context(), std::move(unresolved));
  s->Flush(pipeline::Context(), false);
  ASSERT_TRUE(es_.WaitForDocuments("logs-a", 2));
  ASSERT_TRUE(es_.WaitForDocuments("logs-quorvand-1.2.3", 1));
  auto streams = s->streams();
  // The unresolved template is in the list because the first writer is made from the setting
  // itself, before an event supplies agent.version.
  EXPECT_EQ(streams, (std::vector<std::string>{"logs-a", "logs-quorvand-1.2.3", "logs-quorvand-{{agent.version}}",
                                               "logs-{{missing}}"}));
  EXPECT_EQ(es_.Documents("logs-a").size(), 2u);
  EXPECT_EQ(es_.Documents("logs-quorvand-1.2.3").size(), 1u) << fmt::format("{}", fmt::join(es_.Targets(), ","));
  EXPECT_TRUE(reading("elasticsearch_post_events_count(" + id + "datastream=logs-a )"));
  s->Close();
  // After Close an event of a new stream is refused.
  s->Publish(pipeline::Context(), event("late", &acks, "logs-new"));
  EXPECT_EQ(es_.Documents("logs-new").size(), 0u);
}

// Metric labels are bounded, streams are not. s000 to s254 are 255 streams, 256 with the first
// writer's; from s255 on the label reads "other", while log lines keep the real name, as s299
// shows.
TEST_F(SeparatorTest, LabelsPastTheBoundReadOtherWhileTheLogsNameTheStream) {
  const std::string id = uniqueID("bound");
  auto s = separator(config(), 300s, id);
  std::atomic<int> acks{0};
  // Dropped events make the writers without requests.
  for (int i = 0; i < 299; ++i) {
    auto ev = event("m", &acks, fmt::format("s{:03}", i));
    ev->Drop();
    s->Publish(pipeline::Context(), std::move(ev));
  }
  s->Publish(pipeline::Context(), event("last", &acks, "s299"));
  EXPECT_EQ(s->streams().size(), 301u);  // and the first writer's
  EXPECT_TRUE(reading("elasticsearch_post_events_count(" + id + "datastream=s254 )"));
  EXPECT_FALSE(reading("elasticsearch_post_events_count(" + id + "datastream=s255 )"));
  EXPECT_TRUE(reading("elasticsearch_post_events_count(" + id + "datastream=other )"));
  s->Flush(pipeline::Context(), false);
  ASSERT_TRUE(es_.WaitForDocuments("s299", 1));
  EXPECT_GE(logs_.Count(id + "datastream=s299  posting 1 events"), 1);
  s->Close();
  // 299 dropped events and the one that was posted.
  EXPECT_EQ(acks.load(), 300);
}

TEST_F(SeparatorTest, TheCleanerClosesIdleWritersButNotBusyOrNamelessOnes) {
  es_.SetItemScript(nullptr);
  OutputConfig c = config();
  c.DataStream = "";  // events without an index go to the nameless stream
  c.SendFrequency = 10s;
  auto s = separator(c, 30s);
  std::atomic<int> acks{0};
  s->Publish(pipeline::Context(), event("idle", &acks, "logs-idle"));
  s->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  // A stream whose batch stays unposted.
  es_.FailNext(testsupport::EsFault::Status(503), 1000);
  s->Publish(pipeline::Context(), event("busy", &acks, "logs-busy"));
  s->Flush(pipeline::Context(), false);
  // The first request was the accepted one for logs-idle, so a second means that logs-busy has
  // failed at least once.
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() >= 2; }));
  ASSERT_TRUE(advanceUntil([&] {
    auto st = s->streams();
    return std::find(st.begin(), st.end(), "logs-idle") == st.end();
  }, 30s));
  auto st = s->streams();
  // logs-busy is as old in clock time as the stream just removed, but it still holds an unposted
  // batch. Closing it would give up events that are waiting for a retry.
  EXPECT_NE(std::find(st.begin(), st.end(), "logs-busy"), st.end());
  EXPECT_NE(std::find(st.begin(), st.end(), ""), st.end());
  EXPECT_GE(logs_.Count("deleting outdated index 'logs-idle' (clean period = 30s, last used = "), 1);
  s->Close();
}

TEST_F(SeparatorTest, NoCleanerWithoutACleanPeriod) {
  auto s = separator(config(), 0s);
  std::atomic<int> acks{0};
  s->Publish(pipeline::Context(), event("stay", &acks, "logs-stay"));
  s->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  clock_.Advance(24h);
  // That nothing happens cannot be waited for, so a cleaner started by mistake gets a little real
  // time to act on the 24 hours the clock has just jumped.
  std::this_thread::sleep_for(20ms);
  auto st = s->streams();
  EXPECT_NE(std::find(st.begin(), st.end(), "logs-stay"), st.end());
  s->Close();
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
