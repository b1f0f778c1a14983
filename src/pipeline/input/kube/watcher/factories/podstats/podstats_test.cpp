/*
 * Drives the podstats factory through Plan and Build against small control-group trees in a
 * temporary directory, once as v1 and once as v2. Pods are built in memory, plan() turns one into
 * units, and built() builds those units. The maker handed to NewFactory records each input config
 * under its ID before it makes the real input, so the tests mostly judge what the factory asked
 * for and not what was read. That record is shared between the builds and the test bodies under
 * mu_, and handlers made through built() stay open until TearDown.
 */
#include "pipeline/input/kube/watcher/factories/podstats/podstats.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::kube::watcher::factories::podstats {
namespace {

using namespace std::chrono_literals;
using client::ContainerInfo;
using client::PodInfo;
namespace cgroup = system::cgroup;
namespace fakes = pipeline::output::testing;

// A cpuLimit of 0 stands for a container without a limit, which by the factory's rule leaves the
// whole pod unlimited. The namespace field repeats the one pod() sets, so templates find it on
// either level.
std::shared_ptr<ContainerInfo> container(const std::string& id, const std::string& name, int32_t pid,
                                         double cpuLimit = 0, const std::string& state = "Running") {
  auto c = std::make_shared<ContainerInfo>();
  c->Runtime = "containerd";
  c->ID = id;
  c->Name = name;
  c->Pid = pid;
  c->State = state;
  c->Limits.CPU = cpuLimit;
  c->StatFields = std::make_shared<pipeline::EventFields>();
  c->StatFields->V.insert_or_assign("kubernetes_container_name", name);
  c->StatFields->V.insert_or_assign("kubernetes_namespace", std::string("shop"));
  return c;
}

// Definitions reach the factory as pod annotations, so `ann` is how a test configures it.
// Containers are keyed by ID: two with the same ID would collapse into one.
std::shared_ptr<PodInfo> pod(std::vector<std::shared_ptr<ContainerInfo>> cs, std::map<std::string, std::string> ann = {}) {
  auto p = std::make_shared<PodInfo>();
  p->ID = "pod-uid";
  p->Name = "web-0";
  p->Namespace = "shop";
  p->Phase = "Running";
  p->Metadata.Fields = std::make_shared<pipeline::EventFields>();
  p->Metadata.Fields->V.insert_or_assign("kubernetes_namespace", std::string("shop"));
  p->Metadata.Fields->V.insert_or_assign("kubernetes_pod_name", std::string("web-0"));
  for (auto& [k, v] : ann) p->Metadata.Annotations[k] = v;
  for (auto& c : cs) p->Containers[c->ID] = c;
  return p;
}

// The factory over a cgroup v1 or v2 fixture tree and an output factory
// with a recording default output; every input config made is kept.
class PodStatsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A v2 hierarchy has cgroup.controllers at its root, a v1 hierarchy one directory per
    // controller; the tree is laid out to match the version named to NewRoot below.
    if (GetParam() == "2") tmp_.Write("cgroup.controllers", "");
    else tmp_.Write("cpu/cpu.shares", "1024\n");
    auto root = cgroup::NewRoot(std::make_shared<system::proc::testing::FakeInfo>(), tmp_.path().string(), GetParam());
    ASSERT_TRUE(root) << root.error().Message();
    root_ = *root;
    out_ = std::make_shared<fakes::RecordingOutput>("splunk");
    outputs_ = pipeline::output::NewFactory();
    outputs_->Register("", std::make_shared<fakes::FakeBuilder>("splunk", out_));
    outputs_->Register("splunk::other", std::make_shared<fakes::FakeBuilder>("splunk::other", out_));
    outputs_->Register("devnull", pipeline::output::devnull::NewBuilder());
    // Comes after the registrations because make() takes the default output from outputs_.
    factory_ = make(root_);
  }

  // `base` ends with this call although its address is passed on; that works because NewFactory
  // copies the base fields. A null `root` is allowed and surfaces only when a unit is built.
  std::shared_ptr<pipeline::watcher::Factory> make(std::shared_ptr<cgroup::Root> root) {
    pipeline::EventFields base;
    base.V.insert_or_assign("cluster", std::string("c1"));
    pipeline::EventAnnotations ann;
    ann.Index = "stats-idx";
    ann.Host = "node-1";
    auto tpl = pipeline::PipelineBuilder("stats").SetOutputBuilder(outputs_->Get(""));
    // The nulls are, in order, the pod filter, the container filter and the system info.
    auto f = NewFactory("kubetest", tpl, std::move(root), nullptr, nullptr, &base, ann, 30s, nullptr, "kubetest", {},
                        outputs_, [this](cgroup::InputConfig c) {
                          {
                            // The lock covers just the record and is released before the input is
                            // made. The config is copied here because the next statement moves it
                            // away.
                            std::lock_guard lock(mu_);
                            made_[c.ID] = c;
                          }
                          return cgroup::NewInput(std::move(c));
                        });
    EXPECT_TRUE(f);
    return *f;
  }

  // A failed Plan is recorded as a test failure and answered with an empty list, so the test goes
  // on without reading a missing value.
  std::vector<pipeline::watcher::Unit> plan(const std::shared_ptr<PodInfo>& p) {
    auto units = factory_->Plan(p);
    EXPECT_TRUE(units) << units.error().Message();
    return units ? *units : std::vector<pipeline::watcher::Unit>{};
  }

  // Builds every unit and answers the input config of the given id.
  cgroup::InputConfig built(const std::vector<pipeline::watcher::Unit>& units, const std::string& id) {
    for (const auto& u : units) {
      auto h = u.Build();
      EXPECT_TRUE(h) << h.error().Message();
      // Kept so that the inputs stay open while the test looks at their configs; TearDown closes
      // them.
      if (h && *h) handlers_.push_back(*h);
    }
    std::lock_guard lock(mu_);
    // An ID no input was made for yields a default config, and adds that entry to the map, so a
    // wrong ID shows up as failed expectations. The copy can be read after the lock is gone.
    return made_[id];
  }

  // Runs before the members are destroyed, so the handlers close while the factory, the outputs
  // and the tree still exist.
  void TearDown() override {
    for (auto& h : handlers_) (void)h->Close();
  }

  std::vector<std::string> keys(const std::vector<pipeline::watcher::Unit>& units) {
    std::vector<std::string> k;
    for (const auto& u : units) k.push_back(u.Key);
    return k;
  }

  // The marker tells a missing field from an empty one. A field that holds something other than a
  // string makes std::get throw, which fails the test.
  static std::string field(const cgroup::InputConfig& c, const std::string& name) {
    auto* v = c.Fields ? c.Fields->V.get(name) : nullptr;
    return v ? std::get<std::string>(*v) : "<absent>";
  }

  // Members are destroyed in reverse order, so the directory declared first is removed last, after
  // everything that may still refer to it.
  testsupport::TempDir tmp_;
  std::shared_ptr<cgroup::Root> root_;
  std::shared_ptr<fakes::RecordingOutput> out_;
  std::shared_ptr<pipeline::output::Factory> outputs_;
  std::shared_ptr<pipeline::watcher::Factory> factory_;
  std::mutex mu_;
  std::map<std::string, cgroup::InputConfig> made_;
  std::vector<std::shared_ptr<pipeline::watcher::Handler>> handlers_;
};

INSTANTIATE_TEST_SUITE_P(CgroupVersions, PodStatsTest, ::testing::Values("1", "2"));

// The containers are given as b, a, c to show that the result is sorted. Only a can lend the pod
// its process: b has pid 0 and c, with pid 7, is terminated.
TEST_P(PodStatsTest, PodUnitFirstThenLiveContainersByNameWithTheFirstPid) {
  EXPECT_EQ(factory_->Name(), "stats");
  auto units = plan(pod({container("id-b", "b", 0), container("id-a", "a", 42), container("id-c", "c", 7, 0, "Terminated")}));
  EXPECT_EQ(keys(units), (std::vector<std::string>{"pod", "a", "b"}));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].Source, "pod:pod-uid");
  EXPECT_EQ(units[1].Source, "container:id-a");
  EXPECT_TRUE(units[0].Ephemeral && units[1].Ephemeral);

  auto podCfg = built(units, "pod-uid");
  EXPECT_EQ(podCfg.PID, 42);
  // The pod and container a are configured with the same pid 42; the PID type is what separates
  // the pod's group (Parent) from the container's (Own).
  EXPECT_EQ(podCfg.PIDType, cgroup::PIDType::Parent);
  EXPECT_EQ(podCfg.Prefix, "kubetest.pod.");
  EXPECT_EQ(podCfg.Interval, 30s);
  EXPECT_EQ(podCfg.Annotations.Source, "/kubetest/pod/pod-uid");
  EXPECT_EQ(podCfg.Annotations.Index, "stats-idx");
  EXPECT_EQ(podCfg.Annotations.Host, "node-1");
  EXPECT_EQ(field(podCfg, "kubetest_stats_object"), "pod");
  EXPECT_EQ(field(podCfg, "cluster"), "c1");
  EXPECT_EQ(field(podCfg, "kubernetes_pod_name"), "web-0");
  EXPECT_FALSE(podCfg.CalculateLimits);

  // Taken only after built() has returned: built() locks the same non-recursive mutex, so holding
  // it across that call would deadlock.
  std::lock_guard lock(mu_);
  const auto& a = made_["id-a"];
  EXPECT_EQ(a.PID, 42);
  EXPECT_EQ(a.PIDType, cgroup::PIDType::Own);
  EXPECT_EQ(a.Prefix, "kubetest.container.");
  EXPECT_EQ(a.Annotations.Source, "/kubetest/container/id-a");
  EXPECT_EQ(field(a, "kubetest_stats_object"), "container");
  EXPECT_EQ(field(a, "kubernetes_container_name"), "a");
  // Uses count() because operator[] would create the entry whose absence is being checked.
  EXPECT_EQ(made_.count("id-c"), 0u);
}

TEST_P(PodStatsTest, PodResourcesHandedToTheInput) {
  struct Case {
    std::string name;
    std::vector<double> cpuLimits;  // one container each; the last is terminated when `terminatedLast`
    bool terminatedLast;
    double podCPULimit;
    double podMemRequest;
    double wantCPULimit;   // percent
    double wantCPURequest; // percent
    double wantMemRequest;
  };
  // CPU reaches the input as percent of one core. Limits 0.5 + 0.25 give 75 and requests 0.1 + 0.2
  // give 30. In the second row one limit is 0, so the pod's is 0 while requests still add up. In
  // the third the last container is terminated, leaving 50, 10 and 1000. In the fourth the pod's
  // own 2 cores give 200 and its 5000 bytes replace 3000, but the CPU request, not set on the pod,
  // remains the sum.
  const std::vector<Case> cases = {
      {"sum of live limits", {0.5, 0.25}, false, 0, 0, 75, 30, 3000},
      {"an unlimited container leaves the pod unlimited", {0.5, 0}, false, 0, 0, 0, 30, 3000},
      {"a terminated container counts for nothing", {0.5, 0}, true, 0, 0, 50, 10, 1000},
      {"pod-level values replace the sums", {0.5, 0.25}, false, 2, 5000, 200, 30, 5000},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<ContainerInfo>> cs;
    for (size_t i = 0; i < c.cpuLimits.size(); i++) {
      const bool term = c.terminatedLast && i + 1 == c.cpuLimits.size();
      auto ci = container("id-" + std::to_string(i), "c" + std::to_string(i), 10 + int(i), c.cpuLimits[i],
                          term ? "Terminated" : "Running");
      // The two containers request different amounts, so a sum reveals which of them was counted.
      ci->Requests.CPU = i == 0 ? 0.1 : 0.2;
      ci->Requests.Memory = i == 0 ? 1000 : 2000;
      cs.push_back(ci);
    }
    auto p = pod(cs);
    // Zero leaves the pod-level value unset, so the first three rows exercise the sums.
    p->Limits.CPU = c.podCPULimit;
    p->Requests.Memory = c.podMemRequest;
    auto cfg = built(plan(p), "pod-uid");
    EXPECT_DOUBLE_EQ(cfg.CPULimit, c.wantCPULimit) << c.name;
    // The tolerance of a few units in the last place matters: 0.1 + 0.2 is not exactly 0.3 in
    // binary, so an exact comparison with 30 could fail.
    EXPECT_DOUBLE_EQ(cfg.CPURequest, c.wantCPURequest) << c.name;
    EXPECT_DOUBLE_EQ(cfg.MemoryRequest, c.wantMemRequest) << c.name;
    // Container 0 is live in every row and has pid 10 + 0; a terminated second container must not
    // change the choice.
    EXPECT_EQ(cfg.PID, 10) << c.name;
  }
}

TEST_P(PodStatsTest, StaticPodIsKeyedByItsHashAndContainerPodIsRenamed) {
  auto p = pod({container("id-a", "pod", 5)},
               {{"kubernetes.io/config.hash", "0f3e9a"}, {"kubernetes.io/config.mirror", "0f3e9a"}});
  auto units = plan(p);
  // A container that is itself named "pod" would clash with the key of the pod's unit, hence the
  // prefix.
  EXPECT_EQ(keys(units), (std::vector<std::string>{"pod", "container:pod"}));
  // With both annotations present and equal, the hash takes the UID's place in the unit's source
  // and in the ID of the input config.
  EXPECT_EQ(units[0].Source, "pod:0f3e9a");
  auto cfg = built(units, "0f3e9a");
  EXPECT_EQ(cfg.ID, "0f3e9a");
  EXPECT_EQ(cfg.Annotations.Source, "/kubetest/pod/pod-uid");  // the default source keeps the ID

  // A hash that is not one plain path component is not used as a key.
  auto bad = plan(pod({container("id-a", "a", 5)},
                      {{"kubernetes.io/config.hash", "../../etc"}, {"kubernetes.io/config.mirror", "../../etc"}}));
  ASSERT_FALSE(bad.empty());
  EXPECT_EQ(bad[0].Source, "pod:pod-uid");
}

// A pod reports the figures of the control group its config.hash names
// only when it is a static pod's mirror that names no other pod of the node.
TEST_P(PodStatsTest, TheHashKeysThePodOnlyByTheKubeletFolderRule) {
  using Annotations = std::map<std::string, std::string>;
  // Both annotations carry the same value, the shape of a static pod's mirror; the second row
  // drops config.mirror to show that the hash alone is not enough.
  const Annotations mirrorOfBank = {{"kubernetes.io/config.hash", "bank-uid"},
                                    {"kubernetes.io/config.mirror", "bank-uid"}};
  struct Case {
    std::string name;
    Annotations annotations;
    std::vector<std::pair<std::string, Annotations>> others;  // other pods of the node
    std::string want;
  };
  // In the third row the node has a real pod with UID bank-uid, so following the hash would report
  // that pod's figures under this one. In the fourth, twin-uid makes the same claim, and the pod
  // falls back to its own UID.
  const std::vector<Case> cases = {
      {"mirror pod", mirrorOfBank, {}, "bank-uid"},
      {"hash without config.mirror", {{"kubernetes.io/config.hash", "bank-uid"}}, {}, "pod-uid"},
      {"hash is another known pod's uid", mirrorOfBank, {{"bank-uid", {}}}, "pod-uid"},
      {"two pods claim the hash", mirrorOfBank, {{"twin-uid", mirrorOfBank}}, "pod-uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // Three rows expect "pod-uid"; without clearing, a config left by an earlier row could
      // satisfy a later one.
      made_.clear();
    }
    testsupport::LogCapture logs;
    auto book = std::make_shared<client::KubeletPods>();
    for (const auto& [uid, a] : c.others) {
      auto other = pod({container("id-" + uid, "o", 3)}, a);
      other->ID = uid;
      book->Put(other, true);
    }
    auto p = pod({container("id-a", "a", 5)}, c.annotations);
    // The book is how a pod learns of its neighbours. It is filled before Plan because Plan
    // already fixes the chosen ID in the unit's source.
    p->NodePods = book;
    book->Put(p, true);
    auto units = plan(p);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units[0].Source, "pod:" + c.want);
    EXPECT_EQ(built(units, c.want).ID, c.want);
    // Planning and building have both run by now, so a refused hash must be warned about once in
    // total, and an accepted one not at all.
    EXPECT_EQ(logs.CountLevel("WARN"), c.want == "pod-uid" ? 1 : 0) << logs.Text();
  }
}

TEST_P(PodStatsTest, DefinitionsShapeThePipelines) {
  // A name starting with "b--" addresses container b alone, one without a prefix the whole pod.
  // The intervals therefore come out as 10s for a, 20s for b and the configured 30s for the pod's
  // own pipeline.
  auto p = pod({container("id-a", "a", 5), container("id-b", "b", 6)},
               {{"quorvand.example/stats-source", "src-{{kubernetes_namespace}}"},
                {"quorvand.example/stats-interval", "10s"},
                {"quorvand.example/b--stats-interval", "20s"},
                {"quorvand.example/stats-type", "t1"}});
  auto podCfg = built(plan(p), "pod-uid");
  EXPECT_EQ(podCfg.Annotations.Source, "src-shop");  // expanded on the pod pipeline
  EXPECT_EQ(podCfg.Annotations.Type, "t1");
  EXPECT_EQ(podCfg.Interval, 30s);  // the pod pipeline always takes the section's
  std::lock_guard lock(mu_);
  EXPECT_EQ(made_["id-a"].Annotations.Source, "src-{{kubernetes_namespace}}");  // as it stands
  EXPECT_EQ(made_["id-a"].Interval, 10s);  // the pod-wide entry
  EXPECT_EQ(made_["id-b"].Interval, 20s);  // its own entry
}

TEST_P(PodStatsTest, NothingPlannedForDisabledStoppedOrForeignObjects) {
  // A null object fails, unlike a pod that is merely not sampled, which gives an empty list and no
  // error.
  EXPECT_EQ(factory_->Plan(nullptr).error().Message(), "invalid type");
  // The capture is lowered to debug because the skip messages are logged at that level.
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  EXPECT_TRUE(plan(pod({container("id-a", "a", 5)}, {{"quorvand.example/stats-disabled", "true"}})).empty());
  // The pod-wide switch is reported for the pod's unit and again for its container.
  EXPECT_EQ(logs.Count("DEBUG", "disabled for pod-uid"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "disabled for pod-uid - a"), 1);
  // Records sent to devnull would be discarded, so no unit is planned for them.
  EXPECT_TRUE(plan(pod({container("id-a", "a", 5)}, {{"quorvand.example/stats-output", "devnull"}})).empty());

  // Disabling a single container takes away its unit alone; the pod as a whole is still sampled.
  auto one = plan(pod({container("id-a", "a", 5), container("id-b", "b", 6)},
                      {{"quorvand.example/b--stats-disabled", "true"}}));
  EXPECT_EQ(keys(one), (std::vector<std::string>{"pod", "a"}));
  EXPECT_EQ(logs.Count("disabled for pod-uid - b"), 1);

  struct Case {
    std::string name;
    std::function<void(PodInfo&)> change;
  };
  const std::vector<Case> cases = {
      {"deleted", [](PodInfo& p) { p.Deleted = true; }},
      {"succeeded", [](PodInfo& p) { p.Phase = "Succeeded"; }},
      {"failed", [](PodInfo& p) { p.Phase = "Failed"; }},
      {"all terminated", [](PodInfo& p) { p.Containers.begin()->second->State = "Terminated"; }},
      {"no containers", [](PodInfo& p) { p.Containers.clear(); }},
  };
  int stopped = 0;
  for (const auto& c : cases) {
    auto p = pod({container("id-a", "a", 5)});
    // Each row starts from a pod that would be sampled and changes one thing, so the empty plan
    // can only come from that change.
    c.change(*p);
    EXPECT_TRUE(plan(p).empty()) << c.name;
    // The capture spans all rows, so the expected count grows by one per row; a row that logged
    // twice or not at all would fail.
    EXPECT_EQ(logs.Count("no stats for stopped pod pod-uid"), ++stopped) << c.name;
  }
}

TEST_P(PodStatsTest, FingerprintsFollowPidAndResources) {
  auto first = plan(pod({container("id-a", "a", 5, 0.5)}));
  auto newPid = plan(pod({container("id-a", "a", 6, 0.5)}));
  auto newLimit = plan(pod({container("id-a", "a", 5, 0.25)}));
  // Built from fresh objects with equal content, so a fingerprint that depended on addresses would
  // differ here.
  auto same = plan(pod({container("id-a", "a", 5, 0.5)}));
  ASSERT_EQ(first.size(), 2u);
  // Index 0 is the pod's unit and 1 the container's. Both must react to pid 5 becoming 6 and to
  // the limit going from 0.5 to 0.25, since both configs are derived from them.
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(first[i].Fingerprint, same[i].Fingerprint) << i;
    EXPECT_NE(first[i].Fingerprint, newPid[i].Fingerprint) << i;
    EXPECT_NE(first[i].Fingerprint, newLimit[i].Fingerprint) << i;
  }
}

TEST_P(PodStatsTest, GaugeFollowsBuiltAndClosedUnits) {
  auto* gauge = core::metrics::GetGauge("kubetest_handlers(name=stats)", "");
  // The gauge is found by name and outlives a single test, so only the difference from this
  // reading means anything.
  const int64_t before = gauge->Get().Value;
  auto units = plan(pod({container("id-a", "a", 5)}));
  std::vector<std::shared_ptr<pipeline::watcher::Handler>> hs;
  // Builds directly instead of through built(), because the handlers have to be closed within the
  // test to see the gauge fall.
  for (auto& u : units) {
    auto h = u.Build();
    ASSERT_TRUE(h && *h);
    hs.push_back(*h);
  }
  // One for the pod's unit and one for container a.
  EXPECT_EQ(gauge->Get().Value, before + 2);
  for (auto& h : hs) ASSERT_TRUE(h->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_P(PodStatsTest, BadInputIsReportedNotFatal) {
  testsupport::LogCapture logs;
  // An indexed or multiple output falls back to the default one.
  auto p = pod({container("id-a", "a", 5)}, {{"quorvand.example/stats-output", "splunk::other,splunk"}});
  auto units = plan(p);
  // An unusable output does not cost the pod its units; they are planned and built with the
  // default output.
  ASSERT_EQ(units.size(), 2u);
  built(units, "pod-uid");
  // The expected two messages are one per unit.
  EXPECT_EQ(logs.Count("pod stats input does not support index override with output, or multiple output "
                       "definitions. using the default output instead. pod web-0 (pod-uid)"),
            2);

  // A value the annotation parser refuses: warned about, the section's
  // settings are used.
  auto q = pod({container("id-a", "a", 5)}, {{"quorvand.example/stats-interval", "soon"}});
  auto cfg = built(plan(q), "pod-uid");
  // Asks for at least one message, leaving open how often the same refusal is repeated.
  EXPECT_GE(logs.Count("shop/web-0: "), 1);
  EXPECT_EQ(cfg.Interval, 30s);

  // Without a hierarchy the input cannot be made: a build error to retry.
  factory_ = make(nullptr);
  // Planning succeeds without a hierarchy; the error appears only when a unit is built.
  auto none = plan(pod({container("id-a", "a", 5)}));
  ASSERT_FALSE(none.empty());
  auto h = none[0].Build();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "failed to construct input. cgroup: Root is required");
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::podstats
