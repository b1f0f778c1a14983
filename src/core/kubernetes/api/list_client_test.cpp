#include "core/kubernetes/api/list_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/kubernetes/api/api_testutil.h"
#include "core/text/text.h"
#include "tests/support/log_capture.h"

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

// Runs one List of the pods on clock, driving the clock on while the list
// waits, until it ends (the test stops a list that does not, as a failure).
struct drivenList {
  std::optional<Result<std::string>> got;
  size_t items = 0;
  Duration driven{};
};

drivenList runDriven(listClient& lc, const ListRequest& req, FakeClock& clock, const std::function<size_t()>& pagesAsked,
                     Duration step = 100ms) {
  drivenList out;
  Context ctx = WithCancel(WithClock(Background(), clock));
  std::atomic<size_t> items{0};
  std::atomic<bool> done{false};
  std::jthread lister([&] {
    out.got = lc.List(ctx, req, [&](std::string_view) -> std::optional<Error> {
      items++;
      return std::nullopt;
    });
    done = true;
  });
  for (int i = 0; i < 400000 && !done && pagesAsked() < 3000; ++i) {
    if (clock.Waiters() > 0) {
      clock.Advance(step);
      out.driven += step;
    }
    std::this_thread::sleep_for(100us);
  }
  if (!done) {
    ADD_FAILURE() << "the list did not end; " << pagesAsked() << " pages asked";
    ctx.Cancel();
  }
  lister.join();
  out.items = items.load();
  return out;
}

// A server (or a proxy before it) that mishandles continue tokens would be
// followed for ever: no list would end, no watch would open, and deletions
// would never be seen. A list that brings nothing new ends at once; one
// that brings new objects for ever ends at its memory bound. Either end is
// warned the first time.
TEST_F(ListClientTest, AListThatDoesNotEndFailsWithinItsBoundAndIsWarned) {
  api_.Apply(pod("web-0"));
  const std::string kPods = "/api/v1/namespaces/default/pods";
  struct Case {
    const char* name;
    Fault fault;
    int64_t maxBytes;
    Error want;
    size_t minPages, maxPages;  // the bound on pages asked
    std::vector<std::string> said;  // in the error and the warning
  };
  const std::string repeating = nlohmann::json({{"kind", "PodList"},
                                                {"apiVersion", "v1"},
                                                {"metadata", {{"resourceVersion", "7"}, {"continue", "same-token"}}},
                                                {"items", {{{"metadata", {{"name", "x"}, {"namespace", "default"}}}}}}})
                                    .dump();
  const std::vector<Case> cases = {
      {"the same token again", {.path = kPods, .times = -1, .raw_body = repeating}, 0, ErrListDoesNotEnd, 2, 2,
       {"again)"}},
      {"new tokens, no objects", {.path = kPods, .times = -1, .endless_list = 0}, 0, ErrListDoesNotEnd, 16, 16,
       {"16 pages in a row without a new object"}},
      // The first page's objects are new, the 16 after it bring them again.
      {"new tokens, the same objects",
       {.path = kPods, .times = -1, .endless_list = 3, .endless_same_objects = true},
       0,
       ErrListDoesNotEnd,
       17,
       17,
       {"16 pages in a row without a new object"}},
      // 500 objects of about 100 bytes, each charged 1 KiB more: 4 MiB
      // holds 7 pages; the 8th passes it, and the list ends there.
      {"new objects for ever",
       {.path = kPods, .times = -1, .endless_list = 500},
       4 << 20,
       ErrListTooLarge,
       8,
       8,
       {"passed its memory bound of 4MiB", "8 pages, 4000 objects", "it gave no count of what remained"}},
      // A count of a hundred million changes nothing.
      {"new objects for ever, a huge count",
       {.path = kPods, .times = -1, .endless_list = 500, .endless_remaining = 100000000},
       4 << 20,
       ErrListTooLarge,
       8,
       8,
       {"passed its memory bound of 4MiB", "its first page said 100000000 more remained"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearFaults();
    api_.ClearRequests();
    api_.Script(c.fault);
    FakeClock clock;
    auto lc = client();
    testsupport::LogCapture logs;
    auto run = runDriven(*lc, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .MaxBytes = c.maxBytes},
                         clock, [&] { return apiRequests(kPods).size(); });
    ASSERT_TRUE(run.got.has_value());
    ASSERT_FALSE(*run.got) << "the list ended with resourceVersion " << **run.got;
    const Error& err = run.got->error();
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    for (const auto& text : c.said) EXPECT_NE(err.Message().find(text), std::string::npos) << err.Message();
    const size_t pages = apiRequests(kPods).size();
    EXPECT_GE(pages, c.minPages);
    EXPECT_LE(pages, c.maxPages);
    // Nothing waited: none of these lists went past what it plausibly holds.
    EXPECT_EQ(run.driven, Duration::zero());
    if (c.fault.endless_list != 0) {
      EXPECT_GT(run.items, 0u);  // what was handed over stays handed over
    }
    // Warned at once, the first time.
    EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
    EXPECT_EQ(logs.Count(err.Message() + "; "), 1) << logs.Text();
    EXPECT_EQ(logs.Count("listed again after the back-off"), 1) << logs.Text();
  }
}

// No list is refused for its size, and none is cut for the time it takes
// while its pages bring new objects: past what it plausibly holds (150,000
// objects; 30,000 for one node's pods; what the server's first page says
// remain, up to 1,000,000) and past the pages those need plus 16 short
// ones, its pages come one at a time under the back-off's delays, until it
// ends. The clock moves only while the list waits.
TEST_F(ListClientTest, AListThatBringsNewObjectsCompletesUnderItsPace) {
  const std::string kPods = "/api/v1/pods";
  const QueryValues oneNode = {{"fieldSelector", {"spec.nodeName=node-1"}}};
  auto atLimit = [](QueryValues q, int limit) {
    q["limit"] = {std::to_string(limit)};
    return q;
  };
  struct Case {
    const char* name;
    QueryValues query;
    Fault fault;
    size_t objects;   // handed over, when the list completes (0: it does not)
    size_t pages;     // asked, the last one included (at most, for a list that does not complete)
    Duration waited;  // driven while the list waited (at least)
    int64_t maxBytes = 0;
  };
  const std::vector<Case> cases = {
      // A node of 30,000 finished and 50 running pods: 61 pages, none waits.
      {"one node, 30,050 pods", oneNode, {.path = kPods, .times = -1, .synthetic_list = 30050}, 30050, 61, 0ms},
      // 18,050 at 100 a page: 181 pages, none waits.
      {"one node, 18,050 pods in pages of 100", atLimit(oneNode, 100),
       {.path = kPods, .times = -1, .synthetic_list = 18050}, 18050, 181, 0ms},
      // 45,000: 61 pages at once, the last of them past 30,000, the 29
      // others one at a time (0.1 s doubling to 25.6 s, then 30 s: 651.1 s
      // in all).
      {"one node, 45,000 pods", oneNode, {.path = kPods, .times = -1, .synthetic_list = 45000}, 45000, 90, 651100ms},
      // 160,000 objects cluster-wide: the server says how many remain, so
      // none of its pages waits.
      {"cluster-wide, 160,000 objects the server counts", {}, {.path = kPods, .times = -1, .synthetic_list = 160000},
       160000, 320, 0ms},
      // The same without the server's count (Events behind a selector):
      // 301 pages at once, 19 slowly (0.1 s doubling to 30 s: 51.1 s, then
      // 10 of 30 s).
      {"cluster-wide behind a selector, 160,000 objects", {{"fieldSelector", {"metadata.namespace!=kube-system"}}},
       {.path = kPods, .times = -1, .synthetic_list = 160000}, 160000, 320, 351100ms},
      // 200,000 without a count: 99 pages slowly, 46 minutes in all, far
      // past the 10 minutes that once ended such a list.
      {"cluster-wide behind a selector, 200,000 objects", {{"fieldSelector", {"metadata.namespace!=kube-system"}}},
       {.path = kPods, .times = -1, .synthetic_list = 200000}, 200000, 400, 2751100ms},
      // A count of a hundred million, five new objects a page for ever: the
      // count raises nothing the pace looks at, so the pages past the first
      // 17 wait, and the memory bound (256 KiB: about 230 of these
      // objects) ends the list.
      {"one node, endless short pages, a huge count", oneNode,
       {.path = kPods, .times = -1, .endless_list = 5, .endless_remaining = 100000000}, 0, 50, 51100ms, 256 << 10},
      // The same with full pages: a real server counts no list with a
      // selector, so this count is not believed, and the pages past the
      // first 61 (30,500 objects) wait, until the memory bound (64 MiB:
      // about 120 of these pages) ends the list.
      {"one node, endless full pages, a huge count", oneNode,
       {.path = kPods, .times = -1, .endless_list = 500, .endless_remaining = 100000000}, 0, 125, 601s, 64 << 20},
      // Cluster-wide, where a real server counts: the count of a hundred
      // million lifts the pace's bound to a million objects, no further:
      // past 2,016 full pages of new objects, the pages wait, until the
      // memory bound (1,200 MiB: about 2,260 of these pages) ends the list.
      {"cluster-wide, endless full pages, a huge count", {},
       {.path = kPods, .times = -1, .endless_list = 500, .endless_remaining = 100000000}, 0, 2300, 601s,
       int64_t{1200} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearFaults();
    api_.ClearRequests();
    api_.Script(c.fault);
    FakeClock clock;
    auto lc = client();
    auto run = runDriven(*lc, {.Kind = "Pod", .APIVersion = "v1", .Query = c.query, .MaxBytes = c.maxBytes}, clock,
                         [&] { return apiRequests(kPods).size(); }, c.waited > 10min ? 1s : 100ms);
    ASSERT_TRUE(run.got.has_value());
    const size_t pages = apiRequests(kPods).size();
    if (c.objects > 0) {
      ASSERT_TRUE(*run.got) << run.got->error().Message();
      EXPECT_EQ(run.items, c.objects);
      EXPECT_EQ(pages, c.pages);
      // At least: a loaded machine may see a wait once more before its
      // waiter wakes, and the clock then moves once more.
      EXPECT_GE(run.driven, c.waited);
      if (c.waited == Duration::zero()) {
        EXPECT_EQ(run.driven, Duration::zero());
      }
    } else {
      ASSERT_FALSE(*run.got);
      EXPECT_TRUE(Is(run.got->error(), ErrListTooLarge)) << run.got->error().Message();
      EXPECT_LE(pages, c.pages);
      EXPECT_GE(run.driven, c.waited);
      EXPECT_GT(run.items, 0u);  // what was handed over stays handed over
    }
    std::cout << c.name << ": " << pages << " pages, " << run.items << " objects, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(run.driven).count() << " ms waited" << std::endl;
  }
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
