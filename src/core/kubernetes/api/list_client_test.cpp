#include "core/kubernetes/api/list_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/kubernetes/api/api_testutil.h"
#include "core/text/text.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::kubeapi::FakeAPIServer;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::LoggedRequest;

std::string pod(const std::string& name, const std::string& ns = "default") {
  return nlohmann::json({{"apiVersion", "v1"},
                         {"kind", "Pod"},
                         {"metadata", {{"name", name}, {"namespace", ns}}},
                         {"spec", {{"nodeName", "n1"}}}})
      .dump();
}

class ListClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Deployments());
    http_ = testing::ClientFor(api_);
    static int run = 0;
    cfg_.MetricsPrefix = "klist" + std::to_string(++run);
    cfg_.ServerURL = api_.URL();
    cfg_.BearerTokenPath = "/unused";
  }
  std::shared_ptr<listClient> client() {
    return newListClientWithMetrics(*http_, cfg_, newListClientMetrics(cfg_.MetricsPrefix));
  }
  std::vector<LoggedRequest> apiRequests(const std::string& prefix) {
    std::vector<LoggedRequest> out;
    for (auto& r : api_.Requests())
      if (r.path.rfind(prefix, 0) == 0 && r.path != "/api/v1" && r.path != "/apis/apps/v1") out.push_back(r);
    return out;
  }

  FakeAPIServer api_;
  std::unique_ptr<httpx::Client> http_;
  Config cfg_;
};

TEST_F(ListClientTest, BuildsPathsFromDiscoveredPlurals) {
  auto lc = client();
  api_.Apply(pod("web-0"));
  api_.Apply(pod("a/b"));
  nlohmann::json obj;
  ASSERT_TRUE(lc->GetItem(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "V1", .Name = "web-0"}, obj));
  EXPECT_EQ(obj["metadata"]["name"], "web-0");
  auto missing = lc->GetItem(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "a/b"}, obj);
  auto rv = lc->List(Background(), {.Kind = "Deployment", .APIVersion = "apps/v1"},
                     [](std::string_view) -> std::optional<Error> { return std::nullopt; });
  ASSERT_TRUE(rv) << rv.error().Message();
  std::vector<std::string> paths;
  for (auto& r : apiRequests("/ap")) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/namespaces/default/pods/web-0",
                                             "/api/v1/namespaces/default/pods/a%2Fb", "/apis/apps/v1/deployments"}));
}

TEST_F(ListClientTest, RefusesVersionsAndNamesThatWouldLeaveTheCollection) {
  auto lc = client();
  nlohmann::json obj;
  for (const char* v : {"../x", "v1/../../x", "apps/v1/extra", "", "v1?x=1", "a b/v1"}) {
    auto r = lc->GetItem(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = v, .Name = "x"}, obj);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().Message(), "kubernetes/api: invalid apiVersion " + text::Quote(v));
  }
  for (const char* n : {".", ".."}) {
    EXPECT_FALSE(lc->GetItem(Background(), {.Namespace = n, .Kind = "Pod", .APIVersion = "v1", .Name = "x"}, obj));
    EXPECT_FALSE(lc->GetItem(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = n}, obj));
  }
  EXPECT_TRUE(apiRequests("/api/v1/").empty());
  EXPECT_TRUE(lc->getListUrl(Background(), "", "Ingress", "networking.k8s.io/v1").has_value());
}

