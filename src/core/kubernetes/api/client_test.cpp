/*
 * Runs in-cluster clients against a fake API server and judges them mostly by the requests that
 * server recorded. The fixture points the environment, token file and CA at the server and puts
 * one pod, web-0, on it. Each test adjusts cfg_ or the token file and then makes its client, since
 * a client works from its own copy of the configuration. Token expiry is driven by a fake clock,
 * so no test waits for real minutes.
 */
#include "core/kubernetes/api/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::kubeapi::FakeAPIServer;
using testsupport::kubeapi::InClusterFixture;

class InClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"default"}})");
    sa_.SetEnv();
    // Static because the fixture object is new for each test: the count goes on, giving the
    // prefixes kclient1, kclient2 and so on, so tests do not share metric names.
    static int run = 0;
    cfg_.MetricsPrefix = "kclient" + std::to_string(++run);
    cfg_.BearerTokenPath = sa_.TokenPath();
    cfg_.TLS.CAPath = sa_.CAPath();
  }
  Result<void> get(Client& c) {
    nlohmann::json pod;
    return c.GetItem(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "web-0"}, pod);
  }

  // The order of these members matters: sa_ is built from api_ and ctx_ from clock_, so each must
  // come after what it refers to.
  FakeAPIServer api_;
  InClusterFixture sa_{api_};
  FakeClock clock_;
  Context ctx_ = WithClock(Background(), clock_);
  Config cfg_;
};

TEST_F(InClusterTest, ReadsTheServiceAccountAndEnvironment) {
  auto c = NewInClusterClient(cfg_, clock_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Configuration().ServerURL, "https://127.0.0.1:" + std::to_string(api_.Port()));
  ASSERT_TRUE(get(**c));
  EXPECT_EQ(api_.Requests().back().Header("authorization"), "Bearer " + api_.Token());
  EXPECT_EQ(api_.Requests().back().Header("accept-encoding"), "gzip");
}

TEST_F(InClusterTest, MissingEnvironmentAndIPv6Hosts) {
  // The host is still set by the fixture; one empty variable is enough to fail, and empty counts
  // the same as unset.
  testsupport::ScopedEnv port("KUBERNETES_SERVICE_PORT", "");
  auto missing = NewInClusterClient(cfg_, clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "kubernetes/api: unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
  testsupport::ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
  testsupport::ScopedEnv port443("KUBERNETES_SERVICE_PORT", "443");
  // Nothing listens at this address for the test; making the client succeeds because it sends no
  // request yet.
  auto v6 = NewInClusterClient(cfg_, clock_);
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ((*v6)->Configuration().ServerURL, "https://[fd00::1]:443");
  // A configured server URL wins although the environment still names fd00::1.
  Config given = cfg_;
  given.ServerURL = "https://10.0.0.1:6443";
  EXPECT_EQ((*NewInClusterClient(given, clock_))->Configuration().ServerURL, "https://10.0.0.1:6443");
}

TEST_F(InClusterTest, BackoffBoundsAreComparedWithTheirDefaults) {
  Config ok = cfg_;
  // The maximum is left at zero and becomes 30 s before the check, so 5 s passes here and the 60 s
  // below does not.
  ok.WatchReconnectBackoffMin = 5s;
  auto c = NewInClusterClient(ok, clock_);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Configuration().WatchReconnectBackoffMax, 30s);
  Config bad = cfg_;
  bad.WatchReconnectBackoffMin = 60s;
  auto e = NewInClusterClient(bad, clock_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "kubernetes/api: Config.WatchReconnectBackoffMin must be <= Config.WatchReconnectBackoffMax");
}

TEST_F(InClusterTest, RotatedTokenReachesTheServerWithinAMinute) {
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  // This first call, at time 0, reads the token file and starts the minute for which that copy is
  // used.
  ASSERT_TRUE(get(*c));
  api_.SetToken("rotated");
  sa_.WriteToken("rotated\n");  // a trailing line end is not part of the token
  // The file already holds the new token, but the client still sends the copy read at 0, which the
  // server no longer accepts.
  auto refused = get(*c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<httpx::ResponseError>(refused.error())->StatusCode, 401);
  // At 59 s the old copy is still within its 60 s, so the call is refused again.
  clock_.Advance(59s);
  EXPECT_FALSE(get(*c));
  clock_.Advance(1s + 1ms);  // the copy read at 0 is now older than a minute
  ASSERT_TRUE(get(*c));
  EXPECT_EQ(api_.Requests().back().Header("authorization"), "Bearer rotated");
}

TEST_F(InClusterTest, TokenWithAControlCharacterIsRefused) {
  // The carriage return sits inside the token, where trimming the end does not reach it.
  sa_.WriteToken("abc\rdef");
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  size_t before = api_.Requests().size();
  auto e = get(*c);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find(sa_.TokenPath()), std::string::npos) << e.error().Message();
  // Whatever was sent after the client was made must carry no Authorization header: the bad token
  // may not leave the process in any form.
  for (size_t i = before; i < api_.Requests().size(); ++i)
    EXPECT_EQ(api_.Requests()[i].Header("authorization"), std::nullopt);
}

