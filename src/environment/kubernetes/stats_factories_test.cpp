// The set-ups of the pod statistics, network statistics and socket-table
// factories, against the fake API server.
#include <gtest/gtest.h>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "environment/kubernetes/kubernetes.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// The environments of a test share one conf_. The contexts hold the same object and not a copy, so
// a change made after probing still reaches the set-up steps.
class StatsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","uid":"uid-1"}})");
    tokenPath_ = dir_.Write("token", api_.Token()).string();
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "kubernetes";
    conf_->General->FieldsSeparator = "_";
    conf_->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
    auto& k = *conf_->GeneralKubernetes;
    k.ServiceURL = api_.URL();
    k.TokenPath = tokenPath_;
    k.CertPath = api_.CAFile();
    k.NodeName = "node-1";
    k.Timeout = 10s;
  }

  // Probes the given Environment and fills in what the set-ups expect from the context. The fake
  // output stands in for a real destination, and each call makes its own IPResolver, so a test can
  // tell by pointer which context a resolver came from.
  SystemContext probed(Environment& env) {
    IdentityContext id;
    id.Configuration = conf_;
    id.InfoTags = std::make_shared<pipeline::EventFields>();
    id.BaseFields = std::make_shared<pipeline::EventFields>();
    auto probe = env.Probe(id);
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().Message());
    SystemContext sys;
    static_cast<IdentityContext&>(sys) = id;
    sys.OutputFactory = pipeline::output::NewFactory();
    sys.OutputFactory->Register(
        "", std::make_shared<pipeline::output::testing::FakeBuilder>(
                "splunk", std::make_shared<pipeline::output::testing::RecordingOutput>("splunk")));
    sys.IPResolver = pipeline::input::system::netsockettable::NewIPResolver();
    return sys;
  }

  testsupport::kubeapi::FakeAPIServer api_;
  testsupport::TempDir dir_;
  std::string tokenPath_;
  std::shared_ptr<configuration::Configuration> conf_;
};

TEST_F(StatsSetupTest, PodStatsOnlyWithAnExplicitCgroupSwitch) {
  struct Case {
    std::string name;
    bool section;
    std::optional<bool> disabledCgroup;
    bool want;
  };
  // The switch has three states, and unset counts as off: a section that says nothing about
  // cgroups files no factory, exactly like one that says true. Only an explicit false turns pod
  // statistics on.
  const std::vector<Case> cases = {
      {"absent", false, std::nullopt, false},
      {"without disabled.cgroup", true, std::nullopt, false},
      {"disabled.cgroup = true", true, true, false},
      {"disabled.cgroup = false", true, false, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case so that the log count starts from zero.
    LogCapture logs("quorvand/environment/kubernetes", "debug");
    // The configuration outlives the iteration, so the previous case's section has to go before
    // this case decides whether to have one.
    conf_->InputSystem.reset();
    if (c.section) {
      conf_->InputSystem = std::make_shared<configuration::InputSystemConfig>();
      conf_->InputSystem->DisabledCgroup = c.disabledCgroup;
      conf_->InputSystem->StatsInterval = 30s;
    }
    Environment env;
    SystemContext sys = probed(env);
    // Each case has to succeed, including those that file nothing: being switched off is not an
    // error.
    ASSERT_TRUE(env.setupStats(sys)) << c.name;
    EXPECT_EQ(env.watcherFactories().contains("stats"), c.want) << c.name;
    EXPECT_EQ(logs.Count("stats disabled"), c.want ? 0 : 1) << c.name;
  }
}

TEST_F(StatsSetupTest, NetStatsFollowsItsSection) {
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  Environment off;
  SystemContext sys = probed(off);
  ASSERT_TRUE(off.setupNetStats(sys));
  EXPECT_FALSE(off.watcherFactories().contains("net_stats"));
  EXPECT_EQ(logs.Count("net stats disabled"), 1);

  // Disabled is left at its default, so this shows that the presence of the section is enough to
  // turn the factory on.
  conf_->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf_->InputNetworkStats->PathProc = "/proc";
  conf_->InputNetworkStats->StatsInterval = 30s;
  // A second Environment keeps the two halves apart, since filed factories stay in the Environment
  // that filed them.
  Environment on;
  SystemContext sys2 = probed(on);
  ASSERT_TRUE(on.setupNetStats(sys2));
  EXPECT_TRUE(on.watcherFactories().contains("net_stats"));
}

// A resolver that records how it was started and whether it was closed.
struct fakeResolver final : pipeline::Closer {
  // The tests keep their own shared pointer to the resolver, so the flag can still be read after
  // the Environment or its result has let go of it.
  bool closed = false;
  core::Result<void> Close() override {
    closed = true;
    return {};
  }
};

TEST_F(StatsSetupTest, SocketTableStartsTheResolverUnlessLookupIsOff) {
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  conf_->InputNetworkSocketTable = std::make_shared<configuration::InputSocketTableConfig>();
  conf_->InputNetworkSocketTable->PathProc = "/proc";
  conf_->InputNetworkSocketTable->StatsInterval = 30s;

  struct Case {
    std::string name;
    bool disableLookup;
    bool starter;
    size_t wantClosers;
  };
  // The resolver runs only when lookup is on and a starter is set; either one missing gives zero
  // closers. The factory is filed in all three cases, because naming peers is an extra and not a
  // condition.
  const std::vector<Case> cases = {
      {"lookup on", false, true, 1},
      {"disableLookup", true, true, 0},
      {"no resolver linked in", false, false, 0},
  };
  for (const auto& c : cases) {
    conf_->InputNetworkSocketTable->DisableLookup = c.disableLookup;
    Environment env;
    int started = 0;
    core::Duration relist{};
    std::shared_ptr<pipeline::input::system::netsockettable::IPResolver> got;
    auto closer = std::make_shared<fakeResolver>();
    if (c.starter) {
      // The lambda records into the locals of this iteration by reference, so it must not be
      // called once the iteration has ended.
      env.SetAddressResolver([&](auto client, auto resolver, core::Duration every)
                                 -> core::Result<std::shared_ptr<pipeline::Closer>> {
        EXPECT_NE(client, nullptr);
        started++;
        got = resolver;
        relist = every;
        return closer;
      });
    }
    SystemContext sys = probed(env);
    auto r = env.setupNetSocketTable(sys);
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(env.watcherFactories().contains("net_socket_table")) << c.name;
    ASSERT_EQ(r->size(), c.wantClosers) << c.name;
    if (c.wantClosers == 1) {
      EXPECT_EQ((*r)[0].Name, "global-watcher");
      EXPECT_EQ((*r)[0].Order, 100);
      EXPECT_EQ((*r)[0].Closer, closer);
      // It has to be the very object from the context: the factory is given that same one, and
      // names stored in another would never reach the table.
      EXPECT_EQ(got, sys.IPResolver);
      // The interval handed to the starter is the Timeout of 10s from SetUp.
      EXPECT_EQ(relist, 10s);
    }
    EXPECT_EQ(started, c.wantClosers == 1 ? 1 : 0) << c.name;
  }
  // One capture covers all three cases, so the count of 1 also shows that disableLookup skips the
  // search for a starter and does not report it missing.
  EXPECT_EQ(logs.Count("no address-to-name resolver linked in; socket-table peers are not named"), 1);

  // Disabled wins over the settings left from the loop, and it is checked before anything starts,
  // so no closer comes back.
  conf_->InputNetworkSocketTable->Disabled = true;
  Environment env;
  SystemContext sys = probed(env);
  auto r = env.setupNetSocketTable(sys);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(env.watcherFactories().contains("net_socket_table"));
  EXPECT_EQ(logs.Count("net socket table disabled"), 1);
}

// Runs the whole of Configure twice: first with a failure after the set-ups, to see the resolver
// closed, then to success, to see the order of the closers and a full shutdown.
TEST_F(StatsSetupTest, ConfigureFilesAllThreeAndClosesTheResolverOnLaterFailure) {
  conf_->InputSystem = std::make_shared<configuration::InputSystemConfig>();
  conf_->InputSystem->DisabledCgroup = false;
  conf_->InputSystem->StatsInterval = 30s;
  conf_->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf_->InputNetworkStats->StatsInterval = 30s;
  conf_->InputNetworkSocketTable = std::make_shared<configuration::InputSocketTableConfig>();
  conf_->InputNetworkSocketTable->StatsInterval = 30s;
  conf_->General->Addon = false;
  Environment env;
  auto closer = std::make_shared<fakeResolver>();
  env.SetAddressResolver([&](auto, auto, core::Duration) -> core::Result<std::shared_ptr<pipeline::Closer>> {
    return closer;
  });
  SystemContext sys = probed(env);
  // No watcher can be built without a re-list interval: Configure fails
  // after the set-ups and must close what they started.
  conf_->GeneralKubernetes->Timeout = 0s;
  auto r = env.Configure(sys);
  ASSERT_FALSE(r);
  // The failure does not take the factories back out; that they are present proves that all three
  // set-ups ran before Configure failed.
  for (const char* name : {"stats", "net_stats", "net_socket_table"})
    EXPECT_TRUE(env.watcherFactories().contains(name)) << name;
  EXPECT_TRUE(closer->closed);

  conf_->GeneralKubernetes->Timeout = 10s;
  // Starts from a new Environment, because the first one still holds the factories of the failed
  // run.
  Environment env2;
  env2.SetAddressResolver([&](auto, auto, core::Duration) -> core::Result<std::shared_ptr<pipeline::Closer>> {
    return std::make_shared<fakeResolver>();
  });
  SystemContext sys2 = probed(env2);
  auto ok = env2.Configure(sys2);
  ASSERT_TRUE(ok) << ok.error().Message();
  std::vector<std::string> names;
  for (const auto& c : ok->Closers) names.push_back(c.Name);
  // The resolver comes first because the set-ups run before the watcher is built.
  EXPECT_EQ(names, (std::vector<std::string>{"global-watcher", "kuberneteswatcher"}));
  // Closes in reverse order of the list, so the watcher stops before the resolver that was started
  // ahead of it.
  for (auto it = ok->Closers.rbegin(); it != ok->Closers.rend(); ++it) ASSERT_TRUE(it->Closer->Close());
  // The last closer is the watcher, and Done is reached through its RunsOn side. The null check
  // has to be an ASSERT, since the next line uses the pointer.
  auto* w = dynamic_cast<RunsOn*>(ok->Closers.back().Closer.get());
  ASSERT_NE(w, nullptr);
  // Close has returned by now, but the test also waits for the run itself to end, before the
  // Environment and the fake server are torn down.
  EXPECT_TRUE(w->Done().WaitFor(30s));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::kubernetes
