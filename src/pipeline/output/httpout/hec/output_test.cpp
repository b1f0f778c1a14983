// hec::Output against the loopback collector: the requests it makes, the
// metrics it keeps, the repair of rejected indexes at publish and what it
// does with events while it closes.
#include "pipeline/output/httpout/hec/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/handover_book.h"
#include "pipeline/output/httpout/hec/hec_testutil.h"
#include "pipeline/output/httpout/hec/transport.h"
#include "pipeline/output/multi/async_output.h"
#include "pipeline/publish_group.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace metrics = core::metrics;

// Polls `pred` about every millisecond for up to 20 s of real time, whatever fake clock a test
// drives. The predicate runs on the test's thread while the engine's callbacks may be writing, so
// what it reads must be atomic or locked.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    // The deadline is looked at only after `pred` failed once more, so a condition that became
    // true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A label text no other test uses, so process-wide series start at zero.
std::string uniqueID(std::string_view what) {
  static std::atomic<int> n{0};
  // The first call for "gzip" may give "test=gzip0 thread=0 ". The trailing space is part of the
  // form: further label text is appended straight after it, as in "index=ix3 " in the family cap
  // test.
  return fmt::format("test={}{} thread=0 ", what, n.fetch_add(1));
}

// The reading of a registered series; none when it is not registered.
std::optional<metrics::Reading> reading(const std::string& name) {
  // The whole name must match, label text included, as in "splunk_post_bytes(test=retries4
  // thread=0 )".
  for (const auto* m : metrics::defaultRegistry().snapshot()) {
    if (m->name == name) return m->metric->Read();
  }
  return std::nullopt;
}
// A series not registered yet reads as an empty report, so a test can poll for `Count == 1` before
// the first observation has created it.
metrics::HistogramReport histogram(const std::string& name) {
  auto r = reading(name);
  return r ? std::get<metrics::HistogramReport>(*r) : metrics::HistogramReport{};
}
metrics::HistogramReport timer(const std::string& name) { return histogram(name); }
// An unregistered counter reads as 0, the same as one never incremented.
int64_t counter(const std::string& name) {
  auto r = reading(name);
  return r ? std::get<metrics::CounterReport>(*r).Value : 0;
}
// Unlike a counter, an unregistered gauge reads as -1, which keeps it apart from a gauge that was
// set to 0.
int64_t gauge(const std::string& name) {
  auto r = reading(name);
  return r ? std::get<metrics::GaugeReport>(*r).Value : -1;
}

// Builds an event whose acknowledgement adds one to `*acks`. The closure keeps the bare pointer,
// so the counter must live for as long as the event can still be acknowledged. With null no
// closure is set here.
std::unique_ptr<pipeline::Event> event(std::string_view message, std::atomic<int>* acks, std::string index = {}) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Message = message;
  // One source per event: the engine releases one callback per source
  // position, and each event here counts its own.
  static std::atomic<int> sources{0};
  ev->AckID = "src" + std::to_string(sources.fetch_add(1));
  ev->Annotations.Index = std::move(index);
  if (acks) ev->SetAckClosure([acks] { acks->fetch_add(1); });
  return ev;
}

class OutputTest : public ::testing::Test {
 protected:
  // A client whose requests go to the loopback collector with the token the collector was set up
  // with. It reads `hec_`, so it can run only once that member exists.
  std::shared_ptr<core::httpx::Client> client(std::vector<core::httpx::Option> extra = {}) {
    core::httpx::Header h;
    h.Set("Authorization", "Splunk tok");
    std::vector<core::httpx::Option> opts{core::httpx::WithURL(core::httpx::ParseURL(hec_.URL()).value()),
                                          core::httpx::WithURLAsBase(), core::httpx::WithHeaders(h)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = core::httpx::New(opts);
    // EXPECT and not ASSERT: the fatal macros return from the function without a value, which does
    // not compile in one that returns a pointer.
    EXPECT_TRUE(c.has_value());
    return std::shared_ptr<core::httpx::Client>(std::move(*c));
  }

  // Settings shared by the tests, which then change single fields before calling New. Each call
  // draws a fresh ID, so a test that needs the labels later must keep a copy of `c.ID` before
  // moving the config away.
  Config config(std::string_view what, int gzipLevel = 1) {
    Config c;
    c.OutputName = "splunk";
    c.ID = uniqueID(what);
    // Takes the value of the first label out of the ID. For "test=gzip0 thread=0 " the first space
    // is at 10, so 5 characters from position 5 give "gzip0" and the result is "client=gzip0 ".
    // This relies on `what` holding no space.
    c.ClientID = "client=" + c.ID.substr(5, c.ID.find(' ') - 5) + " ";
    c.Client = client_;
    c.PostPath = "/services/collector/event";
    // Makes New install the observer that passes the client's requests to requestRouter(). The
    // fixture has one client of its own, so the hook is not shared between tests.
    c.InstallRequestHook = true;
    c.Engine.GzipLevel = gzipLevel;
    c.Engine.Frequency = 10s;  // batches are cut by the flushes of the tests
    // Keeps the pauses between retries short, so that tests with failing posts end well within the
    // 20 s of eventually().
    c.Engine.BackoffCap = 5ms;
    // More than any one publish() call here sends, so a batch is not cut early by its event count.
    // The closing tests lower it to 1 on purpose.
    c.Engine.MaxEvents = 100;
    c.Engine.MaxPartitions = 256;
    c.Engine.MaxActivePartitions = 64;
    c.Engine.MemoryBudget = 64 << 20;
    return c;
  }

  void publish(Output& out, int n, std::atomic<int>* acks, std::string index = {}) {
    for (int i = 0; i < n; ++i) out.Publish(pipeline::Context(), event("line " + std::to_string(i), acks, index));
    out.Flush(pipeline::Context(), false);
  }

  // Names the same logger as threadLogger(), otherwise the log counts in the tests would see
  // nothing. Declared first, it is in place before the collector and the client are made.
  testsupport::LogCapture logs_{"quorvand/pipeline/output/splunk", "debug"};
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = "tok"}};
  // Must stay below `hec_`: members are initialised in declaration order, and client() asks the
  // collector for its URL.
  std::shared_ptr<core::httpx::Client> client_ = client();
};

class GzipLevelTest : public OutputTest, public ::testing::WithParamInterface<int> {};

// Three events and one flush have to give a single post. The body is compressed for any level but
// 0, since New sets the transport's Gzip from `GzipLevel != 0`.
TEST_P(GzipLevelTest, PostsCarryTheTokenAndTheEncodingOfTheLevel) {
  const int level = GetParam();
  auto out = New(core::Background(), config("gzip", level));
  std::atomic<int> acks{0};
  publish(*out, 3, &acks);
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; }));
  ASSERT_TRUE(out->Close());
  auto reqs = hec_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Splunk tok");
  EXPECT_EQ(reqs[0].path, "/services/collector/event");
  // Framed by its length, never in chunks.
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(reqs[0].wire_bytes));
  EXPECT_EQ(reqs[0].headers.count("transfer-encoding"), 0u);
  if (level == 0) {
    EXPECT_EQ(reqs[0].headers.count("content-encoding"), 0u);
    // The plain concatenation of the records, as sent.
    EXPECT_EQ(reqs[0].wire_bytes, static_cast<int64_t>(reqs[0].body.size()));
    // The first closing brace must be followed at once by the next record's opening one. With a
    // newline or comma between records "}{" would not be found there, and the two positions would
    // differ.
    EXPECT_EQ(reqs[0].body.find("}{"), reqs[0].body.find('}'));
  } else {
    EXPECT_EQ(reqs[0].headers["content-encoding"], "gzip");
  }
  EXPECT_EQ(hec_.EventCount(), 3);
}

INSTANTIATE_TEST_SUITE_P(Levels, GzipLevelTest, ::testing::Values(0, 1));

// Uncompressed bodies are sent from the records themselves: a batch posted
// again after a failure, and the halves of one split after a 413, carry
// exactly their records, in order.
TEST_F(OutputTest, PlainBodiesFromTheRecordsThroughRetriesAndSplits) {
  auto out = New(core::Background(), config("plain", 0));
  // The faults are used up in order: the first post gets the 500, its repetition gets the 413, and
  // the two halves that follow are accepted. That makes the four requests expected below.
  hec_.FailNext(testsupport::HECFault::Status(500, R"({"text":"Internal","code":8})"));
  hec_.FailNext(testsupport::HECFault::Status(413, R"({"text":"Content too large"})"));
  std::atomic<int> acks{0};
  publish(*out, 6, &acks);
  ASSERT_TRUE(eventually([&] { return acks.load() == 6; })) << logs_.Text();
  ASSERT_TRUE(out->Close());
  const auto reqs = hec_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  // Holds the order as well as the content: the first half must be posted before the second, and
  // no record may be missing, doubled or changed at the cut.
  EXPECT_EQ(reqs[2].body + reqs[3].body, reqs[0].body);
  const auto events = hec_.Events();
  ASSERT_EQ(events.size(), 6u);
  std::string concatenated;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Member("event"), "line " + std::to_string(i));
    concatenated += events[i].raw;
  }
  EXPECT_EQ(concatenated, reqs[0].body);
  for (const auto& r : reqs) EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
}

// An event number past the batch splits it too, but is no refusal for
// size: it is logged as what it is, and only the 413 counts as a split for
// size.
TEST_F(OutputTest, AnEventNumberPastTheBatchIsNotCountedOrLoggedAsTooLarge) {
  auto out = New(core::Background(), config("pastend", 0));
  // This counter carries no thread label, so other tests in the process add to it too. The test
  // therefore compares with the value read here and not with zero.
  const int64_t splits = counter("splunk_post_batch_split_counter");
  hec_.FailNext(testsupport::HECFault::Status(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":9})"));
  std::atomic<int> acks{0};
  publish(*out, 4, &acks);
  ASSERT_TRUE(eventually([&] { return acks.load() == 4; })) << logs_.Text();
  // The refused batch of four and its two halves.
  EXPECT_EQ(hec_.RequestCount(), 3);
  EXPECT_EQ(counter("splunk_post_batch_split_counter"), splits);
  EXPECT_EQ(logs_.Count("as too large"), 0) << logs_.Text();
  EXPECT_EQ(logs_.Count("the event number is past the 4 records of the batch; splitting the batch in half"), 1)
      << logs_.Text();

  // The same output now meets a real refusal for size: the batch of two is split once, so the
  // counter rises by exactly one and the other log line appears.
  hec_.FailNext(testsupport::HECFault::Status(413, R"({"text":"Content too large"})"));
  publish(*out, 2, &acks);
  ASSERT_TRUE(eventually([&] { return acks.load() == 6; })) << logs_.Text();
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(counter("splunk_post_batch_split_counter"), splits + 1);
  EXPECT_EQ(logs_.Count("the destination rejected a batch of 2 records as too large"), 1) << logs_.Text();
}

TEST_F(OutputTest, DeliveredBatchObservesRetriesAndEventsAndConnectionWaits) {
  Config c = config("retries");
  const std::string id = c.ID, clientID = c.ClientID;
  auto out = New(core::Background(), std::move(c));
  // Two failures and then a success: one batch, three requests, two retries. The histograms below
  // count the batch once, while the request timer counts each of the three posts.
  hec_.FailNext(testsupport::HECFault::Status(500, R"({"text":"Internal","code":8})"), 2);
  std::atomic<int> acks{0};
  publish(*out, 3, &acks);
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; })) << hec_.RequestCount() << logs_.Text();
  // Polled apart from the acknowledgements, because seeing the third one does not say that the
  // batch's outcome has been observed yet.
  ASSERT_TRUE(eventually([&] { return histogram("splunk_post_events_count(" + id + ")").Count == 1; }));
  auto retries = histogram("splunk_post_retries_required(" + id + ")");
  EXPECT_EQ(retries.Count, 1);
  EXPECT_EQ(retries.Sum, 2);
  EXPECT_EQ(histogram("splunk_post_events_count(" + id + ")").Sum, 3);
  EXPECT_EQ(histogram("splunk_post_bytes_message(" + id + ")").Sum, 3 * 6);
  EXPECT_EQ(histogram("splunk_post_bytes(" + id + ")").Count, 1);
  EXPECT_EQ(counter("splunk_post_failed_requests(code=5xx " + id + ")"), 2);
  EXPECT_EQ(counter("splunk_post_failed_requests(code=4xx " + id + ")"), 0);
  EXPECT_EQ(timer("splunk_post_requests_seconds(" + id + ")").Count, 3);
  // The first request dialled; the later ones reused its connection.
  EXPECT_EQ(timer("splunk_output_connection_wait_seconds(conn=new " + clientID + ")").Count, 1);
  EXPECT_EQ(timer("splunk_output_connection_wait_seconds(conn=reused " + clientID + ")").Count, 2);
  ASSERT_TRUE(out->Close());
}

struct failureCase {
  std::string name;
  std::optional<testsupport::HECFault> fault;  // none: the listener refuses
  int64_t want4xx, want5xx;
};

class FailureClassTest : public OutputTest, public ::testing::WithParamInterface<failureCase> {};

// With a fault the collector answers one request badly and takes the next. Without one the
// listener refuses connections until Resume(), and such failures are expected in the 5xx class
// although no status was received.
TEST_P(FailureClassTest, RequestFailuresAreCountedByClass) {
  const failureCase& tc = GetParam();
  Config c = config(tc.name);
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  if (tc.fault) {
    hec_.FailNext(*tc.fault);
  } else {
    hec_.Refuse();
  }
  std::atomic<int> acks{0};
  publish(*out, 1, &acks);
  if (tc.fault) {
    ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  } else {
    // The failure must be seen before Resume(), or the first attempt could already succeed and
    // nothing would be counted.
    ASSERT_TRUE(eventually([&] { return counter("splunk_post_failed_requests(code=5xx " + id + ")") >= 1; }));
    hec_.Resume();
    ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  }
  EXPECT_EQ(counter("splunk_post_failed_requests(code=4xx " + id + ")"), tc.want4xx);
  // The refused case is left out of the exact comparison: the batch is retried until the listener
  // is back, so the number of failures depends on timing and only "at least one" was checked
  // above.
  if (tc.fault) {
    EXPECT_EQ(counter("splunk_post_failed_requests(code=5xx " + id + ")"), tc.want5xx);
  }
  ASSERT_TRUE(out->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Classes, FailureClassTest,
    ::testing::Values(failureCase{"notfound", testsupport::HECFault::Status(404, R"({"text":"Not found","code":404})"), 1, 0},
                      failureCase{"busy", testsupport::HECFault::Busy(0), 0, 1},
                      failureCase{"refused", std::nullopt, 0, 1}),
    [](const auto& info) { return info.param.name; });

// The per-batch histograms describe batches that reached an outcome. One that Close cuts off in
// the middle of its retries must leave them empty and must not acknowledge its events.
TEST_F(OutputTest, AnAbandonedBatchObservesNothing) {
  Config c = config("abandoned");
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  hec_.Refuse();
  std::atomic<int> acks{0};
  publish(*out, 3, &acks);
  // Waiting for a failed request proves that the batch was really being posted when Close is
  // called, and was not merely staged.
  ASSERT_TRUE(eventually([&] { return counter("splunk_post_failed_requests(code=5xx " + id + ")") >= 1; }));
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(acks.load(), 0);
  EXPECT_EQ(histogram("splunk_post_events_count(" + id + ")").Count, 0);
  EXPECT_EQ(histogram("splunk_post_retries_required(" + id + ")").Count, 0);
}

// The top byte bound is ten times the batch size and each lower one a quarter of the next, in
// whole numbers: 786432 gives 7864320, 1966080 and so on down to 480, and 1 gives 10, 2, 0. Event
// bounds halve from the limit: 10, 5, 2. A size of 0 acts as 10 MiB, and a limit of 0 as 100.
TEST(BucketsTest, FollowTheBatchSizeAndTheEventLimit) {
  EXPECT_EQ(byteBuckets(768 * 1024),
            (std::vector<double>{480, 1920, 7680, 30720, 122880, 491520, 1966080, 7864320}));
  EXPECT_EQ(byteBuckets(0), byteBuckets(10 * 1024 * 1024));
  EXPECT_EQ(byteBuckets(1), (std::vector<double>{0, 2, 10}));
  EXPECT_EQ(eventBuckets(1), (std::vector<double>{0, 1}));
  EXPECT_EQ(eventBuckets(0), (std::vector<double>{25, 50, 100}));
  EXPECT_EQ(eventBuckets(10), (std::vector<double>{2, 5, 10}));
}

TEST_F(OutputTest, TheFamilyCapChargesFurtherIndexesToTheEmptyKeyAndWarnsOnce) {
  Config c = config("cap");
  c.Encoder.PartitionByIndex = true;
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  familySet& fams = out->families();
  // Kept across the 256 insertions below and compared by address, so a family must not move when
  // others are added.
  Metrics& empty = fams.For("");
  const int64_t capped = metrics::GetGauge("metrics_series_capped", "")->Get().Value;
  // New has already made the family of the empty key, and it does not use up the cap: ix0 to ix255
  // all get their own, which gives the 257 families checked below.
  for (int i = 0; i < 256; ++i) EXPECT_NE(&fams.For("ix" + std::to_string(i)), &empty);
  EXPECT_EQ(&fams.For("ix257"), &empty);
  EXPECT_EQ(&fams.For("ix258"), &empty);
  // Reaching the cap affects new keys only: an index that has its family keeps it.
  EXPECT_EQ(&fams.For("ix3"), &fams.For("ix3"));
  EXPECT_EQ(fams.size(), 257u);
  // Two indexes overflowed, yet the gauge rises by one, as it counts the capped family set and not
  // the keys turned away.
  EXPECT_EQ(metrics::GetGauge("metrics_series_capped", "")->Get().Value - capped, 1);
  EXPECT_EQ(logs_.Count("metric-family cap reached (256): observations for further indexes are charged to the "
                        "default-index family — check the index template for unbounded cardinality (first "
                        "overflowing index \"ix257\")"),
            1)
      << logs_.Text();
  // Label text of an index family, and of the empty index.
  EXPECT_EQ(counter("splunk_post_closing_aborted_events(" + id + "index=ix3 )"), 0);
}

// Each index opens a partition of its own. The gauges are read straight after the publishes,
// without polling, so the partition count has to be reported by the time Publish returns.
TEST_F(OutputTest, OnePartitionPerIndexSetsTheSeparatorGauge) {
  Config c = config("separator");
  c.Encoder.PartitionByIndex = true;
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  std::atomic<int> acks{0};
  for (std::string ix : {"a", "b", "c"}) publish(*out, 1, &acks, ix);
  EXPECT_EQ(separatorFanoutGauge().get()->Get().Value, 3);
  EXPECT_EQ(gauge("splunk_output_partitions(" + id + ")"), 3);
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; }));
  ASSERT_TRUE(out->Close());
}

TEST_F(OutputTest, RejectedIndexIsRepairedAtPublishUntilAProbePasses) {
  core::FakeClock clock;
  Config c = config("repair");
  // The fake clock is handed to the memory of rejected indexes, so its 300 s window passes only
  // when the test advances it. The config's other settings stay on real durations.
  c.RejectedIndexes = std::make_shared<RejectedIndexes>(300s, 256, clock);
  auto out = New(core::Background(), std::move(c));
  hec_.RejectIndex("bad");
  std::atomic<int> acks{0};
  // The first event teaches the output about the index: the collector rejects it, the event is
  // sent again without its index, and the index is remembered.
  publish(*out, 1, &acks, "bad");
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  EXPECT_EQ(hec_.RequestCount(), 2);  // the rejection and the redirect

  // Read after the first event because the counter is shared by the process. The three events that
  // follow are changed in Publish itself, before any request, so they add three redirects and need
  // just one post.
  const int64_t redirected = invalidIndexRedirectCounter().get()->Get().Value;
  publish(*out, 3, &acks, "bad");
  ASSERT_TRUE(eventually([&] { return acks.load() == 4; }));
  EXPECT_EQ(hec_.RequestCount(), 3);  // no failed request
  EXPECT_EQ(invalidIndexRedirectCounter().get()->Get().Value - redirected, 3);
  auto events = hec_.Events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_FALSE(e.Has("index"));

  // Past the window one event goes out as it is; the collector now takes it.
  hec_.AcceptIndex("bad");
  // One second past the 300 s window, so the next event keeps its index and serves as the probe.
  clock.Advance(301s);
  publish(*out, 1, &acks, "bad");
  ASSERT_TRUE(eventually([&] { return acks.load() == 5; }));
  EXPECT_EQ(hec_.Events().back().Member("index"), "bad") << hec_.Events().back().raw;
  EXPECT_EQ(logs_.Count("the HEC indexed an event into index \"bad\", rejected before"), 1) << logs_.Text();
  ASSERT_TRUE(out->Close());
}

// Flush and Close only look at the engine pointer and return when it is null. They must not arm
// the engine, or an output that was never used would start one merely to stop it.
TEST_F(OutputTest, PublishBeforeInitializeArmsTheEngineAndFlushOrCloseBeforeDoNothing) {
  auto idle = New(core::Background(), config("idle"));
  idle->Flush(pipeline::Context(), true);
  EXPECT_TRUE(idle->Close());
  EXPECT_EQ(idle->engine(), nullptr);

  auto out = New(core::Background(), config("arm"));
  std::atomic<int> acks{0};
  publish(*out, 1, &acks);
  httpout::Engine* e = out->engine();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(out->Initialize(pipeline::Context()));
  EXPECT_EQ(out->engine(), e);  // once only
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  EXPECT_TRUE(out->Close());
}

// Reads the settings New derives, without starting an engine. The config is passed by copy, so one
// `c` serves for several outputs. The default window of 64 applies only with acknowledgements on
// and no positive window given: 3 stays 3, and 0 stays 0 once they are off.
TEST_F(OutputTest, EngineSettingsOfTheThread) {
  Config c = config("settings");
  c.AckEnabled = true;
  auto acked = New(core::Background(), c);
  EXPECT_EQ(acked->engineConfig().ConfirmWindow, 64);
  EXPECT_EQ(acked->engineConfig().FailureWarnThreshold, 2);
  EXPECT_EQ(acked->engineConfig().Name, "output=\"splunk\" " + c.ID);
  c.Engine.ConfirmWindow = 3;
  EXPECT_EQ(New(core::Background(), c)->engineConfig().ConfirmWindow, 3);
  c.AckEnabled = false;
  c.Engine.ConfirmWindow = 0;
  EXPECT_EQ(New(core::Background(), c)->engineConfig().ConfirmWindow, 0);
  // With the behaviour retry there is no memory, even when one is given.
  c.IncorrectIndex = IncorrectIndexBehavior::Retry;
  c.RejectedIndexes = std::make_shared<RejectedIndexes>(300s, 256);
  EXPECT_EQ(New(core::Background(), c)->rejected(), nullptr);
  c.IncorrectIndex = IncorrectIndexBehavior::Drop;
  EXPECT_EQ(New(core::Background(), c)->rejected(), c.RejectedIndexes);
}

// The encoder reports the missing index and Publish counts it, but still hands the record to the
// engine. That is how the event gets acknowledged although nothing is posted.
TEST_F(OutputTest, AnEventWithoutIndexIsAcknowledgedWithoutARequestAndCountedOnce) {
  Config c = config("required");
  c.Encoder.RequireExplicitIndex = true;
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  std::atomic<int> acks{0};
  publish(*out, 1, &acks);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  EXPECT_EQ(counter("splunk_post_ignored_events_index_required(" + id + ")"), 1);
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(hec_.RequestCount(), 0);
}

// Calls the transport directly, without an engine, then gives its response to the interpreter: a
// refused connection must come back as an error in the response and lead to a retry.
TEST_F(OutputTest, TransportErrorIsRetriedAsTransportClassZero) {
  auto t = NewTransport(
      {.Client = client_, .Log = threadLogger("splunk", "t=1 "), .Owner = "t=1 ", .PostPath = "/services/collector/event", .Gzip = false});
  auto b = testing::batchOf({R"({"event":"x"})"});
  hec_.Refuse();
  httpout::Response r = t(core::Background(), *b, R"({"event":"x"})");
  hec_.Resume();
  ASSERT_TRUE(r.TransportErr.has_value());
  httpout::TransitionResult v = Interpreter{}.Interpret(r, *b);
  EXPECT_EQ(v.Action, httpout::ActionRetry);
  EXPECT_EQ(v.RetryClass, 0);
  EXPECT_EQ(v.Reason, "transport");
}

TEST_F(OutputTest, ALongAnswerIsCutAtFourKilobytesAndMarked) {
  auto t = NewTransport(
      {.Client = client_, .Log = threadLogger("splunk", "t=1 "), .Owner = "t=1 ", .PostPath = "/services/collector/event", .Gzip = false});
  auto b = testing::batchOf({R"({"event":"x"})"});
  hec_.FailNext(testsupport::HECFault::Status(200, std::string(5000, 'x')));
  httpout::Response r = t(core::Background(), *b, R"({"event":"x"})");
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Body.size(), 4096u);
  EXPECT_TRUE(r.BodyTruncated);
  // Exactly 4096 bytes is the edge: the body is as long as the cut one above, but nothing was
  // lost, so the mark must stay off. Length alone cannot tell the two apart.
  hec_.FailNext(testsupport::HECFault::Status(200, std::string(4096, 'x')));
  r = t(core::Background(), *b, R"({"event":"x"})");
  EXPECT_EQ(r.Body.size(), 4096u);
  EXPECT_FALSE(r.BodyTruncated);
}

// Events the engine no longer takes while the collector refuses every post:
// counted, given back to the hand-over book, never acknowledged. Published
// one by one, or in publish groups as a read loop does (the output then
// holds records back until each group ends).
class OutputClosingTest : public OutputTest, public ::testing::WithParamInterface<bool> {};

// Publishes from a second thread because Publish blocks once the engine is full, and it is Close
// on the test's thread that releases it.
TEST_P(OutputClosingTest, EventsRefusedWhileClosingAreCountedAndGivenBack) {
  const bool grouped = GetParam();
  Config c = config(grouped ? "closing-grouped" : "closing");
  // Together with the two limits below this leaves room for very few records, so most of the 50
  // events are still unpublished when Close comes.
  c.Engine.QueueSize = 1;
  c.Engine.MaxEvents = 1;
  c.Engine.MaxPartitions = 1;
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  hec_.Refuse();
  auto book = std::make_shared<pipeline::Handover>();
  std::atomic<int> acks{0};
  std::atomic<int> handed{0};
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      // Groups of ten: begun at 0, 10, 20, 30 and 40, ended at 9, 19, 29, 39 and 49. The last
      // event thus closes the last group, and no record stays held back.
      if (grouped && i % 10 == 0) pipeline::BeginPublishGroup();
      auto ev = event("line", &acks);
      // Entered in the book before Publish takes the event over, since the event may be given back
      // within that very call.
      book->hand(*ev);
      handed.fetch_add(1);
      out->Publish(pipeline::Context(), std::move(ev));
      if (grouped && i % 10 == 9) pipeline::EndPublishGroup();
    }
  });
  // The reader stalls once the staging room and the batch in flight are full.
  ASSERT_TRUE(eventually([&] { return counter("splunk_post_failed_requests(code=5xx " + id + ")") >= 1; }));
  ASSERT_TRUE(out->Close());
  // Joined after Close, as the reader could wait for room for ever while the collector refuses.
  // The counts below are read only when no publish can change them any more.
  reader.join();
  const int64_t aborted = counter("splunk_post_closing_aborted_events(" + id + ")");
  EXPECT_GT(aborted, 0);
  EXPECT_EQ(acks.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(book->givenBack()), aborted);
  // No event goes missing: each was either given back or is still held unacknowledged. If 3 had
  // been taken by the engine, 47 would be given back.
  EXPECT_EQ(book->outstanding() + book->givenBack(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Publishes, OutputClosingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InGroups" : "OneByOne"; });

// The router's queue in front of this output, the collector down: Close
// returns once its drain window ran out, the publish it waited for gives its
// event back.
TEST_F(OutputTest, TheRoutersQueueClosesAfterItsDrainWindow) {
  core::FakeClock clock;
  Config c = config("router");
  c.Engine.QueueSize = 1;
  c.Engine.MaxEvents = 1;
  c.Engine.MaxPartitions = 1;
  const std::string id = c.ID;
  std::shared_ptr<Output> out = New(core::Background(), std::move(c));
  hec_.Refuse();
  auto q = multi::NewAsyncOutput("splunk", out, 100, clock);
  std::atomic<int> acks{0};
  for (int i = 0; i < 20; ++i) q->Publish(pipeline::Context(), event("line", &acks));
  // Once a post has failed the output is stuck on its first batch, so the queue behind it cannot
  // drain during the close.
  ASSERT_TRUE(eventually([&] { return counter("splunk_post_failed_requests(code=5xx " + id + ")") >= 1; }));
  std::thread closer([&] { q->Close(); });
  // Close must already be waiting on the clock before the clock is advanced. Advanced too early,
  // the step would be over before the window began, and the join below would hang.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(multi::closeTimeout);
  closer.join();
  // Only the single publish the queue had under way reached the output without being taken. The
  // events behind it never left the queue.
  EXPECT_EQ(counter("splunk_post_closing_aborted_events(" + id + ")"), 1);
  // What stayed queued was dropped (acknowledged) by the queue; nothing the
  // output held was acknowledged.
  EXPECT_EQ(acks.load(), static_cast<int>(q->Dropped()));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

// All three events share one source and one batch, where acknowledging just the newest position
// would look sufficient. Each must still run its own callback.
TEST_F(OutputTest, EachEventOfOneSourceInABatchIsAcknowledgedItself) {
  auto out = New(core::Background(), config("one-source"));
  std::vector<int> acked;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = "m" + std::to_string(i);
    ev->Time = std::chrono::system_clock::now();
    ev->AckID = "one-source";
    ev->SetAckClosure([&, i] {
      std::lock_guard lock(mu);
      acked.push_back(i);
    });
    out->Publish(pipeline::Context(), std::move(ev));
  }
  out->Flush(pipeline::Context(), false);
  // Waits for the last callback and not for three entries, so that an engine skipping the first
  // two fails at the comparison below, with the list shown, and not by timing out here.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !acked.empty() && acked.back() == 2;
  }));
  out->Close();
  // A file reader's saved position passes only lines acknowledged
  // themselves: every line's callback runs, in order.
  EXPECT_EQ(acked, (std::vector<int>{0, 1, 2}));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
