#include "pipeline/input/kube/watcher/source.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/watcher/watcher_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;
using pipeline::watcher::testing::recordingSink;

constexpr const char* kLogComponent = "quorvand/pipeline/input/kube";

json pod(const std::string& name, bool withContainer = true) {
  json status = json::array({{{"name", "app"}, {"image", "img"}, {"containerID", withContainer ? "containerd://" + name + "-c" : ""}}});
  return json{{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", "shop"}}},
              {"spec", {{"nodeName", "node-1"}, {"containers", json::array({{{"name", "app"}}})}}},
              {"status", {{"containerStatuses", status}}}};
}

// Waits (at most 30 s) until the log holds needle n times.
bool waitLog(const testsupport::LogCapture& logs, const std::string& needle, int n = 1) {
  for (int i = 0; i < 3000; ++i) {
    if (logs.Count(needle) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SourceConfigTest, Validation) {
  FakeAPIServer api;
  auto client = client::testing::ClientFor(api);
  auto gate = client::http::NewAllAllowedOwnershipGate();
  struct tc {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  std::vector<tc> cases = {
      {"no client", [](Config& c) { c.Client = nullptr; }, "kubernetes source: client is required"},
      {"no gate", [](Config& c) { c.APIGate = nullptr; }, "kubernetes source: api gate is required"},
      {"zero interval", [](Config& c) { c.RelistInterval = {}; }, "kubernetes source: relist interval must be positive"},
      {"negative interval", [](Config& c) { c.RelistInterval = -1s; },
       "kubernetes source: relist interval must be positive"},
      {"watch without kind", [](Config& c) { c.Watches = {{"", "v1"}}; }, R"(kubernetes source: invalid watch "v1"/"")"},
      {"watch without version", [](Config& c) { c.Watches = {{"Namespace", ""}}; },
       R"(kubernetes source: invalid watch ""/"Namespace")"},
      {"valid", [](Config&) {}, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Config c{.Client = client, .APIGate = gate, .RelistInterval = 10min};
    t.change(c);
    auto s = NewSource(c);
    if (t.want.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), t.want);
    }
  }
}

TEST(CanonicalJSONTest, SortsMembersAndDropsBlanks) {
  EXPECT_EQ(canonicalJSON(""), "");
  EXPECT_EQ(canonicalJSON(R"({ "b": 1, "a": {"d": [1, 2], "c": "x"} })"), R"({"a":{"c":"x","d":[1,2]},"b":1})");
  EXPECT_EQ(canonicalJSON(R"({"a":)"), R"({"a":)");
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(client::testing::Kind("quorvand.example", "Configuration", "configurations", false));
    api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}}}}.dump());
    client_ = client::testing::ClientFor(api_);
    meta_.FieldsSeparator = "_";
  }
  void TearDown() override { (void)stop(); }

  Config config(std::vector<Watch> watches = {}) {
    return Config{.Client = client_,
                  .APIGate = client::http::NewAllAllowedOwnershipGate(),
                  .NodeName = "node-1",
                  .Metadata = meta_,
                  .MetadataTTL = 30s,
                  .Watches = std::move(watches),
                  .RelistInterval = 10min,
                  .RebuildDelay = [] { return core::Duration(1h); },
                  .Clock = &clock_};
  }
  void start(Config c) {
    auto s = NewSource(std::move(c));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    source_ = *s;
    result_ = std::async(std::launch::async, [this] { return source_->Run(ctx_, sink_); });
  }
  core::Result<void> stop() {
    ctx_.Cancel();
    if (!result_.valid()) return core::Ok();
    EXPECT_EQ(result_.wait_for(30s), std::future_status::ready);
    return result_.get();
  }
  std::string uidOf(const std::string& applied) { return json::parse(applied)["metadata"]["uid"]; }
  void relistAfterGap(const std::function<void()>& cut);
  // Advances the rebuild clock once the scheduler waits on it.
  void fireRebuildTimer() {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(1h);
  }

  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> client_;
  kube::MetadataConfig meta_;
  core::FakeClock clock_;
  core::Context ctx_ = core::WithCancel(core::Background());
  recordingSink sink_;
  std::shared_ptr<Source> source_;
  std::future<core::Result<void>> result_;
};

TEST_F(SourceTest, ListsAreBracketedAndDeletionsReported) {
  const std::string p1 = uidOf(api_.Apply(pod("p1").dump()));
  const std::string p0 = uidOf(api_.Apply(pod("p0", false).dump()));
  const std::string p2 = uidOf(api_.Apply(pod("p2").dump()));
  start(config());
  ASSERT_TRUE(sink_.waitFor("end"));
  EXPECT_EQ(sink_.whats(), (std::vector<std::string>{"begin", "delete " + p0, "upsert " + p1, "upsert " + p2, "end"}));

  // A watched deletion of a pod with containers: its final state.
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Delete("v1", "pods", "shop", "p2");
  ASSERT_TRUE(sink_.waitFor("final " + p2));
  auto final = std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("final " + p2));
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->Deleted);
  // A pod without containers is removed, never planned.
  const std::string p3 = uidOf(api_.Apply(pod("p3", false).dump()));
  ASSERT_TRUE(sink_.waitFor("delete " + p3));
  api_.Delete("v1", "pods", "shop", "p3");
  ASSERT_TRUE(sink_.waitFor("delete " + p3, 2));

  auto err = stop();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(core::Is(err.error(), core::ErrCanceled));
}

// A pod with containers, its own uid and annotations.
std::string podAs(const std::string& name, const std::string& uid, const std::map<std::string, std::string>& annotations) {
  json p = pod(name);
  p["metadata"]["uid"] = uid;
  if (!annotations.empty()) p["metadata"]["annotations"] = annotations;
  return p.dump();
}

std::map<std::string, std::string> mirrorOf(const std::string& hash) {
  return {{"kubernetes.io/config.hash", hash}, {"kubernetes.io/config.mirror", hash}};
}

// The kubelet uid of the pod last reported with what.
std::string kubeletUID(const recordingSink& sink, const std::string& what) {
  auto p = std::dynamic_pointer_cast<const client::PodInfo>(sink.last(what));
  return p ? client::KubeletPodUID(*p) : "<none>";
}

