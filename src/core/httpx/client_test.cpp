#include "core/httpx/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/context.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/httpserver/peers.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

URL mustParse(const std::string& s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(URL{});
}

std::unique_ptr<Client> mustNew(std::vector<Option> opts) {
  auto c = New(opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

TEST(ClientTest, GetAndPostReachTheServer) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.method + " " + r.target + " " + r.body;
    a.headers.push_back({"X-Seen", "yes"});
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  ClientRequest get;
  get.URL = mustParse("/a/b?x=1");
  auto r = c->Do(get);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Raw().StatusCode, 200);
  EXPECT_EQ((*r)->Raw().Status, "200 OK");
  EXPECT_EQ((*r)->Raw().Headers.Get("x-seen"), "yes");
  EXPECT_EQ((*r)->BodyBytes().value(), "GET /a/b?x=1 ");
  ASSERT_TRUE((*r)->Close());

  ClientRequest post;
  post.URL = mustParse("/p");
  post.Body = std::make_shared<BytesReader>("payload");
  auto p = c->Do(post);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->BodyBytes().value(), "POST /p payload");
  (*p)->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // No header of curl's own making reaches the server.
  EXPECT_EQ(reqs[0].headers.count("accept"), 0u);
  EXPECT_EQ(reqs[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].headers.count("expect"), 0u);
  // Without a declared length the body goes in chunks.
  EXPECT_TRUE(reqs[1].chunked);
}

}}  // namespace
}  // namespace quorvand::core::httpx

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

std::string refusedURL() { return fmt::format("http://127.0.0.1:{}", testsupport::FreeLoopbackPort()); }

// Runs Do on its own thread under a context on a fake clock, so the test
// can drive the spacing and Retry-After waits.
struct DrivenCall {
  FakeClock clock;
  Context ctx = WithClock(Background(), clock);
  std::optional<Result<std::unique_ptr<ClientResponse>>> result;
  std::jthread thread;
  std::atomic<bool> finished{false};

  void Start(Client& c, ClientRequest req) {
    req.Context = ctx;
    thread = std::jthread([this, &c, req = std::move(req)]() mutable {
      result = c.Do(std::move(req));
      finished = true;
    });
  }
  // Advances the clock by step each time the call sleeps, until it ends.
  // After each step it lets a woken sleeper leave before looking again, so
  // one wait is never advanced twice.
  void Drive(Duration step) {
    while (!finished) {
      if (!clock.BlockUntilWaiters(1, std::chrono::milliseconds(20))) continue;
      clock.Advance(step);
      for (int i = 0; i < 50 && !finished && clock.Waiters() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
  }
};

TEST(DoTest, RetriesThreeTimesAtLeast100msApartAgainstARefusingEndpoint) {
  auto url = refusedURL();
  std::vector<SteadyTime> starts;
  DrivenCall call;
  std::optional<RequestInfo> seen;
  auto c = mustNew({WithURL(mustParse(url)),
                    WithBeforeSend([&](Request&) { starts.push_back(call.clock.Steady()); }),
                    WithOnRequest([&](const RequestInfo& i) { seen = i; })});
  ClientRequest req;
  req.Retry = 2;
  call.Start(*c, req);
  call.Drive(10ms);
  ASSERT_FALSE(*call.result);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[1] - starts[0], 100ms);
  EXPECT_GE(starts[2] - starts[1], 100ms);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Retries, 2);
  EXPECT_GE(seen->Elapsed, 200ms);
  EXPECT_EQ(seen->StatusCode, 0);
  ASSERT_TRUE(seen->Err);
  // The transport failure names the method and the URL's log form.
  EXPECT_EQ(call.result->error().Message().rfind("Get \"" + url + "\": ", 0), 0u) << call.result->error().Message();
}

TEST(DoTest, PostAnswered503IsNotWaitedOnButRetried) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 503;
    a.headers.push_back({"Retry-After", "1"});
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  ClientRequest req;
  req.Retry = 1;
  req.Body = std::make_shared<BytesReader>("x");
  DrivenCall call;
  SteadyTime t0 = call.clock.Steady();
  call.Start(*c, req);
  call.Drive(100ms);
  ASSERT_FALSE(*call.result);
  const ResponseError* re = As<ResponseError>(call.result->error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 503);
  EXPECT_EQ(srv.RequestCount(), 2u);
  EXPECT_EQ(call.clock.Steady() - t0, 100ms);  // the spacing only, no Retry-After wait
  EXPECT_EQ(srv.Requests()[1].body, "x");     // rewound
}

