/*
 * Checks how the Kubernetes backend turns Prometheus sections into watcher factories, against a
 * fake API server that holds one node labelled role=worker. The fixture tests build a
 * configuration, probe an Environment with it and then call a single set-up step, so the step sees
 * what the probe left behind. Outcomes are read from the returned result, from the factories filed
 * in the Environment and from captured log lines. The last test needs neither server nor probe,
 * because it only exercises the function that expands configured fields for a node.
 */
#include <gtest/gtest.h>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "environment/kubernetes/kubernetes.h"
#include "pipeline/output/factory.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

class PrometheusSetupTest : public ::testing::Test {
 protected:
  // The label role=worker is what the node selectors in the tests are matched against: role=worker
  // matches this node and role=master does not. The token goes to a file because the configuration
  // takes a path to it, not the text.
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","uid":"uid-1",
      "labels":{"role":"worker"}},"status":{}})");
    tokenPath_ = dir_.Write("token", api_.Token()).string();
  }

  // Each call builds a new object, so a test can edit its sections without touching another
  // block's. NodeName has to equal the name of the node applied in SetUp, or the probe would ask
  // for a node the server does not hold.
  std::shared_ptr<configuration::Configuration> conf() {
    auto c = std::make_shared<configuration::Configuration>();
    c->General = std::make_shared<configuration::GeneralConfig>();
    c->General->Environment = "kubernetes";
    c->General->FieldsSeparator = "_";
    c->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
    c->GeneralKubernetes->ServiceURL = api_.URL();
    c->GeneralKubernetes->TokenPath = tokenPath_;
    c->GeneralKubernetes->CertPath = api_.CAFile();
    c->GeneralKubernetes->NodeName = "node-1";
    c->GeneralKubernetes->Timeout = 10s;
    return c;
  }

  // A section that finds its targets by pod selector alone. It has no literal Endpoint, so a test
  // that needs a fallback has to add one.
  static std::shared_ptr<configuration::PrometheusConfig> podSection(std::string nodeSelector = "") {
    auto s = std::make_shared<configuration::PrometheusConfig>();
    s->PodSelector = "app=exporter";
    s->PodNamespace = "monitoring";
    s->Port = 9100;
    s->Scheme = "http";
    s->Interval = 30s;
    s->NodeSelector = std::move(nodeSelector);
    return s;
  }

  // Runs the probe that has to precede any set-up step and builds the context the step takes. The
  // check is an EXPECT because a gtest ASSERT returns without a value and cannot be used in a
  // function that returns one.
  SystemContext probed(Environment& env, std::shared_ptr<configuration::Configuration> c) {
    IdentityContext id;
    id.Configuration = std::move(c);
    id.InfoTags = std::make_shared<pipeline::EventFields>();
    id.BaseFields = std::make_shared<pipeline::EventFields>();
    auto probe = env.Probe(id);
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().Message());
    SystemContext sys;
    // Assigns only the identity part of the larger context; the fields that SystemContext adds are
    // untouched, which is why the output factory is set separately.
    static_cast<IdentityContext&>(sys) = id;
    sys.OutputFactory = pipeline::output::NewFactory();
    return sys;
  }

  testsupport::kubeapi::FakeAPIServer api_;
  testsupport::TempDir dir_;
  std::string tokenPath_;
};

TEST_F(PrometheusSetupTest, BadNodeSelectorsAreReportedTogetherInNameOrder) {
  auto c = conf();
  // The broken sections are inserted b first, so finding a ahead of b in the message shows that
  // the order comes from the names and not from insertion.
  c->InputPrometheus["b"] = podSection("role in (");
  c->InputPrometheus["a"] = podSection("=");
  c->InputPrometheus["ok"] = podSection();
  Environment env;
  auto sys = probed(env, c);
  auto r = env.setupPrometheusDiscovery(sys);
  ASSERT_FALSE(r);
  const std::string m = r.error().Message();
  const auto a = m.find("[input.prometheus::a] nodeSelector: ");
  // The leading newline belongs to the searched text: it proves that the second report starts its
  // own line in the same message.
  const auto b = m.find("\n[input.prometheus::b] nodeSelector: ");
  EXPECT_NE(a, std::string::npos) << m;
  EXPECT_NE(b, std::string::npos) << m;
  // This comparison also holds when b is missing, since npos is the largest value, so the two
  // checks above are needed as well.
  EXPECT_LT(a, b);
  // The valid section ok does not rescue the others: one bad selector keeps the whole discovery
  // factory from being filed.
  EXPECT_FALSE(env.watcherFactories().contains("prometheus_discovery"));
}

TEST_F(PrometheusSetupTest, NodeSelectorLimitsOnlyTheFallback) {
  auto c = conf();
  Environment env;
  auto sys = probed(env, c);
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  struct Case {
    std::string selector;
    bool endpoints;
    size_t fallback;
  };
  // With role=master and an endpoint the target is still built, but its fallback is empty; with
  // role=worker the one literal endpoint remains, giving size 1. The last case has a selector but
  // no endpoint to limit, which is what the warning below is about.
  const std::vector<Case> cases{
      {"role=master", true, 0}, {"role=worker", true, 1}, {"", true, 1}, {"role=master", false, 0}};
  for (const auto& cs : cases) {
    auto s = podSection(cs.selector);
    if (cs.endpoints) s->Endpoint = "http://10.1.1.1:9100/metrics";
    auto t = env.prometheusTarget("fb", *s, sys);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Fallback.size(), cs.fallback) << cs.selector;
    EXPECT_EQ(t->Scrape.Name, "fb");
    EXPECT_EQ(t->Scrape.Interval, 30s);
  }
  // The capture spans all four cases, so a count of 1 also shows that the other three stay silent.
  // Both role=master cases would produce this same text, yet just one of them may log it.
  EXPECT_EQ(logs.Count("DEBUG", "[input.prometheus::fb] no fallback on this node: its labels do not match nodeSelector "
                                "\"role=master\""),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "[input.prometheus::fb] nodeSelector limits the literal endpoints to some nodes, and "
                               "this section has none; the pods it finds are scraped on every node"),
            1);
}

TEST_F(PrometheusSetupTest, AddonAndSectionsWithoutPodSelectorFileNothing) {
  {
    auto c = conf();
    // Addon mode is not an error: the step succeeds, returns no closers and leaves the section to
    // the agents that run on each node.
    c->General->Addon = true;
    c->InputPrometheus["nodes"] = podSection();
    Environment env;
    auto sys = probed(env, c);
    LogCapture logs("quorvand/environment/kubernetes", "debug");
    auto r = env.setupPrometheusDiscovery(sys);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(env.watcherFactories().contains("prometheus_discovery"));
    EXPECT_EQ(logs.Count("INFO", "[input.prometheus::nodes] finds pods on each node; the DaemonSet scrapes them, not "
                                 "the addon"),
              1);
  }
  {
    auto c = conf();
    // Built from scratch rather than with podSection, so it carries an endpoint and no pod
    // selector, and discovery has nothing to look for.
    auto literal = std::make_shared<configuration::PrometheusConfig>();
    literal->Endpoint = "http://127.0.0.1:1/metrics";
    c->InputPrometheus["literal"] = literal;
    // Has a pod selector like the section that is filed further down; the Disabled flag alone
    // keeps it out.
    auto off = podSection();
    off->Disabled = true;
    c->InputPrometheus["off"] = off;
    Environment env;
    auto sys = probed(env, c);
    auto r = env.setupPrometheusDiscovery(sys);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(env.watcherFactories().contains("prometheus_discovery"));
  }
  {
    // The counterpart of the first block: the same section without Addon does file the factory, so
    // the empty results above come from the switches and not from the section.
    auto c = conf();
    c->InputPrometheus["nodes"] = podSection();
    Environment env;
    auto sys = probed(env, c);
    auto r = env.setupPrometheusDiscovery(sys);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Name, "prometheus_discovery");
    EXPECT_EQ((*r)[0].Order, 100);
    EXPECT_TRUE(env.watcherFactories().contains("prometheus_discovery"));
    // The step hands its closer to the caller, so the test closes it here while the Environment
    // still exists.
    ASSERT_TRUE((*r)[0].Closer->Close());
  }
}

TEST_F(PrometheusSetupTest, AutoIsFiledUnlessDisabled) {
  // Mode 0 has no section, mode 1 a disabled one and mode 2 an enabled one. Modes 0 and 1 must
  // look the same from outside: success, no factory and one line saying so.
  for (int mode : {0, 1, 2}) {
    auto c = conf();
    if (mode > 0) {
      c->InputPrometheusAuto = std::make_shared<configuration::PrometheusAutoConfig>();
      c->InputPrometheusAuto->Disabled = mode == 1;
      c->InputPrometheusAuto->Interval = 60s;
    }
    Environment env;
    auto sys = probed(env, c);
    LogCapture logs("quorvand/environment/kubernetes", "debug");
    ASSERT_TRUE(env.setupPrometheusAuto(sys));
    EXPECT_EQ(env.watcherFactories().contains("prometheus_auto"), mode == 2);
    EXPECT_EQ(logs.Count("DEBUG", "prometheus auto disabled"), mode == 2 ? 0 : 1);
    EXPECT_EQ(logs.Count("DEBUG", "setting up prometheus auto discovery"), mode == 2 ? 1 : 0);
  }
}

// The placeholder is filled in on each call of the returned function, not when it is made. Two
// names through the same function show that the first expansion neither sticks nor alters the
// template: node-a gives on-node-a, and node-b then gives on-node-b.
TEST(PrometheusAutoFieldsTest, BindsTheNodeName) {
  auto c = std::make_shared<configuration::Configuration>();
  c->General = std::make_shared<configuration::GeneralConfig>();
  c->General->Fields = {{"where", "on-${KUBERNETES_NODENAME}"}};
  auto fields = prometheusAutoFields(c);
  auto a = fields("node-a");
  auto b = fields("node-b");
  EXPECT_EQ(std::get<std::string>(a->V.find("where")->second), "on-node-a");
  EXPECT_EQ(std::get<std::string>(b->V.find("where")->second), "on-node-b");
}

}}  // namespace
}  // namespace quorvand::environment::kubernetes