// Mallory, listed before bank, names bank's uid as its static pod's hash:
// it is reported once the whole list is known, and its folders are its own.
TEST_F(SourceTest, APodClaimingAHashIsReportedAfterTheRestOfTheList) {
  testsupport::LogCapture logs;
  api_.Apply(podAs("a-mallory", "mallory-uid", mirrorOf("bank-uid")));
  api_.Apply(podAs("b-bank", "bank-uid", {}));
  api_.Apply(podAs("c-static", "mirror-uid", mirrorOf("static-hash")));
  start(config());
  ASSERT_TRUE(sink_.waitFor("end"));
  EXPECT_EQ(sink_.whats(), (std::vector<std::string>{"begin", "upsert bank-uid", "upsert mallory-uid",
                                                     "upsert mirror-uid", "end"}));
  EXPECT_EQ(kubeletUID(sink_, "upsert mallory-uid"), "mallory-uid");
  EXPECT_EQ(kubeletUID(sink_, "upsert bank-uid"), "bank-uid");
  // A mirror pod keeps its static pod's folders.
  EXPECT_EQ(kubeletUID(sink_, "upsert mirror-uid"), "static-hash");
  EXPECT_EQ(logs.Count("annotation kubernetes.io/config.hash value \"bank-uid\" is the uid of another pod"), 1)
      << logs.Text();
}

// Pods that arrive, change and leave while watched: a pod whose claim they
// touch is reported again, and judged by the pods of the node at the time.
TEST_F(SourceTest, PodsWhoseKubeletUidAnotherPodChangesAreReportedAgain) {
  start(config());
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(1));

  // Mallory names a uid no pod has yet; then bank arrives under it.
  api_.Apply(podAs("mallory", "mallory-uid", mirrorOf("bank-uid")));
  ASSERT_TRUE(sink_.waitFor("upsert mallory-uid"));
  api_.Apply(podAs("bank", "bank-uid", {}));
  ASSERT_TRUE(sink_.waitFor("upsert mallory-uid", 2)) << ::testing::PrintToString(sink_.whats());
  EXPECT_EQ(kubeletUID(sink_, "upsert mallory-uid"), "mallory-uid");
  // Bank leaves: its folders may outlive it, so mallory keeps its own.
  api_.Delete("v1", "pods", "shop", "bank");
  ASSERT_TRUE(sink_.waitFor("final bank-uid"));
  EXPECT_EQ(kubeletUID(sink_, "upsert mallory-uid"), "mallory-uid");

  // A static pod's mirror, then a second pod claiming its hash: neither
  // has it; once the second is gone the mirror has it again.
  api_.Apply(podAs("etcd", "etcd-uid", mirrorOf("h1")));
  ASSERT_TRUE(sink_.waitFor("upsert etcd-uid"));
  EXPECT_EQ(kubeletUID(sink_, "upsert etcd-uid"), "h1");
  api_.Apply(podAs("twin", "twin-uid", mirrorOf("h1")));
  ASSERT_TRUE(sink_.waitFor("upsert etcd-uid", 2)) << ::testing::PrintToString(sink_.whats());
  EXPECT_EQ(kubeletUID(sink_, "upsert etcd-uid"), "etcd-uid");
  EXPECT_EQ(kubeletUID(sink_, "upsert twin-uid"), "twin-uid");
  api_.Delete("v1", "pods", "shop", "twin");
  ASSERT_TRUE(sink_.waitFor("upsert etcd-uid", 3)) << ::testing::PrintToString(sink_.whats());
  EXPECT_EQ(kubeletUID(sink_, "upsert etcd-uid"), "h1");
}

// The watch breaks (cut, or 410 Gone), and a pod is deleted before the
// relist: the relist is bracketed and the deleted pod is simply not
// reported, so the enumeration closes it; the others stay.
void SourceTest::relistAfterGap(const std::function<void()>& cut) {
  const std::string p1 = uidOf(api_.Apply(pod("p1").dump()));
  const std::string gone = uidOf(api_.Apply(pod("gone").dump()));
  start(config());
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(1));
  sink_.clear();
  // The server holds the relist (or the new watch) until the pod is gone.
  api_.Script(Fault{.method = "GET", .path = "/api/v1/pods", .hold_headers = true});
  cut();
  ASSERT_TRUE(api_.WaitForHeld(1));
  api_.Delete("v1", "pods", "shop", "gone");
  const std::string fresh = uidOf(api_.Apply(pod("fresh").dump()));
  api_.ReleaseHeld();
  ASSERT_TRUE(sink_.waitFor("end")) << ::testing::PrintToString(sink_.whats());
  EXPECT_EQ(sink_.whats(), (std::vector<std::string>{"begin", "upsert " + fresh, "upsert " + p1, "end"}));
  EXPECT_EQ(sink_.count("final " + gone), 0);
}

TEST_F(SourceTest, RelistAfterACutWatch) { relistAfterGap([&] { api_.CloseWatches(); }); }

TEST_F(SourceTest, RelistAfterGone) { relistAfterGap([&] { api_.SendWatchError(410, "too old resource version"); }); }

// The pod "name" of uid, in phase, its container app in run `container`:
// running, or terminated once the phase is final.
std::string podIn(const std::string& name, const std::string& uid, const std::string& phase,
                  const std::string& container, const std::map<std::string, std::string>& labels = {}) {
  json p = pod(name);
  p["metadata"]["uid"] = uid;
  if (!labels.empty()) p["metadata"]["labels"] = labels;
  const bool done = phase == "Succeeded" || phase == "Failed";
  p["status"]["phase"] = phase;
  p["status"]["containerStatuses"][0]["containerID"] = "containerd://" + container;
  p["status"]["containerStatuses"][0]["state"] =
      done ? json{{"terminated", {{"exitCode", phase == "Failed" ? 1 : 0}}}} : json{{"running", json::object()}};
  return p.dump();
}

