/*
 * Opens watches through the list client against a fake API server and checks what Next returns for
 * good, cut, malformed and oversized frames. The fixture wires server, metrics, HTTP client and
 * config together in SetUp; a test then calls client(), opens a watch and drives the server by
 * applying objects or scripting a response. The open timeout runs on a fake clock, and the last
 * test reads the request counters from the Prometheus text.
 */
#include "core/kubernetes/api/watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/kubernetes/api/api_testutil.h"
#include "core/kubernetes/api/list_client.h"
#include "core/metrics/exposition.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::kubeapi::FakeAPIServer;

std::string pod(const std::string& name, const std::string& pad = "") {
  nlohmann::json p = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"namespace", "default"}}}};
  if (!pad.empty()) p["metadata"]["annotations"] = {{"pad", pad}};
  return p.dump();
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    // The counter outlives each fixture object, so tests in one process get the prefixes kwatch1,
    // kwatch2 and so on, and the counts a test reads back are its own.
    static int run = 0;
    cfg_.MetricsPrefix = "kwatch" + std::to_string(++run);
    m_ = newListClientMetrics(cfg_.MetricsPrefix);
    // The hook captures its own shared_ptr, so the metrics stay alive as long as the hook does,
    // whatever happens to m_.
    http_ = testing::ClientFor(api_, {httpx::WithOnRequest([m = m_](const httpx::RequestInfo& i) { m->onHTTPRequest(i); })});
    cfg_.BearerTokenPath = "/unused";
  }
  std::shared_ptr<listClient> client() {
    return newListClientWithMetrics(*http_, cfg_, m_);
  }
  // Starts a watch at the server's present version, so the events a test reads come from changes
  // it makes afterwards.
  QueryValues fromNow() { return {{"resourceVersion", {std::to_string(api_.ResourceVersion())}}}; }

  FakeAPIServer api_;
  std::shared_ptr<listClientMetrics> m_;
  std::unique_ptr<httpx::Client> http_;
  Config cfg_;
};

TEST_F(WatchTest, EventsArriveOnePerNextAsCopies) {
  auto lc = client();
  QueryValues q = fromNow();
  // A contradicting value on purpose: the request must still go out with watch=1, while this map
  // keeps "false".
  q["watch"] = {"false"};
  auto w = lc->openWatch(Background(), "default", "Pod", "v1", q, "");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(q.at("watch"), std::vector<std::string>{"false"});  // the caller's query is unchanged
  ASSERT_TRUE(api_.WaitForWatches(1));
  EXPECT_EQ(api_.Requests().back().Param("watch"), "1");
  api_.Apply(pod("a"));
  api_.Apply(pod("b"));
  auto first = (*w)->Next();
  ASSERT_TRUE(first) << first.error().Message();
  std::string kept = *first;
  auto second = (*w)->Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(kept)["object"]["metadata"]["name"], "a");
  EXPECT_EQ(nlohmann::json::parse(*second)["type"], "ADDED");
  EXPECT_EQ(nlohmann::json::parse(*second)["object"]["kind"], "Pod");
  api_.CloseWatches();
  auto end = (*w)->Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), jsonx::ErrEOF));
  EXPECT_TRUE((*w)->Close());
}

TEST_F(WatchTest, CutFrameIsNotMalformedButBadSyntaxIs) {
  auto lc = client();
  api_.Script({.path = "/api/v1/namespaces/default/pods", .cut_mid_frame = true});
  auto cut = lc->openWatch(Background(), "default", "Pod", "v1", fromNow(), "");
  ASSERT_TRUE(cut);
  auto e1 = (*cut)->Next();
  ASSERT_FALSE(e1);
  EXPECT_FALSE(Is(e1.error(), ErrMalformedWatchFrame)) << e1.error().Message();

  // The first line is a whole event and the second breaks JSON syntax at "]". The first Next must
  // therefore succeed, and the fault may surface no earlier than the second.
  api_.Script({.path = "/api/v1/namespaces/default/pods", .raw_body = "{\"type\":\"ADDED\",\"object\":{}}\n{]\n"});
  auto bad = lc->openWatch(Background(), "default", "Pod", "v1", fromNow(), "");
  ASSERT_TRUE(bad);
  ASSERT_TRUE((*bad)->Next());
  auto e2 = (*bad)->Next();
  ASSERT_FALSE(e2);
  EXPECT_TRUE(Is(e2.error(), ErrMalformedWatchFrame));
  EXPECT_EQ(e2.error().Message().rfind("malformed watch frame: ", 0), 0u) << e2.error().Message();
}

TEST_F(WatchTest, OversizedEventEndsTheStreamNamingTheLimit) {
  // Set before client(), which hands cfg_ over. The 5000-character annotation alone then exceeds
  // the 2000-byte limit.
  cfg_.MaxResponseBytes = 2000;
  auto lc = client();
  auto w = lc->openWatch(Background(), "default", "Pod", "v1", fromNow(), "");
  ASSERT_TRUE(w);
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Apply(pod("big", std::string(5000, 'x')));
  auto e = (*w)->Next();
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), jsonx::ErrValueTooLarge));
  EXPECT_NE(e.error().Message().find("(limit 2000 bytes)"), std::string::npos);
}

TEST_F(WatchTest, HeadersHeldPastTheOpenTimeout) {
  auto lc = client();
  FakeClock clock;
  Context ctx = WithClock(Background(), clock);
  lc->Plural(ctx, "v1", "Pod");  // discovery outside the held request
  api_.Script({.path = "/api/v1/namespaces/default/pods", .hold_headers = true});
  QueryValues q = fromNow();
  q["timeoutSeconds"] = {"300"};
  // A placeholder that the opener thread overwrites; it is read again after the join, so the two
  // threads do not touch it at once.
  Result<std::unique_ptr<WatchResponse>> got = Fail("not run");
  std::jthread opener([&] { got = lc->openWatch(ctx, "default", "Pod", "v1", q, ""); });
  ASSERT_TRUE(api_.WaitForHeld(1));
  // The steps add up to 30 s of fake time, far short of the 300 s in the query, so what ends the
  // wait is the open timeout and not the watch's own lifetime.
  clock.Advance(29s);
  clock.Advance(1s);
  // The join comes before ReleaseHeld: headers released earlier could let the open succeed.
  opener.join();
  api_.ReleaseHeld();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errWatchOpenTimeout)) << got.error().Message();
  EXPECT_NE(got.error().Message().find("the watch did not open within the request timeout"), std::string::npos)
      << got.error().Message();
}

TEST(WatchLifetimeTest, OnlyPositiveNumbers) {
  EXPECT_EQ(watchLifetime({{"timeoutSeconds", {"300"}}}), std::optional<Duration>(300s));
  // "3x" begins with a digit but is not a number as a whole, so a parser that stops at the first
  // bad character would fail here.
  for (const char* v : {"0", "-5", "abc", "", "3x"}) EXPECT_FALSE(watchLifetime({{"timeoutSeconds", {v}}})) << v;
  EXPECT_FALSE(watchLifetime({}));
}

TEST_F(WatchTest, StreamedListIsCountedUnderItsOwnOp) {
  auto lc = client();
  // The two requests differ in nothing but the spelling of the flag, yet must be counted under
  // different ops, one each.
  for (const char* v : {"true", "True"}) {
    QueryValues q = {{"sendInitialEvents", {v}}, {"resourceVersionMatch", {"NotOlderThan"}}, {"timeoutSeconds", {"1"}}};
    auto w = lc->openWatch(Background(), "default", "Pod", "v1", q, "");
    ASSERT_TRUE(w) << w.error().Message();
    (*w)->Close();
  }
  std::ostringstream out;
  ASSERT_TRUE(metrics::WritePrometheus(out));
  std::string base = cfg_.MetricsPrefix + "_http_client_requests{apiVersion=\"v1\",kind=\"pod\",op=\"";
  EXPECT_NE(out.str().find(base + "list_stream\"} 1"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(base + "watch_list\"} 1"), std::string::npos);
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