TEST_F(InClusterTest, ImpersonationHeaders) {
  cfg_.ImpersonateUser = "alice";
  cfg_.ImpersonateGroups = {"g1", "g2"};
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  ASSERT_TRUE(get(*c));
  auto r = api_.Requests().back();
  EXPECT_EQ(r.Header("impersonate-user"), "alice");
  std::vector<std::string> groups;
  // The groups arrive as repeated headers of one name, so the whole range is collected and not
  // just the first value.
  for (auto [it, end] = r.headers.equal_range("impersonate-group"); it != end; ++it) groups.push_back(it->second);
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g2"}));

  // cfg_ still lists g1 and g2 here; with the user cleared neither may be sent.
  Config groupsOnly = cfg_;
  groupsOnly.ImpersonateUser.clear();
  auto g = std::move(*NewInClusterClient(groupsOnly, clock_));
  ASSERT_TRUE(get(*g));
  EXPECT_EQ(api_.Requests().back().headers.count("impersonate-group"), 0u);
}

TEST_F(InClusterTest, ClientWithoutTheClusterCAFailsVerification) {
  cfg_.TLS.CAPath = api_.OtherCAFile();
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  size_t before = api_.Requests().size();
  EXPECT_FALSE(get(*c));
  // Verification fails during the TLS handshake, before an HTTP request exists, so the server has
  // recorded nothing new.
  EXPECT_EQ(api_.Requests().size(), before);
}

TEST_F(InClusterTest, WithCacheServesGetsAndClosesOnlyItsCache) {
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  auto reader = WithCache(c, 1min);
  ASSERT_TRUE(reader);
  nlohmann::json pod;
  // The first round fetches the pod and the next two are answered from the cache, hence the single
  // GET counted below.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(reader->GetItem(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "web-0"}, pod));
  size_t gets = 0;
  // Counted by path so that requests for other things do not disturb the number.
  for (auto& r : api_.Requests()) gets += r.path == "/api/v1/namespaces/default/pods/web-0" ? 1 : 0;
  EXPECT_EQ(gets, 1u);
  EXPECT_TRUE(reader->Close());
  // The reader's Close has stopped only its cache; the client it wraps must still reach the
  // server.
  ASSERT_TRUE(get(*c));
  EXPECT_EQ(WithCache(nullptr, 1min), nullptr);
}

TEST_F(InClusterTest, GetItemBodyHandsOutTheCachedBytes) {
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  auto reader = WithCache(c, 1min);
  const GetItemRequest req{.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "web-0"};
  auto gets = [&] {
    size_t n = 0;
    for (auto& r : api_.Requests()) n += r.path == "/api/v1/namespaces/default/pods/web-0" ? 1 : 0;
    return n;
  };
  auto first = reader->GetItemBody(ctx_, req);
  ASSERT_TRUE(first);
  auto second = reader->GetItemBody(ctx_, req);
  auto third = reader->GetItemBody(ctx_, req);
  ASSERT_TRUE(second && third);
  // The first call is left out of the pointer comparison: the cache stores a copy of a fetched
  // body, so the shared bytes are those handed out from the second call on. The first is compared
  // by content instead.
  EXPECT_EQ(second->get(), third->get());  // the cache's own bytes, shared
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(gets(), 1u);
  nlohmann::json pod;
  ASSERT_TRUE(reader->GetItem(ctx_, req, pod));
  EXPECT_EQ(pod, nlohmann::json::parse(**second));

  // A change is in the cached bytes only once they are fetched again.
  api_.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"default","labels":{"a":"b"}}})");
  // The entry is younger than its minute, so the reader still gives the old bytes, without the
  // label.
  auto again = reader->GetItemBody(ctx_, req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), second->get());
  // A second reader has a cache of its own, still empty, so it fetches the changed pod and brings
  // the count to 2.
  auto other = WithCache(c, 1min);
  auto fresh = other->GetItemBody(ctx_, req);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), second->get());
  EXPECT_EQ(nlohmann::json::parse(**fresh)["metadata"]["labels"]["a"], "b");
  EXPECT_EQ(gets(), 2u);
  EXPECT_TRUE(other->Close());

  // The client itself caches nothing: every call is a request.
  ASSERT_TRUE(c->GetItemBody(ctx_, req));
  ASSERT_TRUE(c->GetItemBody(ctx_, req));
  // Two requests through the readers and two through the bare client make 4.
  EXPECT_EQ(gets(), 4u);
  // A failed fetch reaches the caller as an error, not as an empty body.
  EXPECT_FALSE(reader->GetItemBody(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "none"}));
  EXPECT_TRUE(reader->Close());
}

TEST_F(InClusterTest, WatchStreamsThroughTheClient) {
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  auto w = c->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  // The pod existed before the watch began, so the stream reports it first.
  auto ev = w->Next();
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*ev)["object"]["metadata"]["name"], "web-0");
  w->Close();
}


TEST_F(InClusterTest, WatchOutlivesTheClientThatStartedIt) {
  auto c = std::move(*NewInClusterClient(cfg_, clock_));
  auto w = c->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  c.reset();  // the response keeps the HTTP client it reads from
  auto ev = w->Next();
  ASSERT_TRUE(ev) << ev.error().Message();
  // web-1 is created only once a watch is open, so it has to arrive as a change on the stream and
  // cannot be part of the first list.
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"default"}})");
  auto next = w->Next();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*next)["object"]["metadata"]["name"], "web-1");
  w->Close();
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
