/*
 * Feeds INI text to Check and compares the outcome with the exact error expected, or with nullopt
 * when the text must be accepted. Table-driven cases cover the refusals; the tests after them pass
 * a Configuration to Check and read the completed records back, which shows the defaults,
 * normalised values and section names that result. The last tests call logSelectors, Selectors and
 * metricsOnly directly, without INI text in between. Messages are compared whole, so rewording an
 * error in the configuration code means changing the matching string here too.
 */
#include "configuration/macos.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "configuration/checks_testutil.h"
#include "configuration/configuration.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::Check;
using testing::LogCapture;

// Ends in a newline so that the text added by onMac starts on a line of its own. A case may open
// [general] a second time, as DefaultIndexTypeEvents does: the macOS error expected there shows
// that the environment set here still holds after the repeated section.
constexpr const char* kMac = "[general]\nenvironment = macos\n";

// Cases about another environment leave this out and write their own [general], or none at all, in
// which case the messages name the environment as "linux".
std::string onMac(const std::string& ini) { return kMac + ini; }

// One configuration and its expected outcome. The name becomes part of the GoogleTest test name,
// so it must be made of letters, digits or underscores and be unique within its table.
struct Case {
  const char* name;
  std::string ini;
  std::optional<std::string> error;  // nullopt: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Adds no set-up of its own. Both tables below instantiate it under separate prefixes, so a case
// name has to be unique only within its own table.
class MacOSChecks : public ::testing::TestWithParam<Case> {};

// Comparing the optionals themselves covers both outcomes in one expectation: an unexpected error,
// a missing error and a wrong message all fail and show both values. The capture is declared first
// so that it is alive while Check runs.
TEST_P(MacOSChecks, ReportsTheFirstProblem) {
  LogCapture quiet;
  EXPECT_EQ(Check(GetParam().ini), GetParam().error);
}

// The common tail of the index-type refusals; the case puts the section and the value in front,
// the value spelled as configured ("Both", not "both"). The refusal of defaultIndexType ends in
// different advice and is therefore written out in full in its case.
constexpr const char* kMetricsOnly =
    ": the macos environment sends its stats to a metrics index only; the events-index shapes are not built for "
    "macOS, use indexType = metrics";

// Several cases fix an order or a scope rather than a message. A macOS section outside macOS is
// refused even when disabled, while on macOS a disabled section is passed over. The section
// reported first does not depend on the file: [general.macos] wins over an earlier
// [input.macos_log_counts], [input.proc_stats] over an earlier [input.journald], and script a over
// script b. The environment is compared with case, so "macOS" is not macos, whereas METRICS passes
// as an index type.
INSTANTIATE_TEST_SUITE_P(
    Environment, MacOSChecks,
    ::testing::Values(
        Case{"DisabledMacOSSectionOnLinux", "[input.macos_stats]\ndisabled = true\n",
             R"([input.macos_stats] belongs to [general] environment = macos; this configuration's is "linux")"},
        Case{"FirstInTableOrder", "[input.macos_log_counts]\n[general.macos]\n",
             R"([general.macos] belongs to [general] environment = macos; this configuration's is "linux")"},
        Case{"PackOnKubernetes", "[general]\nenvironment = kubernetes\n[input.macos_logs::system]\n",
             R"([input.macos_logs::*] belongs to [general] environment = macos; this configuration's is "kubernetes")"},
        Case{"CaseMatters", "[general]\nenvironment = macOS\n[input.macos_apps]\n",
             R"([input.macos_apps] belongs to [general] environment = macos; this configuration's is "macOS")"},
        Case{"LinuxWithoutMacOSSections", "[input.journald]\n", std::nullopt},
        Case{"DefaultIndexTypeEvents", onMac("[general]\ndefaultIndexType = Events\n"),
             "[general] defaultIndexType = Events: the macos environment sends its stats to a metrics index only; "
             "the events-index shapes are not built for macOS, remove the key or set it to metrics"},
        Case{"DefaultIndexTypeMetrics", onMac("[general]\ndefaultIndexType = METRICS\n"), std::nullopt},
        Case{"Journald", onMac("[input.journald]\n"),
             "[input.journald] reads procfs, which macOS does not have; on macOS the same data comes from "
             "[input.macos_logs]"},
        Case{"DisabledJournald", onMac("[input.journald]\ndisabled = true\n"), std::nullopt},
        Case{"ProcStatsFirst", onMac("[input.journald]\n[input.proc_stats]\nstatsInterval = 1s\n"),
             "[input.proc_stats] reads procfs, which macOS does not have; on macOS the same data comes from "
             "[input.macos_processes]"},
        Case{"NetStats", onMac("[input.net_stats]\nstatsInterval = 1s\n"),
             "[input.net_stats] reads procfs, which macOS does not have; on macOS the same data comes from "
             "[input.macos_stats] network"},
        Case{"SocketTable", onMac("[input.net_socket_table]\nstatsInterval = 1s\n"),
             "[input.net_socket_table] reads procfs, which macOS does not have; on macOS the same data comes from "
             "[input.macos_connections]"},
        Case{"DiskStats", onMac("[input.disk_stats]\n"),
             "[input.disk_stats] reads procfs, which macOS does not have; on macOS the same data comes from "
             "[input.macos_stats] disks"},
        Case{"SystemdUnits", onMac("[input.systemd_units]\ninterval = 1m\n"),
             "[input.systemd_units] lists systemd's failed units; macOS runs its services with launchd, which "
             "Quorvand does not read"},
        Case{"ScriptRoot",
             onMac("[input.script::b]\ncommand = /bin/true\ninterval = 1m\nroot = /jail\n"
                   "[input.script::a]\ncommand = /bin/true\ninterval = 1m\nroot = /other\n"),
             "[input.script::a] root chroots the script, which quorvand does not do: it runs every script with the "
             "Mac's own tools; leave root empty"},
        Case{"ScriptPrometheusEvents",
             onMac("[input.script::p]\ncommand = /bin/true\ninterval = 1m\nformat = prometheus\nindexType = events\n"),
             std::string("[input.script::p] indexType = events") + kMetricsOnly},
        Case{"ScriptLinesEvents", onMac("[input.script::l]\ncommand = /bin/true\ninterval = 1m\nformat = lines\n"),
             std::nullopt},
        Case{"MountStats", onMac("[input.mount_stats]\n"),
             "[input.mount_stats] measures one folder; on macOS every mount is measured by [input.macos_stats] "
             "filesystems"},
        Case{"CgroupOn", onMac("[input.system_stats]\ndisabled.cgroup = false\n"),
             "[input.system_stats] disabled.cgroup = false: macOS has no cgroups; the host record is disabled.host"},
        Case{"HostOnEvents", onMac("[input.system_stats]\ndisabled.host = false\nindexType = events\n"),
             std::string("[input.system_stats] indexType = events") + kMetricsOnly},
        Case{"QuorvandMetricsBoth", onMac("[input.quorvand_metrics]\nindexType = Both\n"),
             std::string("[input.quorvand_metrics] indexType = Both") + kMetricsOnly},
        Case{"PrometheusEvents", onMac("[input.prometheus::b]\nindexType = events\n"),
             std::string("[input.prometheus::b] indexType = events") + kMetricsOnly},
        Case{"HardwareClass", onMac("[general.macos]\nhardwareClass = server\n"),
             R"([general.macos] hardwareClass = "server" is not auto, laptop, desktop or rack)"},
        Case{"StatsEvents", onMac("[input.macos_stats]\nindexType = events\n"),
             std::string("[input.macos_stats] indexType = events") + kMetricsOnly},
        Case{"LogCountsBoth", onMac("[input.macos_log_counts]\nindexType = both\n"),
             std::string("[input.macos_log_counts] indexType = both") + kMetricsOnly},
        Case{"DisabledStatsSkipped", onMac("[input.macos_stats]\ndisabled = true\nindexType = events\n"),
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Durations appear in messages in normalised form, so -1h is reported as -1h0m0s. The sampler's
// window is compared after the defaults are filled: 15m against an unset noiseSampler.every, which
// becomes 15m, is refused because equal is not shorter. The same window passes once the sampler is
// off. The key subsystem.a.b is an error in an enabled pack, yet accepted when the pack or
// [input.macos_logs] itself is disabled, as selectors are not read then. A whitelist alone does
// not count as selecting something.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MacOSChecks,
    ::testing::Values(
        Case{"ProcessesTop", onMac("[input.macos_processes]\ntop = -1\n"),
             "[input.macos_processes] top = -1 is negative"},
        Case{"ProcessesBusyCores", onMac("[input.macos_processes]\nbusy.cores = -0.5\n"),
             "[input.macos_processes] busy.cores = -0.5 is negative"},
        Case{"ProcessesBusyProcesses", onMac("[input.macos_processes]\nbusy.processes = -2\n"),
             "[input.macos_processes] busy.processes = -2 is negative"},
        Case{"StatusStartDelay", onMac("[input.macos_status]\nstartDelay = -1s\n"),
             "[input.macos_status] startDelay = -1s is negative"},
        Case{"CrashReportsStartFromRel", onMac("[input.macos_crash_reports]\nstartFromRel = -1h\n"),
             "[input.macos_crash_reports] startFromRel = -1h0m0s is negative"},
        Case{"ConnectionsMaxGroups", onMac("[input.macos_connections]\nmaxGroups = -1\n"),
             "[input.macos_connections] maxGroups = -1 is negative"},
        Case{"AppsStartDelay", onMac("[input.macos_apps]\nstartDelay = -2m\n"),
             "[input.macos_apps] startDelay = -2m0s is negative"},
        Case{"LogsRateLimit", onMac("[input.macos_logs]\nrateLimit = -1\n"),
             "[input.macos_logs] rateLimit = -1 is negative"},
        Case{"LogsPackRateLimit", onMac("[input.macos_logs]\npackRateLimit = -1\n"),
             "[input.macos_logs] packRateLimit = -1 is negative"},
        Case{"LogsCatchUp", onMac("[input.macos_logs]\ncatchUp = -1m\n"),
             "[input.macos_logs] catchUp = -1m0s is negative"},
        Case{"LogsSamplerStartDelay", onMac("[input.macos_logs]\nnoiseSampler.startDelay = -1s\n"),
             "[input.macos_logs] noiseSampler.startDelay = -1s is negative"},
        Case{"LogsWindowNotShorterThanDefaultEvery", onMac("[input.macos_logs]\nnoiseSampler.window = 15m\n"),
             "[input.macos_logs] noiseSampler.window = 15m0s is not shorter than noiseSampler.every = 15m0s: the "
             "sampler would read the whole log all the time"},
        Case{"LogsWindowWithoutSampler",
             onMac("[input.macos_logs]\nnoiseSampler = false\nnoiseSampler.window = 15m\n[input.macos_logs::a]\n"
                   "subsystem.1 = com.apple.xpc\n"),
             std::nullopt},
        Case{"PackSelectsNothing", onMac("[input.macos_logs]\n[input.macos_logs::quiet]\nwhitelist.message = x\n"),
             "[input.macos_logs::quiet] selects nothing: a pack names subsystem.<n> or process.<n> values, never a "
             "level alone"},
        Case{"PackBadKey", onMac("[input.macos_logs]\n[input.macos_logs::p]\nsubsystem.a.b = x\n"),
             "[input.macos_logs::p] subsystem.a.b: the key is subsystem.<n>, subsystem.error.<n>, subsystem.info.<n> "
             "or subsystem.debug.<n>"},
        Case{"DisabledPackNotRead",
             onMac("[input.macos_logs]\n[input.macos_logs::p]\ndisabled = true\nsubsystem.a.b = x\n"), std::nullopt},
        Case{"PacksOfDisabledLogsNotRead",
             onMac("[input.macos_logs]\ndisabled = true\n[input.macos_logs::p]\nsubsystem.a.b = x\n"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Switching the host record on is enough to get the metrics index type, the macOS type name and a
// 30s interval, none of which the text sets.
TEST(MacOSTest, HostStatisticsBecomeMetricsWithTheMacOSHostType) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[input.system_stats]\ndisabled.host = false\n"), &c), std::nullopt);
  EXPECT_EQ(c.InputSystem->IndexType, "metrics");
  EXPECT_EQ(c.InputSystem->TypeHost, "macos_stats_host");
  EXPECT_EQ(c.InputSystem->StatsInterval, 30s);
  // Same input with type.host given: macos_stats_host is a default for an unset key and must not
  // replace a configured name.
  ASSERT_EQ(Check(onMac("[input.system_stats]\ndisabled.host = false\ntype.host = mine\n"), &c), std::nullopt);
  EXPECT_EQ(c.InputSystem->TypeHost, "mine");
}

// Covers named sections, where each instance is completed separately: p has no type and gets the
// macOS one, while q keeps its own. The script spells its format with a capital P and still has to
// end up on the metrics index type.
TEST(MacOSTest, PrometheusAndScriptsOnMacOS) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[input.prometheus::p]\n[input.prometheus::q]\ntype = own\n"
                        "[input.script::s]\ncommand = /bin/true\ninterval = 1m\nformat = Prometheus\n"),
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputPrometheus.at("p")->Type, "macos_prometheus");
  EXPECT_EQ(c.InputPrometheus.at("p")->IndexType, "metrics");
  EXPECT_EQ(c.InputPrometheus.at("q")->Type, "own");
  EXPECT_EQ(c.InputScripts.at("s")->IndexType, "metrics");
}

// The stored value is the normalised one, so later readers can compare it with the lower-case
// words directly. An empty section yields "auto" rather than an empty string; a word outside the
// four is refused, as the HardwareClass case shows.
TEST(MacOSTest, HardwareClassIsNormalised) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[general.macos]\nhardwareClass = Laptop\n"), &c), std::nullopt);
  EXPECT_EQ(c.GeneralMacOS->HardwareClass, "laptop");
  ASSERT_EQ(Check(onMac("[general.macos]\n"), &c), std::nullopt);
  EXPECT_EQ(c.GeneralMacOS->HardwareClass, "auto");
}

// Each section is left empty except [input.macos_connections], so the values below are defaults.
// The records are dereferenced without a check, which holds only because their sections appear in
// this text and ASSERT_EQ ends the test if Check fails. An expectation on another input needs its
// section added here first.
TEST(MacOSTest, DefaultsOfTheMacOSInputs) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[input.macos_stats]\n[input.macos_processes]\n[input.macos_status]\n[input.macos_events]\n"
                        "[input.macos_crash_reports]\n[input.macos_connections]\ninterval = 2m\n[input.macos_apps]\n"
                        "[input.macos_logs]\n[input.macos_log_counts]\n"),
                  &c),
            std::nullopt);
  const auto& stats = *c.InputMacOSStats;
  EXPECT_EQ(stats.Type, "macos_stats");
  EXPECT_EQ(stats.IndexType, "metrics");
  EXPECT_EQ(stats.StatsInterval, 30s);
  // An assertion rather than an expectation, because the next lines dereference the pattern and a
  // null one would crash the test program.
  ASSERT_NE(stats.FilesystemsExclude, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("/System/Volumes/Preboot", *stats.FilesystemsExclude));
  EXPECT_TRUE(RE2::PartialMatch("/dev", *stats.FilesystemsExclude));
  // The counterpart to Preboot above: the Data volume holds the Mac's writable files, so a pattern
  // that excluded all of /System/Volumes would drop the mount that matters most.
  EXPECT_FALSE(RE2::PartialMatch("/System/Volumes/Data", *stats.FilesystemsExclude));
  EXPECT_EQ(stats.Output, "devnull");

  const auto& proc = *c.InputMacOSProcesses;
  EXPECT_EQ(proc.Type, "macos_proc_stats");
  EXPECT_EQ(proc.StatsInterval, 30s);
  EXPECT_EQ(proc.Top, 20);
  EXPECT_TRUE(RE2::PartialMatch("swift-frontend", *proc.Include));
  // PartialMatch accepts a hit anywhere in the text, so this can be false only if the pattern
  // itself fixes the end of the name.
  EXPECT_FALSE(RE2::PartialMatch("swift-frontendx", *proc.Include));
  EXPECT_DOUBLE_EQ(proc.BusyCores, 0.9);
  EXPECT_EQ(proc.BusyProcesses, 5);
  EXPECT_EQ(proc.BusyEvery, 15min);

  const auto& status = *c.InputMacOSStatus;
  EXPECT_EQ(status.Type, "macos_status");
  EXPECT_EQ(status.StatsInterval, 60s);
  EXPECT_EQ(status.PostureInterval, 1h);
  EXPECT_EQ(status.UpdatesInterval, 6h);
  EXPECT_EQ(status.XcodeInterval, 6h);
  EXPECT_EQ(status.AccountsInterval, 1h);
  EXPECT_EQ(status.InventoryInterval, 12h);
  EXPECT_EQ(status.ComplianceInterval, 1h);
  EXPECT_EQ(status.LaunchItemsInterval, 5min);
  EXPECT_EQ(status.BackgroundItemsInterval, 1h);
  EXPECT_EQ(status.XcodeMaxFiles, 200000);
  EXPECT_TRUE(RE2::PartialMatch("anything", *status.LaunchdInclude));
  EXPECT_TRUE(RE2::PartialMatch("com.apple.xpc", *status.LaunchdExclude));
  // Guards the dot after "apple". If it were left unescaped in the pattern it would match the x,
  // and com.applex would be excluded along with Apple's own services.
  EXPECT_FALSE(RE2::PartialMatch("com.applex", *status.LaunchdExclude));
  // StartDelay is an optional compared with a plain duration: an empty optional is unequal to any
  // duration, so this also proves that the default was stored.
  EXPECT_EQ(status.StartDelay, 2min);

  EXPECT_EQ(c.InputMacOSEvents->Type, "macos_host_events");
  EXPECT_EQ(c.InputMacOSEvents->TypeLaunchd, "macos_launchd");

  const auto& crash = *c.InputMacOSCrashReports;
  EXPECT_EQ(crash.Type, "macos_crash_report");
  EXPECT_EQ(crash.ScanInterval, 60s);
  // 8 x 1024 x 1024, that is 8 MiB.
  EXPECT_EQ(crash.MaxFileSize, 8388608u);
  EXPECT_EQ(crash.StartFromRel, 24h);

  const auto& conn = *c.InputMacOSConnections;
  EXPECT_EQ(conn.Type, "macos_connections");
  EXPECT_EQ(conn.Interval, 2min);
  // The text sets only interval, to 2m, and the traffic interval is expected to come out the same.
  // ConfiguredValuesAreKept has the same interval with traffic.interval = 10s and expects 10s.
  EXPECT_EQ(conn.TrafficInterval, 2min);
  EXPECT_EQ(conn.IdleInterval, 15min);
  EXPECT_EQ(conn.ListenersInterval, 30min);
  EXPECT_EQ(conn.MaxGroups, 1000);

  const auto& apps = *c.InputMacOSApps;
  EXPECT_EQ(apps.Type, "macos_apps");
  EXPECT_EQ(apps.Interval, 1h);
  EXPECT_EQ(apps.SnapshotInterval, 12h);
  EXPECT_EQ(apps.StartDelay, 2min);

  const auto& logs = *c.InputMacOSLogs;
  EXPECT_EQ(logs.Type, "macos_logs");
  EXPECT_EQ(logs.TypeSamples, "macos_log_samples");
  EXPECT_EQ(logs.RateLimit, 60);
  EXPECT_EQ(logs.PackRateLimit, 300);
  EXPECT_EQ(logs.CatchUp, 1h);
  EXPECT_EQ(logs.NoiseSamplerEvery, 15min);
  // Must stay below the default noiseSampler.every, or a section with no keys would fail the
  // window check of the Inputs table. With 30s in every 15min the sampler reads one thirtieth of
  // the time.
  EXPECT_EQ(logs.NoiseSamplerWindow, 30s);
  EXPECT_EQ(logs.NoiseSamplerTop, 50);
  EXPECT_EQ(logs.NoiseSamplerStartDelay, 15min);

  EXPECT_EQ(c.InputMacOSLogCounts->Type, "macos_log_counts");
  EXPECT_EQ(c.InputMacOSLogCounts->IndexType, "metrics");
}

// Mixes ordinary values with explicit zeros, the ones a default could overwrite by mistake.
TEST(MacOSTest, ConfiguredValuesAreKept) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[input.macos_processes]\ntop = 5\nbusy.cores = 2.5\ninclude = ^x$\n"
                        "[input.macos_connections]\ninterval = 2m\ntraffic.interval = 10s\n"
                        "[input.macos_logs]\nnoiseSampler.every = 1h\nnoiseSampler.startDelay = 0s\n"
                        "[input.macos_status]\nstartDelay = 0s\n"),
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputMacOSProcesses->Top, 5);
  EXPECT_DOUBLE_EQ(c.InputMacOSProcesses->BusyCores, 2.5);
  EXPECT_TRUE(RE2::FullMatch("x", *c.InputMacOSProcesses->Include));
  EXPECT_EQ(c.InputMacOSConnections->TrafficInterval, 10s);
  // Zero is a real setting, start at once, and must not turn into the 15min default. The field is
  // optional for this reason: nullopt means unset, which a plain Duration of zero could not
  // express. The same holds for the status input's start delay, whose default is 2min.
  EXPECT_EQ(c.InputMacOSLogs->NoiseSamplerStartDelay, 0s);
  EXPECT_EQ(c.InputMacOSStatus->StartDelay, 0s);
}

// Code that reads a disabled record must not rely on its macOS defaults: the type stays empty and
// the start delay stays unset.
TEST(MacOSTest, DisabledInputsTakeNoDefaults) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[input.macos_apps]\ndisabled = true\n"), &c), std::nullopt);
  EXPECT_EQ(c.InputMacOSApps->Type, "");
  EXPECT_EQ(c.InputMacOSApps->StartDelay, std::nullopt);
  EXPECT_EQ(c.InputMacOSApps->Output, "devnull");  // the default output reaches every input
}

// The configuration is accepted in both blocks; only the log tells them apart. Each block has its
// own capture, so the first one's warning cannot be counted in the second.
TEST(MacOSTest, LogsWithoutPackOrSamplerWarnWhateverTheNoticesFlag) {
  constexpr const char* warning = "[input.macos_logs] has no enabled pack and no noise sampler: it reads nothing";
  {
    // The sampler is off and the only pack is disabled, so nothing is left to read. Notices are
    // switched off as well, and the warning must still appear, exactly once.
    LogCapture logs;
    ASSERT_EQ(Check(onMac("[input.macos_logs]\nnoiseSampler = false\n[input.macos_logs::p]\ndisabled = true\n"),
                    nullptr, /*printNotices=*/false),
              std::nullopt);
    EXPECT_EQ(logs.Count(warning), 1);
  }
  {
    // There is no pack here either, but an unset noiseSampler counts as on, so the input has
    // something to read and no warning is due.
    LogCapture logs;
    ASSERT_EQ(Check(onMac("[input.macos_logs]\n")), std::nullopt);
    EXPECT_EQ(logs.Count(warning), 0);
  }
}

// The text lists the sections in another order than the one expected, so file order cannot pass by
// accident. The pack shows up as the pattern [input.macos_logs::*] instead of its own name, and
// [input.macos_logs] is missing from the list because a pack does not imply that section.
TEST(MacOSTest, SectionNamesInTableOrder) {
  Configuration c;
  ASSERT_EQ(Check(onMac("[input.macos_log_counts]\n[input.macos_logs::a]\nsubsystem.1 = x\n[input.macos_events]\n"
                        "[general.macos]\n"),
                  &c),
            std::nullopt);
  EXPECT_EQ(c.macOSSections(), (std::vector<std::string>{"[general.macos]", "[input.macos_events]",
                                                         "[input.macos_logs::*]", "[input.macos_log_counts]"}));
}

// One call of logSelectors. The family is a std::map, so the order in which a case writes its keys
// has no effect on the order in which they are read.
struct SelectorCase {
  const char* name;
  const char* kind;
  std::map<std::string, std::string> family;
  // Compared only when error is null; the failing cases leave it empty.
  std::vector<LogSelector> selectors;
  const char* error;  // nullptr: accepted
};

void PrintTo(const SelectorCase& c, std::ostream* os) { *os << c.name; }

class LogSelectorsTest : public ::testing::TestWithParam<SelectorCase> {};

// The assertions guard the access that follows: error() is reached only on a failed result and the
// value only on a successful one. The message streamed into ASSERT_TRUE is evaluated only if that
// assertion fails.
TEST_P(LogSelectorsTest, ReadsKeysInOrder) {
  const auto& p = GetParam();
  auto got = logSelectors(p.kind, p.family);
  if (p.error != nullptr) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), p.error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.selectors);
  }
}

// A level counts only with a dot and something after it: "error" alone is a plain key at level
// default, "error." is refused, and "error.x.y" is level error with the rest, dots included, as
// <n>. "a.b" fails because a is no level. Order is that of strings, so "1" comes before "debug.a",
// "error.x.y" and "info.b", and "10" would come before "2". A process value containing a slash
// must be an absolute, clean path to a file, which rules out "/", a doubled slash and a trailing
// one.
INSTANTIATE_TEST_SUITE_P(
    Table, LogSelectorsTest,
    ::testing::Values(
        SelectorCase{"ErrorLevel", "subsystem", {{"error.1", "com.apple.xpc"}}, {{"com.apple.xpc", "error"}}, nullptr},
        SelectorCase{"LevelWordAloneIsAName", "subsystem", {{"error", "x"}}, {{"x", "default"}}, nullptr},
        SelectorCase{"LevelWithNothingAfter",
                     "subsystem",
                     {{"error.", "x"}},
                     {},
                     "subsystem.error.: the key is subsystem.<n>, subsystem.error.<n>, subsystem.info.<n> or "
                     "subsystem.debug.<n>"},
        SelectorCase{"TwoDotsWithoutLevel",
                     "subsystem",
                     {{"a.b", "x"}},
                     {},
                     "subsystem.a.b: the key is subsystem.<n>, subsystem.error.<n>, subsystem.info.<n> or "
                     "subsystem.debug.<n>"},
        SelectorCase{"EmptyKey",
                     "process",
                     {{"", "x"}},
                     {},
                     "process.: the key is process.<n>, process.error.<n>, process.info.<n> or process.debug.<n>"},
        SelectorCase{"SortedWithLevelsAndTrimmedNames",
                     "subsystem",
                     {{"info.b", " com.b "}, {"debug.a", "com.a"}, {"1", "com.one"}, {"error.x.y", "com.x"}},
                     {{"com.one", "default"}, {"com.a", "debug"}, {"com.x", "error"}, {"com.b", "info"}},
                     nullptr},
        SelectorCase{"EmptyValue", "subsystem", {{"1", "  "}}, {}, "subsystem.1 names no subsystem"},
        SelectorCase{"ProcessTrailingSlash",
                     "process",
                     {{"1", "/usr/sbin/"}},
                     {},
                     "process.1 = /usr/sbin/: a process is its executable's file name or its absolute, clean path"},
        SelectorCase{"ProcessRelativePath",
                     "process",
                     {{"1", "bin/bash"}},
                     {},
                     "process.1 = bin/bash: a process is its executable's file name or its absolute, clean path"},
        SelectorCase{"ProcessUncleanPath",
                     "process",
                     {{"1", "/usr//bin/bash"}},
                     {},
                     "process.1 = /usr//bin/bash: a process is its executable's file name or its absolute, clean "
                     "path"},
        SelectorCase{"ProcessRoot",
                     "process",
                     {{"1", "/"}},
                     {},
                     "process.1 = /: a process is its executable's file name or its absolute, clean path"},
        SelectorCase{"ProcessName", "process", {{"1", "bash"}}, {{"bash", "default"}}, nullptr},
        SelectorCase{
            "ProcessPath", "process", {{"info.1", "/usr/libexec/logd"}}, {{"/usr/libexec/logd", "info"}}, nullptr},
        // A subsystem may contain a slash: the path rule is the process's.
        SelectorCase{"SubsystemWithSlash", "subsystem", {{"1", "a/b"}}, {{"a/b", "default"}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The two families come back as separate lists, so a reader can tell a subsystem from a process
// even though LogSelector itself does not say which it is.
TEST(LogPackTest, SelectorsReadsSubsystemsThenProcesses) {
  InputMacOSLogPackConfig pack;
  pack.Subsystem = {{"error.1", "com.apple.xpc"}};
  pack.Process = {{"1", "bash"}};
  auto got = pack.Selectors();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<0>(*got), (std::vector<LogSelector>{{"com.apple.xpc", "error"}}));
  EXPECT_EQ(std::get<1>(*got), (std::vector<LogSelector>{{"bash", "default"}}));

  // Both families are now bad: the subsystem gets a malformed key, and the process value "bash" is
  // overwritten with a path ending in a slash. Only the subsystem's error is expected, since that
  // family is read first and its failure ends the call.
  pack.Subsystem["a.b"] = "x";
  pack.Process["1"] = "/usr/sbin/";
  auto bad = pack.Selectors();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "subsystem.a.b: the key is subsystem.<n>, subsystem.error.<n>, subsystem.info.<n> or subsystem.debug.<n>");
}

// The argument is both input and output, but it is rewritten only when empty. " Metrics " is
// accepted and left as it was, spaces and capital included, so a caller must not expect the string
// to equal "metrics" after success.
TEST(MetricsOnlyTest, EmptyBecomesMetrics) {
  std::string t;
  EXPECT_TRUE(metricsOnly("input.macos_stats", t));
  EXPECT_EQ(t, "metrics");
  t = " Metrics ";
  EXPECT_TRUE(metricsOnly("input.macos_stats", t));
  EXPECT_EQ(t, " Metrics ");
  t = "both";
  // The label is passed without brackets and the message adds them; passing "[input.macos_stats]"
  // would double them.
  auto r = metricsOnly("input.macos_stats", t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), std::string("[input.macos_stats] indexType = both") + kMetricsOnly);
}

}}  // namespace
}  // namespace quorvand::configuration