TEST_F(ListClientTest, LimitPagesAndCommitsTheCache) {
  for (int i = 0; i < 1300; ++i) api_.Apply(pod("p" + std::to_string(10000 + i)));
  cfg_.Cache = NewMemoryCache(0, 0s, 0s);
  auto lc = client();
  api_.ClearRequests();
  int got = 0;
  auto rv = lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1", .Limit = 1200, .CacheTTL = 1min},
                     [&](std::string_view) -> std::optional<Error> {
                       ++got;
                       return std::nullopt;
                     });
  ASSERT_TRUE(rv) << rv.error().Message();
  EXPECT_EQ(got, 1200);
  std::vector<std::string> limits;
  for (auto& r : apiRequests("/api/v1/pods")) limits.push_back(r.Param("limit").value_or(""));
  EXPECT_EQ(limits, (std::vector<std::string>{"500", "500", "200"}));
  EXPECT_EQ(*rv, std::to_string(api_.ResourceVersion()));
  // The committed listing now answers without a request, and says no version.
  CacheInfo info;
  int replayed = 0;
  auto hit = lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1", .Limit = 1200, .CacheTTL = 1min, .Info = &info},
                      [&](std::string_view) -> std::optional<Error> {
                        ++replayed;
                        return std::nullopt;
                      });
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, "");
  EXPECT_EQ(replayed, 1200);
  EXPECT_TRUE(info.Hit);
  EXPECT_EQ(apiRequests("/api/v1/pods").size(), 3u);
  EXPECT_EQ(lc->cacheStats().ListHits, 1);
  EXPECT_EQ(lc->cacheStats().ListMisses, 1);
}

TEST_F(ListClientTest, SmallLimitStopsAfterTheFirstPage) {
  for (int i = 0; i < 10; ++i) api_.Apply(pod("p" + std::to_string(i)));
  auto lc = client();
  api_.ClearRequests();
  std::vector<std::string> names;
  auto rv = lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1", .Limit = 3},
                     [&](std::string_view item) -> std::optional<Error> {
                       names.push_back(nlohmann::json::parse(item)["metadata"]["name"]);
                       return std::nullopt;
                     });
  ASSERT_TRUE(rv);
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p1", "p2"}));
  auto reqs = apiRequests("/api/v1/pods");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Param("limit"), "3");
  EXPECT_FALSE(rv->empty());
}

TEST_F(ListClientTest, GoneOnTheSecondPageAfterTheFirstPagesObjects) {
  for (int i = 0; i < 4; ++i) api_.Apply(pod("p" + std::to_string(i)));
  cfg_.ListLimit = 2;
  cfg_.Cache = NewMemoryCache(0, 0s, 0s);
  auto lc = client();
  api_.Script({.path = "/api/v1/pods", .query_contains = "continue=", .status = 410});
  int got = 0;
  auto rv = lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1", .CacheTTL = 1min},
                     [&](std::string_view) -> std::optional<Error> {
                       ++got;
                       return std::nullopt;
                     });
  ASSERT_FALSE(rv);
  ASSERT_NE(As<httpx::ResponseError>(rv.error()), nullptr);
  EXPECT_EQ(As<httpx::ResponseError>(rv.error())->StatusCode, 410);
  EXPECT_EQ(got, 2);
  // Nothing of the broken listing was cached.
  EXPECT_EQ(cfg_.Cache->ReplayList({api_.URL(), "", "Pod", "v1", "", 0, "", ""}, 1h, nullptr,
                                   [](std::string_view) -> std::optional<Error> { return std::nullopt; })
                .status,
            LookupStatus::LookupMiss);
}

TEST_F(ListClientTest, PinnedVersionIsNeverCached) {
  api_.Apply(pod("a"));
  cfg_.Cache = NewMemoryCache(0, 0s, 0s);
  auto lc = client();
  auto none = [](std::string_view) -> std::optional<Error> { return std::nullopt; };
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1", .Query = {{"resourceVersion", {"0"}}}, .CacheTTL = 1h}, none));
  EXPECT_EQ(apiRequests("/api/v1/pods").size(), 2u);
  EXPECT_EQ(lc->cacheStats().ListMisses, 0);
}

TEST_F(ListClientTest, ItemsArriveAsTheServerWroteThem) {
  api_.Script({.path = "/api/v1/pods",
               .raw_body = R"({"kind":"PodList","metadata":{"resourceVersion":"77"},"items":[{"z":1,"a":"\u00e9",  "m":{"b":2}},{"k":[1,2]}]})"});
  auto lc = client();
  std::vector<std::string> items;
  auto rv = lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1"}, [&](std::string_view item) -> std::optional<Error> {
    items.emplace_back(item);
    return std::nullopt;
  });
  ASSERT_TRUE(rv) << rv.error().Message();
  EXPECT_EQ(*rv, "77");
  EXPECT_EQ(items, (std::vector<std::string>{R"({"z":1,"a":"\u00e9",  "m":{"b":2}})", R"({"k":[1,2]})"}));
}

struct BadPageCase {
  std::string name, body, message;
};

class ListClientBadPageTest : public ListClientTest, public ::testing::WithParamInterface<BadPageCase> {};

TEST_P(ListClientBadPageTest, FailsClearly) {
  api_.Script({.path = "/api/v1/pods", .raw_body = GetParam().body});
  auto lc = client();
  int got = 0;
  auto rv = lc->List(Background(), {.Kind = "Pod", .APIVersion = "v1"}, [&](std::string_view) -> std::optional<Error> {
    ++got;
    return std::nullopt;
  });
  ASSERT_FALSE(rv);
  EXPECT_NE(rv.error().Message().find(GetParam().message), std::string::npos) << rv.error().Message();
  EXPECT_EQ(got, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListClientBadPageTest,
                         ::testing::Values(BadPageCase{"NotJSON", "<html>", "json:"},
                                           BadPageCase{"RepeatedMember", R"({"items":[],"items":[]})", "duplicate member"},
                                           BadPageCase{"ItemNotObject", R"({"items":[{},7]})", "list item is not a JSON object"},
                                           BadPageCase{"ItemsNotArray", R"({"items":{}})", "cannot unmarshal items"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ListClientTest, GetIsLenientAndCachedWithTheDefaultTTL) {
  api_.Script({.path = "/api/v1/namespaces/default/pods/x", .times = 1, .raw_body = "{\"a\":1,\"a\":2,\"s\":\"\xff\"}"});
  cfg_.Cache = NewMemoryCache(0, 0s, 0s);
  cfg_.DefaultCacheTTL = 1min;
  auto lc = client();
  nlohmann::json obj;
  ASSERT_TRUE(lc->GetItem(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "x"}, obj));
  EXPECT_EQ(obj["a"], 2);
  EXPECT_EQ(obj["s"], "\xEF\xBF\xBD");
  CacheInfo info;
  ASSERT_TRUE(lc->GetItem(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "x", .Info = &info}, obj));
  EXPECT_TRUE(info.Hit);
  EXPECT_EQ(obj["a"], 2);
  EXPECT_EQ(apiRequests("/api/v1/namespaces").size(), 1u);
}


TEST_F(ListClientTest, PageOverTheResponseCapIsAskedAgainInSmallerPages) {
  // 70 objects of 1 MiB each: a page of all of them passes the 64 MiB cap.
  const std::string pad(1 << 20, 'x');
  for (int i = 0; i < 70; ++i) {
    auto obj = nlohmann::json::parse(pod(fmt::format("big-{:02}", i)));
    obj["metadata"]["annotations"] = {{"pad", pad}};
    api_.Apply(obj.dump());
  }
  // Pages of tens of MiB take a while on a loaded or sanitized build: no
  // request time-out is under test here.
  http_ = testing::ClientFor(api_, {httpx::WithTimeout(std::chrono::minutes(10))});
  auto lc = client();
  std::vector<std::string> names;
  auto rv = lc->List(Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"},
                     [&](std::string_view item) -> std::optional<Error> {
                       names.push_back(nlohmann::json::parse(item)["metadata"]["name"]);
                       return std::nullopt;
                     });
  ASSERT_TRUE(rv) << rv.error().Message();
  ASSERT_EQ(names.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(names[i], fmt::format("big-{:02}", i));
  std::vector<std::string> limits;
  for (auto& r : apiRequests("/api/v1/namespaces/default/pods")) limits.push_back(r.Param("limit").value_or(""));
  // 500 and 250 and 125 hold all 70; 62 fits, and the rest come in pages of 62.
  EXPECT_EQ(limits, (std::vector<std::string>{"500", "250", "125", "62", "62"}));
}

// A server (or a proxy before it) that mishandles continue tokens would be
// followed for ever: no list would end, no watch would open, and deletions
// would never be seen.
TEST_F(ListClientTest, AListWhoseContinueTokensDoNotEndFailsWithinItsBound) {
  api_.Apply(pod("web-0"));
  const std::string kPods = "/api/v1/namespaces/default/pods";
  struct Case {
    const char* name;
    testsupport::kubeapi::Fault fault;
    bool advanceClock;   // the list runs past its deadline on the driven clock
    size_t maxRequests;  // the bound on pages asked
    const char* why;
  };
  const std::string repeating = nlohmann::json({{"kind", "PodList"},
                                                {"apiVersion", "v1"},
                                                {"metadata", {{"resourceVersion", "7"}, {"continue", "same-token"}}},
                                                {"items", {{{"metadata", {{"name", "x"}, {"namespace", "default"}}}}}}})
                                    .dump();
  const std::vector<Case> cases = {
      {"the same token again", {.path = kPods, .times = -1, .raw_body = repeating}, false, 2, "again)"},
      {"new tokens, no objects", {.path = kPods, .times = -1, .endless_list = 0}, false, 16, "pages in a row without objects"},
      {"new tokens for ever", {.path = kPods, .times = -1, .endless_list = 3}, true, 0, "did not complete within 10m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearFaults();
    api_.ClearRequests();
    api_.Script(c.fault);
    FakeClock clock;
    Context ctx = WithCancel(WithClock(Background(), clock));
    auto lc = client();
    std::atomic<int> items{0};
    std::atomic<bool> done{false};
    std::optional<Result<std::string>> got;
    std::jthread lister([&] {
      got = lc->List(ctx, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"},
                     [&](std::string_view) -> std::optional<Error> {
                       items++;
                       return std::nullopt;
                     });
      done = true;
    });
    if (c.advanceClock) {
      EXPECT_TRUE(api_.WaitForRequests(5));
      clock.Advance(std::chrono::minutes(10));
    }
    // A list that does not end is stopped by the test, as a failure.
    for (int i = 0; i < 30000 && !done; ++i) std::this_thread::sleep_for(1ms);
    if (!done) {
      ADD_FAILURE() << "the list did not end; " << apiRequests(kPods).size() << " pages asked";
      ctx.Cancel();
    }
    lister.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got) << "the list ended with resourceVersion " << **got;
    EXPECT_TRUE(Is(got->error(), ErrListDoesNotEnd)) << got->error().Message();
    EXPECT_NE(got->error().Message().find(c.why), std::string::npos) << got->error().Message();
    size_t pages = apiRequests(kPods).size();
    if (c.maxRequests > 0) {
      EXPECT_EQ(pages, c.maxRequests);
    }
    if (c.fault.endless_list != 0) {
      EXPECT_GT(items.load(), 0);  // what was handed over stays handed over
    }
  }
}

// No list is refused for its size: past the objects it plausibly holds
// (150,000; 15,000 for one node's pods; what the server's first page says
// remain) and past the pages those need plus 16 short ones, its pages come
// one at a time under the back-off's delays, and a list still paging after
// 10 minutes fails. The clock moves only while the list waits.
TEST_F(ListClientTest, ALargeListCompletesAndAnEndlessOneIsPacedUntilItsTimeIsUp) {
  const std::string kPods = "/api/v1/pods";
  const QueryValues oneNode = {{"fieldSelector", {"spec.nodeName=node-1"}}};
  struct Case {
    const char* name;
    QueryValues query;
    Fault fault;
    size_t objects;         // handed over, when the list completes
    size_t pages;           // asked, the last one included (0: see below)
    size_t maxPages;        // for a list that does not end: at most these
    Duration waited;        // driven while the list waited (at least)
    const char* why;        // for a list that does not end
  };
  const std::vector<Case> cases = {
      // 20,000 pods on one node (finished ones): 31 full pages at once, the
      // last of them past 15,000; the 9 others one at a time (0.1 s
      // doubling: 51.1 s in all).
      {"one node, 20,000 pods", oneNode, {.path = kPods, .times = -1, .synthetic_list = 20000}, 20000, 40, 0, 51100ms,
       ""},
      // 160,000 Events cluster-wide: the server says how many remain, so
      // none of its pages waits.
      {"cluster-wide, 160,000 objects the server counts", {}, {.path = kPods, .times = -1, .synthetic_list = 160000},
       160000, 320, 0, 0ms, ""},
      // The same without the server's count: 301 pages at once, 19 slowly
      // (0.1 s doubling to 30 s: 51.1 s, then 10 of 30 s), well within the
      // 10 minutes.
      {"cluster-wide behind a selector, 160,000 objects",
       {{"fieldSelector", {"metadata.namespace!=kube-system"}}},
       {.path = kPods, .times = -1, .synthetic_list = 160000},
       160000,
       320,
       0,
       351100ms,
       ""},
      // A new token and one object a page for ever: 17 pages at once (the
      // objects' one page and 16 short ones), then 0.1 s doubling to 30 s:
      // 9 pages in the next 51 s, then 2 a minute, until 10 minutes.
      {"one node, endless, one object a page", oneNode, {.path = kPods, .times = -1, .endless_list = 1}, 0, 0, 46,
       10min, "did not complete within 10m0s"},
      // Full pages for ever: 300 at once (150,000 objects), then slowly.
      {"cluster-wide, endless full pages", {}, {.path = kPods, .times = -1, .endless_list = 500}, 0, 0, 330, 10min,
       "did not complete within 10m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearFaults();
    api_.ClearRequests();
    api_.Script(c.fault);
    FakeClock clock;
    Context ctx = WithCancel(WithClock(Background(), clock));
    auto lc = client();
    std::atomic<size_t> items{0};
    std::atomic<bool> done{false};
    std::optional<Result<std::string>> got;
    std::jthread lister([&] {
      got = lc->List(ctx, {.Kind = "Pod", .APIVersion = "v1", .Query = c.query}, [&](std::string_view) -> std::optional<Error> {
        items++;
        return std::nullopt;
      });
      done = true;
    });
    Duration driven{};
    for (int i = 0; i < 120000 && !done && apiRequests(kPods).size() < 2000; ++i) {
      if (clock.Waiters() > 0) {
        clock.Advance(100ms);
        driven += 100ms;
      }
      std::this_thread::sleep_for(100us);
    }
    if (!done) {
      ADD_FAILURE() << "the list did not end; " << apiRequests(kPods).size() << " pages asked";
      ctx.Cancel();
    }
    lister.join();
    ASSERT_TRUE(got.has_value());
    const size_t pages = apiRequests(kPods).size();
    if (c.objects > 0) {
      ASSERT_TRUE(*got) << got->error().Message();
      EXPECT_EQ(items.load(), c.objects);
      EXPECT_EQ(pages, c.pages);
      // At least: a loaded machine may see a wait once more before its
      // waiter wakes, and the clock then moves once more.
      EXPECT_GE(driven, c.waited);
      if (c.waited == Duration::zero()) {
        EXPECT_EQ(driven, Duration::zero());
      }
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(Is(got->error(), ErrListDoesNotEnd)) << got->error().Message();
      EXPECT_NE(got->error().Message().find(c.why), std::string::npos) << got->error().Message();
      EXPECT_LE(pages, c.maxPages);
      EXPECT_GE(driven, c.waited);
      EXPECT_GT(items.load(), 0u);  // what was handed over stays handed over
    }
    std::cout << c.name << ": " << pages << " pages, " << items.load() << " objects, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(driven).count() << " ms waited" << std::endl;
  }
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
