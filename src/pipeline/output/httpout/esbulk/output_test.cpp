// esbulk::Output against the loopback bulk API server: the requests it
// makes, the metrics it keeps per data stream, and what it does with events
// it cannot send or that arrive while it closes.
#include "pipeline/output/httpout/esbulk/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/output/httpout/common/testing.h"
#include "pipeline/output/httpout/esbulk/transport.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace metrics = core::metrics;

using common::testing::counter;
using common::testing::eventually;
using common::testing::gauge;
using common::testing::histogram;
using common::testing::reading;
using common::testing::uniqueID;

// Makes an event whose acknowledgement adds one to `acks`; with a null `acks` no closure is set.
std::unique_ptr<pipeline::Event> event(std::string_view message, std::atomic<int>* acks, std::string index = {}) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Message = message;
  ev->Time = std::chrono::system_clock::now();
  // Numbers the sources across all tests of the process, giving src0, src1 and so on. Each event
  // is thus a source of its own, and its acknowledgement does not depend on another event of the
  // same source.
  static std::atomic<int> sources{0};
  ev->AckID = "src" + std::to_string(sources.fetch_add(1));
  ev->Annotations.Index = std::move(index);
  if (acks) ev->SetAckClosure([acks] { acks->fetch_add(1); });
  return ev;
}

// A client with `url` as its base and a five-second timeout, so a request that hangs fails the
// test instead of blocking it.
std::shared_ptr<core::httpx::Client> clientFor(const std::string& url) {
  auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(url).value()), core::httpx::WithURLAsBase(),
                             core::httpx::WithTimeout(5s)});
  EXPECT_TRUE(c.has_value());
  return std::shared_ptr<core::httpx::Client>(std::move(*c));
}

class OutputTest : public ::testing::Test {
 protected:
  // Settings that make a test's timing its own: the flush period is far longer than a test, while
  // the back-offs are a few milliseconds so that retries finish quickly.
  Config config(std::string_view what, int gzipLevel = 1) {
    Config c;
    c.OutputName = "elasticsearch";
    // A label text of its own per configuration: the metrics registry lasts for the process, so
    // exact counts such as 1 hold only for series no other test has touched.
    c.ID = uniqueID(what);
    c.Client = client_;
    // Without the hook the client reports no requests to the router, and the request time and
    // failure series would stay at zero.
    c.InstallRequestHook = true;
    c.Encoder.DefaultDataStream = "logs-default";
    c.Engine.GzipLevel = gzipLevel;
    c.Engine.Frequency = 10s;  // batches are cut by the flushes of the tests
    c.Engine.BackoffCap = 5ms;
    c.Engine.MaxPartitions = 256;
    c.Engine.MaxActivePartitions = 64;
    // 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB.
    c.Engine.MemoryBudget = 64 << 20;
    c.Backoff = httpout::NewBackoff(1ms, 5ms);
    return c;
  }

  void publish(Output& out, int n, std::atomic<int>* acks, std::string index = {}) {
    for (int i = 0; i < n; ++i) out.Publish(pipeline::Context(), event("line " + std::to_string(i), acks, index));
    out.Flush(pipeline::Context(), false);
  }

  testsupport::LogCapture logs_{"quorvand/pipeline/output/elasticsearch", "debug"};
  testsupport::EsBulkServer es_;
  // Its initializer asks es_ for the URL, so es_ must stay declared above it.
  std::shared_ptr<core::httpx::Client> client_ = clientFor(es_.URL());
};

class GzipLevelTest : public OutputTest, public ::testing::WithParamInterface<int> {};

TEST_P(GzipLevelTest, PostsTheBatchToItsDataStreamWithTheEncodingOfTheLevel) {
  const int level = GetParam();
  Config conf = config("gzip", level);
  // Copied before the configuration is moved into New; the series names below need it.
  const std::string id = conf.ID;
  auto out = New(core::Background(), std::move(conf));
  std::atomic<int> acks{0};
  publish(*out, 3, &acks, "logs-a");
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; }));
  ASSERT_TRUE(out->Close());
  auto reqs = es_.Requests();
  // One request for three events: the flush comes after the last publish, so they leave as one
  // batch.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/logs-a/_bulk");
  // The level decides the header: 0 sends the body plain without it, while 1 and -1 both expect
  // gzip.
  EXPECT_EQ(reqs[0].headers.count("content-encoding"), level == 0 ? 0u : 1u);
  // The body goes out with a known length, not in chunks, at every level.
  EXPECT_EQ(reqs[0].headers.count("content-length"), 1u);
  EXPECT_EQ(reqs[0].headers.count("transfer-encoding"), 0u);
  if (level != 0) {
    EXPECT_EQ(reqs[0].headers["content-encoding"], "gzip");
  }
  EXPECT_EQ(es_.Documents("logs-a").size(), 3u);

  // Label text is blank-terminated pairs, so the thread's ID and the stream pair are simply
  // joined; the trailing blank is part of the series name.
  const std::string labels = id + "datastream=logs-a ";
  // The histogram takes one observation per delivered batch, valued by its records: one batch of
  // three gives Count 1 and Sum 3.
  auto events = histogram("elasticsearch_post_events_count(" + labels + ")");
  EXPECT_EQ(events.Count, 1u);
  EXPECT_EQ(events.Sum, 3);
  EXPECT_EQ(histogram("elasticsearch_post_bytes(" + labels + ")").Count, 1u);
  // The sum is zero because the first attempt succeeded.
  EXPECT_EQ(histogram("elasticsearch_post_retries_required(" + labels + ")").Sum, 0);
  EXPECT_EQ(histogram("elasticsearch_post_took_seconds(" + labels + ")").Count, 1u);
  EXPECT_EQ(histogram("elasticsearch_post_message_max_lag_seconds(" + labels + ")").Count, 1u);
  EXPECT_EQ(histogram("elasticsearch_post_requests_seconds(" + labels + ")").Count, 1u);
  // The default stream's series exist from the start.
  EXPECT_TRUE(reading("elasticsearch_post_events_count(" + id + "datastream=logs-default )"));
  EXPECT_GE(gauge("elasticsearch_output_partitions(" + id + ")"), 0);
}

// Covers compression off, an explicit level, and the negative level, which must count as
// compressed.
INSTANTIATE_TEST_SUITE_P(Levels, GzipLevelTest, ::testing::Values(0, 1, -1));

TEST_F(OutputTest, SlashesInTheDataStreamStayInOnePathSegment) {
  auto out = New(core::Background(), config("escape"));
  std::atomic<int> acks{0};
  publish(*out, 1, &acks, "../x?y");
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() >= 1; }));
  out->Close();
  auto reqs = es_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The slash becomes %2F and the question mark %3F, while the dots stay. Unescaped, the name
  // would climb a path level and start a query string.
  EXPECT_EQ(reqs[0].target, "/..%2Fx%3Fy/_bulk");
}

// Of four events only "kept" has something to send. The metric event, the blank message and the
// dropped event reach the engine as records without payload, so all four are acknowledged but one
// document arrives.
TEST_F(OutputTest, EventsWithoutPayloadAreAcknowledgedInOrderAndMetricEventsWarn) {
  auto out = New(core::Background(), config("skip"));
  std::atomic<int> acks{0};
  auto metric = event("cpu", &acks, "logs-a");
  metric->Metrics.push_back({"cpu", 0.5});
  out->Publish(pipeline::Context(), std::move(metric));
  out->Publish(pipeline::Context(), event("   ", &acks, "logs-a"));
  auto dropped = event("gone", &acks, "logs-a");
  dropped->Drop();
  out->Publish(pipeline::Context(), std::move(dropped));
  out->Publish(pipeline::Context(), event("kept", &acks, "logs-a"));
  out->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 4; }));
  out->Close();
  EXPECT_EQ(es_.Documents("logs-a").size(), 1u);
  EXPECT_EQ(logs_.Count("Event has metrics, but this output does not support metrics"), 1);
}

TEST_F(OutputTest, FlushAndCloseBeforeAnyPublishDoNothing) {
  auto out = New(core::Background(), config("idle"));
  out->Flush(pipeline::Context(), true);
  // Flush reads the engine pointer without arming it, so an idle output stays without an engine
  // even when asked to wait.
  EXPECT_EQ(out->engine(), nullptr);
  EXPECT_TRUE(out->Close());
  EXPECT_EQ(es_.RequestCount(), 0);
}

TEST_F(OutputTest, EventsRefusedWhileClosingAreCountedAndNotAcknowledged) {
  auto out = New(core::Background(), config("closed"));
  // Arms the engine first, so that Close has one to close and the later publish meets a closed
  // engine.
  ASSERT_TRUE(out->Initialize(pipeline::Context()));
  ASSERT_TRUE(out->Close());
  // The counter has no thread labels and is shared by the whole process, so the test compares
  // against its earlier value.
  const int64_t before = counter("elasticsearch_post_closing_aborted_events");
  std::atomic<int> acks{0};
  out->Publish(pipeline::Context(), event("late", &acks, "logs-a"));
  EXPECT_EQ(counter("elasticsearch_post_closing_aborted_events"), before + 1);
  // A refused event must not be acknowledged, or its input would move past a line that was never
  // sent.
  EXPECT_EQ(acks.load(), 0);
  EXPECT_EQ(es_.RequestCount(), 0);
}

TEST_F(OutputTest, RejectedDocumentsGoToTheFailedEventsStreamAndCountUnderTheOrigin) {
  // The server rejects only documents whose message is "bad"; nullopt leaves the others to its
  // normal handling.
  es_.SetItemScript([](const std::string&, const nlohmann::json& doc) -> std::optional<testsupport::EsItemOutcome> {
    if (doc.value("message", "") == "bad") return testsupport::EsItemOutcome::MapperError("failed to parse");
    return std::nullopt;
  });
  Config conf = config("failed");
  conf.FailedEventsDataStream = "failed-x";
  const std::string id = conf.ID;
  auto out = New(core::Background(), std::move(conf));
  std::atomic<int> acks{0};
  out->Publish(pipeline::Context(), event("good", &acks, "logs-a"));
  out->Publish(pipeline::Context(), event("bad", &acks, "logs-a"));
  out->Flush(pipeline::Context(), false);
  // Both events are acknowledged, the rejected one too: the re-route takes charge of it.
  ASSERT_TRUE(eventually([&] { return acks.load() == 2; }));
  ASSERT_TRUE(es_.WaitForDocuments("failed-x", 1));
  out->Close();
  // The series carry logs-a, the stream that rejected the document, although the re-route posted
  // to failed-x.
  const std::string labels = id + "datastream=logs-a ";
  EXPECT_EQ(counter("elasticsearch_post_failed_events(" + labels + ")"), 1);
  EXPECT_EQ(histogram("elasticsearch_failedevents_post_events_count(" + labels + ")").Sum, 1);
  EXPECT_EQ(histogram("elasticsearch_failedevents_post_requests_seconds(" + labels + ")").Count, 1u);
  auto doc = nlohmann::json::parse(es_.Documents("failed-x").at(0));
  // The stored message holds the rejected document as text, so the original value is found with
  // its JSON quotes around it.
  EXPECT_NE(doc.at("message").get<std::string>().find("\"bad\""), std::string::npos);
}

TEST_F(OutputTest, A413CountsAsFourHundredsAndNoAnswerAsFiveHundreds) {
  // Only the first request is answered with 413; the two halves that follow are accepted, which is
  // why the 4xx counter ends at exactly 1 and 5xx at 0.
  es_.FailNext(testsupport::EsFault::Status(413), 1);
  Config conf = config("status");
  const std::string id = conf.ID;
  auto out = New(core::Background(), std::move(conf));
  std::atomic<int> acks{0};
  publish(*out, 2, &acks, "logs-a");
  // The engine splits the batch and delivers both halves.
  ASSERT_TRUE(eventually([&] { return acks.load() == 2; }));
  out->Close();
  const std::string labels = id + "datastream=logs-a ";
  EXPECT_EQ(counter("elasticsearch_post_failed_requests(code=4xx " + labels + ")"), 1);
  EXPECT_EQ(counter("elasticsearch_post_failed_requests(code=5xx " + labels + ")"), 0);

  // A client whose endpoint refuses connections.
  int port = 0;
  {
    testsupport::EsBulkServer gone;
    // The server is destroyed at the end of this block, which leaves a port number nobody listens
    // on.
    port = gone.Port();
  }
  Config down = config("down");
  down.Client = clientFor("http://127.0.0.1:" + std::to_string(port));
  const std::string downID = down.ID;
  auto dead = New(core::Background(), std::move(down));
  // Passes no counter, as this event is not expected to be delivered.
  publish(*dead, 1, nullptr, "logs-a");
  const std::string fivexx = "elasticsearch_post_failed_requests(code=5xx " + downID + "datastream=logs-a )";
  // At least one, not exactly one: the engine may have retried before the counter is read.
  ASSERT_TRUE(eventually([&] { return counter(fivexx) >= 1; }));
  dead->Close();
}

// The request router, fed the client's observations directly.
struct RequestCase {
  std::string name;
  std::map<std::string, std::string> labels;
  // Zero together with `failed` stands for a request that got no answer.
  int status;
  bool failed;
  std::string series;  // the counter that grows, relative to the thread's label text
};

class RequestRoutingTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestRoutingTest, CountsTheRequestInItsFamily) {
  const RequestCase& c = GetParam();
  const std::string id = uniqueID("route");
  // MaxPartitions stays 0 here, yet the cases expect stream "a" to get its own family, so zero
  // must not act as a cap that sends it to "d".
  auto set = std::make_shared<familySet>(familyConf{.ID = id, .DefaultDataStream = "d"},
                                         core::log::ForName("quorvand/pipeline/output/elasticsearch"));
  requestRouter().register_(id, set);
  core::httpx::RequestInfo info;
  info.Labels = c.labels;
  // The router finds the set by this label, which must equal the registered ID to the character,
  // trailing blank included.
  info.Labels["owner"] = id;
  info.StatusCode = c.status;
  if (c.failed) info.Err = core::Error("connection refused");
  info.Elapsed = 3ms;
  requestRouter().onRequest(info);
  // The case's series holds a placeholder for the thread's label text, known only at run time,
  // hence the runtime format.
  const std::string series = fmt::format(fmt::runtime(c.series), id);
  EXPECT_EQ(counter(series), 1) << series;
}

// Covers both sides of the status split and no answer, which counts as 5xx. The failed-events case
// has origin "a" and stream "f" and must be charged to "a", in the series of the re-route. An
// empty stream name appears in the label as "%-".
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRoutingTest,
    ::testing::Values(
        RequestCase{"post413", {{"op", "post"}, {"datastream", "a"}}, 413, false,
                    "elasticsearch_post_failed_requests(code=4xx {}datastream=a )"},
        RequestCase{"post503", {{"op", "post"}, {"datastream", "a"}}, 503, false,
                    "elasticsearch_post_failed_requests(code=5xx {}datastream=a )"},
        RequestCase{"postNoAnswer", {{"op", "post"}, {"datastream", "a"}}, 0, true,
                    "elasticsearch_post_failed_requests(code=5xx {}datastream=a )"},
        RequestCase{"failedEvents401", {{"op", "post-failedevents"}, {"origin", "a"}, {"datastream", "f"}}, 401, false,
                    "elasticsearch_failedevents_post_requests(code=4xx {}datastream=a )"},
        RequestCase{"emptyStream", {{"op", "post"}, {"datastream", ""}}, 500, false,
                    "elasticsearch_post_failed_requests(code=5xx {}datastream=%- )"}),
    [](const auto& info) { return info.param.name; });

TEST(RequestRouterTest, RequestsOfAnUnknownOwnerAreIgnored) {
  core::httpx::RequestInfo info;
  info.Labels = {{"op", "post"}, {"datastream", "a"}, {"owner", "nobody-registered "}};
  info.StatusCode = 500;
  requestRouter().onRequest(info);
  // Not even an empty series may appear: an unknown owner has no family set in which to make one.
  EXPECT_FALSE(reading("elasticsearch_post_failed_requests(code=5xx nobody-registered datastream=a )"));
}

// With a cap of 2, "a" and "b" get families beside the default "d", three in all. "c" and "e" come
// too late and share the default's, while "a" keeps its own after the cap is reached.
TEST(FamilySetTest, StreamsPastTheCapAreChargedToTheDefaultStreamWithOneWarning) {
  testsupport::LogCapture logs("quorvand/pipeline/output/elasticsearch", "warn");
  const int64_t cappedBefore = metrics::GetGauge("metrics_series_capped", "")->Get().Value;
  familySet set(familyConf{.ID = uniqueID("cap"), .DefaultDataStream = "d", .MaxPartitions = 2},
                core::log::ForName("quorvand/pipeline/output/elasticsearch"));
  Metrics& def = set.For("d");
  Metrics& a = set.For("a");
  Metrics& b = set.For("b");
  EXPECT_NE(&a, &def);
  EXPECT_NE(&b, &def);
  EXPECT_EQ(&set.For("c"), &def);
  EXPECT_EQ(&set.For("e"), &def);
  EXPECT_EQ(&set.For("a"), &a);
  EXPECT_EQ(set.size(), 3u);
  // Two streams overflow, but only the first, "c", is named and logged.
  EXPECT_EQ(logs.Count("metric-family cap reached (2): observations for further data streams are charged to the "
                       "default stream's family — check the data-stream template for unbounded cardinality (first "
                       "overflowing stream \"c\")"),
            1);
  // The gauge grows by one for the capped set, not by one per overflowing stream; it is shared by
  // the process, hence the comparison with the earlier value.
  EXPECT_EQ(metrics::GetGauge("metrics_series_capped", "")->Get().Value, cappedBefore + 1);
}

TEST(TransportTest, TheAnswerIsReadUpToItsBound) {
  // For these arguments the bound is 12,288 + 2,000 + 65,536 = 79,824 bytes: 4,096 for each of the
  // 3, twice the 1,000, and a fixed part.
  EXPECT_EQ(responseBodyBound(1000, 3), 4096 * 3 + 2000 + 65536);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

// Three events share one AckID, unlike those of event(), so their acknowledgements belong to a
// single source.
TEST_F(OutputTest, EventsOfOneSourceAreAcknowledgedUpToTheLast) {
  auto out = New(core::Background(), config("source"));
  std::vector<int> acked;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = "m" + std::to_string(i);
    ev->Time = std::chrono::system_clock::now();
    ev->AckID = "one-source";
    // Captures the index by value, since the closure runs after the loop has moved on, and locks
    // because the engine may run it on another thread.
    ev->SetAckClosure([&, i] {
      std::lock_guard lock(mu);
      acked.push_back(i);
    });
    out->Publish(pipeline::Context(), std::move(ev));
  }
  out->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    // Waits for the last index, not for three entries: were only the final event acknowledged, the
    // wait would still end and the comparison below would show the missing ones.
    return !acked.empty() && acked.back() == 2;
  }));
  out->Close();
  // Each line's own acknowledgement runs, in order: a file reader's
  // checkpoint passes only lines acknowledged themselves.
  EXPECT_EQ(acked, (std::vector<int>{0, 1, 2}));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk
