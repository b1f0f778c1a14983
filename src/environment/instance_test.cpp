/*
 * Checks how an instance is created and brought up, with fake outputs, backends and databases in
 * place of real ones. Tests start from baseConfig, wrap it with optionsFor, pass the result to
 * NewInstance and, for the start-up cases, call Initialize and read what the backends saw and
 * which closers were filed. The shutdown group's map from order to names is the main evidence of
 * how far a start got. The process environment is shared by all tests in the binary, so those that
 * depend on a variable set or clear it first with ScopedEnv.
 */
#include "environment/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/health/health.h"
#include "environment/initialize.h"
#include "environment/test_fakes.h"
#include "internal/version/version.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/file/db/ack_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ScopedEnv;

// The smallest configuration that passes Initialize with the fake kit: devnull needs no section of
// its own, while the splunk section makes Initialize register an output whose closer the tests
// look for at order 5000.
std::shared_ptr<configuration::Configuration> baseConfig() {
  auto conf = std::make_shared<configuration::Configuration>();
  conf->General = std::make_shared<configuration::GeneralConfig>();
  conf->General->Environment = "linux";
  conf->General->DefaultOutput = "devnull";
  conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  return conf;
}

// DB, AckDB, Backends and the metadata client stay at their defaults, and a test adds what it
// needs. The fixed CreatedAt lets InfoTags compare an exact number of seconds.
InstanceOptions optionsFor(std::shared_ptr<configuration::Configuration> conf) {
  InstanceOptions o;
  o.Configuration = std::move(conf);
  o.InstanceID = "instance-1";
  o.CreatedAt = core::WallTime(std::chrono::seconds(1700000000));
  o.Outputs = testing::fakeKit();
  return o;
}

// Gives null for an absent name. The pointer leads into f's own storage, so f has to outlive its
// use; a temporary instance lasts until the end of the full expression, which is enough for the
// one-line checks.
const pipeline::FieldValue* field(const pipeline::EventFields& f, std::string_view name) { return f.V.get(name); }

// Absent and non-string values become marker texts, so a failed EXPECT_EQ prints what was wrong
// instead of crashing on null or throwing from the variant.
std::string text(const pipeline::FieldValue* v) {
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return "<not text>";
}

// Accepts lower-case hex only, with dashes at 8, 13, 18 and 23. In the 36-character form, index 14
// is the version digit, which must be 4, and index 19 carries the variant bits, which leave 8, 9,
// a or b.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isxdigit(static_cast<unsigned char>(s[i])) || isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// ---- NewInstance ----------------------------------------------------------------

TEST(NewInstanceTest, ExportsIdentityAndBuildDataForChildProcesses) {
  auto inst = NewInstance(optionsFor(baseConfig()));
  // A real child shell is asked, since getenv in this process would not prove that the values are
  // inherited. The order of the echoed names fixes the indexes used on parts below.
  auto run = testsupport::Run({"/bin/sh", "-c",
                               "echo \"$QUORVAND_INSTANCE_ID|$QUORVAND_VERSION|$QUORVAND_BUILD_DATE|$QUORVAND_ARCH|"
                               "$QUORVAND_INSTANCE_RUNTIME_ID\""});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string out = run.out;
  ASSERT_FALSE(out.empty());
  // Drops the newline that echo adds, which would otherwise make the runtime id 37 characters long
  // and fail the UUID check.
  out.pop_back();
  std::vector<std::string> parts;
  size_t start = 0;
  // Each pass stores the text before a separator and moves start past it. Four separators give
  // four parts here, and the push after the loop adds the fifth; an empty variable still yields an
  // empty part, so the indexes hold.
  for (size_t p; (p = out.find('|', start)) != std::string::npos; start = p + 1) parts.push_back(out.substr(start, p - start));
  parts.push_back(out.substr(start));
  ASSERT_EQ(parts.size(), 5u) << out;
  EXPECT_EQ(parts[0], "instance-1");
  EXPECT_EQ(parts[1], "26.10.1");
  EXPECT_EQ(parts[2].size(), 8u);
  EXPECT_TRUE(std::all_of(parts[2].begin(), parts[2].end(), ::isdigit)) << parts[2];
  EXPECT_EQ(parts[3], "amd64");
  EXPECT_TRUE(isUUIDv4(parts[4])) << parts[4];

  // A new start: the same identity, a new runtime id.
  const std::string first = parts[4];
  // The second instance overwrites the variables of the first in this same process, so getenv now
  // shows its values; the first runtime id was kept as a string copy for the comparison.
  auto again = NewInstance(optionsFor(baseConfig()));
  EXPECT_EQ(std::string(getenv("QUORVAND_INSTANCE_ID")), "instance-1");
  EXPECT_NE(std::string(getenv("QUORVAND_INSTANCE_RUNTIME_ID")), first);
}

TEST(NewInstanceTest, ProcessEnvHasFiveVariablesInOrder) {
  using namespace std::chrono;
  // 23:00 UTC sits close to midnight on purpose: the date must come out as 20261021, whereas
  // formatting in a time zone ahead of UTC would roll it over to 20261022.
  auto vars = processEnv("id", "26.10.1", core::WallTime(sys_days{year{2026} / 10 / 21}) + hours(23));
  ASSERT_EQ(vars.size(), 5u);
  EXPECT_EQ(vars[0].name, "QUORVAND_INSTANCE_ID");
  EXPECT_TRUE(vars[0].perStart);
  EXPECT_EQ(vars[1].name, "QUORVAND_VERSION");
  EXPECT_FALSE(vars[1].perStart);
  EXPECT_EQ(vars[2].name, "QUORVAND_BUILD_DATE");
  EXPECT_EQ(vars[2].value, "20261021");
  EXPECT_EQ(vars[3].name, "QUORVAND_INSTANCE_RUNTIME_ID");
  EXPECT_TRUE(vars[3].perStart);
  EXPECT_EQ(vars[4].name, "QUORVAND_ARCH");
  // Index 3 is the runtime id. Two calls with equal arguments must differ there, which shows that
  // it is made per call and not cached.
  EXPECT_NE(processEnv("id", "v", core::WallTime{})[3].value, processEnv("id", "v", core::WallTime{})[3].value);
}

TEST(NewInstanceTest, ExportBuildEnvSetsOnlyWhatDoesNotChangePerStart) {
  // Earlier tests in the same process may have exported these through NewInstance, so they are
  // cleared first; otherwise the null checks below could fail on leftovers.
  ScopedEnv id("QUORVAND_INSTANCE_ID", std::nullopt);
  ScopedEnv rid("QUORVAND_INSTANCE_RUNTIME_ID", std::nullopt);
  ScopedEnv ver("QUORVAND_VERSION", std::nullopt);
  ExportBuildEnv();
  EXPECT_EQ(getenv("QUORVAND_INSTANCE_ID"), nullptr);
  EXPECT_EQ(getenv("QUORVAND_INSTANCE_RUNTIME_ID"), nullptr);
  ASSERT_NE(getenv("QUORVAND_VERSION"), nullptr);
  EXPECT_EQ(std::string(getenv("QUORVAND_VERSION")), "26.10.1");
}

TEST(NewInstanceTest, InfoTags) {
  auto conf = baseConfig();
  auto inst = NewInstance(optionsFor(conf));
  const auto& tags = *inst->InfoTags;
  EXPECT_EQ(tags.V.size(), 6u);
  EXPECT_EQ(text(field(tags, "instance_id")), "instance-1");
  // created_at is a 64-bit integer of whole Unix seconds, the same number optionsFor put in.
  // std::get throws if the tag has another type, so the type is checked too.
  EXPECT_EQ(std::get<int64_t>(*field(tags, "created_at")), 1700000000);
  EXPECT_EQ(std::get<int64_t>(*field(tags, "cpu_count")), UsableCPUs());
  EXPECT_EQ(text(field(tags, "environment")), "linux");
  EXPECT_EQ(text(field(tags, "addon")), "false");  // unset
  EXPECT_EQ(text(field(tags, "quorvand_version")), "26.10.1");
  conf->General->Addon = true;
  // The flag is changed in the shared configuration object, and a new instance is needed to see it
  // because the tags are built at creation. The value is the text "true", not a boolean.
  EXPECT_EQ(text(field(*NewInstance(optionsFor(conf))->InfoTags, "addon")), "true");
}

TEST(NewInstanceTest, UserAgentAndHostAnnotation) {
  ScopedEnv host("H14_TEST_NODE", "node-7");
  auto conf = baseConfig();
  // Only the reference is replaced and the text around it stays, so node-7 plus .example gives
  // node-7.example.
  conf->General->Hostname = "${H14_TEST_NODE}.example";
  auto inst = NewInstance(optionsFor(conf));
  EXPECT_EQ(inst->httpUserAgent(), "quorvand-http-client/26.10.1." + std::string(internal::version::BuildDate));
  EXPECT_EQ(inst->annotations().Host, "node-7.example");
  // Without a configured name the host stays empty after creation, which leaves room for a backend
  // probe to supply one during Initialize.
  EXPECT_EQ(NewInstance(optionsFor(baseConfig()))->annotations().Host, "");
}

TEST(NewInstanceTest, GeneralFieldsExpandEnvironmentReferences) {
  ScopedEnv set("H14_TEST_ZONE", "eu-1");
  ScopedEnv unset("H14_TEST_UNSET", std::nullopt);
  configuration::GeneralConfig g;
  // Three cases: a set variable is replaced inside longer text, an unset one leaves its reference
  // as written, and a lower-case reference still finds the upper-case variable.
  g.Fields = {{"zone", "${H14_TEST_ZONE}-a"}, {"missing", "${H14_TEST_UNSET}x"}, {"lower", "${h14_test_zone}"}};
  auto f = GeneralFields(g, {});
  EXPECT_EQ(text(field(*f, "zone")), "eu-1-a");
  EXPECT_EQ(text(field(*f, "missing")), "${H14_TEST_UNSET}x");
  EXPECT_EQ(text(field(*f, "lower")), "eu-1");
  // The same name now exists in both places, as us-2 in extra and eu-1 in the environment; extra
  // is asked first, so the field becomes us-2-a.
  auto extra = GeneralFields(g, {{"H14_TEST_ZONE", "us-2"}});
  EXPECT_EQ(text(field(*extra, "zone")), "us-2-a");
}

TEST(NewInstanceTest, MetadataIsRequestedOnlyWhenKeysAskForIt) {
  int calls = 0;
  // Returns an error together with the items it could read, as the retriever contract allows. The
  // path "broken" is left out of the result, so one call covers both success and failure.
  EC2MetadataRetriever fake = [&](const std::map<std::string, std::string>& paths) {
    ++calls;
    std::map<std::string, std::string> got;
    for (const auto& [name, path] : paths) {
      if (path != "broken") got[name] = "value of " + path;
    }
    return std::make_pair(got, std::optional<core::Error>(core::Error("token refused")));
  };
  configuration::GeneralConfig g;
  // "az" is configured here and later also named as a metadata item, to show which source wins;
  // "team" exists only here and must survive the merge.
  g.Fields = {{"az", "configured"}, {"team", "x"}};
  // No metadata keys are set yet, so the retriever must not be called at all.
  buildBaseFields(g, fake);
  EXPECT_EQ(calls, 0);

  LogCapture logs;
  g.EC2Metadata = {{"az", "placement/availability-zone"}, {"bad", "broken"}};
  auto f = buildBaseFields(g, fake);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text(field(*f, "az")), "value of placement/availability-zone");
  EXPECT_EQ(text(field(*f, "team")), "x");
  // An item that could not be read leaves no field behind, not even an empty one, while the error
  // itself becomes a single warning.
  EXPECT_EQ(field(*f, "bad"), nullptr);
  EXPECT_EQ(logs.Count("WARN", "failed to retrieve ec2 metadata. token refused"), 1) << logs.Text();
}

// An acknowledgement database that only counts its closes.
class fakeAckDB final : public pipeline::input::file::db::AckDB {
 public:
  // The one method with an effect: the count shows whether the shutdown group closed the database,
  // and how often.
  core::Result<void> Close() override {
    ++closes;
    return core::Ok();
  }
  // The remaining overrides succeed with default values or do nothing; they exist because the
  // interface needs them, and the tests here look only at closes.
  core::Result<pipeline::input::file::db::JournaldPos> GetJournaldPosForOutput(std::string_view, std::string_view) override {
    return pipeline::input::file::db::JournaldPos{};
  }
  core::Result<void> SaveJournaldPosForOutput(std::string_view, std::string_view, std::string_view, std::uint64_t,
                                              std::uint64_t) override {
    return core::Ok();
  }
  core::Result<pipeline::input::file::db::FileAckPoint> GetPosForOutput(const pipeline::input::file::db::FileID&,
                                                                       std::string_view) override {
    return pipeline::input::file::db::FileAckPoint{};
  }
  void Hold(const pipeline::input::file::db::FileID&) override {}
  void Keep(const pipeline::input::file::db::FileID&, const std::vector<std::string>&,
            pipeline::input::file::db::GoneFunc) override {}
  void Release(const pipeline::input::file::db::FileID&) override {}
  core::Result<void> SavePosForOutput(const pipeline::input::file::db::FileID&, std::string_view,
                                      const pipeline::input::file::db::FileAckPoint&) override {
    return core::Ok();
  }
  core::Result<void> Touch(const pipeline::input::file::db::FileID&) override { return core::Ok(); }
  int closes = 0;
};

TEST(NewInstanceTest, DatabasesAreFiledLast) {
  auto opts = optionsFor(baseConfig());
  opts.AckDB = std::make_shared<fakeAckDB>();
  // The options are passed as a copy, so opts.AckDB still shares the fake with the instance and
  // its counter can be read after the shutdown.
  auto inst = NewInstance(opts);
  auto names = inst->shutdownGroup().names();
  // "db" is filed even though optionsFor sets no DB, whereas "ackDB" appears only because a
  // database was given; hence two entries here and one in the probe error test.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at(6000), std::vector<std::string>{"db"});
  EXPECT_EQ(names.at(5999), std::vector<std::string>{"ackDB"});
  inst->ShutdownAll(core::Background());
  EXPECT_EQ(static_cast<fakeAckDB&>(*opts.AckDB).closes, 1);
}

// ---- Initialize ---------------------------------------------------------------------

class fakeBackend final : public Backend {
 public:
  fakeBackend(std::string name, BackendProbe probe) : name_(std::move(name)), probe_(std::move(probe)) {}
  // The context is copied into seen before the configured error is returned, so a test can inspect
  // it after a failure too. On success the backend contributes one closer at order 100, named
  // after itself, which lets tests tell backends apart in the shutdown group.
  core::Result<BackendContribution> Configure(const SystemContext& ctx) override {
    seen = ctx;
    configured = true;
    if (configureErr) return std::unexpected(*configureErr);
    BackendContribution c;
    c.Closers.push_back({100, name_ + "-watcher", std::make_shared<testing::fakeBuilder>(name_)});
    return c;
  }
  std::string Name() const override { return name_; }
  // Records the host name as it stands when this probe runs, which reveals whether the results of
  // earlier backends were already merged.
  core::Result<BackendProbe> Probe(const IdentityContext& ctx) override {
    probedHost = ctx.Annotations.Host;
    if (probeErr) return std::unexpected(*probeErr);
    return probe_;
  }
  // Set either one before Initialize to make that step fail; left empty, the step succeeds.
  std::optional<core::Error> probeErr, configureErr;
  bool configured = false;
  std::string probedHost;
  SystemContext seen;

 private:
  std::string name_;
  BackendProbe probe_;
};

// Stands for a host where procfs is missing: Procfs answers false and the providers of procfs data
// fail, so an input started in spite of that answer would surface as an error.
class noProcfs final : public HostStatsProvider {
 public:
  core::Result<std::shared_ptr<pipeline::input::system::cgroup::Root>> CgroupRoot(
      const std::shared_ptr<pipeline::input::system::Info>&, const std::string&, const std::string&) override {
    return core::Fail("no");
  }
  core::Result<std::shared_ptr<pipeline::Input>> HostInput(const HostInputOptions&) override { return core::Fail("no"); }
  bool Procfs() override { return false; }
  // Such a host still has system information; only the inputs that read
  // procfs are skipped (a failing SystemInfo would end the start-up).
  core::Result<std::shared_ptr<pipeline::input::system::Info>> SystemInfo(const std::string&) override {
    // Reads the /proc of the machine running the test and ignores the argument, since Initialize
    // needs working system information to go on.
    return pipeline::input::system::NewInfo("/proc");
  }
};

TEST(InitializeTest, MergesProbesInBackendOrder) {
  // The two probes disagree on purpose, because the merge rules differ: the first host name is
  // kept, while a later cgroup driver and later host stats fields replace earlier ones.
  BackendProbe a;
  a.Hostname = "host-a";
  a.CgroupDriver = "cgroupfs";
  a.InfoTagsExtra = {{"docker_version", std::string("24")}};
  a.HostStatsFields = {{"linux_host_arch", std::string("x86_64")}};
  BackendProbe b;
  b.Hostname = "host-b";
  b.CgroupDriver = "systemd";
  b.BaseFieldsExtra = {{"cluster", std::string("c1")}};
  b.HostStatsFields = {{"linux_host_arch", std::string("aarch64")}, {"other", 1}};
  auto first = std::make_shared<fakeBackend>("first", a);
  auto second = std::make_shared<fakeBackend>("second", b);
  auto opts = optionsFor(baseConfig());
  opts.Backends = {first, second};
  auto inst = NewInstance(opts);
  ASSERT_TRUE(inst->Initialize(core::Background()));
  EXPECT_EQ(second->probedHost, "host-a");  // merged before the next probe
  EXPECT_EQ(second->seen.Annotations.Host, "host-a");
  EXPECT_EQ(second->seen.CgroupDriver, "systemd");
  EXPECT_EQ(std::any_cast<std::string>(second->seen.HostStatsFields.at("linux_host_arch")), "aarch64");
  // Three entries went in, but linux_host_arch is shared, so the merged map holds that key and
  // "other".
  EXPECT_EQ(second->seen.HostStatsFields.size(), 2u);
  EXPECT_EQ(text(field(*inst->InfoTags, "docker_version")), "24");
  EXPECT_EQ(text(field(*inst->baseFields(), "cluster")), "c1");
  // The factory is already present when Configure runs, so backends can look up outputs while
  // building their pipelines.
  EXPECT_NE(second->seen.OutputFactory, nullptr);
  EXPECT_EQ(second->seen.RuntimeFolder, "");
  auto names = inst->shutdownGroup().names();
  // Closers with the same order share one entry and keep the order in which the backends were
  // configured.
  EXPECT_EQ(names.at(100), (std::vector<std::string>{"first-watcher", "second-watcher"}));
  EXPECT_EQ(names.at(3500), std::vector<std::string>{"process-metrics"});
  // Comes from the splunk section in baseConfig, although the default output is devnull.
  EXPECT_EQ(names.at(5000), std::vector<std::string>{"output::splunk"});
  EXPECT_FALSE(names.contains(1000));  // no binding, no server
  inst->ShutdownAll(core::Background());
}

TEST(InitializeTest, ConfiguredHostNameWinsOverProbes) {
  auto conf = baseConfig();
  // The configured name fills the annotation at creation, so the probed one finds it taken and is
  // dropped.
  conf->General->Hostname = "configured";
  BackendProbe a;
  a.Hostname = "probed";
  auto backend = std::make_shared<fakeBackend>("b", a);
  auto opts = optionsFor(conf);
  opts.Backends = {backend};
  auto inst = NewInstance(opts);
  ASSERT_TRUE(inst->Initialize(core::Background()));
  EXPECT_EQ(backend->seen.Annotations.Host, "configured");
  inst->ShutdownAll(core::Background());
}

TEST(InitializeTest, ProbeErrorEndsInitializeBeforeAnythingStarts) {
  auto backend = std::make_shared<fakeBackend>("b", BackendProbe{});
  backend->probeErr = core::Error("probe failed");
  auto opts = optionsFor(baseConfig());
  opts.Backends = {backend};
  auto inst = NewInstance(opts);
  auto r = inst->Initialize(core::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "probe failed");
  // Neither the output closer at 5000 nor the metrics closer at 3500 is there, which shows that
  // probing comes before both.
  EXPECT_EQ(inst->shutdownGroup().names().size(), 1u);  // the state database only
}

TEST(InitializeTest, FailingConfigureOfSecondBackendKeepsTheFirstFiled) {
  auto first = std::make_shared<fakeBackend>("first", BackendProbe{});
  auto second = std::make_shared<fakeBackend>("second", BackendProbe{});
  second->configureErr = core::Error("configure failed");
  auto opts = optionsFor(baseConfig());
  opts.Backends = {first, second};
  auto inst = NewInstance(opts);
  auto r = inst->Initialize(core::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "configure failed");
  // The first backend's closer is filed before the second is configured, so a failed start can
  // still be drained with ShutdownAll.
  EXPECT_EQ(inst->shutdownGroup().names().at(100), std::vector<std::string>{"first-watcher"});
  inst->ShutdownAll(core::Background());
}

TEST(InitializeTest, NoBackendStillStartsTheRest) {
  auto inst = NewInstance(optionsFor(baseConfig()));
  ASSERT_TRUE(inst->Initialize(core::Background()));
  ASSERT_NE(inst->outputFactory(), nullptr);
  EXPECT_NE(inst->outputFactory()->Get("devnull"), nullptr);
  EXPECT_TRUE(inst->shutdownGroup().names().contains(3500));
  inst->ShutdownAll(core::Background());
}

TEST(InitializeTest, EndedContextAfterOutputsReturnsItsErrorWithClosersFiled) {
  auto ctx = core::WithCancel(core::Background());
  // The context has ended before Initialize starts, yet the outputs are still registered: 5000 is
  // filed and 3500 is not, which places the check between the output set-up and the process
  // metrics.
  ctx.Cancel(core::Error("shutdown signal"));
  auto inst = NewInstance(optionsFor(baseConfig()));
  auto r = inst->Initialize(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  auto names = inst->shutdownGroup().names();
  EXPECT_TRUE(names.contains(5000));
  EXPECT_FALSE(names.contains(3500));
  inst->ShutdownAll(core::Background());
}

TEST(InitializeTest, HostWithoutProcfsNamesTheEnabledProcfsSections) {
  LogCapture logs;
  auto conf = baseConfig();
  conf->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf->InputNetworkSocketTable = std::make_shared<configuration::InputSocketTableConfig>();
  conf->InputProc = std::make_shared<configuration::InputProcConfig>();
  conf->InputDiskStats = std::make_shared<configuration::InputDiskStatsConfig>();
  conf->InputJournald = std::make_shared<configuration::InputJournaldConfig>();
  // A disabled section must stay silent, as the zero count below checks.
  conf->InputJournald->Disabled = true;
  BackendProbe p;
  // The provider arrives through a probe result, which is how a backend replaces the source of
  // host statistics.
  p.HostStats = std::make_shared<noProcfs>();
  auto opts = optionsFor(conf);
  opts.Backends = {std::make_shared<fakeBackend>("b", p)};
  auto inst = NewInstance(opts);
  ASSERT_TRUE(inst->Initialize(core::Background()));
  for (const char* s : {"[input.net_stats]", "[input.net_socket_table]", "[input.proc_stats]", "[input.disk_stats]"}) {
    EXPECT_EQ(logs.Count("WARN", std::string(s) + " reads procfs, which this host does not have; not started"), 1)
        << s << "\n"
        << logs.Text();
  }
  EXPECT_EQ(logs.Count("[input.journald] reads procfs"), 0);
  std::string t = logs.Text();
  // Both texts are known to be present from the counts above, so comparing positions checks the
  // order of the warnings.
  EXPECT_LT(t.find("[input.net_stats]"), t.find("[input.disk_stats]"));
  inst->ShutdownAll(core::Background());
}

TEST(InitializeTest, UnknownOutputFailsInitialize) {
  auto conf = baseConfig();
  // With the section gone nothing registers splunk, but the default output still names it, so the
  // lookup fails.
  conf->OutputSplunk.reset();
  conf->General->DefaultOutput = "splunk";  // devnull alone would need no section
  auto inst = NewInstance(optionsFor(conf));
  auto r = inst->Initialize(core::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown output");
}

TEST(InitializeTest, OutputsMissingFromTheBuildAreReported) {
  auto opts = optionsFor(baseConfig());
  // An empty kit that is set differs from an unset one, which would select DefaultOutputKit. The
  // splunk section then asks for a builder the kit lacks.
  opts.Outputs = OutputKit{};
  auto inst = NewInstance(opts);
  auto r = inst->Initialize(core::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the splunk output is not available in this build");
}

}}  // namespace
}  // namespace quorvand::environment