TEST(DoTest, GetAnswered429WithLongRetryAfterWaits30sOnce) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 429;
    a.headers.push_back({"Retry-After", "120"});
    a.body = "slow down";
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  DrivenCall call;
  SteadyTime t0 = call.clock.Steady();
  call.Start(*c, ClientRequest{});
  call.Drive(10s);
  ASSERT_FALSE(*call.result);
  const ResponseError* re = As<ResponseError>(call.result->error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 429);
  EXPECT_EQ(re->RawBody, "slow down");
  EXPECT_EQ(srv.RequestCount(), 2u);
  EXPECT_EQ(call.clock.Steady() - t0, 30s);
}

// A caller that paces itself gets the 429 at once, and the wait it asked
// for from the error.
TEST(DoTest, ACallerThatPacesItselfGetsA429AtOnceWithItsRetryAfter) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 429;
    a.headers.push_back({"Retry-After", "120"});
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  DrivenCall call;
  SteadyTime t0 = call.clock.Steady();
  ClientRequest req;
  req.NoRetryAfterWait = true;
  call.Start(*c, req);
  call.Drive(10s);
  ASSERT_FALSE(*call.result);
  EXPECT_EQ(srv.RequestCount(), 1u);
  EXPECT_EQ(call.clock.Steady() - t0, 0s);
  EXPECT_EQ(RetryAfterOf(call.result->error(), call.clock.Now()), std::optional<Duration>(30s));
  EXPECT_EQ(RetryAfterOf(Error("other"), call.clock.Now()), std::nullopt);
}

struct RetryAfterCase {
  const char* name;
  std::string value;
  size_t requests;
  Duration elapsed;  // on the driven clock
};

