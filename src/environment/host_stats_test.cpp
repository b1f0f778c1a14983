// The host statistics set-up: which sections read the system information
// and the cgroup hierarchy, the "stats-host" pipeline over a version 2
// fixture hierarchy and this machine's /proc, the node-status metrics of
// the metrics index, and what instance initialization does with the result.
#include "environment/host_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "configuration/input_files.h"
#include "configuration/outputs.h"
#include "environment/instance.h"
#include "environment/test_fakes.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace ot = pipeline::output::testing;
namespace cgroup = pipeline::input::system::cgroup;

// The default provider, with every call written down and each step able to
// fail on demand.
class recordingProvider final : public HostStatsProvider {
 public:
  // The call and its info are noted before the failure check, so a step told to fail still shows
  // up in calls.
  core::Result<std::shared_ptr<cgroup::Root>> CgroupRoot(const std::shared_ptr<pipeline::input::system::Info>& info,
                                                         const std::string& path, const std::string& version) override {
    calls.push_back("CgroupRoot(" + path + "," + version + ")");
    rootInfo = info;
    if (rootErr) return core::Fail(*rootErr);
    return CgroupHostStats->CgroupRoot(info, path, version);
  }
  // The options are copied before the failure check, which lets a test inspect what the set-up
  // passed in even when this step fails.
  core::Result<std::shared_ptr<pipeline::Input>> HostInput(const HostInputOptions& o) override {
    calls.push_back("HostInput");
    seen = o;
    if (inputErr) return core::Fail(*inputErr);
    return CgroupHostStats->HostInput(o);
  }
  // Not written to calls, so the exact call lists in the tests do not depend on how often this is
  // asked.
  bool Procfs() override { return procfs; }
  core::Result<std::shared_ptr<pipeline::input::system::Info>> SystemInfo(const std::string& procPath) override {
    calls.push_back("SystemInfo(" + procPath + ")");
    if (infoErr) return core::Fail(*infoErr);
    return CgroupHostStats->SystemInfo(procPath);
  }

  // One entry per call in the order made, with path arguments in the text, for example
  // "SystemInfo(/proc)".
  std::vector<std::string> calls;
  // A set value makes the matching step fail with that text as its error message; nullopt lets the
  // step through to the default provider.
  std::optional<std::string> infoErr, rootErr, inputErr;
  std::shared_ptr<pipeline::input::system::Info> rootInfo;
  HostInputOptions seen;
  bool procfs = true;
};

// Returns the first metric of that name. A missing one marks the test as failed but does not stop
// it, and the -1 only gives the caller something to compare.
double metric(const std::vector<pipeline::EventMetricValue>& ms, const std::string& name) {
  for (const auto& m : ms)
    if (m.Name == name) return m.Value;
  ADD_FAILURE() << "no metric " << name;
  return -1;
}

// Null stands both for an event without base fields and for a name that is not among them.
const pipeline::FieldValue* field(const pipeline::Event& e, std::string_view name) {
  return e.BaseFields ? e.BaseFields->V.get(name) : nullptr;
}

// The two markers let a failed comparison show whether the field was missing or held another type.
std::string text(const pipeline::FieldValue* v) {
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return "<not text>";
}

// Counts the per-processor lines "cpu0", "cpu1" and so on. The summary line has a space after
// "cpu" and is left out, so a machine with four processors listed gives 4 from five lines. The
// length test must come first, because it guards the read of l[3].
int cpuLines() {
  std::ifstream f("/proc/stat");
  int n = 0;
  for (std::string l; std::getline(f, l);) {
    if (l.size() > 3 && l.starts_with("cpu") && std::isdigit(static_cast<unsigned char>(l[3]))) n++;
  }
  return n;
}

// conf and provider are shared with ctx, so a test can change either after SetUp and
// setupHostStats sees the change. rec collects the events of pipelines that write to the output
// named "rec".
struct HostStatsTest : ::testing::Test {
  testsupport::TempDir tmp;
  std::shared_ptr<configuration::Configuration> conf = std::make_shared<configuration::Configuration>();
  std::shared_ptr<recordingProvider> provider = std::make_shared<recordingProvider>();
  std::shared_ptr<ot::RecordingOutput> rec = std::make_shared<ot::RecordingOutput>("rec");
  SystemContext ctx;

  void SetUp() override {
    // A version 2 hierarchy; the host's own figures come from /proc.
    tmp.Write("cgroup/cgroup.controllers", "cpu memory io\n");
    tmp.Write("cgroup/cpu.stat", "usage_usec 100\nuser_usec 60\nsystem_usec 40\n");
    tmp.Write("cgroup/memory.stat", "anon 1000\nfile 2000\n");
    // The environment name becomes the first part of the metric prefix, so "linux" leads to
    // "linux.host.".
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->General->Environment = "linux";
    auto factory = pipeline::output::NewFactory();
    factory->Register("", pipeline::output::devnull::NewBuilder());
    factory->Register("rec", std::make_shared<ot::FakeBuilder>("rec", rec));
    ctx.Configuration = conf;
    ctx.OutputFactory = factory;
    ctx.HostStats = provider;
    // Set by hand, so the tests do not depend on the cgroup version of the machine they run on.
    ctx.CgroupVersion = "2";
    ctx.Annotations.Host = "h1";
  }

  // Each call replaces the whole section, which discards earlier changes to it. nullopt leaves a
  // key unset, which is a different case from true or false. The returned reference lets a test
  // adjust single values, such as OutputHost, before the set-up runs.
  configuration::InputSystemConfig& systemStats(std::optional<bool> host, std::optional<bool> cgroups) {
    conf->InputSystem = std::make_shared<configuration::InputSystemConfig>();
    conf->InputSystem->DisabledHost = host;
    conf->InputSystem->DisabledCgroup = cgroups;
    conf->InputSystem->PathProc = "/proc";
    conf->InputSystem->PathCgroups = (tmp.path() / "cgroup").string();
    // Short, so that a test waiting for two events does not take long.
    conf->InputSystem->StatsInterval = 20ms;
    conf->InputSystem->OutputHost = "rec";
    return *conf->InputSystem;
  }

  // Takes its own path, so that a recorded SystemInfo call shows which section the path came from.
  void procStats(bool disabled, std::string path) {
    conf->InputProc = std::make_shared<configuration::InputProcConfig>();
    conf->InputProc->Disabled = disabled;
    conf->InputProc->PathProc = std::move(path);
  }
};

// Follows the whole path from configuration to published event, with cgroup statistics off to show
// that host statistics alone are enough to have the cgroup root read.
TEST_F(HostStatsTest, HostOnWithCgroupOffRunsStatsHost) {
  auto& s = systemStats(false, true);
  s.TypeHost = "host_stats";
  s.IndexHost = "hosts";
  // All three field sources name "cluster" with a different value, so the published one shows
  // which source won. "only_base" and the two linux_host names each occur in one source and must
  // survive the merge.
  ctx.BaseFields = std::make_shared<pipeline::EventFields>();
  ctx.BaseFields->MergeMap(std::map<std::string, std::string>{{"cluster", "base"}, {"only_base", "b"}});
  ctx.HostBaseFields = std::make_shared<pipeline::EventFields>();
  ctx.HostBaseFields->MergeMap(std::map<std::string, std::string>{{"cluster", "host"}});
  ctx.HostStatsFields = {{"cluster", std::string("inventory")},
                         {"linux_host_os_id", std::string("debian")},
                         {"linux_host_cpus", 8}};

  auto r = setupHostStats(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  // Compares the full list, so an extra call, a missing one or a changed order fails the test.
  EXPECT_EQ(provider->calls,
            (std::vector<std::string>{"SystemInfo(/proc)", "CgroupRoot(" + s.PathCgroups + ",2)", "HostInput"}));
  ASSERT_NE(r->SystemInfo, nullptr);
  ASSERT_NE(r->CgroupRoot, nullptr);
  EXPECT_EQ(provider->rootInfo, r->SystemInfo);  // the root reads the same host
  EXPECT_EQ(r->CgroupRoot->Version(), "2");
  ASSERT_EQ(r->Closers.size(), 1u);
  EXPECT_EQ(r->Closers[0].Order, 100);
  EXPECT_EQ(r->Closers[0].Name, "stats-host");
  EXPECT_EQ(provider->seen.Prefix, "linux.host.");
  EXPECT_EQ(provider->seen.Interval, 20ms);
  // The only host base field is "cluster", which has no node-status prefix, so there is nothing to
  // add to the index record or leave out of it.
  EXPECT_TRUE(provider->seen.IndexMetrics.empty());
  EXPECT_TRUE(provider->seen.IndexOmit.empty());

  // The 30 seconds are an upper limit for a slow machine. If no events come, the assertion stops
  // the test before events[0] is read.
  ASSERT_TRUE(rec->WaitPublished(2, 30s));
  EXPECT_TRUE(r->Closers[0].Closer->Close());
  auto events = rec->Events();
  const pipeline::Event& first = *events[0];
  // The test sets no SourceHost, and the event carries "/", the path the default provider resolves
  // for the host.
  EXPECT_EQ(first.Annotations.Source, "/");
  EXPECT_EQ(first.Annotations.Type, "host_stats");
  EXPECT_EQ(first.Annotations.Index, "hosts");
  EXPECT_EQ(first.Annotations.Host, "h1");
  // The host's base fields over the identity's; the inventory only where
  // neither names the field.
  EXPECT_EQ(text(field(first, "cluster")), "host");
  EXPECT_EQ(text(field(first, "only_base")), "b");
  EXPECT_EQ(text(field(first, "linux_host_os_id")), "debian");
  ASSERT_NE(field(first, "linux_host_cpus"), nullptr);
  // The plain int 8 from the inventory arrives as int64_t, because hostStatsFieldValue widens
  // signed integers.
  EXPECT_EQ(std::get<int64_t>(*field(first, "linux_host_cpus")), 8);
  EXPECT_NE(text(field(first, "osrelease")), "<absent>");
  EXPECT_EQ(text(field(first, "ostype")), "Linux");
  EXPECT_EQ(text(field(first, "period_sec")), "0");
  // The figures come from this machine's /proc, so the expected count is read from there too. The
  // memory size differs between machines and is only checked to be above zero.
  EXPECT_EQ(metric(first.Metrics, "linux.host.cpu.count"), cpuLines());
  EXPECT_GT(metric(first.Metrics, "linux.host.memory.total_bytes"), 0);
  // The first host event has no earlier paging sample to compare with.
  EXPECT_TRUE(std::isnan(metric(first.Metrics, "linux.host.swap.in_bytes_per_sec")));
  EXPECT_EQ(metric(first.IndexMetrics, "linux.host.cpu.count"), cpuLines());
}

// Which sections read what, and the debug line of a set-up that builds no
// pipeline.
TEST_F(HostStatsTest, WantedSectionsDecideWhatIsRead) {
  // calls is the exact list of provider calls expected, info and root say whether the results are
  // non-null, and system says whether [input.system_stats] exists at all.
  struct Case {
    std::string name;
    bool system;
    std::optional<bool> host, cgroups;
    std::optional<bool> procDisabled;  // nullopt: no [input.proc_stats]
    std::vector<std::string> calls;
    bool info, root;
    std::string debug;
  };
  // Must match the path that systemStats sets, since the recorded CgroupRoot call contains it.
  const std::string cg = (tmp.path() / "cgroup").string();
  const std::vector<Case> cases = {
      {"host off, cgroup on", true, true, false, std::nullopt,
       {"SystemInfo(/proc)", "CgroupRoot(" + cg + ",2)"}, true, true, "host stats: disabledHost is set"},
      {"neither key set", true, std::nullopt, std::nullopt, std::nullopt, {}, false, false,
       "host stats: disabledHost is set"},
      {"only proc_stats", false, std::nullopt, std::nullopt, false, {"SystemInfo(/fixture/proc)"}, true, false,
       "host stats: [input.system_stats] is not configured"},
      {"proc_stats disabled", false, std::nullopt, std::nullopt, true, {}, false, false,
       "host stats: [input.system_stats] is not configured"},
      {"nothing at all", false, std::nullopt, std::nullopt, std::nullopt, {}, false, false,
       "host stats: [input.system_stats] is not configured"},
      // The proc_stats path is used only without [input.system_stats].
      {"system_stats path wins", true, true, true, false, {"SystemInfo(/proc)"}, true, false,
       "host stats: disabledHost is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the count of 1 below covers this case's line alone.
    testsupport::LogCapture logs("", "debug");
    // The configuration and provider are shared by the cases, so sections and calls left by the
    // previous one have to go first.
    conf->InputSystem.reset();
    conf->InputProc.reset();
    provider->calls.clear();
    if (c.system) systemStats(c.host, c.cgroups);
    if (c.procDisabled) procStats(*c.procDisabled, "/fixture/proc");
    auto r = setupHostStats(ctx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(provider->calls, c.calls);
    EXPECT_EQ(r->SystemInfo != nullptr, c.info);
    EXPECT_EQ(r->CgroupRoot != nullptr, c.root);
    // Host statistics are off or unset in each case, so no pipeline is built and there is nothing
    // to close.
    EXPECT_TRUE(r->Closers.empty());
    EXPECT_EQ(logs.Count("DEBUG", c.debug), 1) << logs.Text();
  }
}

TEST_F(HostStatsTest, FailuresEndTheSetUpWithTheirError) {
  struct Case {
    std::string name;
    // A pointer to member picks which of the provider's three errors a case sets, so one loop body
    // serves them all.
    std::optional<std::string> recordingProvider::*err;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"system info", &recordingProvider::infoErr, "failed to read the host's system info. boom"},
      {"cgroup root", &recordingProvider::rootErr, "failed to create cgroup root. boom"},
      {"host input", &recordingProvider::inputErr, "failed to create the host stats input. boom"},
  };
  // Both keys are false, so the set-up reaches all three steps. It is done once because the loop
  // never changes the configuration.
  systemStats(false, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs("", "debug");
    // Clears the error of the previous round; otherwise an earlier step would fail before the one
    // under test is reached.
    provider->infoErr = provider->rootErr = provider->inputErr = std::nullopt;
    (*provider).*c.err = "boom";
    auto r = setupHostStats(ctx);
    ASSERT_FALSE(r);
    // The error keeps the provider's text alone; the explanation in front of it appears only in
    // the debug line.
    EXPECT_EQ(r.error().Message(), "boom");
    EXPECT_EQ(logs.Count("DEBUG", c.debug), 1) << logs.Text();
  }
}

// The version goes from the context to the cgroup code unchanged and is refused there. Host
// statistics are off, so the error comes from reading the root, not from building a pipeline.
TEST_F(HostStatsTest, UnknownCgroupVersionFromTheProbe) {
  systemStats(true, false);
  ctx.CgroupVersion = "3";
  auto r = setupHostStats(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cgroup: unknown version \"3\"");
}

// Calls the provider directly, because setupHostStats reads a cgroup root before it asks for the
// host input. The system information is filled in so that only the root is missing.
TEST_F(HostStatsTest, DefaultProviderNeedsACgroupRootForTheHostInput) {
  HostInputOptions o;
  o.SystemInfo = pipeline::input::system::NewInfo("/proc");
  auto r = CgroupHostStats->HostInput(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "host stats: no cgroup root to read the host from");
  EXPECT_TRUE(CgroupHostStats->Procfs());
  // The default provider answers for a context without one of its own.
  SystemContext none;
  EXPECT_EQ(none.hostStats(), CgroupHostStats);
  EXPECT_EQ(ctx.hostStats(), provider);
}

// The provider's steps all succeed here; the output named "broken" makes the build fail, and its
// error must come back unchanged. The factory is replaced because the one from SetUp has no such
// output.
TEST_F(HostStatsTest, UnbuildablePipelineEndsTheSetUp) {
  auto factory = pipeline::output::NewFactory();
  factory->Register("", pipeline::output::devnull::NewBuilder());
  factory->Register("broken", std::make_shared<testing::fakeBuilder>("broken"));
  ctx.OutputFactory = factory;
  systemStats(false, true).OutputHost = "broken";
  testsupport::LogCapture logs("", "debug");
  auto r = setupHostStats(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fake builder");
  EXPECT_EQ(logs.Count("DEBUG", "failed to create cgroup root pipeline. fake builder"), 1) << logs.Text();
}

// Mixes two numeric node-status fields, one holding text and one field outside the prefix, to show
// which of them become metrics, which are omitted and which stay as they are.
TEST_F(HostStatsTest, NodeStatusMetricsUnderKubernetes) {
  conf->General->Environment = "kubernetes";
  systemStats(false, true);
  ctx.HostBaseFields = std::make_shared<pipeline::EventFields>();
  ctx.HostBaseFields->V.insert_or_assign("node_status_capacity_memory", 8.0e9);
  ctx.HostBaseFields->V.insert_or_assign("node_status_capacity_pods", 110.0);
  ctx.HostBaseFields->V.insert_or_assign("node_status_allocatable_cpu", std::string("4"));
  ctx.HostBaseFields->V.insert_or_assign("node_labels_zone", std::string("a"));
  auto r = setupHostStats(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(provider->seen.Prefix, "kubernetes.host.");
  EXPECT_EQ(provider->seen.IndexMetrics,
            (std::vector<pipeline::EventMetricValue>{{"kubernetes.host.capacity.memory_bytes", 8.0e9},
                                                     {"kubernetes.host.capacity.pods", 110.0}}));
  // The text-valued one makes no metric but stays out of the index record.
  EXPECT_EQ(provider->seen.IndexOmit, (std::map<std::string, bool>{{"node_status_allocatable_cpu", true},
                                                                   {"node_status_capacity_memory", true},
                                                                   {"node_status_capacity_pods", true}}));
  ASSERT_TRUE(rec->WaitPublished(1, 30s));
  EXPECT_TRUE(r->Closers[0].Closer->Close());
  const pipeline::Event& e = *rec->Events()[0];
  // Appended unchanged after the host's own index metrics.
  ASSERT_GE(e.IndexMetrics.size(), 3u);
  EXPECT_EQ(e.IndexMetrics[e.IndexMetrics.size() - 2],
            (pipeline::EventMetricValue{"kubernetes.host.capacity.memory_bytes", 8.0e9}));
  EXPECT_EQ(e.IndexMetrics.back(), (pipeline::EventMetricValue{"kubernetes.host.capacity.pods", 110}));
  // The first three names come from the set-up. "period_sec" was not in the IndexOmit passed to
  // the provider, so the input adds it itself.
  EXPECT_EQ(e.IndexOmit, (std::set<std::string, std::less<>>{"node_status_allocatable_cpu",
                                                             "node_status_capacity_memory",
                                                             "node_status_capacity_pods", "period_sec"}));
  // A label is not a node-status field, so it stays in the event and is not in the omit set.
  EXPECT_EQ(text(field(e, "node_labels_zone")), "a");
}

TEST(NodeStatusTest, ResourceMetricNames) {
  // The last two cases cover both escapes at once: in "a_b/c" the underscore doubles and the slash
  // becomes a single underscore, giving "a__b_c".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cpu", "cpu_cores"},
      {"memory", "memory_bytes"},
      {"ephemeral-storage", "ephemeral_storage_bytes"},
      {"pods", "pods"},
      {"hugepages-2Mi", "hugepages_2mi_bytes"},
      {"hugepages-1Gi", "hugepages_1gi_bytes"},
      {"example.com/gpu", "example.com_gpu"},
      {"a_b/c", "a__b_c"},
      {"nvidia.com/gpu_shared", "nvidia.com_gpu__shared"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nodeResourceMetric(in), want) << in;
}

// Six fields leave two metrics: the two huge-page names fall together, and the bare prefix, the
// integer and the condition are each skipped for a different reason.
TEST(NodeStatusTest, MetricsSortedOncePerName) {
  pipeline::EventFields f;
  f.V.insert_or_assign("node_status_capacity_hugepages-2Mi", 1.0);
  f.V.insert_or_assign("node_status_capacity_hugepages-2mi", 2.0);
  f.V.insert_or_assign("node_status_allocatable_cpu", 3.5);
  f.V.insert_or_assign("node_status_allocatable_", 9.0);      // nothing after the prefix
  f.V.insert_or_assign("node_status_allocatable_pods", int64_t{110});  // not floating-point
  f.V.insert_or_assign("node_status_conditions_ready", 1.0);
  auto ms = nodeStatusMetrics("k.host.", &f);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0], (pipeline::EventMetricValue{"k.host.allocatable.cpu_cores", 3.5}));
  // Only the name is checked, because whether 1.0 or 2.0 survives depends on the order in which
  // the field map is walked.
  EXPECT_EQ(ms[1].Name, "k.host.capacity.hugepages_2mi_bytes");
  // All six names begin with node_status_, so the omit list is wider than the list of metrics.
  EXPECT_EQ(nodeStatusFields(&f).size(), 6u);
  EXPECT_TRUE(nodeStatusMetrics("k.host.", nullptr).empty());
  EXPECT_TRUE(nodeStatusFields(nullptr).empty());
}

TEST(HostStatsFieldValueTest, CarriedTypes) {
  EXPECT_EQ(*hostStatsFieldValue(std::string("x")), pipeline::FieldValue(std::string("x")));
  // A string literal is stored in std::any as const char*, so this takes a different branch from
  // the std::string above.
  EXPECT_EQ(*hostStatsFieldValue("lit"), pipeline::FieldValue(std::string("lit")));
  EXPECT_EQ(*hostStatsFieldValue(7), pipeline::FieldValue(int64_t{7}));
  // uint64_t is unsigned long on some platforms and unsigned long long on others, and both have a
  // branch.
  EXPECT_EQ(*hostStatsFieldValue(uint64_t{7}), pipeline::FieldValue(uint64_t{7}));
  EXPECT_EQ(*hostStatsFieldValue(1.5), pipeline::FieldValue(1.5));
  EXPECT_EQ(*hostStatsFieldValue(true), pipeline::FieldValue(true));
  EXPECT_EQ(*hostStatsFieldValue(pipeline::TextList{"a", "b"}), pipeline::FieldValue(pipeline::TextList{"a", "b"}));
  EXPECT_EQ(*hostStatsFieldValue(pipeline::FieldValue(2.0)), pipeline::FieldValue(2.0));
  // A local type that no branch can match; the empty any after it matches none either.
  struct other {};
  EXPECT_FALSE(hostStatsFieldValue(other{}));
  EXPECT_FALSE(hostStatsFieldValue(std::any{}));
}

// Instance initialization keeps what the set-up settled on for the steps
// after it and for the backends.
class seeingBackend final : public Backend {
 public:
  // The probe is fixed at construction and returned for any identity, so a test decides what the
  // instance learns from this backend.
  explicit seeingBackend(BackendProbe probe) : probe_(std::move(probe)) {}
  core::Result<BackendContribution> Configure(const SystemContext& ctx) override {
    // Copies the context as it stands when the instance configures the backend, so the test can
    // look at it after Initialize has returned.
    seen = ctx;
    return BackendContribution{};
  }
  std::string Name() const override { return "seeing"; }
  core::Result<BackendProbe> Probe(const IdentityContext&) override { return probe_; }
  SystemContext seen;

 private:
  BackendProbe probe_;
};

// Changes the configuration it is given, which is the fixture's shared one, and needs its General
// section to be set already, as SetUp does.
InstanceOptions instanceOptions(std::shared_ptr<configuration::Configuration> conf,
                                std::shared_ptr<Backend> backend) {
  conf->General->DefaultOutput = "devnull";
  conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  InstanceOptions o;
  o.Configuration = std::move(conf);
  o.InstanceID = "instance-1";
  o.Outputs = testing::fakeKit();
  o.Backends = {std::move(backend)};
  return o;
}

TEST_F(HostStatsTest, InitializeKeepsTheSystemInformationAndRootForTheBackends) {
  // "rec" is registered only in the fixture's own factory, which this instance is not given, so
  // the output name has to be replaced.
  systemStats(false, true).OutputHost = "";
  BackendProbe probe;
  probe.HostStats = provider;
  probe.CgroupVersion = "2";
  // The path differs from the configured "/proc", so the ProcPath check below can tell the two
  // apart.
  probe.SystemInfo = pipeline::input::system::NewInfo("/probe/proc");  // replaced by the set-up's
  auto backend = std::make_shared<seeingBackend>(probe);
  auto inst = NewInstance(instanceOptions(conf, backend));
  ASSERT_TRUE(inst->Initialize(core::Background()));
  ASSERT_NE(backend->seen.SystemInfo, nullptr);
  EXPECT_EQ(backend->seen.SystemInfo->ProcPath(), "/proc");
  ASSERT_NE(backend->seen.CgroupRoot, nullptr);
  EXPECT_EQ(backend->seen.CgroupRoot->Version(), "2");
  auto names = inst->shutdownGroup().names();
  // Stops the test if order 100 is absent, since at(100) below would throw.
  ASSERT_TRUE(names.contains(100));
  EXPECT_NE(std::find(names.at(100).begin(), names.at(100).end(), "stats-host"), names.at(100).end());
  // Initialize has built a live "stats-host" pipeline, so the instance is shut down before the
  // test ends.
  inst->ShutdownAll(core::Background());
}

// Both sections are present but the provider reports no procfs. Initialization must still succeed,
// with one warning per section and neither input started.
TEST_F(HostStatsTest, InitializeWithoutProcfsWarnsPerSectionInOrder) {
  testsupport::LogCapture logs("", "debug");
  conf->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf->InputJournald = std::make_shared<configuration::InputJournaldConfig>();
  provider->procfs = false;
  BackendProbe probe;
  probe.HostStats = provider;
  auto inst = NewInstance(instanceOptions(conf, std::make_shared<seeingBackend>(probe)));
  ASSERT_TRUE(inst->Initialize(core::Background()));
  const std::string t = logs.Text();
  const auto net = t.find("[input.net_stats] reads procfs, which this host does not have; not started");
  const auto journal = t.find("[input.journald] reads procfs, which this host does not have; not started");
  // Both positions are checked before they are compared. A missing journald line would give npos,
  // the largest value, and the order check would pass by mistake.
  ASSERT_NE(net, std::string::npos) << t;
  ASSERT_NE(journal, std::string::npos) << t;
  EXPECT_LT(net, journal);
  // Exactly two, so no other section may give the same warning.
  EXPECT_EQ(logs.Count("reads procfs, which this host does not have"), 2) << t;
  // Neither input was set up.
  for (const auto& [order, names] : inst->shutdownGroup().names()) {
    // Closers are searched at each order, so an input registered anywhere in the shutdown group
    // would be found.
    for (const auto& n : names) {
      EXPECT_EQ(n.find("net-stats"), std::string::npos) << n;
      EXPECT_EQ(n.find("journald"), std::string::npos) << n;
    }
  }
  inst->ShutdownAll(core::Background());
}

}}  // namespace
}  // namespace quorvand::environment
