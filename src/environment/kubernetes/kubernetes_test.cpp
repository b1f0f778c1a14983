/*
 * Checks the Kubernetes backend: what a probe reports about the node, which factories and closers
 * a configuration leads to, and how container-log settings are derived. The fixtures start from a
 * fake API server holding one node, build a small working configuration and let a test change it.
 * Tests of Configure and sourceConfig first run Probe on the same Environment, because the API
 * client and the node's data are kept in that object. The context handed on shares the
 * configuration by pointer, so a change made after the probe is still seen by the later step. Pure
 * helper functions are tested without a server.
 */
#include "environment/kubernetes/kubernetes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/pipes.h"
#include "configuration/inputs_stats.h"
#include "configuration/outputs.h"
#include "pipeline/field_names.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::kubernetes {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::kubeapi::FakeAPIServer;

// Two values are there to be skipped: "weird" is a number among the text-only node information,
// and "lots" is no valid resource quantity. The labels stand in reverse key order, so a list in
// key order shows that they were sorted.
const char* kNode = R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","uid":"uid-1",
  "labels":{"topology.kubernetes.io/zone":"z1","role":"worker"}},
  "status":{"nodeInfo":{"kubeletVersion":"v1.29.0","bootID":"b-1","osImage":"Debian","weird":7},
  "allocatable":{"memory":"2Gi","cpu":"1500m","bad":"lots"},"capacity":{"pods":"110"}}})";

// Answers a marker for a value that is not text, so a field of the wrong type fails the comparison
// with a readable message instead of throwing from the variant.
std::string text(const pipeline::FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "<not text>";
}

// GoogleTest makes a new fixture object for each test, so the server, the token file and any node
// added by a test are gone before the next one.
class KubernetesEnvTest : public ::testing::Test {
 protected:
  // Registers the node resource type with the server before the node of that type is applied. The
  // token goes to a file because the configuration names a path, not the token itself.
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.Apply(kNode);
    tokenPath_ = dir_.Write("token", api_.Token()).string();
  }

  // The base on which a probe of node-1 succeeds. Every call builds new section objects, so a test
  // may change its copy without touching another; the sections not set here stay null, which the
  // backend reads as absent.
  std::shared_ptr<configuration::Configuration> conf(const std::string& prefix = "") {
    auto c = std::make_shared<configuration::Configuration>();
    c->General = std::make_shared<configuration::GeneralConfig>();
    c->General->Environment = "kubernetes";
    c->General->FieldsPrefix = prefix;
    c->General->FieldsSeparator = "_";
    c->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
    c->GeneralKubernetes->ServiceURL = api_.URL();
    c->GeneralKubernetes->TokenPath = tokenPath_;
    c->GeneralKubernetes->CertPath = api_.CAFile();
    c->GeneralKubernetes->NodeName = "node-1";
    // The watcher's re-list interval comes from this value too: sourceConfig answers 10 s for it,
    // and with 0 s no watcher can be built.
    c->GeneralKubernetes->Timeout = 10s;
    return c;
  }

  // BaseFields and InfoTags must be real objects: Probe writes the node_labels list straight into
  // the context's BaseFields, and the tests look it up there afterwards.
  IdentityContext identity(std::shared_ptr<configuration::Configuration> c) {
    IdentityContext id;
    id.Configuration = std::move(c);
    id.InfoTags = std::make_shared<pipeline::EventFields>();
    id.BaseFields = std::make_shared<pipeline::EventFields>();
    return id;
  }

  // The system context after a successful probe of env over c.
  SystemContext probed(Environment& env, std::shared_ptr<configuration::Configuration> c) {
    auto id = identity(std::move(c));
    auto probe = env.Probe(id);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one. After a failed probe the test goes on with an unprobed env.
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().Message());
    SystemContext sys;
    // Assigns only the identity part of the system context; OutputFactory and the other members
    // keep their defaults. Tests that need an output have to set it themselves.
    static_cast<IdentityContext&>(sys) = id;
    return sys;
  }

  FakeAPIServer api_;
  TempDir dir_;
  std::string tokenPath_;
};

TEST_F(KubernetesEnvTest, ProbeReportsNodeIdentityInfoAndResources) {
  LogCapture logs;
  struct Case {
    std::string prefix;
  };
  // The second prefix shows which names take it: the node fields and node_info fields do, while
  // the info tags and resource fields are looked up under the same names in both rounds.
  for (const Case& c : std::vector<Case>{{""}, {"k8s."}}) {
    Environment env;
    auto id = identity(conf(c.prefix));
    auto probe = env.Probe(id);
    ASSERT_TRUE(probe) << probe.error().Message();
    const std::string P = c.prefix;
    EXPECT_EQ(probe->Hostname, "node-1");
    EXPECT_EQ(text(probe->BaseFieldsExtra.at(P + "node_name")), "node-1");
    EXPECT_EQ(text(probe->BaseFieldsExtra.at(P + "node_id")), "uid-1");
    ASSERT_NE(probe->NodeLabels, nullptr);
    EXPECT_EQ(probe->NodeLabels->at("role"), "worker");
    // Without an Elasticsearch output the labels are one list field of the
    // identity's own base fields.
    const auto* labels = id.BaseFields->Lookup(P + "node_labels");
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(std::get<pipeline::TextList>(*labels),
              (pipeline::TextList{"role=worker", "topology.kubernetes.io/zone=z1"}));

    ASSERT_NE(probe->HostBaseFields, nullptr);
    const auto& host = probe->HostBaseFields->V;
    // The key is the prefix, "node_info_" and the lower-cased name from the node status, so
    // kubeletVersion is found as node_info_kubeletversion.
    EXPECT_EQ(text(host.find(P + "node_info_kubeletversion")->second), "v1.29.0");
    EXPECT_EQ(text(host.find(P + "node_info_bootid")->second), "b-1");
    EXPECT_EQ(host.find(P + "node_info_weird"), host.end()) << "non-text values are skipped";
    EXPECT_EQ(text(probe->InfoTagsExtra.at("kubernetes_node_info_kubeletversion")), "v1.29.0");
    EXPECT_EQ(text(probe->InfoTagsExtra.at("kubernetes_node_info_osimage")), "Debian");
    // The info tags take a narrower choice than the host fields: bootID is in the host fields
    // above but must not appear here.
    EXPECT_FALSE(probe->InfoTagsExtra.contains("kubernetes_node_info_bootid"));
    // Resource fields carry no prefix.
    ASSERT_NE(host.find("node_status_allocatable_memory"), host.end());
    // Quantities become plain numbers: 2Gi is 2 * 1024 * 1024 * 1024 = 2147483648, and below 1500m
    // is 1500 / 1000 = 1.5.
    EXPECT_EQ(std::get<double>(host.find("node_status_allocatable_memory")->second), 2147483648.0);
    EXPECT_EQ(std::get<double>(host.find("node_status_allocatable_cpu")->second), 1.5);
    EXPECT_EQ(std::get<double>(host.find("node_status_capacity_pods")->second), 110.0);
    EXPECT_EQ(host.find("node_status_allocatable_bad"), host.end());
    EXPECT_EQ(probe->UserOutputFactory, nullptr);
    EXPECT_TRUE(probe->ProcStatPipes.empty());
  }
  // One warning for each of the two probes; the unparsable resource is left out and the probe
  // still succeeds.
  EXPECT_EQ(logs.Count("Failed to parse bad=lots for node. "), 2) << logs.Text();
}

TEST_F(KubernetesEnvTest, ElasticsearchOutputGivesOneFieldPerLabel) {
  auto c = conf();
  c->OutputElasticSearch = std::make_shared<configuration::OutputElasticSearchConfig>();
  Environment env;
  auto id = identity(c);
  auto probe = env.Probe(id);
  ASSERT_TRUE(probe) << probe.error().Message();
  // Dots in the label name turn into underscores while the slash stays:
  // topology.kubernetes.io/zone ends as topology_kubernetes_io/zone.
  EXPECT_EQ(text(probe->BaseFieldsExtra.at("node_labels_topology_kubernetes_io/zone")), "z1");
  EXPECT_EQ(text(probe->BaseFieldsExtra.at("node_labels_role")), "worker");
  // The two forms exclude each other: with one field per label, the list field must not be written
  // as well.
  EXPECT_EQ(id.BaseFields->Lookup("node_labels"), nullptr);
}

// Differs from a node whose labels are all filtered out: here the list field is missing
// altogether, there it exists and is empty. The label map is non-null in any case, so its users
// need no null check.
TEST_F(KubernetesEnvTest, NodeWithoutLabelsGivesAnEmptyMapAndNoField) {
  api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"bare"}})");
  auto c = conf();
  c->GeneralKubernetes->NodeName = "bare";
  Environment env;
  auto id = identity(c);
  auto probe = env.Probe(id);
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_NE(probe->NodeLabels, nullptr);
  EXPECT_TRUE(probe->NodeLabels->empty());
  EXPECT_EQ(id.BaseFields->Lookup("node_labels"), nullptr);
}

TEST_F(KubernetesEnvTest, ExcludedLabelsStillGiveAnEmptyList) {
  auto c = conf();
  // The key is only the filter's name. The pattern matches any character, so both labels of node-1
  // are dropped.
  c->GeneralKubernetes->ExcludeLabels["all"] = std::make_shared<const re2::RE2>(".");
  Environment env;
  auto id = identity(c);
  ASSERT_TRUE(env.Probe(id));
  const auto* labels = id.BaseFields->Lookup("node_labels");
  ASSERT_NE(labels, nullptr);
  EXPECT_TRUE(std::get<pipeline::TextList>(*labels).empty());
}

// Each case breaks one thing in a working configuration. Only the start of the message is
// compared, since the cause that follows comes from the client or the server.
TEST_F(KubernetesEnvTest, ProbeFailures) {
  struct Case {
    std::string name;
    std::function<void(configuration::Configuration&)> change;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no section", [](auto& c) { c.GeneralKubernetes.reset(); }, "configuration: the kubernetes environment needs a [general.kubernetes] section"},
      {"no service address",
       [](auto& c) { c.GeneralKubernetes->ServiceURL = ""; },
       "failed to create new kubernetes client. "},
      {"unknown node",
       [](auto& c) { c.GeneralKubernetes->NodeName = "nowhere"; },
       "failed to get node info. Verify that nodename is set. "},
  };
  // Kubernetes sets these two variables in every pod. They are removed for the test so that the
  // empty service address finds no replacement when the tests themselves run in a cluster.
  testsupport::ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  testsupport::ScopedEnv port("KUBERNETES_SERVICE_PORT", std::nullopt);
  for (const auto& c : cases) {
    auto cf = conf();
    c.change(*cf);
    Environment env;
    auto probe = env.Probe(identity(cf));
    ASSERT_FALSE(probe) << c.name;
    EXPECT_TRUE(probe.error().Message().starts_with(c.prefix)) << c.name << ": " << probe.error().Message();
  }
}

TEST_F(KubernetesEnvTest, UserOutputFactoryOnlyWithASplunkOutput) {
  int made = 0;
  // Counts its calls and answers a null factory, which Probe has to accept without failing.
  auto maker = [&](auto, const configuration::OutputSplunkConfig&, const std::string&) {
    ++made;
    return std::shared_ptr<pipeline::output::UserOutputFactory>();
  };
  {
    // Having a maker is not enough: without [output.splunk] there are no default settings to pass,
    // so it is not called.
    Environment env(maker);
    ASSERT_TRUE(env.Probe(identity(conf())));
    EXPECT_EQ(made, 0);
  }
  auto c = conf();
  c->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  Environment env(maker);
  ASSERT_TRUE(env.Probe(identity(c)));
  // Still 1 in total, as the first environment added nothing.
  EXPECT_EQ(made, 1);
}

TEST_F(KubernetesEnvTest, ProcStatsFactoryOnlyWithAnEnabledSection) {
  struct Case {
    std::string name;
    std::optional<bool> disabled;  // nullopt: no section
    bool want;
  };
  for (const Case& k : std::vector<Case>{{"absent", std::nullopt, false}, {"disabled", true, false}, {"enabled", false, true}}) {
    auto c = conf();
    if (k.disabled) {
      c->InputProc = std::make_shared<configuration::InputProcConfig>();
      c->InputProc->Disabled = *k.disabled;
    }
    Environment env;
    SystemContext sys = probed(env, c);
    // No watcher can be built without a re-list interval, which shows
    // whether a factory was filed.
    c->GeneralKubernetes->Timeout = 0s;
    auto r = env.Configure(sys);
    EXPECT_EQ(env.watcherFactories().contains("procstats"), k.want) << k.name;
    // Success and failure are swapped on purpose. A filed factory makes Configure build the
    // watcher, which fails on the 0 s interval; with no factory the watcher is skipped and the
    // interval is never looked at.
    EXPECT_EQ(r.has_value(), !k.want) << k.name;
  }
}

TEST(KubernetesGateTest, TraverseOwnershipBeatsClusterRole) {
  configuration::Configuration c;
  // A missing configuration and one without sections both still give a gate, so callers need not
  // handle null.
  EXPECT_NE(GetKubernetesAPIGateBasedOnConfiguration(nullptr, nullptr), nullptr);
  EXPECT_NE(GetKubernetesAPIGateBasedOnConfiguration(&c, nullptr), nullptr);
  c.General = std::make_shared<configuration::GeneralConfig>();
  c.General->Environment = "kubernetes";
  c.GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
  c.GeneralKubernetes->ClusterRole = "quorvand-owners";
  // The value joins API version and kind with a slash: "apps/v1/ReplicaSet" allows exactly the
  // pair "apps/v1", "ReplicaSet" asked for below. The key "rs" plays no part in the match.
  c.GeneralKubernetes->TraverseOwnership["rs"] = "apps/v1/ReplicaSet";
  // A user-defined gate answers without asking the API (there is no client);
  // a ClusterRole gate would block everything before its first read.
  auto gate = GetKubernetesAPIGateBasedOnConfiguration(&c, nullptr);
  ASSERT_NE(gate, nullptr);
  EXPECT_TRUE(gate->ShouldResolve(core::Background(), "apps/v1", "ReplicaSet"));
  EXPECT_FALSE(gate->ShouldResolve(core::Background(), "apps/v1", "Deployment"));
}

TEST(KubernetesMetadataConfigTest, TakesGeneralAndFilters) {
  configuration::Configuration c;
  c.General = std::make_shared<configuration::GeneralConfig>();
  c.General->FieldsPrefix = "p.";
  c.General->FieldsSeparator = "-";
  c.General->AnnotationsSubdomain = "sub";
  c.GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
  c.GeneralKubernetes->CrossNamespaceUserOutputs = true;
  c.GeneralKubernetes->IncludeAnnotations["a"] = std::make_shared<const re2::RE2>("^x");
  c.GeneralKubernetes->ExcludeLabels["a"] = std::make_shared<const re2::RE2>("^y");
  c.GeneralKubernetes->ExcludeLabels["b"] = std::make_shared<const re2::RE2>("^z");
  auto mc = MetadataConfig(c);
  EXPECT_EQ(mc.Prefix, "p.");
  EXPECT_EQ(mc.FieldsSeparator, "-");
  EXPECT_EQ(mc.AnnotationsSubdomain, "sub");
  EXPECT_TRUE(mc.CrossNamespaceUserOutputs);
  // The filled maps have different sizes, 1 and 2, so filters that end up in the wrong map change
  // a count.
  EXPECT_EQ(mc.AnnotationsIncludeFilters.size(), 1u);
  EXPECT_EQ(mc.LabelsExcludeFilters.size(), 2u);
}

class KubernetesConfigureTest : public KubernetesEnvTest {
 protected:
  std::shared_ptr<configuration::Configuration> c2Base() { return conf(); }
};

// Three steps: no [general] section at all, a section with the time-out left at its default, and a
// time-out above zero, which is passed on unchanged.
TEST(KubernetesShutdownTest, ZeroTimeoutMeansNoDeadline) {
  configuration::Configuration c;
  EXPECT_EQ(shutdownDrainTimeout(c), core::Duration(-1));
  c.General = std::make_shared<configuration::GeneralConfig>();
  EXPECT_EQ(shutdownDrainTimeout(c), core::Duration(-1));
  c.General->ShutdownTimeout = 5s;
  EXPECT_EQ(shutdownDrainTimeout(c), core::Duration(5s));
}

TEST_F(KubernetesConfigureTest, WatcherSettings) {
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  struct Case {
    std::string name;
    bool addon;
  };
  for (const Case& k : std::vector<Case>{{"node agent", false}, {"addon", true}}) {
    auto c = conf();
    c->General->Addon = k.addon;
    Environment env;
    SystemContext sys = probed(env, c);
    // Called directly, without Configure, so the settings can be read without starting a watcher.
    // The probe before it supplies the API client.
    auto sc = env.sourceConfig(sys);
    EXPECT_EQ(sc.RelistInterval, 10s);
    EXPECT_NE(sc.APIGate, nullptr);
    if (k.addon) {
      EXPECT_EQ(sc.NodeName, "");
      EXPECT_EQ(sc.Runtimes.Containerd, nullptr);
      EXPECT_EQ(sc.Runtimes.CRIO, nullptr);
      EXPECT_EQ(sc.Runtimes.Docker, nullptr);
    } else {
      EXPECT_EQ(sc.NodeName, "node-1");
      EXPECT_NE(sc.Runtimes.Containerd, nullptr);
      EXPECT_EQ(sc.Runtimes.CRIO, nullptr);
    }
  }
  // One line for two rounds: the addon never reaches the set-up of the runtime clients, so only
  // the node agent logs. The containerd line below shows the defaults used without a containerd
  // section.
  EXPECT_EQ(logs.Count("CRI-O is not configured"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("containerdRuntimePath = /rootfs/run/containerd, containerdNamespace  = k8s.io"), 1);

  // A CRI-O section with no URL: logged, no client, no warning; the
  // containerd settings are taken from their section.
  auto c = conf();
  c->GeneralCRIO = std::make_shared<configuration::GeneralCRIOConfig>();
  c->GeneralContainerd = std::make_shared<configuration::GeneralContainerdConfig>();
  c->GeneralContainerd->RuntimePath = "/run/ctd";
  c->GeneralContainerd->Namespace = "ns1";
  Environment env;
  auto sc = env.sourceConfig(probed(env, c));
  EXPECT_EQ(sc.Runtimes.CRIO, nullptr);
  // An empty URL is logged and then treated as not configured. That is why no client failure may
  // be counted further down.
  EXPECT_EQ(logs.Count("crio url = "), 1);
  EXPECT_EQ(logs.Count("containerdRuntimePath = /run/ctd, containerdNamespace  = ns1"), 1);
  EXPECT_EQ(logs.Count("failed to create CRIO client"), 0);
}

// What an addon leaves to the DaemonSet: the sections that read the node
// itself, as they are switched on.
TEST_F(KubernetesConfigureTest, AnAddonSetsUpNoFactoryOfWhatLiesOnTheNode) {
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  auto c = conf();
  c->General->Addon = true;
  c->InputContainerFiles = std::make_shared<configuration::InputContainerFilesConfig>();
  c->InputApplicationLogs = std::make_shared<configuration::InputApplicationLogsConfig>();
  c->InputSystem = std::make_shared<configuration::InputSystemConfig>();
  // Pod statistics need an explicit false; left unset they count as off. The other sections here
  // are on as soon as they are present and not disabled.
  c->InputSystem->DisabledCgroup = false;
  c->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  c->InputNetworkSocketTable = std::make_shared<configuration::InputSocketTableConfig>();
  const std::vector<std::string> all = {"[input.system_stats]", "[input.net_stats]", "[input.net_socket_table]",
                                        "[input.files]", "[input.app_logs]"};
  EXPECT_EQ(perNodeSections(*c), all);

  bool resolverStarted = false;
  Environment env;
  // The starter only raises the flag, so the check further down proves that the addon returned
  // before the resolver was started. A null closer is an allowed answer.
  env.SetAddressResolver([&](auto, auto, core::Duration) -> core::Result<std::shared_ptr<pipeline::Closer>> {
    resolverStarted = true;
    return std::shared_ptr<pipeline::Closer>();
  });
  auto r = env.Configure(probed(env, c));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(env.watcherFactories().empty());
  EXPECT_TRUE(r->Closers.empty());
  EXPECT_FALSE(resolverStarted);
  EXPECT_EQ(logs.Count("INFO",
                       "[input.system_stats], [input.net_stats], [input.net_socket_table], [input.files], "
                       "[input.app_logs] read what lies on each node; the DaemonSet collects them, not the addon"),
            1)
      << logs.Text();

  // Switched off, a section is not named; none switched on, no line.
  c->InputSystem->DisabledCgroup.reset();
  c->InputNetworkStats->Disabled = true;
  c->InputContainerFiles->Disabled = true;
  EXPECT_EQ(perNodeSections(*c), (std::vector<std::string>{"[input.net_socket_table]", "[input.app_logs]"}));
  c->InputNetworkSocketTable.reset();
  c->InputApplicationLogs.reset();
  EXPECT_TRUE(perNodeSections(*c).empty());
  Environment quiet;
  ASSERT_TRUE(quiet.Configure(probed(quiet, c)));
  // The capture has run since the start of the test, so a count that stays at 1 means the second
  // Configure wrote no such line.
  EXPECT_EQ(logs.Count("not the addon"), 1);
}

TEST_F(KubernetesConfigureTest, NoFactoryGivesNoWatcher) {
  Environment env;
  SystemContext sys = probed(env, conf());
  auto r = env.Configure(sys);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Closers.empty());
}

TEST_F(KubernetesConfigureTest, WatcherClosesAtOrder100AndZeroTimeoutFails) {
  auto c = conf();
  c->InputProc = std::make_shared<configuration::InputProcConfig>();
  // Process statistics are not among the per-node sections, so an addon still files their factory
  // and gets a watcher, here one without container runtime clients.
  c->General->Addon = true;
  Environment env;
  SystemContext sys = probed(env, c);
  auto r = env.Configure(sys);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Closers.size(), 1u);
  EXPECT_EQ(r->Closers[0].Order, 100);
  EXPECT_EQ(r->Closers[0].Name, "kuberneteswatcher");
  ASSERT_NE(dynamic_cast<RunsOn*>(r->Closers[0].Closer.get()), nullptr);
  ASSERT_TRUE(r->Closers[0].Closer->Close());
  // Close may return before the watcher has ended. Waiting on Done lets it finish while env and
  // the fake server still exist; 30 s is only an upper bound.
  EXPECT_TRUE(dynamic_cast<RunsOn*>(r->Closers[0].Closer.get())->Done().WaitFor(30s));

  LogCapture logs("quorvand/environment/kubernetes", "debug");
  EXPECT_EQ(shutdownDrainTimeout(*c2Base()), core::Duration(-1));
  Environment env2;
  auto c2 = conf();
  c2->InputProc = std::make_shared<configuration::InputProcConfig>();
  SystemContext sys2 = probed(env2, c2);
  // Changed after the probe, which therefore still ran with 10 s. Configure sees the 0 because
  // sys2 holds the same configuration object.
  c2->GeneralKubernetes->Timeout = 0s;
  auto bad = env2.Configure(sys2);
  ASSERT_FALSE(bad);
  // The returned error is the source's own text; only the log line gets the "failed to construct
  // watcher source. " prefix.
  EXPECT_EQ(bad.error().Message(), "kubernetes source: relist interval must be positive");
  EXPECT_EQ(logs.Count("failed to construct watcher source. kubernetes source: relist interval must be positive"), 1)
      << logs.Text();
}

TEST_F(KubernetesConfigureTest, DuplicateFactoryIsFatal) {
  struct named final : pipeline::watcher::Factory {
    std::string Name() const override { return "x"; }
    core::Result<std::vector<pipeline::watcher::Unit>> Plan(std::shared_ptr<const pipeline::watcher::Object>) override {
      return std::vector<pipeline::watcher::Unit>{};
    }
  };
  // The statement runs in a child process, so the abort does not end the test program. The first
  // filing must pass and the second must die with the factory's name in the message.
  EXPECT_DEATH(
      {
        Environment env;
        env.fileFactory(std::make_shared<named>());
        env.fileFactory(std::make_shared<named>());
      },
      "internal: duplicate kubernetes watcher factory: x");
}

TEST(KubernetesContainerLogsTest, AcknowledgementWaitFollowsTheSplunkOutput) {
  struct Case {
    std::string name;
    bool splunk;
    std::optional<core::Duration> frequency;
    std::optional<bool> ack;
    std::optional<core::Duration> ackTimeout;
    core::Duration want;
  };
  // The results by hand: 2.5 * (2 s + 30 s) = 80 s; with acknowledgements off or no time-out set,
  // 2.5 * 2 s = 5 s; a sum of 0 falls back to 2.5 * 5 s = 12.5 s; 2.5 * 1 ns is cut to 2 ns.
  const std::vector<Case> cases = {
      {"frequency and acknowledgements", true, 2s, true, 30s, 80s},
      {"acknowledgements off", true, 2s, false, 30s, 5s},
      {"acknowledgements on, no time-out", true, 2s, true, std::nullopt, 5s},
      {"no splunk output", false, std::nullopt, std::nullopt, std::nullopt, 12500ms},
      {"zero sum", true, 0s, false, std::nullopt, 12500ms},
      {"odd nanoseconds truncate", true, 1ns, false, std::nullopt, 2ns},
  };
  for (const auto& c : cases) {
    configuration::Configuration conf;
    if (c.splunk) {
      conf.OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
      conf.OutputSplunk->Frequency = c.frequency;
      conf.OutputSplunk->AckEnabled = c.ack;
      conf.OutputSplunk->AckTimeout = c.ackTimeout;
    }
    EXPECT_EQ(containerLogsAckWait(conf), c.want) << c.name;
  }
}

class KubernetesContainerLogsSetupTest : public KubernetesEnvTest {
 protected:
  std::shared_ptr<configuration::Configuration> filesConf() {
    auto c = conf();
    // The inflater for compressed log generations depends on this path; with an empty one it
    // cannot be made.
    c->General->DataPath = (dir_.path() / "data").string();
    c->InputContainerFiles = std::make_shared<configuration::InputContainerFilesConfig>();
    c->InputContainerFiles->CriOPath = (dir_.path() / "pods").string();
    c->InputContainerFiles->Path = (dir_.path() / "containers").string();
    return c;
  }
  // Builds a context by hand instead of by a probe, since containerLogsSetup needs only the
  // configuration, base fields, annotations and output factory. The output is named "splunk",
  // which the template's output name is later compared with.
  SystemContext system(std::shared_ptr<configuration::Configuration> c) {
    SystemContext sys;
    sys.Configuration = std::move(c);
    sys.BaseFields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"node_name", std::string("n1")}});
    sys.Annotations.Host = "node-host";
    sys.OutputFactory = pipeline::output::NewFactory();
    auto out = std::make_shared<pipeline::output::testing::RecordingOutput>("splunk");
    sys.OutputFactory->Register("", std::make_shared<pipeline::output::testing::FakeBuilder>("splunk", out));
    return sys;
  }
};

TEST_F(KubernetesContainerLogsSetupTest, LimitsAndDefaults) {
  struct Case {
    int64_t maxFiles, minFree;
    int wantMaxFiles, wantMinFree;
  };
  // Zero means unset and gives the defaults, 10 files and 20 percent. A negative percentage is a
  // real setting and is kept as -1, so the default may replace only zero, not everything below
  // one.
  for (const Case& c : std::vector<Case>{{0, 0, 10, 20}, {0, -1, 10, -1}, {3, 7, 3, 7}}) {
    auto conf = filesConf();
    conf->InputContainerFiles->MaxFilesPerContainer = c.maxFiles;
    conf->InputContainerFiles->RetainedLogsMinFreeSpacePercent = c.minFree;
    auto setup = containerLogsSetup(system(conf));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->Settings.MaxFilesPerContainer, c.wantMaxFiles);
    EXPECT_EQ(setup->Settings.RetainedLogsMinFreeSpacePercent, c.wantMinFree);
    EXPECT_TRUE(setup->Settings.ReadCompressed) << "unset means true";
    EXPECT_NE(setup->Settings.Inflater, nullptr);
    EXPECT_EQ(setup->Settings.AckWait, 12500ms);
    EXPECT_EQ(setup->Settings.Product, "kubernetes");
    EXPECT_EQ(setup->Settings.Root, conf->InputContainerFiles->CriOPath);
    EXPECT_EQ(setup->Settings.Annotations.Host, "node-host");
    ASSERT_NE(setup->Settings.Fields, nullptr);
    EXPECT_NE(setup->Settings.Fields->V.find("node_name"), setup->Settings.Fields->V.end());
    EXPECT_EQ(setup->Settings.Template.Name(), "containerlogs");
    EXPECT_EQ(setup->Settings.Template.GetOutputName(), "splunk");
  }
}

// Setting up container logs must survive this failure: plain files are still read, and one log
// line tells that compressed ones are not.
TEST_F(KubernetesContainerLogsSetupTest, InflaterFailureOnlyTurnsCompressedReadingOff) {
  auto conf = filesConf();
  conf->General->DataPath = "";
  LogCapture logs;
  auto setup = containerLogsSetup(system(conf));
  ASSERT_TRUE(setup);
  EXPECT_FALSE(setup->Settings.ReadCompressed);
  EXPECT_EQ(setup->Settings.Inflater, nullptr);
  EXPECT_EQ(logs.Count("compressed rotated generations are counted, not read: "), 1) << logs.Text();
}

TEST_F(KubernetesContainerLogsSetupTest, PatternsTypeFollowsTheSectionType) {
  struct Case {
    std::string type, patternsType, want;
  };
  // Without a patterns type, "_patterns" is added to the section type; a given one wins; with
  // neither, the result stays empty rather than becoming a bare "_patterns".
  for (const Case& c : std::vector<Case>{{"app", "", "app_patterns"}, {"app", "mine", "mine"}, {"", "", ""}}) {
    auto conf = filesConf();
    conf->InputContainerFiles->Type = c.type;
    conf->InputContainerFiles->PatternsType = c.patternsType;
    auto setup = containerLogsSetup(system(conf));
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->Options.size(), 3u);
    pipeline::watcher::factories::containerlogs::Pipeline stages;
    // The options are functions that fill in a pipeline description. Applying all of them to an
    // empty one is how the test gets at the resulting pattern type.
    for (const auto& o : setup->Options) o(stages);
    EXPECT_EQ(stages.Patterns.Type, c.want) << c.type << "/" << c.patternsType;
  }
}

TEST_F(KubernetesContainerLogsSetupTest, JoinRulesAndDefaults) {
  auto conf = filesConf();
  conf->PipeJoin = std::make_shared<configuration::PipeJoinConfig>();
  conf->PipeJoin->MaxInterval = 2s;
  conf->PipeJoin->MaxSize = 4096;
  auto on = std::make_shared<configuration::PipeJoinPatternConfig>();
  on->MatchRegex["stream"] = std::make_shared<const re2::RE2>("stderr");
  auto off = std::make_shared<configuration::PipeJoinPatternConfig>();
  off->Disabled = true;
  conf->PipeJoinPatterns = {{"on", on}, {"off", off}};
  auto setup = containerLogsSetup(system(conf));
  ASSERT_TRUE(setup);
  EXPECT_TRUE(setup->Settings.Stages.JoinMultiLineEvents);
  EXPECT_EQ(setup->Settings.Stages.EventPatternMaxInterval, 2s);
  EXPECT_EQ(setup->Settings.Stages.EventPatternMaxSize, 4096);
  // Two patterns go in and one rule comes out, as the disabled pattern is dropped.
  ASSERT_EQ(setup->Settings.Stages.EventPatternRules.size(), 1u);
  EXPECT_EQ(setup->Settings.Stages.EventPatternRules[0].Matches.size(), 1u);

  conf->PipeJoin->Disabled = true;
  setup = containerLogsSetup(system(conf));
  EXPECT_FALSE(setup->Settings.Stages.JoinMultiLineEvents);
}

// Without limits a join lets every piece out on its own: the partial join
// takes the file pipelines' limits when [pipe.join] gives none, and a
// [pipe.join] with only its pattern takes the defaults of the other inputs.
TEST_F(KubernetesContainerLogsSetupTest, JoinsHaveLimitsWhateverPipeJoinLeavesOut) {
  struct Case {
    std::string name;
    std::shared_ptr<configuration::PipeJoinConfig> join;
    core::Duration interval, wait;
    int64_t size;
  };
  auto onlyPattern = std::make_shared<configuration::PipeJoinConfig>();
  onlyPattern->PatternRegex = std::make_shared<const re2::RE2>(R"(^\S)");
  auto disabled = std::make_shared<configuration::PipeJoinConfig>(*onlyPattern);
  disabled->Disabled = true;
  auto some = std::make_shared<configuration::PipeJoinConfig>(*onlyPattern);
  some->MaxWait = 3s;
  // Absent and disabled behave alike: the 7 s I/O wait serves as both interval and wait, and the
  // line limit 2 << 20 = 2097152 as size. An enabled join fills each missing value on its own, so
  // a 3 s wait is kept beside the defaults of 100 ms and 102400.
  for (const Case& c : std::vector<Case>{{"absent", nullptr, 7s, 7s, 2 << 20},
                                         {"disabled", disabled, 7s, 7s, 2 << 20},
                                         {"only a pattern", onlyPattern, 100ms, 1s, 102400},
                                         {"only a wait", some, 100ms, 3s, 102400}}) {
    auto conf = filesConf();
    conf->General->FileInputMaxIOWait = 7s;
    conf->General->FileInputLineMaxSize = 2 << 20;
    conf->InputContainerFiles->JoinPartialEvents = true;
    conf->PipeJoin = c.join;
    auto setup = containerLogsSetup(system(conf));
    ASSERT_TRUE(setup) << c.name;
    const auto& st = setup->Settings.Stages;
    EXPECT_TRUE(st.JoinPartialEvents) << c.name;
    EXPECT_EQ(st.JoinMultiLineEvents, c.join && !c.join->Disabled) << c.name;
    // The partial limits are optional; when unset, the partial join uses those of the multi-line
    // join. value_or works out the limit that really applies, so the test holds whichever of the
    // two fields carries it.
    EXPECT_EQ(st.PartialMaxInterval.value_or(st.EventPatternMaxInterval), c.interval) << c.name;
    EXPECT_EQ(st.PartialMaxWait.value_or(st.EventPatternMaxWait), c.wait) << c.name;
    EXPECT_EQ(st.PartialMaxSize.value_or(st.EventPatternMaxSize), c.size) << c.name;
    if (st.JoinMultiLineEvents) {
      EXPECT_EQ(st.EventPatternMaxInterval, c.interval) << c.name;
      EXPECT_EQ(st.EventPatternMaxWait, c.wait) << c.name;
      EXPECT_EQ(st.EventPatternMaxSize, c.size) << c.name;
    }
  }
}

TEST_F(KubernetesContainerLogsSetupTest, ConfigureFilesTheFactoryOrSaysDisabled) {
  {
    auto c = filesConf();
    c->General->Addon = false;
    Environment env;
    SystemContext sys = probed(env, c);
    auto out = system(c);
    // The probed context has no output factory, and an enabled [input.files] needs one for its
    // pipeline template. It is borrowed from the hand-made context.
    sys.OutputFactory = out.OutputFactory;
    auto r = env.Configure(sys);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(env.watcherFactories().contains("container_logs"));
    ASSERT_EQ(r->Closers.size(), 1u);
    EXPECT_EQ(r->Closers[0].Name, "kuberneteswatcher");
    ASSERT_TRUE(r->Closers[0].Closer->Close());
  }
  // Both ways of switching the section off must give the same log line and no factory. No output
  // factory is set here, as none is needed then.
  for (bool absent : {true, false}) {
    auto c = filesConf();
    if (absent)
      c->InputContainerFiles = nullptr;
    else
      c->InputContainerFiles->Disabled = true;
    LogCapture logs("quorvand/environment/kubernetes", "debug");
    Environment env;
    SystemContext sys = probed(env, c);
    auto r = env.Configure(sys);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(env.watcherFactories().contains("container_logs"));
    EXPECT_EQ(logs.Count("container logs disabled"), 1) << logs.Text();
  }
}

TEST_F(KubernetesContainerLogsSetupTest, ADockerFactoryFailureFailsConfigure) {
  auto c = filesConf();
  Environment env;
  std::string root;
  // Stands in for the Docker factory: it notes the container root it was given and then fails, to
  // show that such a failure ends Configure rather than leaving only the Kubernetes tree.
  env.SetDockerContainerLogs([&](const auto&, const auto&, const std::string& containerRoot, auto) {
    root = containerRoot;
    return core::Result<std::shared_ptr<pipeline::watcher::Factory>>(core::Fail("docker root unreadable"));
  });
  SystemContext sys = probed(env, c);
  sys.OutputFactory = system(c).OutputFactory;
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  auto r = env.Configure(sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "docker root unreadable");
  // The Docker factory gets Path, whereas the Kubernetes-tree factory is rooted at CriOPath; the
  // two differ in filesConf, so a mix-up would show.
  EXPECT_EQ(root, c->InputContainerFiles->Path);
  EXPECT_EQ(logs.Count("failed to construct container logs factory. docker root unreadable"), 1) << logs.Text();
}

}  // namespace
}  // namespace quorvand::environment::kubernetes
