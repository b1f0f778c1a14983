/*
 * Tests the socket-table factory from planning to closed handlers, using pods made in memory and
 * an empty temporary directory as the proc root. Pod annotations drive the per-container settings,
 * and the fixture's input maker records each Config before it builds the real input. Tests can
 * therefore check the planned units, the configs that the builds produce, the log lines and the
 * gauge. Configs appear only after a unit is built; planning alone records none.
 */
#include "pipeline/input/kube/watcher/factories/netsockettable/netsockettable.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::kube::watcher::factories::netsockettable {
namespace {

using namespace std::chrono_literals;
using client::ContainerInfo;
using client::PodInfo;
namespace fakes = pipeline::output::testing;
namespace nst = system::netsockettable;

// The container's own name field is set here so that a test can see it arrive in the built config.
std::shared_ptr<ContainerInfo> container(const std::string& id, const std::string& name, int32_t pid) {
  auto c = std::make_shared<ContainerInfo>();
  c->ID = id;
  c->Name = name;
  c->Pid = pid;
  c->State = "Running";
  c->Fields = std::make_shared<pipeline::EventFields>();
  c->Fields->V.insert_or_assign("kubernetes_container_name", name);
  return c;
}

// Containers are stored by id while units are keyed by name, so the order of the plan has to come
// from the factory. Annotations carry the settings under test.
std::shared_ptr<PodInfo> pod(std::vector<std::shared_ptr<ContainerInfo>> cs, std::map<std::string, std::string> ann = {}) {
  auto p = std::make_shared<PodInfo>();
  p->ID = "pod-uid";
  p->Name = "web-0";
  p->Namespace = "shop";
  p->Phase = "Running";
  for (auto& [k, v] : ann) p->Metadata.Annotations[k] = v;
  for (auto& c : cs) p->Containers[c->ID] = c;
  return p;
}

class NetSocketTableTest : public ::testing::Test {
 protected:
  // The outputs are registered first because the template asks for the default one straight away.
  void SetUp() override {
    out_ = std::make_shared<fakes::RecordingOutput>("splunk");
    outputs_->Register("", std::make_shared<fakes::FakeBuilder>("splunk", out_));
    outputs_->Register("devnull", pipeline::output::devnull::NewBuilder());
    pipeline::EventAnnotations ann;
    ann.Type = "sockets";
    auto tpl = pipeline::PipelineBuilder("kubetest-net-sock-table").SetOutputBuilder(outputs_->Get(""));
    // The 30s interval and the group flag set to true are the defaults that tests compare with.
    // The null fields argument leaves the base set empty, so fields found in a config come from
    // the container.
    auto f = NewFactory("kubetest", tpl, tmp_.path().string(), nullptr, ann, 30s, true, resolver_, outputs_,
                        [this](nst::Config c) {
                          std::lock_guard lock(mu_);
                          // Stored as a copy before the move, because the real input consumes the
                          // config.
                          made_.push_back(c);
                          return nst::NewInput(std::move(c));
                        });
    ASSERT_TRUE(f);
    factory_ = *f;
  }

  std::vector<pipeline::watcher::Unit> plan(const std::shared_ptr<PodInfo>& p) {
    auto units = factory_->Plan(p);
    EXPECT_TRUE(units) << units.error().Message();
    // A failed plan is reported above and becomes an empty list, so the calling test can go on
    // without reading a missing value.
    return units ? *units : std::vector<pipeline::watcher::Unit>{};
  }
  static std::vector<std::string> keys(const std::vector<pipeline::watcher::Unit>& units) {
    std::vector<std::string> k;
    for (const auto& u : units) k.push_back(u.Key);
    return k;
  }
  // Builds and closes every unit; answers the configs made.
  std::vector<nst::Config> buildAll(const std::vector<pipeline::watcher::Unit>& units) {
    // Builds in unit order, so configs[i] belongs to units[i] when each build succeeds.
    for (const auto& u : units) {
      auto h = u.Build();
      EXPECT_TRUE(h && *h);
      if (h && *h) {
        EXPECT_TRUE((*h)->Close());
      }
    }
    std::lock_guard lock(mu_);
    // Takes the recorded configs and leaves the list empty, so a later call returns only its own.
    return std::exchange(made_, {});
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<fakes::RecordingOutput> out_;
  std::shared_ptr<pipeline::output::Factory> outputs_ = pipeline::output::NewFactory();
  std::shared_ptr<nst::IPResolver> resolver_ = nst::NewIPResolver();
  std::shared_ptr<pipeline::watcher::Factory> factory_;
  std::mutex mu_;
  std::vector<nst::Config> made_;
};

TEST_F(NetSocketTableTest, OneUnitPerContainerWithAPidSortedByName) {
  EXPECT_EQ(factory_->Name(), "net_socket_table");
  // Debug level is needed because the line about pid 0 is logged at that level.
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  auto units = plan(pod({container("id-app", "app", 10), container("id-side", "sidecar", 0)}));
  EXPECT_EQ(keys(units), (std::vector<std::string>{"app"}));
  EXPECT_EQ(logs.Count("cannot collect network stats for container with pid 0. id-side"), 1);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].Source, tmp_.path().string() + "/10/net");
  EXPECT_TRUE(units[0].Ephemeral);

  // Given as web then api, the units come back as api then web.
  EXPECT_EQ(keys(plan(pod({container("id-w", "web", 10), container("id-a", "api", 11)}))),
            (std::vector<std::string>{"api", "web"}));

  auto configs = buildAll(units);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].Path, tmp_.path().string() + "/10/net");
  EXPECT_EQ(configs[0].Resolver, resolver_);
  EXPECT_TRUE(configs[0].Group);
  EXPECT_EQ(configs[0].Interval, 30s);
  // The fixture sets no Source, so the default is built from product "kubetest" and the container
  // id.
  EXPECT_EQ(configs[0].Annotations.Source, "/kubetest/container/id-app");
  EXPECT_EQ(configs[0].Annotations.Type, "sockets");
  auto* name = configs[0].Fields->V.get("kubernetes_container_name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::get<std::string>(*name), "app");
}

TEST_F(NetSocketTableTest, ContainerDefinitionsAreTheirOwn) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  // The "web--" prefix limits the setting to the container web, so api still gets its unit.
  auto disabled = plan(pod({container("id-w", "web", 10), container("id-a", "api", 11)},
                           {{"quorvand.example/web--nettable-disabled", "true"}}));
  EXPECT_EQ(keys(disabled), (std::vector<std::string>{"api"}));
  EXPECT_EQ(logs.Count("disabled for pod-uid - web-0"), 1);

  // Only web overrides group and interval. In name order api is configs[0] with the defaults and
  // web is configs[1] with false and 5s.
  auto units = plan(pod({container("id-w", "web", 10), container("id-a", "api", 11)},
                        {{"quorvand.example/web--nettable-group", "false"},
                         {"quorvand.example/web--nettable-interval", "5s"}}));
  auto configs = buildAll(units);
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_TRUE(configs[0].Group);  // api: the section's default
  EXPECT_EQ(configs[0].Interval, 30s);
  EXPECT_FALSE(configs[1].Group);  // web: its own
  EXPECT_EQ(configs[1].Interval, 5s);

  // Without a container prefix the setting reaches web too, and an output that discards events
  // leaves nothing to plan.
  EXPECT_TRUE(plan(pod({container("id-w", "web", 10)}, {{"quorvand.example/nettable-output", "devnull"}})).empty());
  auto host = pod({container("id-w", "web", 10)});
  host->HostNetwork = true;
  EXPECT_TRUE(plan(host).empty());
  EXPECT_EQ(logs.Count("ignoring pod on host network pod-uid"), 1);
  // A null object fails the cast just as a wrong type does.
  EXPECT_EQ(factory_->Plan(nullptr).error().Message(), "invalid type");
}

TEST_F(NetSocketTableTest, NewPidRebuildsAndGaugeFollowsHandlers) {
  auto first = plan(pod({container("id-w", "web", 10)}));
  auto again = plan(pod({container("id-w", "web", 10)}));
  // Id and name stay the same and only the pid goes from 10 to 12, so the differing fingerprint
  // comes from the pid.
  auto restarted = plan(pod({container("id-w", "web", 12)}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Fingerprint, again[0].Fingerprint);
  EXPECT_NE(first[0].Fingerprint, restarted[0].Fingerprint);
  EXPECT_EQ(restarted[0].Source, tmp_.path().string() + "/12/net");

  // Asking by the same name returns the gauge the factory uses; its prefix is the product passed
  // in SetUp.
  auto* gauge = core::metrics::GetGauge("kubetest_handlers(name=net_socket_table)", "");
  // The gauge is shared across the process, so the test checks the change and not an absolute
  // value.
  const int64_t before = gauge->Get().Value;
  auto h = first[0].Build();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  // Closing the handler runs the callback that lowers the gauge again.
  ASSERT_TRUE((*h)->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_F(NetSocketTableTest, IndexedOutputWarnsAndKeepsTheTemplatesOutput) {
  testsupport::LogCapture logs;
  // The index in brackets makes this output unsupported here. Planning still yields a unit; the
  // warning comes from the build.
  auto units = plan(pod({container("id-w", "web", 10)}, {{"quorvand.example/nettable-output", "splunk[idx]"}}));
  ASSERT_EQ(units.size(), 1u);
  // This also proves the fallback, since buildAll expects a handler that is not null and a
  // discarding output would give a null one.
  buildAll(units);
  EXPECT_EQ(logs.Count("net socket table does not support index override with output, or multiple output "
                       "definitions. using the default output instead. pod web-0 (pod-uid)"),
            1);
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::netsockettable