class RetryAfterTest : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfterTest, UnusableValuesGiveNoWait) {
  const auto& p = GetParam();
  LoopbackHTTPServer srv([&](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 429;
    a.headers.push_back({"Retry-After", p.value});
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  DrivenCall call;
  SteadyTime t0 = call.clock.Steady();
  call.Start(*c, ClientRequest{});
  call.Drive(100ms);
  ASSERT_FALSE(*call.result);
  EXPECT_EQ(srv.RequestCount(), p.requests);
  EXPECT_EQ(call.clock.Steady() - t0, p.elapsed);
}

INSTANTIATE_TEST_SUITE_P(Values, RetryAfterTest,
                         testing::Values(RetryAfterCase{"negative", "-5", 1, Duration::zero()},
                                         RetryAfterCase{"past_date", "Wed, 21 Oct 2015 07:28:00 GMT", 1,
                                                        Duration::zero()},
                                         RetryAfterCase{"garbage", "soon", 1, Duration::zero()},
                                         // no wait of its own: only the spacing of attempts
                                         RetryAfterCase{"zero_retries_at_once", "0", 2, 100ms}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(DoTest, RetryAfterHTTPDateFormsAreWaitedUntil) {
  // The fake clock starts at 2024-01-02T03:04:05Z.
  for (const char* date : {"Tue, 02 Jan 2024 03:04:15 GMT", "Tuesday, 02-Jan-24 03:04:15 GMT",
                           "Tue Jan  2 03:04:15 2024"}) {
    std::atomic<int> n{0};
    LoopbackHTTPServer srv([&](const HTTPRequest&) {
      HTTPAnswer a;
      a.status = n++ == 0 ? 503 : 200;
      a.headers.push_back({"Retry-After", date});
      return a;
    });
    auto c = mustNew({WithURL(mustParse(srv.URL()))});
    DrivenCall call;
    SteadyTime t0 = call.clock.Steady();
    call.Start(*c, ClientRequest{});
    call.Drive(10s);
    ASSERT_TRUE(*call.result) << date;
    EXPECT_EQ(call.clock.Steady() - t0, 10s) << date;
    (**call.result)->Close();
  }
}

TEST(DoTest, RoundRobinFailsOverAndWraps) {
  std::atomic<int> n{0};
  LoopbackHTTPServer a([&](const HTTPRequest&) {
    HTTPAnswer r;
    r.status = n++ == 0 ? 500 : 200;
    return r;
  });
  std::string b = refusedURL(), cc = refusedURL();
  std::vector<std::string> used;
  auto c = mustNew({WithMultiURL({mustParse(a.URL()), mustParse(b), mustParse(cc)}, "round-robin"),
                    WithBeforeSend([&](Request& r) { used.push_back(r.URL.String()); })});
  DrivenCall call;
  ClientRequest req;
  req.Retry = 3;
  call.Start(*c, req);
  call.Drive(100ms);
  ASSERT_TRUE(*call.result) << call.result->error().Message();
  (**call.result)->Close();
  EXPECT_EQ(used, (std::vector<std::string>{a.URL(), b, cc, a.URL()}));
}

// A request naming an endpoint of its own that is not the current one
// (asking a collector about what it took earlier) fails without moving the
// current endpoint, whether it is answered 5xx or not at all; a relative
// request's failure still moves it.
TEST(DoTest, AFailureAtAnEndpointOtherThanTheCurrentMovesNothing) {
  LoopbackHTTPServer a;
  LoopbackHTTPServer b([](const HTTPRequest&) {
    HTTPAnswer r;
    r.status = 503;
    return r;
  });
  const std::string refused = refusedURL();
  auto c = mustNew({WithMultiURL({mustParse(a.URL()), mustParse(b.URL()), mustParse(refused)}, "round-robin")});
  auto current = [&] { return c->ResolveURL(mustParse("/x"))->host; };
  const std::string hostA = mustParse(a.URL()).host;
  for (const std::string& elsewhere : {b.URL() + "/ack", refused + "/ack"}) {
    ClientRequest req;
    req.URL = mustParse(elsewhere);
    EXPECT_FALSE(c->Do(req).has_value());
    EXPECT_EQ(current(), hostA) << elsewhere;
  }
  // The current endpoint named explicitly still fails over.
  LoopbackHTTPServer failing([](const HTTPRequest&) {
    HTTPAnswer r;
    r.status = 500;
    return r;
  });
  auto d = mustNew({WithMultiURL({mustParse(failing.URL()), mustParse(a.URL())}, "round-robin")});
  ClientRequest req;
  req.URL = mustParse(failing.URL() + "/ack");
  EXPECT_FALSE(d->Do(req).has_value());
  EXPECT_EQ(d->ResolveURL(mustParse("/x"))->host, hostA);
}

TEST(DoTest, TwoCallsFailingOnTheSameURLMoveItOnce) {
  LoopbackHTTPServer a([](const HTTPRequest&) {
    HTTPAnswer r;
    r.hold = true;
    r.reset = true;
    return r;
  });
  LoopbackHTTPServer b, d;
  auto c = mustNew({WithMultiURL({mustParse(a.URL()), mustParse(b.URL()), mustParse(d.URL())}, "round-robin")});
  std::jthread t1([&] { EXPECT_FALSE(c->Do(ClientRequest{})); });
  std::jthread t2([&] { EXPECT_FALSE(c->Do(ClientRequest{})); });
  ASSERT_TRUE(a.WaitForHeld(2));
  a.ReleaseHeld();
  t1.join();
  t2.join();
  EXPECT_EQ(c->ResolveURL(std::nullopt)->String(), b.URL());
}

TEST(DoTest, RandomSelectionNeverRepeatsTheCurrentURL) {
  std::vector<std::string> urls{refusedURL(), refusedURL(), refusedURL()};
  std::vector<std::string> used;
  auto c = mustNew({WithMultiURL({mustParse(urls[0]), mustParse(urls[1]), mustParse(urls[2])}, "random"),
                    WithBeforeSend([&](Request& r) { used.push_back(r.URL.String()); })});
  DrivenCall call;
  ClientRequest req;
  req.Retry = 12;
  call.Start(*c, req);
  call.Drive(100ms);
  ASSERT_EQ(used.size(), 13u);
  for (size_t i = 1; i < used.size(); ++i) EXPECT_NE(used[i], used[i - 1]) << i;
}

TEST(DoTest, NotFoundIsReturnedAtOnce) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 404;
    a.body = "no such thing";
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  ClientRequest req;
  req.Retry = 3;
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request failed (status = 404 Not Found). response:\nno such thing");
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(DoTest, SkipCheckStatusReturnsA502AndMovesTheURL) {
  LoopbackHTTPServer a([](const HTTPRequest&) {
    HTTPAnswer r;
    r.status = 502;
    r.body = "bad";
    return r;
  });
  LoopbackHTTPServer b;
  auto c = mustNew({WithMultiURL({mustParse(a.URL()), mustParse(b.URL())}, "round-robin")});
  ClientRequest req;
  req.SkipCheckStatus = true;
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Raw().StatusCode, 502);
  EXPECT_FALSE((*r)->StatusOk());
  EXPECT_EQ((*r)->BodyBytes().value(), "bad");
  (*r)->Close();
  EXPECT_EQ(c->ResolveURL(std::nullopt)->String(), b.URL());
}

TEST(DoTest, RefusedRedirectFailsWithoutRetryAnd304IsNotRefused) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    if (r.path == "/moved") {
      a.status = 302;
      a.headers.push_back({"Location", "http://user:secret@elsewhere.example:81/next?token=abc"});
    } else {
      a.status = 304;
    }
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL())), WithRefuseRedirect()});
  ClientRequest req;
  req.URL = mustParse("/moved");
  req.Retry = 2;
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRedirectRefused));
  EXPECT_NE(r.error().Message().find(
                "refusing to follow a redirect on a request carrying a credential to http://elsewhere.example:81/next "
                "(HTTP 302)"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  EXPECT_EQ(srv.RequestCount(), 1u);

  ClientRequest same;
  same.URL = mustParse("/same");
  auto s = c->Do(same);
  ASSERT_FALSE(s);
  EXPECT_FALSE(Is(s.error(), ErrRedirectRefused));
  ASSERT_NE(As<ResponseError>(s.error()), nullptr);
  EXPECT_EQ(As<ResponseError>(s.error())->StatusCode, 304);
}

TEST(DoTest, FollowedRedirectsKeepCredentialsOnlyOnTheSameOrigin) {
  LoopbackHTTPServer other;
  LoopbackHTTPServer srv([&](const HTTPRequest& r) {
    HTTPAnswer a;
    if (r.path == "/here") {
      a.status = 307;
      a.headers.push_back({"Location", "/there"});
    } else if (r.path == "/away") {
      a.status = 302;
      a.headers.push_back({"Location", other.URL() + "/landed"});
    }
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL())), WithBasicAuth("user", "pw")});
  ClientRequest here;
  here.URL = mustParse("/here");
  here.Headers.Set("Cookie", "c=1");
  here.Body = std::make_shared<BytesReader>("again");
  auto r = c->Do(here);
  ASSERT_TRUE(r) << r.error().Message();
  (*r)->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/there");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "again");
  EXPECT_EQ(reqs[1].headers["authorization"], "Basic dXNlcjpwdw==");
  EXPECT_EQ(reqs[1].headers["cookie"], "c=1");

  ClientRequest away;
  away.URL = mustParse("/away");
  away.Headers.Set("Cookie", "c=1");
  auto a = c->Do(away);
  ASSERT_TRUE(a) << a.error().Message();
  (*a)->Close();
  auto landed = other.Requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].path, "/landed");
  EXPECT_EQ(landed[0].headers.count("authorization"), 0u);
  EXPECT_EQ(landed[0].headers.count("cookie"), 0u);
}

TEST(DoTest, URLAsBaseJoinsPathAndQuery) {
  LoopbackHTTPServer srv;
  auto c = mustNew({WithURL(mustParse(srv.URL() + "/root/?a=1")), WithURLAsBase()});
  ClientRequest req;
  req.URL = mustParse("items/x?b=2");
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  (*r)->Close();
  EXPECT_EQ(srv.Requests()[0].target, "/root/items/x?a=1&b=2");
  EXPECT_EQ(c->ResolveURL(mustParse("items/x?b=2"))->String(), srv.URL() + "/root/items/x?a=1&b=2");
}

TEST(DoTest, RefusalsBeforeTheFirstAttemptDoNotCallTheHook) {
  int calls = 0;
  auto c = mustNew({WithOnRequest([&](const RequestInfo&) { ++calls; })});
  ClientRequest unix_req;
  unix_req.URL = mustParse("unix:///tmp/x.sock");
  auto r = c->Do(unix_req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot change url to unix socket for one request");
  ClientRequest nt;
  nt.NoClientTimeout = true;
  auto n = c->Do(nt);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrNoClientTimeoutUncancellable));
  EXPECT_EQ(calls, 0);
  auto u = c->Do(ClientRequest{});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "url is not set");
  EXPECT_EQ(calls, 1);
}

TEST(DoTest, HookSeesLabelsStatusAndCanBeReplaced) {
  LoopbackHTTPServer srv;
  std::vector<RequestInfo> infos;
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  c->SetOnRequest([&](const RequestInfo& i) { infos.push_back(i); });
  ClientRequest req;
  req.Labels = {{"op", "post"}};
  req.Body = std::make_shared<BytesReader>("b");
  auto r = c->Do(req);
  ASSERT_TRUE(r);
  (*r)->Close();
  c->SetOnRequest(nullptr);
  auto r2 = c->Do(ClientRequest{});
  ASSERT_TRUE(r2);
  (*r2)->Close();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Method, "POST");
  EXPECT_EQ(infos[0].StatusCode, 200);
  EXPECT_EQ(infos[0].Labels.at("op"), "post");
  EXPECT_EQ(infos[0].URL->String(), srv.URL());
}

TEST(DoTest, ContextCancelsARunningTransfer) {
  LoopbackHTTPServer srv([](const HTTPRequest&) {
    HTTPAnswer a;
    a.hold = true;
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  Context ctx = WithCancel(Background());
  ClientRequest req;
  req.Context = ctx;
  std::jthread canceller([&] {
    srv.WaitForHeld(1);
    ctx.Cancel();
  });
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  srv.ReleaseHeld();
}

TEST(DoTest, HundredSequentialRequestsShareOneConnection) {
  LoopbackHTTPServer srv;
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  for (int i = 0; i < 100; ++i) {
    ClientRequest req;
    req.Body = std::make_shared<BytesReader>(std::string(1000, 'x'));
    req.Headers.Set("Content-Length", "1000");
    auto r = c->Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->BodyBytes().value(), "ok");
    (*r)->Close();
  }
  EXPECT_EQ(srv.Accepted(), 1);
  EXPECT_EQ(srv.Requests()[5].headers["content-length"], "1000");
}

// A body read as it is sent: not a BytesReader, so the transport takes it
// through its read callback rather than as bytes in memory.
class streamedBody final : public ReadSeeker {
 public:
  explicit streamedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<int64_t> Seek(int64_t offset, Whence) override {
    pos_ = static_cast<size_t>(offset);
    return offset;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Bodies larger than the transport's upload buffer go out in several sends:
// each arrives whole and in order, framed by its length, so the request
// after it on the same connection is read right too.
TEST(DoTest, BodiesOfEverySizeAroundTheUploadBufferArriveWholeOnOneConnection) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.body;
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  const size_t sizes[] = {1, (64 << 10) - 1, (64 << 10) + 1, 256 << 10, (256 << 10) + 1, 700 << 10, (1 << 20) + 3,
                          (3 << 20) + 5};
  int sent = 0;
  for (bool streamed : {false, true}) {
    for (size_t n : sizes) {
      SCOPED_TRACE(fmt::format("{} bytes{}", n, streamed ? " streamed" : ""));
      // Every byte tells its position, so a piece sent twice, left out or
      // out of order does not compare equal.
      std::string body(n, '\0');
      for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
      ClientRequest req;
      req.Headers.Set("Content-Length", std::to_string(n));
      if (streamed) {
        req.Body = std::make_shared<streamedBody>(body);
      } else {
        req.Body = std::make_shared<BytesReader>(body);
      }
      auto r = c->Do(req);
      ASSERT_TRUE(r) << r.error().Message();
      auto echo = (*r)->BodyBytes();
      ASSERT_TRUE(echo) << echo.error().Message();
      EXPECT_EQ(echo->size(), n);
      EXPECT_TRUE(*echo == body);
      (*r)->Close();
      ++sent;
    }
  }
  EXPECT_EQ(static_cast<int>(srv.Requests().size()), sent);
  EXPECT_EQ(srv.Accepted(), 1);
}

// A fixed header that would end its line early (and start another header,
// or another request) is refused when the client is made, never sent.
TEST(ClientTest, FixedHeadersWithControlCharactersAreRefused) {
  struct headerCase {
    std::string name;
    std::string value;
    std::string want;
  };
  const headerCase cases[] = {
      {"X-Tenant", "a\r\nX-Evil: 1", "header X-Tenant holds a control character (byte 2 of 12)"},
      {"X-Tenant", "a\tb", "header X-Tenant holds a control character (byte 2 of 3)"},
      {"X-Bad\r\nName", "a", "is not a valid header name"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    Header h;
    h.Set(tc.name, tc.value);
    auto c = New({WithURL(mustParse("http://127.0.0.1:1")), WithHeaders(h)});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find(tc.want), std::string::npos) << c.error().Message();
  }
  Header fine;
  fine.Set("X-Tenant", "a b-c");
  EXPECT_TRUE(New({WithURL(mustParse("http://127.0.0.1:1")), WithHeaders(fine)}));
}

// A peer that closes a kept-alive connection just as the next request
// arrives on it (an idle timeout racing the request): the request goes again
// on a fresh connection, its streamed body rewound, and the call succeeds
// without a retry of the caller's or a fail-over.
TEST(DoTest, AStreamedBodyIsSentAgainWhenAReusedConnectionClosesWithoutAnswer) {
  std::atomic<int> seen{0};
  LoopbackHTTPServer srv([&seen](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.body;
    // The second request, the first on the reused connection, is cut off.
    if (++seen == 2) a.reset = true;
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  for (const std::string body : {"first body", "second body"}) {
    ClientRequest req;
    req.Headers.Set("Content-Length", std::to_string(body.size()));
    req.Body = std::make_shared<streamedBody>(body);
    req.Retry = 0;
    auto r = c->Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->BodyBytes().value(), body);
    (*r)->Close();
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_NE(reqs[2].connection, reqs[1].connection);
  EXPECT_EQ(reqs[2].body, "second body");
}

// Requests of every kind one after another through one client, one failing
// on the way: each reaches the server with its own method, body, framing
// and headers, whatever the ones before it carried.
TEST(DoTest, EachRequestCarriesOnlyWhatItWasGivenWhateverCameBefore) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.reset = r.path == "/reset";
    a.body = r.method + " " + r.body;
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  struct step {
    std::string method, path, body;
    bool streamed = false;  // a reader the transport reads as it sends
    bool declared = false;  // Content-Length given
    std::string header;     // an X-Step value, when any
  };
  const std::vector<step> steps = {
      {"POST", "/a", "first body", true, true, "a"},
      {"GET", "/b", "", false, false, ""},
      {"PUT", "/c", "third", false, true, ""},
      {"POST", "/reset", "lost", false, true, "r"},
      {"HEAD", "/d", "", false, false, ""},
      {"POST", "/e", "", false, false, "e"},
      {"DELETE", "/f", "", false, false, ""},
      {"POST", "/g", std::string(300 << 10, 'g'), true, false, ""},
      {"GET", "/h", "", false, false, ""},
      {"PATCH", "/i", "ninth", true, true, ""},
  };
  size_t answered = 0;
  for (const step& st : steps) {
    SCOPED_TRACE(st.method + " " + st.path);
    ClientRequest req;
    req.Method = st.method;
    req.URL = mustParse(st.path);
    if (!st.body.empty()) {
      if (st.streamed) {
        req.Body = std::make_shared<streamedBody>(st.body);
      } else {
        req.Body = std::make_shared<BytesReader>(st.body);
      }
    }
    if (st.declared) req.Headers.Set("Content-Length", std::to_string(st.body.size()));
    if (!st.header.empty()) req.Headers.Set("X-Step", st.header);
    auto r = c->Do(req);
    if (st.path == "/reset") {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (st.method != "HEAD") {
      const std::string echo = (*r)->BodyBytes().value_or("");
      EXPECT_TRUE(echo == st.method + " " + st.body) << echo.substr(0, 64) << " (" << echo.size() << " bytes)";
    }
    (*r)->Close();
    ++answered;
  }
  // curl sends a request that a kept connection dropped once more on a
  // fresh one: the reset one comes twice.
  std::vector<HTTPRequest> seen;
  for (HTTPRequest& r : srv.Requests()) {
    if (r.path != "/reset" || seen.empty() || seen.back().path != "/reset") seen.push_back(std::move(r));
  }
  ASSERT_EQ(seen.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& st = steps[i];
    const HTTPRequest& r = seen[i];
    SCOPED_TRACE(st.method + " " + st.path);
    EXPECT_EQ(r.method, st.method);
    EXPECT_EQ(r.path, st.path);
    EXPECT_TRUE(r.body == st.body) << r.body.size() << " bytes";
    EXPECT_EQ(r.chunked, !st.body.empty() && !st.declared);
    const auto header = r.headers.find("x-step");
    EXPECT_EQ(header == r.headers.end() ? "" : header->second, st.header);
    const auto length = r.headers.find("content-length");
    if (st.body.empty() && (st.method == "GET" || st.method == "HEAD" || st.method == "DELETE")) {
      EXPECT_EQ(length, r.headers.end());
    } else if (st.declared || st.body.empty()) {
      ASSERT_NE(length, r.headers.end());
      EXPECT_EQ(length->second, std::to_string(st.body.size()));
    }
  }
  EXPECT_EQ(answered, steps.size() - 1);
}

// Sends `perTask` bodies from each of `tasks` threads through one client
// to a server that echoes them; returns how many came back whole.
int echoFromTasks(Client& c, int tasks, int perTask) {
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < tasks; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < perTask; ++i) {
          ClientRequest req;
          std::string body = fmt::format("task {} request {}", t, i);
          req.Body = std::make_shared<BytesReader>(body);
          auto answer = c.Do(req);
          if (answer && (*answer)->BodyBytes().value_or("") == body) ++ok;
          if (answer) (*answer)->Close();
        }
      });
    }
  }
  return ok.load();
}

// A caller drives its exchange itself only until the answer's head: a body
// that follows later arrives through the client's own I/O, while other
// callers come and go with exchanges of their own.
TEST(DoTest, ABodyThatFollowsItsHeadLaterArrivesWhileOtherRequestsComeAndGo) {
  const std::string held_body(3 << 20, 'h');
  LoopbackHTTPServer srv([&](const HTTPRequest& r) {
    HTTPAnswer a;
    if (r.target == "/held") {
      a.body = held_body;
      a.hold_body = true;
    } else {
      a.body = r.body;
    }
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  ClientRequest held;
  held.URL = mustParse(srv.URL() + "/held");
  // Bounds the test should the body never come.
  held.Context = WithTimeout(Background(), 30s);
  auto r = c->Do(held);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(echoFromTasks(*c, 4, 25), 100);
  srv.ReleaseHeld();
  auto body = (*r)->BodyBytes();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), held_body.size());
  EXPECT_TRUE(*body == held_body);
  (*r)->Close();
}

TEST(DoTest, SixteenTasksShareOneClient) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.body;
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL())), WithOnRequest([](const RequestInfo&) {})});
  EXPECT_EQ(echoFromTasks(*c, 16, 20), 320);
}

}}  // namespace
}  // namespace quorvand::core::httpx

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(DoTest, ARawRequestIsSentAsItIsWithHeadersAndHooks) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.method + " " + r.target + " " + r.body;
    return a;
  });
  Header cfg;
  cfg.Set("X-Config", "c");
  cfg.Set("X-Raw", "from config");
  auto c = mustNew({WithURL(mustParse("http://127.0.0.1:1/unused")), WithHeaders(cfg),
                    WithBeforeSend([](Request& r) { r.Headers.Set("X-Before", "yes"); })});
  Request raw;
  raw.Method = "PUT";
  raw.URL = mustParse(srv.URL() + "/raw?x=1");
  raw.Headers.Set("X-Raw", "own");
  raw.Body = std::make_shared<BytesReader>("raw body");
  raw.ContentLength = 8;
  ClientRequest req;
  req.Raw = raw;
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->BodyBytes().value(), "PUT /raw?x=1 raw body");
  (*r)->Close();
  auto got = srv.Requests()[0];
  EXPECT_EQ(got.headers["x-raw"], "own");
  EXPECT_EQ(got.headers["x-config"], "c");
  EXPECT_EQ(got.headers["x-before"], "yes");
}

TEST(DoTest, AGzipLevelWithoutPoolGetsAFreshWriterOrItsError) {
  LoopbackHTTPServer srv;
  auto bad = mustNew({WithURL(mustParse(srv.URL())), WithGzipRequest(11)});
  ClientRequest req;
  req.Body = std::make_shared<BytesReader>("x");
  auto r = bad->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gzip writer: gzip: invalid compression level: 11");
  EXPECT_EQ(srv.RequestCount(), 0u);
}

}}  // namespace
}  // namespace quorvand::core::httpx
