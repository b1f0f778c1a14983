/*
 * Checks how discoveryRegistry turns a kind into its plural, together with the list decoding,
 * lookup table and plural heuristic beneath it. The fixture joins a fake API server, a hand-moved
 * clock, a config and a registry; tests script the server's answers, look kinds up, and judge
 * caching by the requests the server recorded and by the counters in the metrics exposition. The
 * bool beside a plural is true when discovery supplied it and false when the heuristic did. The
 * disk tests build registries of their own once a cache directory is set, so that a second one can
 * answer from the first one's file.
 */
#include "core/kubernetes/api/discovery.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/kubernetes/api/api_testutil.h"
#include "core/metrics/exposition.h"
#include "core/diskcache/diskcache.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::kubeapi::FakeAPIServer;

// Compares whole paths, so a longer path under the same prefix is not counted. The count is
// cumulative over the test: a refetch shows as 2, not as another 1.
size_t countPath(const FakeAPIServer& api, const std::string& path) {
  size_t n = 0;
  for (const auto& r : api.Requests()) n += r.path == path ? 1 : 0;
  return n;
}

// Reads the value back from the Prometheus text, so series must be spelled just as it is exposed,
// labels included. The space added to it ends the match at the full series name. A series that
// does not appear reads as 0, which lets a test expect that something never happened.
double counter(const std::string& series) {
  std::ostringstream out;
  EXPECT_TRUE(metrics::WritePrometheus(out).has_value());
  std::istringstream in(out.str());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return 0;
}

// Members are destroyed in reverse order: the registry goes before the client, and both before the
// clock and the server they were built on. Keep that order when adding members.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(testsupport::kubeapi::Deployments());
    client_ = testing::ClientFor(api_);
    // A prefix of its own per test run, so that counts start at zero also under --gtest_repeat.
    static int run = 0;
    // Must be set before the registry is built from cfg_, and left alone afterwards, because
    // metric() builds the series names it looks up from the same prefix.
    cfg_.MetricsPrefix = std::string("kdisc") + std::to_string(++run) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    reg_ = std::make_unique<discoveryRegistry>(*client_, cfg_, clock_);
  }
  // For cache_miss and v1 this gives the prefix, then
  // _http_client_discovery_cache_miss{apiVersion="v1"}.
  std::string metric(const std::string& suffix, const std::string& gv) {
    return cfg_.MetricsPrefix + "_http_client_discovery_" + suffix + "{apiVersion=\"" + gv + "\"}";
  }

  FakeAPIServer api_;
  FakeClock clock_;
  Config cfg_;
  std::unique_ptr<httpx::Client> client_;
  std::unique_ptr<discoveryRegistry> reg_;
};

// The core group lives under /api and named groups under /apis. Misses are counted per apiVersion,
// so the apps/v1 lookup does not add to the v1 series.
TEST_F(DiscoveryTest, AsksTheCoreAndNamedGroupEndpoints) {
  EXPECT_EQ(reg_->Plural(Background(), "v1", "Pod"), std::make_pair(std::string("pods"), true));
  EXPECT_EQ(reg_->Plural(Background(), "apps/v1", "Deployment"), std::make_pair(std::string("deployments"), true));
  EXPECT_EQ(countPath(api_, "/api/v1"), 1u);
  EXPECT_EQ(countPath(api_, "/apis/apps/v1"), 1u);
  EXPECT_EQ(counter(metric("cache_miss", "v1")), 1);
}

TEST_F(DiscoveryTest, FindsKindsInAnyCaseAndShortNamesAndIgnoresSubresources) {
  for (const char* kind : {"Pod", "pod", "POD", "po", "pods"}) {
    EXPECT_EQ(reg_->Plural(Background(), "v1", kind), std::make_pair(std::string("pods"), true)) << kind;
  }
  // One answer covers the whole group version, so another kind needs no new request, and "V1"
  // finds the entry stored for "v1".
  EXPECT_EQ(reg_->Plural(Background(), "V1", "Node"), std::make_pair(std::string("nodes"), true));
  EXPECT_EQ(countPath(api_, "/api/v1"), 1u);
  // Six lookups so far: the first "Pod" was the miss, the other four spellings and the Node lookup
  // were hits, which makes 5.
  EXPECT_EQ(counter(metric("cache_hit", "v1")), 5);
  // A kind discovery does not list: heuristic, counted as a fallback.
  EXPECT_EQ(reg_->Plural(Background(), "v1", "Widget"), std::make_pair(std::string("widgets"), false));
  EXPECT_EQ(counter(metric("plural_fallback", "v1")), 1);
}

// Both entries have the Kind "Pod" and the subresource comes last, so a table that merely let
// later entries overwrite earlier ones would map "pod" to "pods/status".
TEST(ResourceTableTest, SubresourceNeverShadowsItsResource) {
  Resource pods, status;
  pods.Name = "pods";
  pods.SingularName = "pod";
  pods.Kind = "Pod";
  pods.ShortNames = {"po"};
  status.Name = "pods/status";
  status.Kind = "Pod";
  std::vector<Resource> rs = {pods, status};
  auto table = buildResourceTable(rs);
  EXPECT_EQ(table.at("pod").Name, "pods");
  EXPECT_EQ(table.at("po").Name, "pods");
  EXPECT_FALSE(table.count("pods/status"));
}

TEST(ResourceListTest, DecodesStrictlyAndSetsGroupAndVersion) {
  auto rs = decodeResourceList(R"({"kind":"APIResourceList","resources":[{"name":"deployments","namespaced":true,)"
                               R"("kind":"Deployment","verbs":["get"],"shortNames":["deploy"]}]})",
                               "apps/v1");
  ASSERT_TRUE(rs) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  // Group and version come from the groupVersion argument, split at the slash; the document itself
  // names neither. Without a slash, as in "v1" below, the group is empty.
  EXPECT_EQ((*rs)[0].Group, "apps");
  EXPECT_EQ((*rs)[0].Version, "v1");
  EXPECT_TRUE((*rs)[0].Namespaced);
  auto core = decodeResourceList(R"({"resources":[{"name":"pods","kind":"Pod"}]})", "v1");
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)[0].Group, "");
  EXPECT_EQ((*core)[0].Version, "v1");
  // A repeated member, a number where a string belongs and an object where the array belongs each
  // refuse the whole list.
  EXPECT_FALSE(decodeResourceList(R"({"resources":[{"name":"a","name":"b"}]})", "v1"));
  EXPECT_FALSE(decodeResourceList(R"({"resources":[{"name":1}]})", "v1"));
  EXPECT_FALSE(decodeResourceList(R"({"resources":{}})", "v1"));
  // Exact member names: "Name" is not "name".
  auto exact = decodeResourceList(R"({"resources":[{"Name":"pods","kind":"Pod"}]})", "v1");
  ASSERT_TRUE(exact);
  // A member in the wrong case is no error: the list decodes and the field keeps its empty
  // default.
  EXPECT_EQ((*exact)[0].Name, "");
}

struct PluralCase {
  std::string kind, plural;
};

class PluralHeuristicTest : public ::testing::TestWithParam<PluralCase> {};

TEST_P(PluralHeuristicTest, EnglishPlural) { EXPECT_EQ(getPlural(GetParam().kind), GetParam().plural); }

// The cases pin the endings: y after a consonant becomes ies but stays after a vowel (policies,
// keys), "Analysis" ends in es, and s, x, o, sh and ch take es. Results are in lowercase.
INSTANTIATE_TEST_SUITE_P(Cases, PluralHeuristicTest,
                         ::testing::Values(PluralCase{"Ingress", "ingresses"}, PluralCase{"Policy", "policies"},
                                           PluralCase{"Analysis", "analyses"}, PluralCase{"Gateway", "gateways"},
                                           PluralCase{"Box", "boxes"}, PluralCase{"Potato", "potatoes"},
                                           PluralCase{"Mesh", "meshes"}, PluralCase{"Batch", "batches"},
                                           PluralCase{"Pod", "pods"}, PluralCase{"Key", "keys"}));

TEST_F(DiscoveryTest, ForbiddenFallsBackWarnsOnceAndRetriesAfter30s) {
  testsupport::LogCapture logs;
  // The refusal has to outlast the first request, because the group is asked again once the cached
  // failure expires.
  api_.Script({.path = "/apis/networking.k8s.io/v1", .times = -1, .status = 403});
  for (auto [kind, plural] : std::vector<std::pair<std::string, std::string>>{
           {"Ingress", "ingresses"}, {"Policy", "policies"}, {"Analysis", "analyses"}, {"Gateway", "gateways"}}) {
    EXPECT_EQ(reg_->Plural(Background(), "networking.k8s.io/v1", kind), std::make_pair(plural, false));
  }
  EXPECT_EQ(countPath(api_, "/apis/networking.k8s.io/v1"), 1u);
  EXPECT_EQ(logs.Count("k8s API discovery failed ("), 1) << logs.Text();
  EXPECT_EQ(logs.Count("); falling back to plural heuristic"), 1);
  // Of the four lookups the first made the request and failed; the other three met the cached
  // failure.
  EXPECT_EQ(counter(metric("cache_hit_negative", "networking.k8s.io/v1")), 3);
  EXPECT_EQ(counter(metric("errors", "networking.k8s.io/v1")), 1);
  // At 29s the failure is still served from the cache; one more second reaches exactly 30s, which
  // already counts as expired.
  clock_.Advance(29s);
  reg_->Plural(Background(), "networking.k8s.io/v1", "Ingress");
  EXPECT_EQ(countPath(api_, "/apis/networking.k8s.io/v1"), 1u);
  clock_.Advance(1s);
  reg_->Plural(Background(), "networking.k8s.io/v1", "Ingress");
  EXPECT_EQ(countPath(api_, "/apis/networking.k8s.io/v1"), 2u);
  // The second failed request adds no warning: the group version was already warned about.
  EXPECT_EQ(logs.Count("k8s API discovery failed ("), 1);
}

// Unlike a 403, a 500 gives the heuristic plural without the warning line.
TEST_F(DiscoveryTest, ServerErrorIsNotWarnedAbout) {
  testsupport::LogCapture logs;
  api_.Script({.path = "/api/v1", .status = 500});
  EXPECT_EQ(reg_->Plural(Background(), "v1", "Pod"), std::make_pair(std::string("pods"), false));
  EXPECT_EQ(logs.Count("k8s API discovery failed"), 0);
}

TEST_F(DiscoveryTest, SuccessfulAnswerExpiresAfterItsTTL) {
  reg_->Plural(Background(), "v1", "Pod");
  // The lookup at 4:59 is a hit and must not renew the entry: at exactly 5:00 the answer has
  // expired and is fetched again.
  clock_.Advance(5min - 1s);
  reg_->Plural(Background(), "v1", "Pod");
  EXPECT_EQ(countPath(api_, "/api/v1"), 1u);
  clock_.Advance(1s);
  reg_->Plural(Background(), "v1", "Pod");
  EXPECT_EQ(countPath(api_, "/api/v1"), 2u);
}

TEST_F(DiscoveryTest, ConcurrentCallersShareOneRequest) {
  // Holding the response keeps the first request in flight, so the other callers arrive while no
  // answer is cached yet.
  api_.Script({.path = "/apis/apps/v1", .hold_headers = true});
  std::vector<std::jthread> callers;
  std::vector<std::pair<std::string, bool>> got(10);
  // Each thread writes only its own element of got, so the vector needs no lock.
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&, i] { got[i] = reg_->Plural(Background(), "apps/v1", "Deployment"); });
  ASSERT_TRUE(api_.WaitForHeld(1));
  // Give the other callers time to find the flight; none may send a request.
  std::this_thread::sleep_for(100ms);
  api_.ReleaseHeld();
  // Destroying the jthreads joins them, so got is read only after every caller has written its
  // result.
  callers.clear();
  for (const auto& g : got) EXPECT_EQ(g, std::make_pair(std::string("deployments"), true));
  EXPECT_EQ(countPath(api_, "/apis/apps/v1"), 1u);
  // Ten callers count as one miss, since only the caller that fetched records it.
  EXPECT_EQ(counter(metric("cache_miss", "apps/v1")), 1);
}

TEST_F(DiscoveryTest, CancelledFetcherLeavesNoCachedFailure) {
  api_.Script({.path = "/api/v1", .hold_headers = true});
  Context ctx = WithCancel(Background());
  std::pair<std::string, bool> first;
  std::jthread fetcher([&] { first = reg_->Plural(ctx, "v1", "Pod"); });
  ASSERT_TRUE(api_.WaitForHeld(1));
  // The cancel comes while the server still holds the response, so the lookup can only end through
  // its context. The caller still gets an answer, the heuristic plural.
  ctx.Cancel();
  fetcher.join();
  EXPECT_EQ(first, std::make_pair(std::string("pods"), false));
  api_.ReleaseHeld();
  // The next caller asks again at once instead of meeting a cached failure.
  EXPECT_EQ(reg_->Plural(Background(), "v1", "Pod"), std::make_pair(std::string("pods"), true));
  // A cached failure would have made the second lookup a negative hit. The cancelled attempt
  // itself is still counted as an error, once.
  EXPECT_EQ(counter(metric("cache_hit_negative", "v1")), 0);
  EXPECT_EQ(counter(metric("errors", "v1")), 1);
}

TEST_F(DiscoveryTest, OversizedDiscoveryDocumentFallsBack) {
  // The v1 list is larger than 100 bytes. The limit is changed after SetUp, hence a registry of
  // its own; both share the metrics prefix, but reg_ makes no lookup here.
  cfg_.MaxResponseBytes = 100;
  discoveryRegistry small(*client_, cfg_, clock_);
  EXPECT_EQ(small.Plural(Background(), "v1", "Pod"), std::make_pair(std::string("pods"), false));
  EXPECT_EQ(counter(metric("errors", "v1")), 1);
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

// The registry from SetUp was built before a cache directory was configured, so each disk test
// sets the directory and then builds its own.
class DiscoveryDiskTest : public DiscoveryTest {
 protected:
  testsupport::TempDir tmp_;
};

TEST_F(DiscoveryDiskTest, TwoRegistriesShareOneFile) {
  cfg_.ServerURL = api_.URL();
  cfg_.DiscoveryDiskCacheDir = (tmp_.path() / "disc").string();
  discoveryRegistry first(*client_, cfg_, clock_);
  cacheCounters counters;
  first.setCounters(&counters);
  EXPECT_EQ(first.Plural(Background(), "apps/v1", "Deployment"), std::make_pair(std::string("deployments"), true));
  EXPECT_EQ(counters.discoveryMisses.load(), 1);
  // Spelled out by hand rather than through discoveryRelPath, so that a change of the layout on
  // disk fails here: "apps/v1" becomes apps_v1.
  std::string file = cfg_.DiscoveryDiskCacheDir + "/discovery/" + hashServerURL(api_.URL()) + "/apps_v1.json.gz";
  EXPECT_TRUE(std::filesystem::exists(file)) << file;

  // A new registry starts with nothing in memory, so an answer without a second request must come
  // from the file. Asking for "deploy" also shows that short names survive being stored.
  discoveryRegistry second(*client_, cfg_, clock_);
  second.setCounters(&counters);
  EXPECT_EQ(second.Plural(Background(), "apps/v1", "deploy"), std::make_pair(std::string("deployments"), true));
  EXPECT_EQ(countPath(api_, "/apis/apps/v1"), 1u);
  EXPECT_EQ(counters.discoveryHits.load(), 1);
  EXPECT_EQ(counter(metric("disk_hit", "apps/v1")), 1);

  // A URL that differs by a trailing slash is another server.
  Config other = cfg_;
  other.ServerURL = api_.URL() + "/";
  EXPECT_NE(hashServerURL(other.ServerURL), hashServerURL(cfg_.ServerURL));
  EXPECT_EQ(hashServerURL(cfg_.ServerURL).size(), 16u);
}

TEST_F(DiscoveryDiskTest, BadPayloadIsDeletedAndFetched) {
  cfg_.ServerURL = api_.URL();
  cfg_.DiscoveryDiskCacheDir = (tmp_.path() / "disc").string();
  {
    // The block ends the root's life before the registry uses the same directory.
    auto root = diskcache::Root::Open(cfg_.DiscoveryDiskCacheDir, clock_);
    ASSERT_TRUE(root);
    // Written through diskcache so that the entry itself is well formed; only its payload is
    // wrong, valid JSON whose resources member is a number instead of an array.
    ASSERT_TRUE((*root)->WriteEntry(discoveryRelPath(hashServerURL(api_.URL()), "v1"), R"({"resources":7})"));
  }
  testsupport::LogCapture logs;
  discoveryRegistry reg(*client_, cfg_, clock_);
  EXPECT_EQ(reg.Plural(Background(), "v1", "Pod"), std::make_pair(std::string("pods"), true));
  EXPECT_EQ(countPath(api_, "/api/v1"), 1u);
  EXPECT_EQ(logs.Count("discovery disk cache: unexpected payload at discovery/"), 1) << logs.Text();
}

TEST_F(DiscoveryDiskTest, RefusedDirectoryStillDiscovers) {
  cfg_.DiscoveryDiskCacheDir = (tmp_.path() / "foreign").string();
  // A file the cache did not write makes the directory foreign. The lookup must still get its
  // answer from the server, and nothing may be logged at WARN.
  tmp_.Write("foreign/notes.txt", "x");
  testsupport::LogCapture logs;
  discoveryRegistry reg(*client_, cfg_, clock_);
  EXPECT_EQ(reg.Plural(Background(), "v1", "Pod"), std::make_pair(std::string("pods"), true));
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