// A finished pod is reported as any pod while the watcher holds it (its
// logs still read, or a build to try again); once the watcher has let it
// go, its logs read to their end, a relist, a change of its metadata or
// its deletion does not report it again (a rebuild or a final read would
// read its logs anew). Once it runs again it is reported as any pod; a
// pod that finishes while watched is reported as finished.
TEST_F(SourceTest, AFinishedPodTheWatcherLetGoIsNotReportedAgainUntilItRunsAgain) {
  api_.Apply(podIn("job-1", "job-uid", "Succeeded", "j1"));
  api_.Apply(podIn("web", "web-uid", "Running", "w1"));
  start(config());
  ASSERT_TRUE(sink_.waitFor("end"));
  // The unfinished pods are listed first.
  EXPECT_EQ(sink_.whats(), (std::vector<std::string>{"begin", "upsert web-uid", "upsert job-uid", "end"}));
  // What the watcher holds while it reads the pod's logs.
  auto holding = std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("upsert job-uid"));
  ASSERT_TRUE(holding);
  EXPECT_TRUE(holding->Ended());
  EXPECT_FALSE(std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("upsert web-uid"))->Ended());
  ASSERT_TRUE(api_.WaitForWatches(1));

  // Each step, then a probe pod: once the probe is reported, the step's
  // events were handled before it. The sink lets go of what it was given
  // at each step, as the watcher lets go of a pod whose logs are read.
  int probes = 0;
  auto step = [&](const std::function<void()>& what) {
    sink_.clear();
    what();
    const std::string probe = "probe-" + std::to_string(++probes);
    api_.Apply(podIn(probe, probe + "-uid", "Running", probe));
    EXPECT_TRUE(sink_.waitFor("upsert " + probe + "-uid")) << ::testing::PrintToString(sink_.whats());
    auto seen = sink_.whats();
    seen.pop_back();
    return seen;
  };
  auto relist = [&] {
    api_.CloseWatches();
    ASSERT_TRUE(sink_.waitFor("end"));
  };
  using whats = std::vector<std::string>;
  EXPECT_EQ(step(relist), (whats{"begin", "upsert web-uid", "upsert job-uid", "end"})) << "still held";
  holding.reset();
  // Let go: its metadata changes; a relist after a cut watch, and after
  // 410 Gone.
  EXPECT_EQ(step([&] { api_.Apply(podIn("job-1", "job-uid", "Succeeded", "j1", {{"team", "b"}})); }), whats{});
  EXPECT_EQ(step(relist), (whats{"begin", "upsert probe-1-uid", "upsert probe-2-uid", "upsert web-uid", "end"}));
  EXPECT_EQ(step([&] {
              api_.Compact();
              api_.SendWatchError(410, "too old resource version");
              ASSERT_TRUE(sink_.waitFor("end"));
            }),
            (whats{"begin", "upsert probe-1-uid", "upsert probe-2-uid", "upsert probe-3-uid", "upsert web-uid", "end"}));
  // It runs again (same uid, a new run): reported, then as it ends.
  EXPECT_EQ(step([&] { api_.Apply(podIn("job-1", "job-uid", "Running", "j2")); }), whats{"upsert job-uid"});
  EXPECT_EQ(step([&] { api_.Apply(podIn("job-1", "job-uid", "Failed", "j2")); }), whats{"upsert job-uid"});
  EXPECT_EQ(step([&] { api_.Apply(podIn("job-1", "job-uid", "Failed", "j2", {{"team", "c"}})); }), whats{});
  // Its deletion closes what may still read, without a final read.
  EXPECT_EQ(step([&] { api_.Delete("v1", "pods", "shop", "job-1"); }), whats{"delete job-uid"});
  // A running pod that finishes is reported as finished; a new pod (a new
  // uid) under an old name is a pod of its own.
  EXPECT_EQ(step([&] { api_.Apply(podIn("web", "web-uid", "Succeeded", "w1")); }), whats{"upsert web-uid"});
  EXPECT_TRUE(std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("upsert web-uid"))->Ended());
  EXPECT_EQ(step([&] { api_.Apply(podIn("web", "web-uid", "Succeeded", "w1", {{"team", "d"}})); }), whats{});
  EXPECT_EQ(step([&] { api_.Apply(podIn("job-1", "job-uid-2", "Succeeded", "j3")); }), whats{"upsert job-uid-2"});
  // A deleted pod that ran until then gets its final read.
  EXPECT_EQ(step([&] { api_.Delete("v1", "pods", "shop", "probe-1"); }), whats{"final probe-1-uid"});
}

// Forwards to a recording sink; once armed, the next Upsert waits until
// the test lets it go (a sink busy with a burst).
class stalledSink final : public pipeline::watcher::Sink {
 public:
  explicit stalledSink(recordingSink& to) : to_(to) {}
  void BeginEnumeration() override { to_.BeginEnumeration(); }
  void EndEnumeration() override { to_.EndEnumeration(); }
  void Upsert(std::shared_ptr<const pipeline::watcher::Object> object) override {
    if (armed.exchange(false)) {
      entered.Close();
      release.Wait();
    }
    to_.Upsert(std::move(object));
  }
  void Delete(const std::string& key) override { to_.Delete(key); }
  void DeleteFinal(std::shared_ptr<const pipeline::watcher::Object> object) override {
    to_.DeleteFinal(std::move(object));
  }
  std::atomic<bool> armed{false};
  core::Signal entered, release;

 private:
  recordingSink& to_;
};

namespace kapi = core::kubernetes::api;

// The cluster's client, counting the events taken off its pod watches.
class countingClient final : public kapi::Client {
 public:
  explicit countingClient(std::shared_ptr<kapi::Client> to) : to_(std::move(to)) {}
  core::Result<void> Close() override { return to_->Close(); }
  core::Result<void> GetItem(const core::Context& ctx, const kapi::GetItemRequest& req, nlohmann::json& dest) override {
    return to_->GetItem(ctx, req, dest);
  }
  core::Result<std::string> List(const core::Context& ctx, const kapi::ListRequest& req,
                                 const kapi::ItemFunc& fn) override {
    return to_->List(ctx, req, fn);
  }
  std::unique_ptr<kapi::WatchResponse> Watch(const core::Context& ctx, const kapi::WatchRequest& req) override {
    auto w = to_->Watch(ctx, req);
    if (req.Kind != "pod") return w;
    return std::make_unique<counted>(std::move(w), taken_);
  }
  std::pair<std::string, bool> Plural(const core::Context& ctx, std::string_view apiVersion,
                                      std::string_view kind) override {
    return to_->Plural(ctx, apiVersion, kind);
  }
  const kapi::Config& Configuration() const override { return to_->Configuration(); }
  const std::shared_ptr<kapi::listClient>& lists() const override { return to_->lists(); }
  int taken() const { return taken_->load(); }

