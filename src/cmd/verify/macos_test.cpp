#include "cmd/verify/macos.h"

#include <gtest/gtest.h>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/managed.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::cmd::verify {
namespace {

std::shared_ptr<configuration::Configuration> macConf(const std::string& env = "macos") {
  auto c = std::make_shared<configuration::Configuration>();
  c->General = std::make_shared<configuration::GeneralConfig>();
  c->General->Environment = env;
  return c;
}

TEST(VerifyMacOS, OffMacOSTheBlockIsTheHostFailureOnly) {
  verifyReport r(macConf());
  r.verifyMacOS();
  EXPECT_EQ(r.text(), " \n  macOS:\n  x host: FAILED\n    err = macos inputs run on macOS only\n");
  EXPECT_EQ(r.errorCount(), 1);

  verifyReport other(macConf("macOS"));
  other.verifyMacOS();
  EXPECT_EQ(other.text(), "");
}

TEST(VerifyMacOS, OnAMacEveryCheckRuns) {
  auto conf = macConf();
  conf->GeneralMacOS = std::make_shared<configuration::GeneralMacOSConfig>();
  conf->GeneralMacOS->HardwareClass = "auto";
  conf->InputMacOSStats = std::make_shared<configuration::InputMacOSStatsConfig>();
  conf->InputMacOSLogs = std::make_shared<configuration::InputMacOSLogsConfig>();
  verifyReport r(conf);
  r.macos.readHostFacts = [] {
    environment::macos::hostFactsReading f;
    f.model = "Mac15,3";
    f.chip = "Apple M3";
    f.osVersion = "14.4";
    f.osBuild = "23E214";
    f.laptop = true;
    return core::Result<environment::macos::hostFactsReading>(f);
  };
  r.macos.readHardware = [] { return core::Result<hardwareReading>(hardwareReading{}); };
  r.macos.fileMode = [](const std::string&) { return core::Result<unsigned>(0100644u); };
  r.macos.readSudoLogging = [](const core::Context&) { return core::Result<sudoLogging>(sudoLogging{true, ""}); };
  r.verifyMacOS();
  const std::string& t = r.text();
  EXPECT_NE(t.find("  + host: OK\n    Mac15,3, Apple M3, macOS 14.4 (23E214), hardware class laptop\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  x host stats: FAILED\n    err = macos inputs run on macOS only\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  + hardware: OK\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  x log tool: FAILED\n    /usr/bin/log is not an executable (err = <nil>): the log input reads "
                   "nothing\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("  + sudo logging: OK\n"), std::string::npos) << t;
}

TEST(VerifyMacOS, HardwareSummary) {
  EXPECT_EQ(hardwareSummary({}),
            "no CPU clusters (cores sent without them); no IOReport channels (no cluster frequencies, GPU residency or "
            "power); no SMC temperature sensors; 0 fans; 0 disks");
  hardwareReading h;
  h.clusters = {"E", "P"};
  h.channels = 40;
  h.sensors = {{"tp1", 41}, {"ta0", 30}};
  h.fans = 1;
  h.systemPower = true;
  h.gpuCores = 10;
  h.disks = 2;
  h.interfaces = {"en0"};
  EXPECT_EQ(hardwareSummary(h),
            "clusters E, P; 40 IOReport channels; GPU 10 cores; temperature sensors ta0 30, tp1 41; 1 fans; system "
            "power; 2 disks; interfaces en0");
}

TEST(VerifyMacOS, ManagedLines) {
  EXPECT_TRUE(managedLines(nullptr).empty());
  configuration::ManagedReport r;
  r.Path = "/Library/Managed Preferences/com.brindlecove.quorvand.plist";
  r.Present = true;
  r.Err = core::Error("bad plist");
  EXPECT_EQ(managedLines(&r), (std::vector<std::string>{"  x managed preferences: FAILED",
                                                        "    " + r.Path + ": bad plist; nothing of it applies"}));
  r.Err.reset();
  EXPECT_EQ(managedLines(&r), (std::vector<std::string>{"  + managed preferences: OK", "    " + r.Path}));
  r.Present = false;
  EXPECT_EQ(managedLines(&r)[0], "  + managed preferences: none");
  r.Present = true;
  r.Applied = {{"outputURL", "[output.splunk] url"}};
  r.Skipped = {"token: not a string"};
  r.Unknown = {"a", "b"};
  EXPECT_EQ(managedLines(&r),
            (std::vector<std::string>{"  x managed preferences: FAILED", "    " + r.Path,
                                      "    outputURL sets [output.splunk] url", "    skipped token: not a string",
                                      "    not read: a, b"}));
}

TEST(VerifyMacOS, LogPacksSummary) {
  auto conf = macConf();
  conf->InputMacOSLogs = std::make_shared<configuration::InputMacOSLogsConfig>();
  conf->InputMacOSLogs->CountsOnly = true;
  conf->InputMacOSLogs->NoiseSamplerEvery = std::chrono::minutes(10);
  EXPECT_EQ(logPacksSummary(*conf), "packs: none; counts only; noise sampler every 10m0s");
}

TEST(VerifyMacOS, SudoLoggingLines) {
  EXPECT_EQ(sudoLoggingLines(false, "", core::Error("sudo: timed out")),
            (std::vector<std::string>{"  - sudo logging: not read", "    err = sudo: timed out"}));
  EXPECT_EQ(sudoLoggingLines(true, "log_allowed", std::nullopt)[0], "  + sudo logging: OK");
  auto off = sudoLoggingLines(false, "!log_allowed", std::nullopt);
  ASSERT_EQ(off.size(), 5u);
  EXPECT_EQ(off[1],
            "    sudo -V, root's Defaults: Defaults !log_allowed (macOS 15 and later ship Defaults !log_allowed in");
}

}  // namespace
}  // namespace quorvand::cmd::verify
