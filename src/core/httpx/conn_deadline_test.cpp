/*
 * Drives connDeadline first on its own and then through a client's Do, with a FakeClock in place
 * of real time so that a 30 s timeout passes at once. The fixture arms a deadline on a request's
 * context, and its tests move the phases by hand with begin and watch, reading the outcome from
 * the context's error. The tests through Do use loopback servers whose held answers keep
 * connections busy, so a request really has to queue; they must see that state on the server
 * before they advance the clock. The last test checks the connection facts given to the on-request
 * hook.
 */
#include "core/httpx/conn_deadline.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/httpx/client.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/httpserver/peers.h"

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

URL mustParse(const std::string& s) { return ParseURL(s).value(); }

// ---- The deadline alone ------------------------------------------------------

class ABC final : public ReadCloser {
 public:
  // Gives all three bytes in one read and the end of the body (0) from then on. The copy does not
  // look at n, so the caller's buffer needs room for 3 bytes.
  Result<size_t> Read(char* buf, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    done_ = true;
    std::memcpy(buf, "abc", 3);
    return size_t{3};
  }
  Result<void> Close() override { return Ok(); }

 private:
  bool done_ = false;
};

// A body for a test that lets the time run out without reading: the Read error would show up if
// something did read it.
class Never final : public ReadCloser {
 public:
  Result<size_t> Read(char*, size_t) override { return Fail("unused"); }
  Result<void> Close() override { return Ok(); }
};

// Each test starts in the waiting phase with 30 s on the clock and 2 as the connection count,
// which shows up in the wait error's text.
struct DeadlineFixture : testing::Test {
  FakeClock clock;
  Context base = WithClock(Background(), clock);
  Request req;
  std::shared_ptr<connDeadline> d;
  void SetUp() override {
    // startConnDeadline replaces req.Context with a derived one, so base stays at hand to check
    // that the parent is not cancelled.
    req.Context = base;
    d = startConnDeadline(req, 30s, 2);
  }
};

TEST_F(DeadlineFixture, WaitRunningOutCancelsWithTheConnectionWaitError) {
  // One second short of the limit nothing may happen; the next second makes exactly 30 s and fires
  // the timer.
  clock.Advance(29s);
  EXPECT_FALSE(req.Context.Done());
  clock.Advance(1s);
  ASSERT_TRUE(req.Context.Done());
  Error err = *req.Context.Err();
  EXPECT_EQ(err.Message(), "no connection came free: all 2 connections stayed in use for 30s");
  EXPECT_TRUE(Is(err, ErrConnectionWait));
  EXPECT_TRUE(IsTimeout(err));
  // Only the attempt's own context ends. A cancelled parent would leave a retry nothing to run
  // under.
  EXPECT_FALSE(base.Done());
}

TEST_F(DeadlineFixture, ADialStartGivesAFreshTimeoutThenHeadersTimeOut) {
  // The dial starts 5 s before the wait would run out. The 29 s that follow bring the clock to 54
  // s, well past the first limit, so the context survives only if begin set a new deadline, at 25
  // + 30 = 55 s.
  clock.Advance(25s);
  d->begin(false);
  clock.Advance(29s);
  EXPECT_FALSE(req.Context.Done());
  clock.Advance(1s);
  ASSERT_TRUE(req.Context.Done());
  Error err = *req.Context.Err();
  EXPECT_EQ(err.Message(), "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(err));
}

TEST_F(DeadlineFixture, ReadingTheBodyToItsEndStopsTheTimerAndCancels) {
  d->begin(true);
  Response resp;
  resp.StatusCode = 200;
  resp.ContentLength = 3;
  resp.Body = std::make_shared<ABC>();
  d->watch(resp, "GET");
  EXPECT_EQ(d->phase(), deadlinePhase::kReadingBody);
  char buf[8];
  EXPECT_EQ(*resp.Body->Read(buf, sizeof buf), 3u);
  // Having all 3 declared bytes is not yet the end: the context must live until a read returns 0.
  EXPECT_FALSE(req.Context.Done());
  EXPECT_EQ(*resp.Body->Read(buf, sizeof buf), 0u);
  EXPECT_EQ(d->phase(), deadlinePhase::kDone);
  // A timer left behind would fire later for a request that is already over.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_TRUE(req.Context.Done());
  // The plain cancel carries no timeout text, so a body read in full cannot be mistaken for one
  // that ran out of time.
  EXPECT_EQ(req.Context.Err()->Message(), "context canceled");
}

TEST_F(DeadlineFixture, ASwitchingProtocolsAnswerLeavesTheContextAlive) {
  d->begin(true);
  Response resp;
  resp.StatusCode = 101;
  d->watch(resp, "GET");
  EXPECT_EQ(d->phase(), deadlinePhase::kDone);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Twice the timeout, to show that nothing is left to cancel a connection that now speaks another
  // protocol.
  clock.Advance(60s);
  EXPECT_FALSE(req.Context.Done());
}

TEST_F(DeadlineFixture, ExpiryWhileReadingTheBodyGivesTheBodyError) {
  d->begin(true);
  clock.Advance(10s);
  Response resp;
  resp.StatusCode = 200;
  resp.ContentLength = -1;
  resp.Body = std::make_shared<Never>();
  d->watch(resp, "GET");
  clock.Advance(20s);  // the time since the dial keeps counting for the body
  ASSERT_TRUE(req.Context.Done());
  EXPECT_EQ(req.Context.Err()->Message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

TEST_F(DeadlineFixture, AConnectionThatCameAfterTheWaitRanOutIsReportedAsAHeadersTimeout) {
  clock.Advance(30s);
  d->begin(true);  // late
  // Wraps the wait error the way a failed send would. The check below expects the method and URL
  // prefix to be kept while the cause is exchanged.
  Error sent = MakeURLError("Post", "http://h", *req.Context.Err());
  Error reported = d->failed(sent);
  EXPECT_EQ(reported.Message(), "Post \"http://h\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_FALSE(Is(reported, ErrConnectionWait));
  EXPECT_TRUE(Is(reported, ErrDeadlineExceeded));
}

// ---- Through Do --------------------------------------------------------------

TEST(ConnWaitTest, AThirdRequestRunsOutOfWaitAndIsRetriedWithoutFailOver) {
  // Held answers keep their connections in use, which is what fills the limit of 2 on this host.
  LoopbackHTTPServer a([](const HTTPRequest&) {
    HTTPAnswer r;
    r.hold = true;
    return r;
  });
  LoopbackHTTPServer b;
  auto c = New({WithMultiURL({mustParse(a.URL()), mustParse(b.URL())}, "round-robin"), WithMaxConnsPerHost(2),
                WithTimeout(30s)})
               .value();
  std::vector<std::jthread> busy;
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&] {
      auto r = c->Do(ClientRequest{});
      if (r) (*r)->Close();
    });
  // Both connections must be taken before the third request starts, or it could get one of them
  // and never wait.
  ASSERT_TRUE(a.WaitForHeld(2));
  FakeClock clock;
  ClientRequest third;
  third.Context = WithClock(Background(), clock);
  third.Retry = 1;
  std::optional<Result<std::unique_ptr<ClientResponse>>> result;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    result = c->Do(third);
    // Set after result is stored, so the loop below cannot end before there is a result to look
    // at.
    done = true;
  });
  // Each attempt waits 30 s of the driven clock for a connection; whatever
  // the request waits on next (a deadline's timer, a retry's spacing), the
  // clock moves on until it has answered, so a failure cannot hang the test.
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < bound) {
    // An advance made while nothing waits on the clock would be over before the next timer is
    // armed and would not count for it.
    if (clock.PendingTimers() == 0 && clock.Waiters() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    clock.Advance(30s);
  }
  if (!done) {
    ADD_FAILURE() << "the request did not answer";
    // Freed connections give the stuck request a way to finish, so that the join below returns
    // even after a failure.
    a.ReleaseHeld();
    while (!done) {
      clock.Advance(30s);
      std::this_thread::sleep_for(1ms);
    }
  }
  t.join();
  // The optional must be filled and the Result in it must hold an error; error() is read only
  // after both hold.
  ASSERT_TRUE(result && !*result);
  const Error& err = result->error();
  EXPECT_NE(err.Message().find("no connection came free: all 2 connections stayed in use for 30s"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(Is(err, ErrConnectionWait));
  EXPECT_TRUE(IsTimeout(err));
  // The selection still points at the first server, since a full connection pool says nothing
  // about the health of the host.
  EXPECT_EQ(c->ResolveURL(std::nullopt)->String(), a.URL());
  EXPECT_EQ(b.RequestCount(), 0u);
  // Two accepted connections, both from the busy requests, show that the third never opened one of
  // its own.
  EXPECT_EQ(a.Accepted(), 2);
  // The busy threads sit in Do until their answers come, and their jthreads join at the end of the
  // scope.
  a.ReleaseHeld();
}

TEST(ConnWaitTest, AfterAWaitTheHeadersGetAFreshTimeout) {
  std::promise<void> first_may_answer;
  // A shared future, because the handler keeps its own copy and may wait on it from a server
  // thread.
  std::shared_future<void> gate = first_may_answer.get_future().share();
  LoopbackHTTPServer srv([gate](const HTTPRequest& r) {
    HTTPAnswer a;
    if (r.path == "/first") gate.wait();
    if (r.path == "/late") a.hold = true;
    return a;
  });
  auto c = New({WithURL(mustParse(srv.URL())), WithMaxConnsPerHost(1), WithTimeout(30s)}).value();
  std::jthread first([&] {
    ClientRequest req;
    req.URL = mustParse("/first");
    auto r = c->Do(req);
    if (r) (*r)->Close();
  });
  // The first request now holds the only connection, so the late one has to queue.
  ASSERT_TRUE(srv.WaitForRequests(1));
  FakeClock clock;
  ClientRequest late;
  late.URL = mustParse("/late");
  late.Context = WithClock(Background(), clock);
  std::optional<Result<std::unique_ptr<ClientResponse>>> result;
  std::atomic<bool> finished{false};
  std::jthread t([&] {
    result = c->Do(late);
    finished = true;
  });
  // The wait timer must be armed before the clock moves, or the 25 s would not count against the
  // wait.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(25s);
  first_may_answer.set_value();
  first.join();
  ASSERT_TRUE(srv.WaitForHeld(1));  // the late request has its connection now
  // 25 + 29 = 54 s have passed since the request began, but only 29 s since it got its connection.
  // One more second completes the fresh 30 s.
  clock.Advance(29s);
  EXPECT_FALSE(finished.load());
  clock.Advance(1s);
  t.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_NE(result->error().Message().find(
                "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"),
            std::string::npos)
      << result->error().Message();
  EXPECT_TRUE(Is(result->error(), ErrDeadlineExceeded));
  srv.ReleaseHeld();
}

TEST(ConnWaitTest, ABodyReadAfterExpiryFails) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.body = "late body";
    a.hold_body = true;
    return a;
  });
  auto c = New({WithURL(mustParse(srv.URL())), WithMaxConnsPerHost(1), WithTimeout(30s)}).value();
  FakeClock clock;
  ClientRequest req;
  req.Context = WithClock(Background(), clock);
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  // Do has returned with the headers while the server holds the body, so the deadline runs out in
  // the body phase, before a byte of it is read.
  clock.Advance(30s);
  auto body = (*r)->BodyBytes();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  (*r)->Close();
  srv.ReleaseHeld();
}

TEST(ConnWaitTest, ABodyReadToItsEndReleasesTheTimer) {
  LoopbackHTTPServer srv;
  auto c = New({WithURL(mustParse(srv.URL())), WithMaxConnsPerHost(1), WithTimeout(30s)}).value();
  FakeClock clock;
  ClientRequest req;
  req.Context = WithClock(Background(), clock);
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->BodyBytes().value(), "ok");
  // Checked before Close, so it is the read to the end that must have released the timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  (*r)->Close();
}

// ---- Connection trace ---------------------------------------------------------

TEST(ConnTraceTest, KeptAliveConnectionsAreReportedReused) {
  LoopbackHTTPServer srv;
  std::vector<RequestInfo> infos;
  auto c = New({WithURL(mustParse(srv.URL())), WithOnRequest([&](const RequestInfo& i) { infos.push_back(i); })})
               .value();
  // The requests run one after the other, so the second finds the first one's connection idle and
  // can reuse it.
  for (int i = 0; i < 2; ++i) (*c->Do(ClientRequest{}))->Close();
  ClientRequest refused;
  // A port nobody listens on: the connection is asked for and never obtained, which the third
  // record must show.
  refused.URL = mustParse(fmt::format("http://127.0.0.1:{}", testsupport::FreeLoopbackPort()));
  EXPECT_FALSE(c->Do(refused));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(infos[0].Conn.Asked);
  EXPECT_TRUE(infos[0].Conn.Got);
  EXPECT_FALSE(infos[0].Conn.Reused);
  EXPECT_TRUE(infos[1].Conn.Asked);
  EXPECT_TRUE(infos[1].Conn.Got);
  EXPECT_TRUE(infos[1].Conn.Reused);
  EXPECT_LT(infos[1].Conn.Wait, 5s);
  EXPECT_TRUE(infos[2].Conn.Asked);
  EXPECT_FALSE(infos[2].Conn.Got);
  EXPECT_FALSE(infos[2].Conn.Reused);
}

}}  // namespace
}  // namespace quorvand::core::httpx