 private:
  class counted final : public kapi::WatchResponse {
   public:
    counted(std::unique_ptr<kapi::WatchResponse> w, std::shared_ptr<std::atomic<int>> n)
        : w_(std::move(w)), n_(std::move(n)) {}
    core::Result<void> Close() override { return w_->Close(); }
    core::Result<std::string> Next() override {
      auto ev = w_->Next();
      if (ev) n_->fetch_add(1);
      return ev;
    }

   private:
    std::unique_ptr<kapi::WatchResponse> w_;
    std::shared_ptr<std::atomic<int>> n_;
  };
  std::shared_ptr<kapi::Client> to_;
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);
};

// Pods added and deleted back to back while the sink is still at work on
// an earlier one: the watch is read on meanwhile (far beyond its buffer of
// 8 events), nothing is dropped, and every pod's deletion is reported once
// the sink goes on. A dropped event would relist, and the deleted pods
// would never be heard of.
TEST_F(SourceTest, PodsAddedAndDeletedWhileTheSinkIsBusyAreReadOnAndAllReported) {
  testsupport::LogCapture logs;
  kapi::Config cfg;
  cfg.MetricsPrefix = "kube_source_burst_test";
  cfg.ServerURL = api_.URL();
  cfg.BearerToken = api_.Token();
  cfg.TLS.CAPath = api_.CAFile();
  cfg.SmartWatchBufferSize = 8;
  auto small = kapi::NewInClusterClient(cfg);
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  auto counting = std::make_shared<countingClient>(*small);
  client_ = counting;
  stalledSink sink(sink_);
  auto made = NewSource(config());
  ASSERT_TRUE(made.has_value());
  source_ = *made;
  result_ = std::async(std::launch::async, [&] { return source_->Run(ctx_, sink); });
  // The source stops before the sink it reports into goes.
  std::shared_ptr<void> stopFirst(nullptr, [&](void*) {
    sink.release.Close();
    (void)stop();
  });
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(1));

  sink.armed = true;
  api_.Apply(pod("first").dump());
  ASSERT_TRUE(sink.entered.WaitFor(30s));
  const int before = counting->taken();
  auto takenUpTo = [&](int n) {
    for (int i = 0; i < 3000 && counting->taken() < n; ++i) std::this_thread::sleep_for(10ms);
    return counting->taken() >= n;
  };
  constexpr int kPods = 40;
  std::vector<std::string> uids;
  for (int i = 0; i < kPods; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    uids.push_back(uidOf(api_.Apply(pod(name).dump())));
    api_.Delete("v1", "pods", "shop", name);
    ASSERT_TRUE(takenUpTo(before + 2 * (i + 1))) << "the watch was not read on while the sink was busy, at pod " << i;
  }
  sink.release.Close();
  ASSERT_TRUE(sink_.waitFor("final " + uids.back())) << ::testing::PrintToString(sink_.whats());
  EXPECT_EQ(logs.Count("is dropping events for v1/pod"), 0) << logs.Text();
  for (const auto& uid : uids) {
    EXPECT_EQ(sink_.count("upsert " + uid), 1) << uid;
    EXPECT_EQ(sink_.count("final " + uid), 1) << uid;
  }
}

// The reads of a namespace's metadata that the server logged.
int namespaceReads(const FakeAPIServer& api, const std::string& ns) {
  int n = 0;
  for (const auto& r : api.Requests())
    if (r.method == "GET" && r.path == "/api/v1/namespaces/" + ns) ++n;
  return n;
}

json podIn(const std::string& name, const std::string& ns) {
  json p = pod(name);
  p["metadata"]["namespace"] = ns;
  return p;
}

// With no metadata cache (metadataTTL unset), a list of many pods of one
// namespace reads the namespace once, and every relist reads it again once.
TEST_F(SourceTest, AListReadsEachNamespaceOnce) {
  for (int i = 0; i < 20; ++i) api_.Apply(pod("p" + std::to_string(i)).dump());
  Config c = config();
  c.MetadataTTL = {};
  start(std::move(c));
  ASSERT_TRUE(sink_.waitFor("end"));
  EXPECT_EQ(namespaceReads(api_, "shop"), 1);
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.CloseWatches();
  ASSERT_TRUE(sink_.waitFor("end", 2)) << ::testing::PrintToString(sink_.whats());
  EXPECT_EQ(namespaceReads(api_, "shop"), 2);
}

// A pod added behind 200 deletions, with every namespace read held until
// the test lets it answer (a slow API server): the deletions taken
// meanwhile share one read of their namespace, so the new pod is reported
// after a few reads, not one per deletion before it.
TEST_F(SourceTest, APodAddedBehindABurstOfDeletionsWaitsForFewLookUps) {
  auto counting = std::make_shared<countingClient>(client_);
  client_ = counting;
  constexpr int kPods = 200;
  for (int i = 0; i < kPods; ++i) api_.Apply(pod("d" + std::to_string(i)).dump());
  Config c = config();
  c.MetadataTTL = {};
  start(std::move(c));
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(1));
  const int taken = counting->taken();
  api_.ClearRequests();
  api_.Script(Fault{.method = "GET", .path = "/api/v1/namespaces/shop", .times = -1, .hold_headers = true});
  for (int i = 0; i < kPods; ++i) api_.Delete("v1", "pods", "shop", "d" + std::to_string(i));
  const std::string fresh = uidOf(api_.Apply(pod("fresh").dump()));
  // Every event is off the watch before the first read answers.
  ASSERT_TRUE(api_.WaitForHeld(1));
  for (int i = 0; i < 3000 && counting->taken() < taken + kPods + 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(counting->taken(), taken + kPods + 1);
  // Each read answers once it is asked, until the new pod is reported.
  for (int i = 0; i < 6000 && sink_.count("upsert " + fresh) == 0; ++i) {
    if (api_.Held() > 0) api_.ReleaseHeld();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(sink_.count("upsert " + fresh), 1);
  EXPECT_LE(namespaceReads(api_, "shop"), 3);
  api_.ClearFaults();
  api_.ReleaseHeld();
}

// A relist of many pods with every namespace read held until the test lets
// it answer (a slow API server), and a pod added while it is converted:
// the relist reads its namespace once, so the new pod is reported after a
// few reads, not one per pod listed before it.
TEST_F(SourceTest, APodAddedDuringASlowRelistWaitsForFewLookUps) {
  constexpr int kPods = 200;
  for (int i = 0; i < kPods; ++i) api_.Apply(pod("r" + std::to_string(i)).dump());
  Config c = config();
  c.MetadataTTL = {};
  start(std::move(c));
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.ClearRequests();
  api_.Script(Fault{.method = "GET", .path = "/api/v1/namespaces/shop", .times = -1, .hold_headers = true});
  api_.CloseWatches();
  // The relist's first pod waits for its namespace.
  ASSERT_TRUE(api_.WaitForHeld(1));
  const std::string fresh = uidOf(api_.Apply(pod("fresh").dump()));
  for (int i = 0; i < 6000 && sink_.count("upsert " + fresh) == 0; ++i) {
    if (api_.Held() > 0) api_.ReleaseHeld();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(sink_.count("upsert " + fresh), 1) << ::testing::PrintToString(sink_.whats());
  EXPECT_LE(namespaceReads(api_, "shop"), 3);
  api_.ClearFaults();
  api_.ReleaseHeld();
}

// A source cancelled while a conversion waits for the API server: the read
// under way is given up, nothing more is converted or read, and Run ends
// without the server answering.
TEST_F(SourceTest, ACancelledSourceMakesNoNewLookUp) {
  constexpr int kPods = 30;
  for (int i = 0; i < kPods; ++i) {
    const std::string ns = "ns-" + std::to_string(i);
    api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump());
    api_.Apply(podIn("p" + std::to_string(i), ns).dump());
  }
  api_.Script(Fault{.method = "GET", .path = "/api/v1/namespaces/", .path_prefix = true, .times = -1,
                    .hold_headers = true});
  Config c = config();
  c.MetadataTTL = {};
  start(std::move(c));
  ASSERT_TRUE(api_.WaitForHeld(1));
  ctx_.Cancel();
  const auto ended = result_.wait_for(30s);
  // Whatever came of it, the server answers from here on.
  api_.ClearFaults();
  api_.ReleaseHeld();
  EXPECT_EQ(ended, std::future_status::ready) << "the source waited for a read that never answered";
  auto err = result_.get();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(core::Is(err.error(), core::ErrCanceled));
  int reads = 0;
  for (int i = 0; i < kPods; ++i) reads += namespaceReads(api_, "ns-" + std::to_string(i));
  EXPECT_EQ(reads, 1);
  for (const auto& what : sink_.whats()) EXPECT_FALSE(what.starts_with("upsert ")) << what;
}

TEST_F(SourceTest, ChangesWithinOneDelayGiveOneRebuild) {
  testsupport::LogCapture logs(kLogComponent, "debug");
  start(config({{"Namespace", "v1"}}));
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(2));
  for (int i = 0; i < 5; ++i)
    api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns-" + std::to_string(i)}}}}.dump());
  ASSERT_TRUE(waitLog(logs, "pending)", 5));
  EXPECT_EQ(logs.Count("(5 pending)"), 1);
  // The known namespace, pre-populated, asked for nothing.
  fireRebuildTimer();
  ASSERT_TRUE(waitLog(logs, "pods client created", 2));
  ASSERT_TRUE(sink_.waitFor("end", 2));
  EXPECT_EQ(logs.Count("scheduling a rebuild of the pods client (5 requests)"), 1);
  EXPECT_EQ(logs.Count("scheduling a rebuild"), 1);
  EXPECT_EQ(logs.Count("rebuilding the pods client to apply watched metadata changes"), 1);
  // Nothing pending: the next timer rebuilds nothing.
  fireRebuildTimer();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(logs.Count("pods client created"), 2);
  auto err = stop();
  ASSERT_FALSE(err.has_value());
}

TEST_F(SourceTest, ConfigurationMemberOrderChangesNothing) {
  const auto applyConfig = [&](const std::string& spec, const std::string& label) {
    return uidOf(api_.Apply(R"({"apiVersion":"quorvand.example/v1","kind":"Configuration","metadata":{"name":"c1","labels":{"l":")" +
                            label + R"("},"annotations":{"example.com/x":")" + label + R"("}},"spec":)" + spec + "}"));
  };
  const std::string uid = applyConfig(R"({"a":"1","b":"2"})", "one");
  testsupport::LogCapture logs(kLogComponent, "debug");
  start(config({{"configuration", "quorvand.example/v1"}}));
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(2));
  // Member order only, and an annotation the filter drops.
  applyConfig(R"({"b":"2", "a":"1"})", "one");
  api_.Apply(R"({"apiVersion":"quorvand.example/v1","kind":"Configuration","metadata":{"name":"c1","labels":{"l":"one"},"annotations":{"example.com/x":"two"}},"spec":{"b":"2","a":"1"}})");
  // Then a real change.
  applyConfig(R"({"a":"1","b":"3"})", "one");
  ASSERT_TRUE(waitLog(logs, "rebuild requested: quorvand.example/v1/configuration " + uid + " changed (1 pending)"));
  EXPECT_EQ(logs.Count("rebuild requested"), 1);
}

