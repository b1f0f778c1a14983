// The options the macOS inputs get from their sections, as loaded from a
// configuration file (so with the defaults the load applies).
#include "environment/macos/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <re2/re2.h>

#include "environment/macos/mac_config_testutil.h"
#include "tests/support/process.h"

namespace quorvand::environment::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;


// Keeps the order of the packs, so one comparison checks both which packs are present and how they
// are sorted.
std::vector<std::string> packNames(const mi::LogsOptions& o) {
  std::vector<std::string> out;
  for (const auto& p : o.Reader.Packs) out.push_back(p.Name);
  return out;
}

// Sets a type besides the host, so a test can see that the counts get their own type and take only
// the host from here.
pipeline::EventAnnotations hostOnly(const std::string& host) {
  pipeline::EventAnnotations a;
  a.Host = host;
  a.Type = "macos_logs";
  return a;
}

// Each row loads a small configuration text and checks the options computed from it, so the load's
// defaults and the option functions are tested together. The null fields, hub and state are fine
// because the functions only copy those pointers.
TEST(MacOSOptions, EdgeCases) {
  struct row {
    const char* name;
    std::string ini;
    std::function<void(const configuration::Configuration&)> check;
  };
  const std::vector<row> rows = {
      {"stats with only cpu off", "[input.macos_stats]\ncpu = false\n",
       [](const configuration::Configuration& c) {
         auto o = StatsOptions(*c.InputMacOSStats, nullptr, {});
         EXPECT_FALSE(o.CPU);
         // Per-core figures have their own switch, so turning cpu off leaves CPUPerCore on.
         EXPECT_TRUE(o.CPUPerCore && o.GPU && o.Power && o.Thermals && o.Disks && o.Filesystems && o.Network);
         EXPECT_TRUE(o.PowerMetrics);
         // These switches must be asked for; their absence from the section means off.
         EXPECT_FALSE(o.FilesystemsRemote || o.NetworkVirtual || o.NetworkTunnels);
         // No network exclusion is configured by default, and that shows as a null pattern, not as
         // an empty one.
         EXPECT_TRUE(o.NetworkExclude.IsNull());
         // The trailing group ends the match at a path component: /dev and /dev/disk1 match,
         // /developer does not.
         EXPECT_EQ(o.FilesystemsExclude.String(),
                   "^/(dev|System/Volumes/(VM|Preboot|Update|xarts|iSCPreboot|Hardware)|Volumes/Recovery)(/|$)");
         EXPECT_EQ(o.Interval, 30s);
       }},
      {"processes with busy off, whatever its other keys say",
       "[input.macos_processes]\nbusy = false\nbusy.cores = 2\nbusy.processes = 9\nbusy.every = 1m\n",
       [](const configuration::Configuration& c) {
         auto o = processesOptions(*c.InputMacOSProcesses, nullptr, nullptr, {});
         // The cores, processes and every keys are all set in this row, yet the whole struct is
         // absent because busy is off.
         EXPECT_FALSE(o.Busy.has_value());
         EXPECT_EQ(o.Top, 20);
         EXPECT_TRUE(o.VMs);
       }},
      {"processes with busy defaults", "[input.macos_processes]\n",
       [](const configuration::Configuration& c) {
         auto o = processesOptions(*c.InputMacOSProcesses, nullptr, nullptr, {});
         // Has to stop the row on failure, since the following lines dereference the optional.
         ASSERT_TRUE(o.Busy.has_value());
         EXPECT_DOUBLE_EQ(o.Busy->Cores, 0.9);
         EXPECT_EQ(o.Busy->Processes, 5);
         EXPECT_EQ(o.Busy->Every, 900s);
         EXPECT_EQ(o.Busy->interval, core::Duration::zero());
       }},
      {"packs in ascending name order",
       "[input.macos_logs]\n[input.macos_logs::zeta]\nsubsystem.a = com.z\n[input.macos_logs::alpha]\nsubsystem.a = "
       "com.a\nprocess.error.b = /usr/sbin/sshd\n[input.macos_logs::beta]\nsubsystem.a = com.b\n",
       [](const configuration::Configuration& c) {
         auto o = LogsOptions(c, nullptr, nullptr, {});
         // The text lists zeta, alpha and beta, so neither file order nor reverse order would
         // pass.
         EXPECT_EQ(packNames(o), (std::vector<std::string>{"alpha", "beta", "zeta"}));
         ASSERT_EQ(o.Reader.Packs[0].Processes.size(), 1u);
         EXPECT_EQ(o.Reader.Packs[0].Processes[0].Name, "/usr/sbin/sshd");
         // The level is the middle part of the key: process.error.b gives error. The key
         // subsystem.a has no such part, so its level is default.
         EXPECT_EQ(o.Reader.Packs[0].Processes[0].Level, "error");
         ASSERT_EQ(o.Reader.Packs[0].Subsystems.size(), 1u);
         EXPECT_EQ(o.Reader.Packs[0].Subsystems[0].Level, "default");
         EXPECT_TRUE(o.Reader.Packs[0].whitelist.empty());
       }},
      {"a disabled pack is left out",
       "[input.macos_logs]\n[input.macos_logs::a]\nsubsystem.a = com.a\n[input.macos_logs::b]\ndisabled = true\n"
       "subsystem.a = com.b\n",
       [](const configuration::Configuration& c) {
         // Pack b has a valid selector, so only its disabled key can be the reason it is missing.
         EXPECT_EQ(packNames(LogsOptions(c, nullptr, nullptr, {})), (std::vector<std::string>{"a"}));
       }},
      {"an empty whitelist pattern adds nothing",
       "[input.macos_logs]\n[input.macos_logs::p]\nsubsystem.a = com.a\nwhitelist.a =\nwhitelist.b = "
       "^Accepted\nblacklist.x = debug$\n",
       [](const configuration::Configuration& c) {
         auto o = LogsOptions(c, nullptr, nullptr, {});
         ASSERT_EQ(o.Reader.Packs.size(), 1u);
         // The blank whitelist.a is dropped and whitelist.b survives, which leaves one entry
         // instead of an empty one followed by it.
         EXPECT_EQ(o.Reader.Packs[0].Whitelist, (std::vector<std::string>{"^Accepted"}));
         EXPECT_EQ(o.Reader.Packs[0].Blacklist, (std::vector<std::string>{"debug$"}));
       }},
      {"counts disabled: no counts, countsOnly still read",
       "[input.macos_logs]\ncountsOnly = true\n[input.macos_log_counts]\ndisabled = true\nsource = s\n",
       [](const configuration::Configuration& c) {
         auto o = LogsOptions(c, nullptr, nullptr, hostOnly("mac-1"));
         EXPECT_FALSE(o.Counts);
         // The section does set source = s; with counts disabled nothing of it is copied, and
         // neither is the host.
         EXPECT_EQ(o.CountsAnnotations, pipeline::EventAnnotations{});
         // This key belongs to the logs section, so disabling the counts section does not affect
         // it.
         EXPECT_TRUE(o.Reader.CountsOnly);
       }},
      {"counts enabled: their annotations with the pipeline's host",
       "[input.macos_logs]\n[input.macos_log_counts]\nsource = s\nindex = i\n",
       [](const configuration::Configuration& c) {
         auto o = LogsOptions(c, nullptr, nullptr, hostOnly("mac-1"));
         EXPECT_TRUE(o.Counts);
         EXPECT_EQ(o.CountsAnnotations.Source, "s");
         // The section sets no type, so this is the default from the load, not the macos_logs type
         // of the surrounding pipeline.
         EXPECT_EQ(o.CountsAnnotations.Type, "macos_log_counts");
         EXPECT_EQ(o.CountsAnnotations.Index, "i");
         EXPECT_EQ(o.CountsAnnotations.Host, "mac-1");
         EXPECT_TRUE(o.CountsAnnotations.Output.empty());
         EXPECT_EQ(o.Annotations.Type, "macos_logs");
         EXPECT_FALSE(o.Reader.CountsOnly);
       }},
      {"noise start delay follows every", "[input.macos_logs]\nnoiseSampler.every = 10m\n",
       [](const configuration::Configuration& c) {
         auto o = LogsOptions(c, nullptr, nullptr, {});
         // Only every is set in the text. A start delay with a fixed default of its own would show
         // 900 seconds here.
         EXPECT_EQ(o.Reader.Noise.StartDelay, 10min);
         EXPECT_EQ(o.Reader.Noise.Every, 10min);
       }},
      {"log defaults", "[input.macos_logs]\n",
       [](const configuration::Configuration& c) {
         auto o = LogsOptions(c, nullptr, nullptr, {});
         EXPECT_TRUE(o.Reader.Packs.empty());
         EXPECT_EQ(o.SamplesType, "macos_log_samples");
         EXPECT_EQ(o.Reader.RateLimit, 60);
         EXPECT_EQ(o.Reader.PackRateLimit, 300);
         EXPECT_EQ(o.Reader.CatchUp, 1h);
         EXPECT_EQ(o.Reader.Resume, 0);
         EXPECT_TRUE(o.Reader.Noise.Enabled);
         EXPECT_EQ(o.Reader.Noise.Every, 900s);
         EXPECT_EQ(o.Reader.Noise.Window, 30s);
         // Equal to the default period above, through the same fallback that the previous row
         // checks with ten minutes.
         EXPECT_EQ(o.Reader.Noise.StartDelay, 900s);
         EXPECT_EQ(o.Reader.Noise.Top, 50);
         EXPECT_TRUE(o.Reader.Noise.Samples);
         EXPECT_FALSE(o.Counts);
         EXPECT_FALSE(o.helper);
       }},
      {"status defaults", "[input.macos_status]\nbattery = false\n",
       [](const configuration::Configuration& c) {
         auto o = statusOptions(*c.InputMacOSStatus, nullptr, nullptr, nullptr, {});
         EXPECT_FALSE(o.Battery);
         // The check for battery = false also guards against two switches being wired to the same
         // key.
         EXPECT_TRUE(o.Posture && o.Updates && o.PowerState && o.Users && o.Launchd && o.Xcode && o.Interfaces &&
                     o.Accounts && o.Compliance && o.LaunchItems && o.BackgroundItems);
         EXPECT_EQ(o.Interval, 60s);
         // Comes from the load, since statusOptions alone would turn an unset delay into zero.
         EXPECT_EQ(o.StartDelay, 120s);
         EXPECT_EQ(o.XcodeMaxFiles, 200000);
         EXPECT_EQ(o.LaunchdInclude.String(), ".*");
         // The escaped dots match only literal dots, so com.apple.foo is excluded while
         // com.applefoo is not.
         EXPECT_EQ(o.LaunchdExclude.String(), "^com\\.apple\\.");
         EXPECT_EQ(o.LaunchItemsInterval, 300s);
       }},
      {"events, crash reports, connections and apps",
       "[input.macos_events]\n[input.macos_crash_reports]\nuserDirectories = false\n[input.macos_connections]\n"
       "interval = 2m\n[input.macos_apps]\n",
       [](const configuration::Configuration& c) {
         auto ev = eventsOptions(*c.InputMacOSEvents, nullptr, nullptr, nullptr, {});
         EXPECT_EQ(ev.LaunchdType, "macos_launchd");
         auto cr = crashReportsOptions(*c.InputMacOSCrashReports, nullptr, nullptr, {});
         EXPECT_FALSE(cr.UserDirectories);
         // Eight times 1024 times 1024 bytes, well below the cap that crashReportsOptions applies.
         EXPECT_EQ(cr.MaxFileSize, 8388608);
         EXPECT_EQ(cr.StartFromRel, 24h);
         EXPECT_EQ(cr.ScanInterval, 60s);
         auto cn = connectionsOptions(*c.InputMacOSConnections, nullptr, {});
         // Only interval is set, and the traffic interval follows it.
         EXPECT_EQ(cn.TrafficInterval, 2min);
         EXPECT_TRUE(cn.Traffic);
         EXPECT_FALSE(cn.Loopback);
         EXPECT_EQ(cn.MaxGroups, 1000);
         auto ap = appsOptions(*c.InputMacOSApps, nullptr, {});
         EXPECT_EQ(ap.StartDelay, 120s);
         EXPECT_EQ(ap.SnapshotInterval, 12h);
         EXPECT_TRUE(ap.UserDirectories);
       }},
  };
  for (const auto& r : rows) {
    // Adds the row's name to failures reported from inside the shared loop.
    SCOPED_TRACE(r.name);
    // Held in a variable so the configuration stays alive while the check reads its sections.
    auto conf = testing::LoadMacOS(r.ini);
    r.check(*conf);
  }
}

TEST(MacOSOptions, LogPatternsAndSelectors) {
  // Keys go in as b, a, c, d; the expected result is in key order, without the null c and the
  // empty d.
  std::map<std::string, core::ini::Regex> patterns;
  patterns["b"] = std::make_shared<const re2::RE2>("second");
  patterns["a"] = std::make_shared<const re2::RE2>("first");
  patterns["c"] = nullptr;
  patterns["d"] = std::make_shared<const re2::RE2>("");
  EXPECT_EQ(logPatterns(patterns), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(logPatterns({}).empty());

  // Sorting by name would put the path first, because a slash sorts before a letter, so this also
  // shows that the given order is kept.
  auto out = logSelectors({{"com.apple.sshd", "info"}, {"/usr/sbin/cron", "default"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "com.apple.sshd");
  EXPECT_EQ(out[0].Level, "info");
  EXPECT_EQ(out[1].Name, "/usr/sbin/cron");
  EXPECT_TRUE(logSelectors({}).empty());
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::macos
