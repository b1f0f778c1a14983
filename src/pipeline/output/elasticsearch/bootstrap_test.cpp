/*
 * Checks how bootstrap requests are sent, retried and reported, and how publishes are held back
 * until those requests succeed. The fixture owns a fake server and a client aimed at it; tests
 * script the server's answers, then judge by request counts, captured log text and returned
 * errors. Single calls to bootstrap come first, then the text of refusals, then the gate, whose
 * own retry loop runs while a test thread blocks in Publish. Concurrent tests wait for the server
 * to see a request before they cancel, close or change the answer, so the code under test is known
 * to have started.
 */
#include "pipeline/output/elasticsearch/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/httpx/client.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::EsBulkServer;
using testsupport::EsFault;

constexpr std::string_view kPath = "/_index_template/logs";

// The server member is declared before the client because the constructor body needs its URL, and
// reverse destruction then drops the fixture's client reference before the server goes away.
class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest() {
    auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(es_.URL()).value()),
                               core::httpx::WithURLAsBase()});
    EXPECT_TRUE(c.has_value());
    client_ = std::shared_ptr<core::httpx::Client>(std::move(*c));
  }
  const core::log::Logger& log() {
    // A function-local static lets the method return a reference that stays valid across tests.
    // The prefix is part of the log lines the tests expect.
    static const core::log::Logger l =
        core::log::ForName("quorvand/pipeline/output/elasticsearch").WithPrefix("output=\"elasticsearch\" ");
    return l;
  }
  bootstrapRequest request() { return {std::string(kPath), R"({"index_patterns":["logs-*"]})"}; }

  EsBulkServer es_;
  std::shared_ptr<core::httpx::Client> client_;
  // The delays start at 1 ms and are capped at 4 ms, so tests that go through several attempts
  // stay quick.
  httpout::Backoff fast_ = httpout::NewBackoff(1ms, 4ms);
};

TEST_F(BootstrapTest, UpdatedAtOnce) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(bootstrap(core::Background(), false, log(), *client_, request(), fast_).has_value());
  EXPECT_EQ(logs.Count("INFO", "output=\"elasticsearch\" updated /_index_template/logs"), 1) << logs.Text();
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, kPath);
  EXPECT_EQ(reqs[0].body, request().body);
  // The body goes out uncompressed, so no content-encoding header may appear.
  EXPECT_EQ(reqs[0].headers.count("content-encoding"), 0u);
}

TEST_F(BootstrapTest, UnavailableTwiceThenUpdatedAfterThreeAttempts) {
  testsupport::LogCapture logs;
  // Two scripted 503 answers and then a normal one give three attempts: two "retrying in" lines
  // and one success line that says "after 3 attempts".
  es_.FailNext(EsFault::Status(503, "busy"), 2);
  ASSERT_TRUE(bootstrap(core::Background(), false, log(), *client_, request(), fast_).has_value());
  EXPECT_EQ(logs.Count("output=\"elasticsearch\" failed to update /_index_template/logs, retrying in "), 2)
      << logs.Text();
  EXPECT_EQ(logs.Count(". code 503 body=\"busy\""), 2) << logs.Text();
  EXPECT_EQ(logs.Count("INFO", "output=\"elasticsearch\" updated /_index_template/logs after 3 attempts"), 1)
      << logs.Text();
}

TEST_F(BootstrapTest, PermanentRefusalFailsInSynchronousMode) {
  testsupport::LogCapture logs;
  es_.FailNext(EsFault::Status(400, R"({"error":"bad template"})"));
  auto r = bootstrap(core::Background(), false, log(), *client_, request(), fast_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to update /_index_template/logs, request failed");
  EXPECT_EQ(logs.Count("WARN", "output=\"elasticsearch\" failed to update /_index_template/logs. code 400"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "output=\"elasticsearch\" response: {\"error\":\"bad template\"}"), 1) << logs.Text();
  // A single request shows that the 400 ended the call without a retry. The refusal's details are
  // in the log, while the returned error keeps to a short text.
  EXPECT_EQ(es_.RequestCount(), 1);
}

TEST_F(BootstrapTest, PermanentRefusalIsRetriedInBackgroundMode) {
  testsupport::LogCapture logs;
  es_.FailNext(EsFault::Status(400, "bad"));
  // The second argument selects background mode. There a 400 is retried like a transient failure,
  // so one scripted refusal leads to success on attempt 2.
  ASSERT_TRUE(bootstrap(core::Background(), true, log(), *client_, request(), fast_).has_value());
  EXPECT_EQ(logs.Count("; the events routed to this output wait until it succeeds. code 400 body=\"bad\""), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("INFO", "output=\"elasticsearch\" updated /_index_template/logs after 2 attempts"), 1);
}

TEST_F(BootstrapTest, TooManyRequestsIsRetriedInSynchronousMode) {
  // 429 is a 4xx code but counts as transient, so unlike the 400 above it is tried again even in
  // synchronous mode.
  es_.FailNext(EsFault::Status(429, ""));
  ASSERT_TRUE(bootstrap(core::Background(), false, log(), *client_, request(), fast_).has_value());
  EXPECT_EQ(es_.RequestCount(), 2);
}

TEST_F(BootstrapTest, EndedContextStops) {
  // Unlike FailNext, which fails a limited number of requests, this answer stays in force until it
  // is changed.
  es_.SetPutStatus(std::string(kPath), 503);
  core::Context ctx = core::WithCancel(core::Background());
  // Written by the worker and read only after join, so it needs no lock.
  std::optional<core::Result<void>> result;
  // With a one-hour delay the retry cannot rescue the call; the join returns promptly only if
  // cancelling interrupts the back-off sleep.
  std::jthread run([&] { result = bootstrap(ctx, false, log(), *client_, request(), httpout::NewBackoff(1h, 1h)); });
  ASSERT_TRUE(es_.WaitForRequests(1));
  ctx.Cancel();
  run.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().Message(), "stopped updating /_index_template/logs: context canceled");
}

// The code and body are the input, text and transient the expected results. The name becomes part
// of the test's name, so it has to be unique and made of letters, digits or underscores.
struct RefusalText {
  std::string name;
  int code;
  std::string body;
  std::string text;
  bool transient;
};

class RefusedErrorTest : public ::testing::TestWithParam<RefusalText> {};

TEST_P(RefusedErrorTest, Text) {
  bootstrapRefusedError e{GetParam().code, GetParam().body};
  EXPECT_EQ(e.Error(), GetParam().text);
  EXPECT_EQ(e.transient(), GetParam().transient);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedErrorTest,
    ::testing::Values(RefusalText{"EmptyBody", 404, "", "code 404", false},
                      RefusalText{"QuotedBody", 400, "a\"b", "code 400 body=\"a\\\"b\"", false},
                      RefusalText{"LongBodyCutTo200", 503, std::string(300, 'x'),
                                  "code 503 body=\"" + std::string(200, 'x') + "\"", true},
                      RefusalText{"TooManyRequests", 429, "", "code 429", true}),
    [](const ::testing::TestParamInfo<RefusalText>& i) { return i.param.name; });

TEST_F(BootstrapTest, RefusedBodyIsReadUpToABound) {
  // The body is far larger than what is kept: the stored part must be exactly kBootstrapBodyBound
  // long, while the code survives unchanged.
  es_.FailNext(EsFault::Status(400, std::string(200000, 'y')));
  auto r = bootstrapOnce(core::Background(), *client_, std::string(kPath), "{}");
  ASSERT_FALSE(r.has_value());
  const auto* refused = core::As<bootstrapRefusedError>(r.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, 400);
  EXPECT_EQ(refused->body.size(), static_cast<size_t>(kBootstrapBodyBound));
}

// A thread that records what reaches it.
class recordingOutput : public pipeline::Output, public pipeline::Closer {
 public:
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return "elasticsearch::b"; }
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event>) override { published.fetch_add(1); }
  core::Result<void> Close() override {
    closed.fetch_add(1);
    return core::Ok();
  }
  // Atomic because the publishing thread increments the counter while the test thread reads it.
  std::atomic<int> published{0};
  std::atomic<int> closed{0};
};

std::unique_ptr<pipeline::Event> event() {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Message = "m";
  return ev;
}

TEST_F(BootstrapTest, HeldPublishWaitsAndPassesWhenTheGateOpens) {
  testsupport::LogCapture logs;
  es_.SetPutStatus(std::string(kPath), 503);
  auto gate = startBootstrapGate(core::Background(), log(), client_, {request()}, httpout::NewBackoff(5ms, 20ms));
  auto inner = std::make_shared<recordingOutput>();
  heldOutput held(inner, gate);
  std::atomic<bool> returned{false};
  std::jthread pub([&] {
    held.Publish(pipeline::Context(core::Background()), event());
    returned = true;
  });
  // The second request proves that the gate is retrying, and the publish must still be blocked at
  // that point.
  ASSERT_TRUE(es_.WaitForRequests(2));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(inner->published.load(), 0);
  // The next retry now succeeds. Delays are capped at 20 ms, so the join below is short.
  es_.SetPutStatus(std::string(kPath), 200, "{}");
  pub.join();
  EXPECT_EQ(inner->published.load(), 1);
  EXPECT_TRUE(gate->open());
  EXPECT_EQ(logs.Count("INFO",
                       "output=\"elasticsearch\" the bootstrap requests succeeded, sending the events routed to this "
                       "output"),
            1)
      << logs.Text();
  // Open for good: later publishes pass at once, also after a stop.
  ASSERT_TRUE(held.Close().has_value());
  held.Publish(pipeline::Context(core::Background()), event());
  EXPECT_EQ(inner->published.load(), 2);
}

TEST_F(BootstrapTest, HeldPublishIsRefusedWhenTheOutputCloses) {
  testsupport::LogCapture logs;
  es_.SetPutStatus(std::string(kPath), 503);
  auto gate = startBootstrapGate(core::Background(), log(), client_, {request()}, httpout::NewBackoff(1h, 1h));
  std::vector<std::shared_ptr<recordingOutput>> inner;
  std::vector<std::unique_ptr<heldOutput>> held;
  for (int i = 0; i < 3; ++i) {
    inner.push_back(std::make_shared<recordingOutput>());
    held.push_back(std::make_unique<heldOutput>(inner.back(), gate));
  }
  // The publish waits on output 1 while output 0 gets closed below: one close has to release the
  // waiters of every output that shares the gate.
  std::jthread pub([&] { held[1]->Publish(pipeline::Context(core::Background()), event()); });
  ASSERT_TRUE(es_.WaitForRequests(1));
  ASSERT_TRUE(held[0]->Close().has_value());
  pub.join();
  EXPECT_EQ(inner[1]->published.load(), 0);
  // The gate is stopped for all three; closing the others does not block.
  ASSERT_TRUE(held[1]->Close().has_value());
  ASSERT_TRUE(held[2]->Close().has_value());
  // Each Close also reaches the wrapped output, exactly once, even though the gate was already
  // stopped by the first.
  for (auto& o : inner) EXPECT_EQ(o->closed.load(), 1);
  held[2]->Publish(pipeline::Context(core::Background()), event());
  EXPECT_EQ(inner[2]->published.load(), 0);
  // Three closes share one gate, so the stop is logged once.
  EXPECT_EQ(logs.Count("INFO",
                       "output=\"elasticsearch\" stopped before the bootstrap requests succeeded, the events routed to "
                       "this output stay unacked. stopped updating /_index_template/logs: context canceled"),
            1)
      << logs.Text();
}

TEST_F(BootstrapTest, HeldPublishIsRefusedWhenItsContextEnds) {
  es_.SetPutStatus(std::string(kPath), 503);
  auto gate = startBootstrapGate(core::Background(), log(), client_, {request()}, httpout::NewBackoff(1h, 1h));
  auto inner = std::make_shared<recordingOutput>();
  heldOutput held(inner, gate);
  // This context belongs to the publish alone; the gate runs on the background context and does
  // not end with it.
  core::Context ctx = core::WithCancel(core::Background());
  std::jthread pub([&] { held.Publish(pipeline::Context(ctx), event()); });
  ASSERT_TRUE(es_.WaitForRequests(1));
  ctx.Cancel();
  pub.join();
  EXPECT_EQ(inner->published.load(), 0);
  EXPECT_FALSE(gate->open());
  // Cancelling the publish left the gate unopened but not stopped, so the test stops it
  // explicitly.
  gate->stop();
}

TEST_F(BootstrapTest, GateEndsWithTheStartUpContext) {
  es_.SetPutStatus(std::string(kPath), 503);
  core::Context startup = core::WithCancel(core::Background());
  auto gate = startBootstrapGate(startup, log(), client_, {request()}, httpout::NewBackoff(1h, 1h));
  ASSERT_TRUE(es_.WaitForRequests(1));
  startup.Cancel();
  // The background context passed to wait cannot end, so a false result must come from the
  // cancelled start-up context.
  EXPECT_FALSE(gate->wait(core::Background()));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