TEST_F(SourceTest, FailedPrepopulationCostsOneBatchedRebuild) {
  api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}}.dump());
  api_.Script(Fault{.method = "GET", .path = "/api/v1/namespaces", .status = 500});
  testsupport::LogCapture logs(kLogComponent, "debug");
  start(config({{"Namespace", "v1"}}));
  ASSERT_TRUE(waitLog(logs, "failed to pre-populate v1/Namespace objects, the first relist may rebuild the pods client once. "));
  ASSERT_TRUE(waitLog(logs, "appeared (2 pending)"));
  fireRebuildTimer();
  ASSERT_TRUE(waitLog(logs, "pods client created", 2));
  EXPECT_EQ(logs.Count("scheduling a rebuild of the pods client (2 requests)"), 1);
  ASSERT_FALSE(stop().has_value());
  EXPECT_EQ(logs.Count("pods client created"), 2);
}

TEST_F(SourceTest, ContextEndingDuringPrepopulation) {
  api_.Script(Fault{.method = "GET", .path = "/api/v1/namespaces", .hold_headers = true});
  testsupport::LogCapture logs(kLogComponent, "debug");
  start(config({{"Namespace", "v1"}}));
  ASSERT_TRUE(api_.WaitForHeld(1));
  auto err = stop();
  api_.ReleaseHeld();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(core::Is(err.error(), core::ErrCanceled));
  EXPECT_EQ(logs.Count("pods client created"), 1);
  EXPECT_EQ(logs.Count("Closing stream"), 1);
}

// A node that ran CronJobs holds thousands of finished pods the garbage
// collector has not removed yet: its pods list is paged (no streamed list
// here) past the pods one node runs, and completes without being cut and
// begun again for the time it takes. The unfinished pods are listed first:
// every running pod arrives with its own metadata, and the watch is open
// and collects a new pod, while the finished pods' list is held at its
// first page; once let go, the list completes, and a pod added later is
// collected by the watch. The stream's clock moves a second at a time
// while it waits.
struct LargeNodeCase {
  const char* name;
  int finished, running, listLimit;
  size_t pages;
};

void PrintTo(const LargeNodeCase& c, std::ostream* os) { *os << c.name; }

class SourceLargeNodeTest : public SourceTest, public ::testing::WithParamInterface<LargeNodeCase> {
 protected:
  void SetUp() override {
    auto pods = testsupport::kubeapi::Pods();
    pods.watchList = false;
    api_.AddResource(pods);
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(client::testing::Kind("quorvand.example", "Configuration", "configurations", false));
    api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}}}}.dump());
    client_ = client::testing::ClientFor(api_, core::RealClock(), GetParam().listLimit);
    meta_.FieldsSeparator = "_";
  }
};

TEST_P(SourceLargeNodeTest, ThousandsOfFinishedPodsDoNotKeepTheRunningOnesFromBeingCollected) {
  const LargeNodeCase& c = GetParam();
  const int every = c.finished / c.running;
  for (int i = 0; i < c.finished; ++i) {
    json p = pod(fmt::format("job-{:05}", i));
    p["status"]["phase"] = i % 2 == 0 ? "Succeeded" : "Failed";
    p["status"]["containerStatuses"][0]["state"] = {{"terminated", {{"exitCode", 0}}}};
    api_.Apply(p.dump());
  }
  std::map<std::string, std::string> running;  // uid -> name
  for (int i = 0; i < c.running; ++i) {
    // Names among the finished ones', so that they come on every page.
    json p = pod(fmt::format("job-{:05}-web", i * every));
    p["metadata"]["labels"] = {{"app", fmt::format("web-{}", i)}};
    p["status"]["phase"] = "Running";
    running[uidOf(api_.Apply(p.dump()))] = p["metadata"]["name"];
  }
  json first = pod("job-00000");
  first["status"]["phase"] = "Succeeded";
  first["status"]["containerStatuses"][0]["state"] = {{"terminated", {{"exitCode", 0}}}};
  const std::string firstFinished = uidOf(api_.Apply(first.dump()));
  api_.Script(Fault{.method = "GET", .path = "/api/v1/pods", .query_contains = "status.phase%3DSucceeded",
                    .hold_headers = true});
  auto conf = config();
  conf.StreamClock = &clock_;
  start(conf);
  ASSERT_TRUE(api_.WaitForHeld(1));
  for (const auto& [uid, name] : running) ASSERT_TRUE(sink_.waitFor("upsert " + uid)) << name;
  ASSERT_TRUE(api_.WaitForWatches(1));
  json meanwhile = pod("meanwhile");
  meanwhile["status"]["phase"] = "Running";
  const std::string meanwhileUID = uidOf(api_.Apply(meanwhile.dump()));
  ASSERT_TRUE(sink_.waitFor("upsert " + meanwhileUID));
  EXPECT_EQ(api_.Held(), 1);
  EXPECT_EQ(sink_.count("upsert " + firstFinished), 0);
  EXPECT_EQ(sink_.count("end"), 0);
  api_.ReleaseHeld();
  // Two minutes, and up to an hour of the stream's clock while it waits.
  core::Duration driven{};
  for (int i = 0; i < 120000 && sink_.count("end") == 0 && driven < 1h; ++i) {
    if (clock_.Waiters() > 0) {
      clock_.Advance(1s);
      driven += 1s;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sink_.count("end"), 1) << "the list did not complete; " << sink_.whats().size() << " calls, "
                                   << std::chrono::duration_cast<std::chrono::seconds>(driven).count()
                                   << " s of the clock driven";
  for (const auto& [uid, name] : running) {
    SCOPED_TRACE(name);
    auto got = std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("upsert " + uid));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, name);
    EXPECT_EQ(got->Namespace, "shop");
  }
  size_t pages = 0, lists = 0;
  for (const auto& r : api_.Requests())
    if (r.path == "/api/v1/pods" && !r.Param("watch")) {
      pages++;
      if (!r.Param("continue")) lists++;
    }
  EXPECT_EQ(pages, c.pages);
  EXPECT_EQ(lists, 3u);  // one list in three parts: unfinished, succeeded, failed
  EXPECT_GE(sink_.count("upsert " + firstFinished), 1);
  EXPECT_EQ(sink_.count("delete " + meanwhileUID), 0);
  ASSERT_TRUE(api_.WaitForWatches(1));
  json later = pod("later");
  later["status"]["phase"] = "Running";
  const std::string uid = uidOf(api_.Apply(later.dump()));
  ASSERT_TRUE(sink_.waitFor("upsert " + uid));
  EXPECT_EQ(std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("upsert " + uid))->Name, "later");
}

INSTANTIATE_TEST_SUITE_P(Nodes, SourceLargeNodeTest,
                         ::testing::Values(LargeNodeCase{"SixThousandInPagesOf500", 6000, 20, 0, 13},
                                           LargeNodeCase{"ThirtyThousandInPagesOf500", 30000, 50, 0, 61},
                                           LargeNodeCase{"EighteenThousandInPagesOf100", 18000, 50, 100, 181}),
                         [](const ::testing::TestParamInfo<LargeNodeCase>& info) { return std::string(info.param.name); });

// A pod that finishes between the unfinished pods' list and the finished
// pods' list is in both: the second leaves it to the watch, which holds its
// newer state, and so does it with a pod made and finished meanwhile. Each
// is reported once by a list or the watch and then for each change, never
// deleted.
TEST_F(SourceTest, APodThatFinishesBetweenTheTwoListsIsCollectedOnce) {
  json web = pod("web");
  web["status"]["phase"] = "Running";
  const std::string webUID = uidOf(api_.Apply(web.dump()));
  json done = pod("done");
  done["status"]["phase"] = "Succeeded";
  done["status"]["containerStatuses"][0]["state"] = {{"terminated", {{"exitCode", 0}}}};
  const std::string doneUID = uidOf(api_.Apply(done.dump()));
  api_.Script(Fault{.method = "GET", .path = "/api/v1/pods", .query_contains = "status.phase%3DSucceeded",
                    .hold_headers = true});
  start(config());
  ASSERT_TRUE(api_.WaitForHeld(1));
  ASSERT_TRUE(sink_.waitFor("upsert " + webUID));
  ASSERT_TRUE(api_.WaitForWatches(1));
  web["status"]["phase"] = "Succeeded";
  web["status"]["containerStatuses"][0]["state"] = {{"terminated", {{"exitCode", 0}}}};
  api_.Apply(web.dump());
  json quick = pod("quick");
  quick["status"] = done["status"];
  const std::string quickUID = uidOf(api_.Apply(quick.dump()));
  ASSERT_TRUE(sink_.waitFor("upsert " + quickUID));
  ASSERT_EQ(sink_.count("upsert " + webUID), 2);
  // Both are in the finished pods' list, which comes now.
  api_.ReleaseHeld();
  ASSERT_TRUE(sink_.waitFor("end"));
  EXPECT_EQ(sink_.count("upsert " + doneUID), 1);
  EXPECT_EQ(sink_.count("upsert " + webUID), 2);
  EXPECT_EQ(sink_.count("upsert " + quickUID), 1);
  for (const auto& uid : {webUID, doneUID, quickUID}) {
    EXPECT_EQ(sink_.count("delete " + uid), 0);
    EXPECT_EQ(sink_.count("final " + uid), 0);
  }
  EXPECT_EQ(std::dynamic_pointer_cast<const client::PodInfo>(sink_.last("upsert " + webUID))->Phase, "Succeeded");
  size_t lists = 0;
  for (const auto& r : api_.Requests())
    if (r.path == "/api/v1/pods" && !r.Param("watch") && !r.Param("continue")) lists++;
  EXPECT_EQ(lists, 3u);
}

// A relist of the node's pods whose server hands out new continue tokens
// for ever (one object a page) is paged slowly, not refused: the pods known
// stay collected (no enumeration ends, nothing is deleted) while it goes on,
// the pages it costs are few, and once the server lists again as it should,
// the list completes and a new pod is collected.
TEST_F(SourceTest, AnEndlessListIsPacedAndKeepsTheKnownPods) {
  const std::string p1 = uidOf(api_.Apply(pod("p1").dump()));
  auto c = config();
  c.StreamClock = &clock_;
  start(c);
  ASSERT_TRUE(sink_.waitFor("end"));
  ASSERT_TRUE(api_.WaitForWatches(1));
  sink_.clear();
  api_.ClearRequests();
  api_.Script(Fault{.method = "GET", .path = "/api/v1/pods", .query_contains = "limit=", .times = -1, .endless_list = 1});
  api_.SendWatchError(410, "too old resource version");
  auto pages = [&] {
    size_t n = 0;
    for (const auto& r : api_.Requests())
      if (r.path == "/api/v1/pods" && !r.Param("watch")) n++;
    return n;
  };
  // Three minutes of the clock, moved only while the stream waits.
  core::Duration driven{};
  for (int i = 0; i < 60000 && driven < 3min && pages() < 1000; ++i) {
    if (clock_.Waiters() > 0) {
      clock_.Advance(1s);
      driven += 1s;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(driven, 3min) << pages() << " pages asked";
  // 17 at once, 9 in the next 51 s, then 2 a minute.
  EXPECT_LE(pages(), 17u + 9u + 5u);
  EXPECT_GE(pages(), 17u + 9u);
  EXPECT_EQ(sink_.count("begin"), 1);
  EXPECT_EQ(sink_.count("end"), 0);
  EXPECT_EQ(sink_.count("delete " + p1), 0);
  EXPECT_EQ(sink_.count("final " + p1), 0);
  // The server mends: the next page is refused (its token is not one of
  // the real store's), and the list after the back-off completes.
  api_.ClearFaults();
  const std::string p2 = uidOf(api_.Apply(pod("p2").dump()));
  for (int i = 0; i < 60000 && sink_.count("end") == 0; ++i) {
    if (clock_.Waiters() > 0) clock_.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sink_.count("end"), 1);
  EXPECT_EQ(sink_.count("delete " + p1), 0);
  EXPECT_GE(sink_.count("upsert " + p1), 1);
  EXPECT_GE(sink_.count("upsert " + p2), 1);
}

// The pods watches fail while a watched kind changes every 2 s, so that the
// pods client is rebuilt every 2 s: a rebuilt client lists no sooner than the
// back-off its failures reached, so the back-off's waits of a minute are
// those of a client that is never rebuilt. The clock moves 100 ms a step
// while the pods stream backs off.
//
// A rebuild may land at the very step at which a wait ends, and whether it
// comes before the list begins or while the list or its watch request is
// on the way is up to the scheduler of the machine: in the second case the
// request is given up unrecorded and the rebuilt client lists again at
// once. That costs one more LIST for a wait at most, never another wait's
// worth, so the test counts the back-off's waits (how many failures it
// recorded) against the tight bound, and the LISTs against twice the
// waits.
struct ChurnCase {
  const char* name;
  Fault fault;  // what every pods watch request (or list) gets
  // Waits of the back-off at most in the first and in the second minute.
  int firstMinute = 12, secondMinute = 3;
};

void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class SourceChurnTest : public SourceTest, public ::testing::WithParamInterface<ChurnCase> {
 protected:
  struct counts {
    int firstMinute = 0, secondMinute = 0, rebuilds = 0, warnings = 0;
    int listsFirstMinute = 0, listsSecondMinute = 0;
  };
  counts run(bool churn) {
    testsupport::LogCapture logs(std::map<std::string, std::string>{{kLogComponent, "debug"}, {"core/kubernetes/api", "debug"}});
    api_.ClearRequests();
    api_.Script(GetParam().fault);
    auto c = config({{"Namespace", "v1"}});
    c.RebuildDelay = [] { return core::Duration(2s); };
    c.StreamClock = &clock_;
    start(c);
    auto lists = [&] {
      int n = 0;
      for (const auto& r : api_.Requests())
        // A list begins with its first part, the unfinished pods.
        if (r.path == "/api/v1/pods" && !r.Param("watch") && !r.Param("continue") &&
            r.Param("fieldSelector").value_or("").find("status.phase!=Succeeded") != std::string::npos)
          n++;
      return n;
    };
    core::Duration driven{};
    counts out;
    int changes = 0;
    for (int minute = 1; minute <= 2; ++minute) {
      for (int i = 0; i < 60000 && driven < std::chrono::minutes(minute); ++i) {
        // The rebuild scheduler always waits; the clock moves while the
        // pods stream waits too (backs off), so that a list, which takes
        // a few milliseconds, takes no time of the clock whatever the load.
        if (clock_.Waiters() > 1) {
          clock_.Advance(100ms);
          driven += 100ms;
          if (churn && driven % 2s == 0s)
            api_.Apply(json{{"apiVersion", "v1"},
                            {"kind", "Namespace"},
                            {"metadata", {{"name", "shop"}, {"labels", {{"v", std::to_string(++changes)}}}}}}
                           .dump());
        }
        std::this_thread::sleep_for(1ms);
      }
      const int waits = logs.Count("before the next list of v1/pod (");
      (minute == 1 ? out.firstMinute : out.secondMinute) = waits - out.firstMinute;
      (minute == 1 ? out.listsFirstMinute : out.listsSecondMinute) = lists() - out.listsFirstMinute;
    }
    EXPECT_EQ(driven, 2min) << "the source did not wait";
    out.rebuilds = logs.Count("rebuilding the pods client to apply watched metadata changes");
    out.warnings = logs.Count("watching v1/pod - fieldSelector=spec.nodeName%3Dnode-1 keeps failing");
    EXPECT_FALSE(stop().has_value());
    ctx_ = core::WithCancel(core::Background());
    result_ = {};
    return out;
  }
};

TEST_P(SourceChurnTest, RebuildsKeepThePodsBackOff) {
  const counts still = run(false);
  const counts churned = run(true);
  std::cout << GetParam().name << ": waits (LISTs) in the first and second minute without rebuilds "
            << still.firstMinute << " (" << still.listsFirstMinute << "), " << still.secondMinute << " ("
            << still.listsSecondMinute << "); with " << churned.rebuilds << " rebuilds " << churned.firstMinute << " ("
            << churned.listsFirstMinute << "), " << churned.secondMinute << " (" << churned.listsSecondMinute << ")"
            << std::endl;
  EXPECT_EQ(still.rebuilds, 0);
  EXPECT_GE(churned.rebuilds, 10) << "the watched kind did not churn";
  // The first minute waits after the lists at 0, 0.1, 0.3 ... 51.1 s (one
  // more when the first failure, an expired version, waits nothing), then
  // one each 30 s (and one more for where the minute falls). A server that
  // asks for 30 s in a Retry-After gets a wait of 30 s after each list, and
  // so a LIST each 30 s at most (one more for where the minute falls),
  // rebuilds or not.
  for (const counts& c : {still, churned}) {
    EXPECT_LE(c.firstMinute, GetParam().firstMinute);
    EXPECT_LE(c.secondMinute, GetParam().secondMinute);
    // A rebuild gives up at most the one list or watch request that was on
    // its way when a wait ended, and lists again at once.
    EXPECT_LE(c.listsFirstMinute, 2 * c.firstMinute + 1);
    EXPECT_LE(c.listsSecondMinute, 2 * c.secondMinute + 1);
  }
  // Warned once a minute, whatever the rebuilds.
  for (const counts& c : {still, churned}) {
    EXPECT_GE(c.warnings, 1);
    EXPECT_LE(c.warnings, 2);
  }
  // Rebuilds add at most one wait, where the minute falls: 29 LISTs a
  // minute came when each rebuild started the back-off afresh.
  EXPECT_LE(churned.firstMinute, still.firstMinute + 1);
  EXPECT_LE(churned.secondMinute, still.secondMinute + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SourceChurnTest,
    ::testing::Values(
        ChurnCase{"GoneOnTheWatchRequest",
                  {.method = "GET", .path = "/api/v1/pods", .query_contains = "watch=1", .times = -1, .status = 410}},
        ChurnCase{"ServerErrorOnTheWatchRequest",
                  {.method = "GET", .path = "/api/v1/pods", .query_contains = "watch=1", .times = -1, .status = 500}},
        ChurnCase{"TooManyRequestsOnTheWatchRequest",
                  {.method = "GET",
                   .path = "/api/v1/pods",
                   .query_contains = "watch=1",
                   .times = -1,
                   .status = 429,
                   .headers = {{"Retry-After", "30"}}},
                  4,
                  4}),
    [](const ::testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher
