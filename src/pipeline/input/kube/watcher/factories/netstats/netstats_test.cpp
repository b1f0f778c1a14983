/*
 * Drives the network statistics factory against a fake proc tree, a settable clock and recording
 * outputs, and checks both what it plans and what its builds produce. A test makes a pod with the
 * helpers, plans it through the fixture and, where needed, builds the resulting unit. The injected
 * input maker stores each config before it makes or refuses the input, so a test can inspect even
 * a failed build. The claim tests depend on the order of clock moves and builds, because the
 * factory carries state from one build to the next.
 */
#include "pipeline/input/kube/watcher/factories/netstats/netstats.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::kube::watcher::factories::netstats {
namespace {

using namespace std::chrono_literals;
using client::ContainerInfo;
using client::PodInfo;
namespace fakes = pipeline::output::testing;
namespace sysnet = system::netstats;
namespace proc = system::proc::testing;

// The fixture's clock starts here and is not moved before the factory is made, so this is also the
// start time the factory notes. Pods that start earlier count as older than the agent.
const core::WallTime kAgentStart = core::WallTime(std::chrono::seconds(1'700'000'000));

// A pid of 0 stands for a container without a process, although its state still says Running.
std::shared_ptr<ContainerInfo> container(const std::string& id, const std::string& name, int32_t pid) {
  auto c = std::make_shared<ContainerInfo>();
  c->ID = id;
  c->Name = name;
  c->Pid = pid;
  c->State = "Running";
  return c;
}

// Containers are keyed by ID, so two with the same ID would collapse into one. The default start
// time is the empty value, which the tests use for a pod whose start is unknown.
std::shared_ptr<PodInfo> pod(std::vector<std::shared_ptr<ContainerInfo>> cs, const std::string& id = "pod-uid",
                             core::WallTime start = {}) {
  auto p = std::make_shared<PodInfo>();
  p->ID = id;
  p->Name = "web-0";
  p->Namespace = "shop";
  p->Phase = "Running";
  p->StartTime = start;
  p->Metadata.Fields = std::make_shared<pipeline::EventFields>();
  p->Metadata.Fields->V.insert_or_assign("kubernetes_namespace", std::string("shop"));
  for (auto& c : cs) p->Containers[c->ID] = c;
  return p;
}

// The factory over a proc fixture whose processes 1, 10 and 20 have a
// net/dev table and a namespace file, a recording default output and a
// driven clock; every input config made is kept, and the next `failInputs`
// inputs are refused.
class NetStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process 1 supplies the host's namespace path, while 10 and 20 are the pids that the tests
    // give to containers.
    for (const std::string pid : {"1", "10", "20"}) {
      proc::FakeProcess p;
      p.pid = pid;
      p.threads.clear();
      proc::WriteProcess(tmp_.path(), p);
      tmp_.Write(pid + "/net/dev",
                 "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|"
                 "bytes packets errs drop fifo colls carrier compressed\n  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
      tmp_.Write(pid + "/ns/net", "net:[4026531840]");
    }
    out_ = std::make_shared<fakes::RecordingOutput>("splunk");
    outputs_->Register("", std::make_shared<fakes::FakeBuilder>("splunk", out_));
    outputs_->Register("devnull", pipeline::output::devnull::NewBuilder());
    // This comes last because make() asks outputs_ for the default output, which has to be
    // registered by then.
    factory_ = make();
  }
  void TearDown() override {
    for (auto& h : handlers_) (void)h->Close();
  }

  // Also usable for a second factory on the same fixture. The input maker captures the fixture, so
  // units must not be built after the fixture is gone.
  std::shared_ptr<pipeline::watcher::Factory> make() {
    pipeline::EventFields base;
    base.V.insert_or_assign("cluster", std::string("c1"));
    pipeline::EventAnnotations ann;
    ann.Index = "{{kubernetes_namespace}}-net";
    auto tpl = pipeline::PipelineBuilder("kubetest-netstats").SetOutputBuilder(outputs_->Get(""));
    auto f = NewFactory("kubetest", tpl, tmp_.path().string(), &base, ann, 30s, "kubetest", {}, outputs_, &clock_,
                        [this](sysnet::Config c) -> core::Result<std::shared_ptr<pipeline::Input>> {
                          std::lock_guard lock(mu_);
                          // Recorded before the refusal below, so made_.back() is the config of
                          // the latest attempt whether or not it succeeded.
                          made_.push_back(c);
                          if (failInputs_ > 0) {
                            failInputs_--;
                            return core::Fail("refused");
                          }
                          return sysnet::NewInput(std::move(c));
                        });
    EXPECT_TRUE(f);
    return *f;
  }

  std::vector<pipeline::watcher::Unit> plan(const std::shared_ptr<PodInfo>& p) {
    auto units = factory_->Plan(p);
    EXPECT_TRUE(units) << units.error().Message();
    return units ? *units : std::vector<pipeline::watcher::Unit>{};
  }

  // Builds the pod's unit; answers whether its input counts from zero.
  std::optional<bool> buildFromZero(const std::shared_ptr<PodInfo>& p) {
    // An empty optional means there was not exactly one unit or its build failed. It equals
    // neither true nor false, so a test that compares the answer with false also proves that the
    // build worked.
    auto units = plan(p);
    if (units.size() != 1) return std::nullopt;
    auto h = units[0].Build();
    // Taken only after Build has returned: the input maker locks the same non-recursive mutex
    // during the build, so locking earlier would deadlock.
    std::lock_guard lock(mu_);
    if (!h) return std::nullopt;
    if (*h) handlers_.push_back(*h);
    return made_.back().FromZero;
  }

  // Declared before factory_, and so destroyed after it, because the factory keeps a pointer to
  // this clock.
  core::FakeClock clock_{kAgentStart};
  testsupport::TempDir tmp_;
  std::shared_ptr<fakes::RecordingOutput> out_;
  std::shared_ptr<pipeline::output::Factory> outputs_ = pipeline::output::NewFactory();
  std::shared_ptr<pipeline::watcher::Factory> factory_;
  std::mutex mu_;
  std::vector<sysnet::Config> made_;
  int failInputs_ = 0;
  std::vector<std::shared_ptr<pipeline::watcher::Handler>> handlers_;
};

TEST_F(NetStatsTest, OneUnitThroughTheSmallestNamedContainerWithAPid) {
  EXPECT_EQ(factory_->Name(), "net_stats");
  // Container "0" sorts first but has no pid, so it is passed over. Of the other two, "a" with pid
  // 10 wins over "b" with pid 20, though "b" is listed first.
  auto units = plan(pod({container("id-b", "b", 20), container("id-a", "a", 10), container("id-0", "0", 0)}));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].Key, "pod");
  EXPECT_TRUE(units[0].Ephemeral);
  EXPECT_EQ(units[0].Source, tmp_.path().string() + "/10/net");
  auto h = units[0].Build();
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().Message());
  handlers_.push_back(*h);
  std::lock_guard lock(mu_);
  ASSERT_EQ(made_.size(), 1u);
  const auto& c = made_[0];
  EXPECT_EQ(c.Path, tmp_.path().string() + "/10/net/dev");
  EXPECT_EQ(c.NsPath, tmp_.path().string() + "/10/ns/net");
  EXPECT_EQ(c.HostNSPath, tmp_.path().string() + "/1/ns/net");
  EXPECT_EQ(c.Owner, "id-a");
  EXPECT_EQ(c.Prefix, "kubetest.net.");
  EXPECT_EQ(c.Interval, 30s);
  EXPECT_EQ(c.Annotations.Source, "/kubetest/pod/pod-uid");
  // The template "{{kubernetes_namespace}}-net" is filled from the pod's own field, whose value is
  // "shop".
  EXPECT_EQ(c.Annotations.Index, "shop-net");
  auto* object = c.Fields->V.get("kubetest_stats_object");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(std::get<std::string>(*object), "pod");
  // The pod has no start time, so nothing shows that it began while the agent was running.
  EXPECT_FALSE(c.FromZero);
}

TEST_F(NetStatsTest, PodsWithoutAUnit) {
  // The reasons for skipping a pod are looked for at debug level. Every pod here has the same ID,
  // so the message text tells the cases apart.
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  EXPECT_EQ(factory_->Plan(nullptr).error().Message(), "invalid type");
  EXPECT_TRUE(plan(pod({container("id-a", "a", 0)})).empty());
  EXPECT_EQ(logs.Count("cannot collect network stats for pod pod-uid: no container with a pid"), 1);
  auto host = pod({container("id-a", "a", 10)});
  host->HostNetwork = true;
  EXPECT_TRUE(plan(host).empty());
  EXPECT_EQ(logs.Count("ignoring pod on host network pod-uid"), 1);
  auto stopped = pod({container("id-a", "a", 10)});
  stopped->Phase = "Succeeded";
  EXPECT_TRUE(plan(stopped).empty());
  EXPECT_EQ(logs.Count("no stats for stopped pod pod-uid"), 1);
  auto off = pod({container("id-a", "a", 10)});
  off->Metadata.Annotations["quorvand.example/netstats-disabled"] = "true";
  EXPECT_TRUE(plan(off).empty());
  EXPECT_EQ(logs.Count("disabled for pod-uid"), 1);
  auto toDevNull = pod({container("id-a", "a", 10)});
  toDevNull->Metadata.Annotations["quorvand.example/netstats-output"] = "devnull";
  EXPECT_TRUE(plan(toDevNull).empty());
}

TEST_F(NetStatsTest, FirstReadingCountsFromZeroOncePerYoungPod) {
  // The pod starts 5 s after the agent and is built at 10 s, when it is 5 s old and inside the 30
  // s interval. The second build differs only in that the claim has already been handed out.
  auto young = pod({container("id-a", "a", 10)}, "young", kAgentStart + 5s);
  clock_.Advance(10s);
  EXPECT_EQ(buildFromZero(young), true);
  clock_.Advance(10s);  // 15 s after its start: still within the interval
  EXPECT_EQ(buildFromZero(young), false);

  auto old = pod({container("id-a", "a", 10)}, "old", kAgentStart - 5s);
  EXPECT_EQ(buildFromZero(old), false);
  auto unknown = pod({container("id-a", "a", 10)}, "unknown");
  EXPECT_EQ(buildFromZero(unknown), false);

  // Past one interval after its start a pod is not counted from zero.
  auto late = pod({container("id-a", "a", 10)}, "late", kAgentStart + 1s);
  // The pod started at 1 s, so it is now 39 s old, past the 30 s interval, although it did start
  // after the agent.
  clock_.Advance(20s);  // 40 s after the agent
  EXPECT_EQ(buildFromZero(late), false);
}

TEST_F(NetStatsTest, ClockSteppingBackUsesTheLatestReading) {
  // This build makes 40 s the latest reading the factory has seen. The second pod started at 5 s
  // and is therefore judged 35 s old, not 1 s.
  clock_.Advance(40s);
  auto first = pod({container("id-a", "a", 10)}, "first", kAgentStart + 30s);
  EXPECT_EQ(buildFromZero(first), true);  // 10 s after its start
  clock_.Set(kAgentStart + 6s);           // the wall clock steps back
  // By the stepped clock this pod would be 1 s old; by the latest reading
  // it is older than one interval.
  auto second = pod({container("id-a", "a", 10)}, "second", kAgentStart + 5s);
  EXPECT_EQ(buildFromZero(second), false);
}

TEST_F(NetStatsTest, FailedBuildGivesTheClaimBack) {
  auto young = pod({container("id-a", "a", 10)}, "young", kAgentStart + 5s);
  clock_.Advance(10s);
  // Refuses just one input: the maker counts this down to 0, so the retry at the end goes through.
  failInputs_ = 1;
  auto units = plan(young);
  ASSERT_EQ(units.size(), 1u);
  auto h = units[0].Build();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "failed to build net stats input. refused");
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(made_.back().FromZero);
  }
  EXPECT_EQ(buildFromZero(young), true);  // the retry claims it again
}

TEST_F(NetStatsTest, GaugeAndHandlerFollowTheUnit) {
  auto* gauge = core::metrics::GetGauge("kubetest_handlers(name=net_stats)", "");
  // The gauge is looked up by name and shared by the factories of the other tests in this process,
  // so only the difference from this reading means anything.
  const int64_t before = gauge->Get().Value;
  auto units = plan(pod({container("id-a", "a", 10)}));
  ASSERT_EQ(units.size(), 1u);
  auto h = units[0].Build();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE((*h)->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_F(NetStatsTest, IndexedOutputWarnsAndUsesTheDefault) {
  testsupport::LogCapture logs;
  auto p = pod({container("id-a", "a", 10)});
  // Two definitions, each with an index, cannot be honoured by this input. The build still
  // succeeds on the default output and leaves one warning that names the pod.
  p->Metadata.Annotations["quorvand.example/netstats-output"] = "splunk::a,splunk::b";
  EXPECT_EQ(buildFromZero(p), false);
  EXPECT_EQ(logs.Count("net stats input does not support index override with output, or multiple output "
                       "definitions. using the default output instead. pod web-0 (pod-uid)"),
            1);
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::netstats
