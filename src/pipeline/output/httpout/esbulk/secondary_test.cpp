// The failed-events re-route and the resend of items refused for now,
// against the loopback bulk API server.
#include "pipeline/output/httpout/esbulk/secondary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "pipeline/output/esformat/esformat.h"
#include "pipeline/output/httpout/deliver_tree.h"
#include "pipeline/output/httpout/esbulk/esbulk_testutil.h"
#include "pipeline/output/httpout/esbulk/hook.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
using testsupport::EsBulkServer;
using testsupport::EsFault;
using testsupport::EsItemOutcome;

constexpr std::string_view kPackageLogger = "quorvand/pipeline/output/httpout";

// Each record is complete bulk input, an action line and a document line, both ending in a
// newline, because payloads are joined without a separator. Messages run from doc0 to doc(n-1), so
// a server script can single out one record. The origin stays logs-a, distinct from the stream
// posted to.
httpout::Secondary failedRecords(int n, std::string partition = "failed-x") {
  httpout::Secondary sec;
  sec.Partition = std::move(partition);
  sec.Origin = "logs-a";
  for (int i = 0; i < n; ++i) {
    sec.Records.push_back({"{\"create\":{}}\n{\"@timestamp\":\"2024-05-06T07:09:00.25Z\",\"message\":\"doc" +
                           std::to_string(i) + "\"}\n"});
  }
  return sec;
}

// Runs the hook over a real client against the loopback server. The request hook and the callbacks
// append under mu_, because some tests run the delivery on a second thread.
class SecondaryTest : public ::testing::Test {
 protected:
  SecondaryTest() {
    auto base = core::httpx::ParseURL(es_.URL()).value();
    auto c = core::httpx::New({core::httpx::WithURL(base), core::httpx::WithURLAsBase(),
                               core::httpx::WithOnRequest([this](const core::httpx::RequestInfo& info) {
                                 std::lock_guard lock(mu_);
                                 infos_.push_back(info);
                               })});
    EXPECT_TRUE(c.has_value());
    client_ = std::shared_ptr<core::httpx::Client>(std::move(*c));
  }

  // The back-off of 1 s to 4 s suits tests that make no retry; those that do replace it, with
  // milliseconds to run through the wait or an hour to get stuck in it.
  SecondaryConfig config(int level) {
    SecondaryConfig conf;
    conf.Client = client_;
    conf.GzipLevel = level;
    conf.Backoff = httpout::NewBackoff(1s, 4s);
    conf.Owner = "thread=0 ";
    conf.OnDelivered = [this](const std::string& origin, int retries, int64_t bytes, int64_t events) {
      std::lock_guard lock(mu_);
      delivered_.push_back({origin, retries, bytes, events});
    };
    conf.OnTook = [this](const std::string&, double s) {
      std::lock_guard lock(mu_);
      took_.push_back(s);
    };
    conf.OnItemFailures = [this](const std::string& origin, int64_t n) {
      std::lock_guard lock(mu_);
      itemFailures_.emplace_back(origin, n);
    };
    return conf;
  }

  // Returns a copy taken under the lock. mu_ is not recursive, so a test has to call this before
  // it locks mu_ for its own checks, or it would deadlock.
  std::vector<core::httpx::RequestInfo> infos() {
    std::lock_guard lock(mu_);
    return infos_;
  }

  struct delivery {
    std::string origin;
    int retries;
    int64_t bytes;
    int64_t events;
  };

  EsBulkServer es_;
  std::shared_ptr<core::httpx::Client> client_;
  std::mutex mu_;  // guards infos_, delivered_, took_, itemFailures_
  std::vector<core::httpx::RequestInfo> infos_;
  std::vector<delivery> delivered_;
  std::vector<double> took_;
  std::vector<std::pair<std::string, int64_t>> itemFailures_;
};

// One post at level 6, seen from the server, from the client's request hook and from the
// callbacks. Two stored documents show that the server could decode the gzip body.
TEST_F(SecondaryTest, PostsGzipToTheFailedEventsStreamWithLabels) {
  core::Signal closing;
  NewSecondary(config(6))(core::Background(), closing, failedRecords(2));
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/failed-x/_bulk");
  EXPECT_EQ(reqs[0].headers["content-encoding"], "gzip");
  EXPECT_EQ(es_.Documents("failed-x").size(), 2u);
  auto is = infos();
  ASSERT_EQ(is.size(), 1u);
  EXPECT_EQ(is[0].Labels, (std::map<std::string, std::string>{
                              {"op", "post-failedevents"}, {"origin", "logs-a"}, {"owner", "thread=0 "}}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].origin, "logs-a");
  EXPECT_EQ(delivered_[0].retries, 0);
  EXPECT_EQ(delivered_[0].events, 2);
  // The byte count is that of the body as sent, after compression, so the expected size comes from
  // assembling the same records at the same level.
  EXPECT_EQ(delivered_[0].bytes, static_cast<int64_t>(assembleSecondaryPayload(failedRecords(2).Records, 6)->size()));
  EXPECT_EQ(took_, std::vector<double>{0.003});
}

TEST_F(SecondaryTest, LevelZeroSendsThePayloadsAsTheyAre) {
  core::Signal closing;
  auto sec = failedRecords(2);
  NewSecondary(config(0))(core::Background(), closing, sec);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("content-encoding"), 0u);
  EXPECT_EQ(reqs[0].body, sec.Records[0].Payload + sec.Records[1].Payload);
}

TEST_F(SecondaryTest, TooLargeGivesUpAtOnce) {
  testsupport::LogCapture logs;
  // Only one fault is queued, so a second post would be taken; the request count of 1 and the
  // empty delivered_ below show that none was made. A true result thus means settled, not
  // delivered.
  es_.FailNext(EsFault::Status(413, "too big"));
  core::Signal closing;
  // Refused for good: settled, with the loss told.
  EXPECT_TRUE(NewSecondary(config(0))(core::Background(), closing, failedRecords(3)));
  EXPECT_EQ(es_.RequestCount(), 1);
  EXPECT_EQ(logs.Count("WARN",
                       "giving up the failed-events re-route to data stream failed-x (3 records dropped): request "
                       "failed, status code 413, response=\"too big\" [loss=failed_events_refused events=3]"),
            1)
      << logs.Text();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(delivered_.empty());
}

// The client's waits run on the request context's clock, so the back-off
// runs on the real clock here, in milliseconds; the back-off's own doubling
// and jitter are the engine's and tested there.
TEST_F(SecondaryTest, UnavailableIsRetriedWithBackoffUntilSuccess) {
  testsupport::LogCapture logs(std::string(kPackageLogger), "debug");
  // The two faults refuse posts one and two and the third is taken: three requests, two warnings
  // and a retry count of 2.
  es_.FailNext(EsFault::Status(503, "busy"), 2);
  core::Signal closing;
  SecondaryConfig conf = config(1);
  conf.Backoff = httpout::NewBackoff(1ms, 4ms);
  EXPECT_TRUE(NewSecondary(conf)(core::Background(), closing, failedRecords(1)));
  EXPECT_EQ(es_.RequestCount(), 3);
  EXPECT_EQ(logs.Count("WARN",
                       "failed to submit to data stream failed-x: request failed, status code 503, response=\"busy\""),
            2)
      << logs.Text();
  // Two retries are told at INFO, while a single one stays at DEBUG, as the next test shows.
  EXPECT_EQ(logs.Count("INFO", "successfully posted after 2 retries to data stream failed-x"), 1) << logs.Text();
  EXPECT_EQ(es_.Documents("failed-x").size(), 1u);
  std::lock_guard lock(mu_);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].retries, 2);
}

// A 200 whose body is not JSON counts as a failed attempt and is retried, unlike an answer cut by
// the read bound, which gives up. With one fault queued the second post succeeds, so the retry
// count is 1.
TEST_F(SecondaryTest, OneRetryLogsAtDebug) {
  testsupport::LogCapture logs(std::string(kPackageLogger), "debug");
  EsFault malformed;
  malformed.kind = EsFault::Kind::kMalformed;
  es_.FailNext(malformed);
  core::Signal closing;
  SecondaryConfig conf = config(0);
  conf.Backoff = httpout::NewBackoff(1ms, 4ms);
  NewSecondary(conf)(core::Background(), closing, failedRecords(1));
  EXPECT_EQ(logs.Count("status code 200, but failed to read the response as JSON, response="), 1) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "successfully posted after 1 retries to data stream failed-x"), 1) << logs.Text();
}

// With a back-off of an hour, the call can return in time only if closing interrupts the wait. The
// server would go on refusing for 100 posts, so a single request shows that nothing was posted
// after the signal.
TEST_F(SecondaryTest, ClosingEndsTheRetries) {
  testsupport::LogCapture logs(std::string(kPackageLogger), "debug");
  es_.FailNext(EsFault::Status(503, "busy"), 100);
  core::Signal closing;
  SecondaryConfig conf = config(6);
  conf.Backoff = httpout::NewBackoff(1h, 1h);
  // Starts as true, so the false expected at the end has to come from the hook.
  std::atomic<bool> settled{true};
  std::jthread run([&] { settled = NewSecondary(conf)(core::Background(), closing, failedRecords(2)); });
  ASSERT_TRUE(es_.WaitForRequests(1));
  closing.Close();
  run.join();
  EXPECT_EQ(es_.RequestCount(), 1);
  // Abandoned, not settled: the batch they came from stays unacknowledged.
  EXPECT_FALSE(settled.load());
  EXPECT_EQ(logs.Count("DEBUG",
                       "closing, not retrying the failed-events delivery to failed-x (2 records left "
                       "unacknowledged for the next run)"),
            1)
      << logs.Text();
}

// The same end reached through the context: the closing signal stays open here, and the cancelled
// ctx alone has to cut the hour-long wait. Result and log line match those of a closing output.
TEST_F(SecondaryTest, EndedContextEndsTheRetries) {
  testsupport::LogCapture logs(std::string(kPackageLogger), "debug");
  es_.FailNext(EsFault::Status(503, "busy"), 100);
  core::Signal closing;
  core::Context ctx = core::WithCancel(core::Background());
  SecondaryConfig conf = config(0);
  conf.Backoff = httpout::NewBackoff(1h, 1h);
  std::atomic<bool> settled{true};
  std::jthread run([&] { settled = NewSecondary(conf)(ctx, closing, failedRecords(1)); });
  ASSERT_TRUE(es_.WaitForRequests(1));
  ctx.Cancel();
  run.join();
  EXPECT_FALSE(settled.load());
  EXPECT_EQ(logs.Count("DEBUG",
                       "closing, not retrying the failed-events delivery to failed-x (1 records left unacknowledged "
                       "for the next run)"),
            1)
      << logs.Text();
}

// The post succeeds as a whole while one of its items fails, and that ends the matter: doc1 is
// counted and logged, and no second request follows.
TEST_F(SecondaryTest, FailuresInTheFailedEventsStreamAreCountedNotRerouted) {
  testsupport::LogCapture logs;
  es_.SetItemScript([](const std::string&, const nlohmann::json& doc) -> std::optional<EsItemOutcome> {
    if (doc.value("message", "") == "doc1") return EsItemOutcome::MapperError("no room");
    return std::nullopt;
  });
  core::Signal closing;
  NewSecondary(config(0))(core::Background(), closing, failedRecords(2));
  EXPECT_EQ(es_.RequestCount(), 1);
  EXPECT_EQ(logs.Count("WARN",
                       "failed to submit 1 failed events to data stream failed-x, first item create failed with "
                       "status 400 (\"no room\")"),
            1)
      << logs.Text();
  std::lock_guard lock(mu_);
  // Counted under the stream the events came from, not under failed-x, which refused them.
  EXPECT_EQ(itemFailures_, (std::vector<std::pair<std::string, int64_t>>{{"logs-a", 1}}));
}

// Calls postSecondary itself, which makes a single attempt: a 400 leaves giveUp false, so the full
// hook would go on retrying it.
TEST_F(SecondaryTest, DataStreamIsOnePathSegment) {
  const SecondaryConfig conf = config(0);
  auto sec = failedRecords(1, "a/../_bulk?x");
  secondaryPost p = postSecondary(core::Background(), sec, sec.Records[0].Payload, conf);
  ASSERT_TRUE(p.err.has_value());
  EXPECT_FALSE(p.giveUp);
  EXPECT_TRUE(p.err->Message().starts_with("request failed, status code 400, response=")) << p.err->Message();
  // Dots need no escape in a path, but a segment of just two would mean the parent, so it is
  // expected as %2E%2E.
  auto dots = failedRecords(1, "..");
  p = postSecondary(core::Background(), dots, dots.Records[0].Payload, conf);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Refused as an index name, never read as a path.
  EXPECT_EQ(reqs[0].target, "/a%2F..%2F_bulk%3Fx/_bulk");
  EXPECT_EQ(reqs[1].target, "/%2E%2E/_bulk");
  EXPECT_EQ(reqs[1].status, 400);
}

// The answer is a success by status, but its 200000 bytes go past what is read for one record.
// That sets giveUp, where malformed JSON read in full is retried; the message quotes the first
// 4096 bytes and marks the cut.
TEST_F(SecondaryTest, AnswerCutByTheReadBoundGivesUp) {
  es_.FailNext(EsFault::Status(200, std::string(200000, 'x')));
  const SecondaryConfig conf = config(0);
  auto sec = failedRecords(1);
  secondaryPost p = postSecondary(core::Background(), sec, sec.Records[0].Payload, conf);
  ASSERT_TRUE(p.err.has_value());
  EXPECT_TRUE(p.giveUp);
  EXPECT_EQ(p.err->Message(), "status code 200, but failed to read the response as JSON, response=\"" +
                                  std::string(4096, 'x') + "… (truncated)\"");
}

// The engine's delivery of one batch tree, with a transport that posts to
// the server the way the output does, the interpretation hook and the
// failed-events re-route.
class ResendTest : public SecondaryTest {
 protected:
  // Wires up a delivery by hand: the transport posts, interpretHook judges the answer and the
  // secondary hook re-routes what is rejected. Nothing is compressed, so tests can compare request
  // bodies with plain record text.
  httpout::DeliveryOutcome deliver(const std::shared_ptr<httpout::Batch>& b) {
    httpout::deliverySpec spec;
    spec.transport = [this](const core::Context& ctx, const httpout::Batch& batch, std::string_view body) {
      httpout::Response out;
      core::httpx::ClientRequest req;
      req.Context = ctx;
      req.Method = "POST";
      core::httpx::URL u;
      (void)u.SetPath(esformat::BulkPath(batch.Partition()));
      req.URL = u;
      req.Body = std::make_shared<core::httpx::BytesReader>(std::string(body));
      // A refusal status has to come back as a response, since the interpretation judges it; a
      // checked status would turn into an error and end up as TransportErr.
      req.SkipCheckStatus = true;
      auto resp = client_->Do(std::move(req));
      if (!resp) {
        out.TransportErr = resp.error();
        return out;
      }
      out.StatusCode = (*resp)->Raw().StatusCode;
      auto read = (*resp)->BodyBytesUpTo(1 << 20);
      if (read) {
        out.Body = read->first;
        out.BodyTruncated = read->second;
      }
      (void)(*resp)->Close();
      return out;
    };
    spec.hooks.interpret = interpretHook(Interpreter({.FailedEventsDataStream = "failed-x", .Now = {}}),
                                         core::log::ForName("quorvand/pipeline/output/elasticsearch"));
    spec.hooks.secondary = NewSecondary(config(0));
    spec.backoff = httpout::backoffPolicy{0s, 0s, nullptr};
    spec.streak = &streak_;
    streak_.budget = 10;
    return httpout::deliverTree(core::Background(), b, spec);
  }

  httpout::oversizedStreak streak_;
};

// Traces a mixed answer: ok is indexed, busy gets a 429 and bad a mapping error. The second post
// carries busy and bad, since bad is not re-routed while something remains to resend; busy is then
// taken and bad refused again, and the third request takes bad to failed-x.
TEST_F(ResendTest, ItemsRefusedForNowAreResentAndOnlyRejectedOnesRerouted) {
  testsupport::LogCapture logs;
  std::mutex seenMu;
  std::set<std::string> seen;
  es_.SetItemScript([&](const std::string& target, const nlohmann::json& doc) -> std::optional<EsItemOutcome> {
    if (target != "logs-a") return std::nullopt;
    const std::string m = doc.value("message", "");
    if (m == "bad") return EsItemOutcome::MapperError("failed to parse");
    std::lock_guard lock(seenMu);
    // The insert reports true just the first time, so busy is refused once and accepted on the
    // resend.
    if (m == "busy" && seen.insert(m).second) return EsItemOutcome::Rejected();
    return std::nullopt;
  });
  auto outcome = deliver(batchOf({"ok", "busy", "bad"}));
  EXPECT_EQ(outcome.Status, httpout::StatusDelivered);
  EXPECT_EQ(outcome.Posted, 2);
  EXPECT_EQ(outcome.Dropped, 1);

  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, record("ok") + record("busy") + record("bad"));
  EXPECT_EQ(reqs[1].body, record("busy") + record("bad"));
  EXPECT_EQ(reqs[2].target, "/failed-x/_bulk");
  // Every document stored exactly once; the failed-events stream holds
  // only the rejected one.
  std::vector<std::string> stored = es_.Documents("logs-a");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].find("\"ok\""), std::string::npos);
  EXPECT_NE(stored[1].find("\"busy\""), std::string::npos);
  std::vector<std::string> failed = es_.Documents("failed-x");
  ASSERT_EQ(failed.size(), 1u);
  // The stored record wraps the original event as JSON text in its own message field, hence the
  // two parses.
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(failed[0])["message"].get<std::string>())["message"], "bad");
  EXPECT_EQ(logs.Count("1 events were refused for now (first item status 429"), 1) << logs.Text();
}

TEST_F(ResendTest, NothingIndexedRetriesTheWholeBatch) {
  // A 200 in which both items failed with 503 leaves no indexed record to take out, so the whole
  // body goes out again unchanged. The faulted post stores nothing, which is why two documents,
  // not four, are found.
  es_.FailNext(EsFault::Status(200, testing::itemsAnswer({503, 503})));
  auto outcome = deliver(batchOf({"a", "b"}));
  EXPECT_EQ(outcome.Status, httpout::StatusDelivered);
  EXPECT_EQ(outcome.Posted, 2);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(es_.Documents("logs-a").size(), 2u);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk
