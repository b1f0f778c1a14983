/*
 * Exercises the macOS block at two levels. The tests of the whole block build a verifyReport from
 * a small configuration, replace some of the reader functions in its `macos` member, call
 * verifyMacOS and examine the collected text; a reader left in place fails off a Mac, and some
 * expectations count on that. The other tests call the formatters and the sudo parser directly
 * with made-up readings. Replacements have to be in place before verifyMacOS runs, since that call
 * both reads and writes the lines.
 */
#include "cmd/verify/macos.h"

#include <gtest/gtest.h>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/managed.h"
#include "pipeline/input/macos/stats_input.h"
#include "pipeline/input/macos/unsupported.h"
#include "pipeline/input/system/info.h"

namespace quorvand::cmd::verify {
namespace {

// General is allocated here because Environment is written through its pointer. A test that needs
// another section adds it to the returned object before the block runs.
std::shared_ptr<configuration::Configuration> macConf(const std::string& env = "macos") {
  auto c = std::make_shared<configuration::Configuration>();
  c->General = std::make_shared<configuration::GeneralConfig>();
  c->General->Environment = env;
  return c;
}

TEST(VerifyMacOS, OffMacOSTheBlockIsTheHostFailureOnly) {
  // The readers stay as constructed, so the expected error is the one a build for another system
  // gives. Comparing the whole text shows that a failed host read ends the block: no host stats or
  // sudo line follows it.
  verifyReport r(macConf());
  r.verifyMacOS();
  EXPECT_EQ(r.text(), " \n  macOS:\n  x host: FAILED\n    err = macos inputs run on macOS only\n");
  EXPECT_EQ(r.errorCount(), 1);

  // The environment name is matched with its case: "macOS" is not "macos", so not even the blank
  // line and the heading are written.
  verifyReport other(macConf("macOS"));
  other.verifyMacOS();
  EXPECT_EQ(other.text(), "");
}

TEST(VerifyMacOS, OnAMacEveryCheckRuns) {
  auto conf = macConf();
  conf->GeneralMacOS = std::make_shared<configuration::GeneralMacOSConfig>();
  // With "auto" the class comes from the host facts: `laptop` is set below, and the host line ends
  // in "hardware class laptop".
  conf->GeneralMacOS->HardwareClass = "auto";
  conf->InputMacOSStats = std::make_shared<configuration::InputMacOSStatsConfig>();
  conf->InputMacOSLogs = std::make_shared<configuration::InputMacOSLogsConfig>();
  // systemInfo is not replaced, so its check fails as unsupported. The checks expected after it
  // show that, unlike a failed host read, this failure does not end the block.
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
  // The expectation inside the reader would pass unnoticed if the reader were never called; the
  // search for "hardware: OK" below closes that gap. An empty reading still counts as OK.
  r.macos.readHardware = [](const pipeline::input::macos::StatsOptions& o) {
    // The options the daemon's statistics input would get from the section.
    EXPECT_TRUE(o.CPU);
    return core::Result<hardwareReading>(hardwareReading{});
  };
  // Octal 0100644 is a regular file with permissions rw-r--r--. No execute bit is set (0644 & 0111
  // is 0), so the log tool check fails although reading the mode succeeded, which is why its line
  // shows err = <nil>.
  r.macos.fileMode = [](const std::string&) { return core::Result<unsigned>(0100644u); };
  r.macos.readSudoLogging = [](const core::Context&) { return core::Result<sudoLogging>(sudoLogging{true, ""}); };
  r.verifyMacOS();
  const std::string& t = r.text();
  // Fragments are searched for instead of comparing the whole text, so a line added elsewhere in
  // the block does not break this test. On failure the full report is printed.
  EXPECT_NE(t.find("  + host: OK\n    Mac15,3, Apple M3, macOS 14.4 (23E214), hardware class laptop\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  x host stats: FAILED\n    err = macos inputs run on macOS only\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  + hardware: OK\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  x log tool: FAILED\n    /usr/bin/log is not an executable (err = <nil>): the log input reads "
                   "nothing\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("  + sudo logging: OK\n"), std::string::npos) << t;
}

// System information with fixed samples.
class fixedInfo final : public pipeline::input::system::Info {
 public:
  // Takes the three numbers that decide the host stats line; the samples that are not built from
  // them come back empty.
  fixedInfo(int64_t ticks, int64_t cpus, int64_t memory) : ticks_(ticks), cpus_(cpus), memory_(memory) {}
  pipeline::input::system::CPUSample CPUSample() override {
    pipeline::input::system::CPUSample c;
    c.CPUTotal = ticks_;
    c.CPUCount = cpus_;
    return c;
  }
  pipeline::input::system::KernelSample KernelSample() override { return {}; }
  pipeline::input::system::LoadSample LoadSample() override { return {}; }
  pipeline::input::system::MemorySample MemorySample() override {
    pipeline::input::system::MemorySample m;
    m.MemTotal = memory_;
    return m;
  }
  pipeline::input::system::OSInformation OSInformation() override { return {}; }
  std::string ProcPath() override { return ""; }
  pipeline::input::system::VMStatSample VMStatSample() override { return {}; }

 private:
  int64_t ticks_, cpus_, memory_;
};

TEST(VerifyMacOS, HostStatsLines) {
  struct row {
    int64_t ticks, cpus, memory;
    std::string want;
  };
  // Memory is given in bytes and shown in whole MiB, rounded down: 1048575 is one byte short of a
  // MiB and prints as 0 MiB, yet passes because the check is for zero bytes. 16 << 30 bytes
  // divided by 1048576 gives 16384. Zero ticks or zero memory alone is enough to fail, and the
  // failure prints both raw values.
  for (const auto& c : std::vector<row>{
           {100, 8, 1048575, "  + host stats: OK\n    8 CPUs, 0 MiB of memory\n"},
           {100, 10, int64_t{16} << 30, "  + host stats: OK\n    10 CPUs, 16384 MiB of memory\n"},
           {0, 8, 1048576,
            "  x host stats: FAILED\n    Mach and sysctl returned no CPU ticks (0) or no memory (1048576)\n"},
           {5, 8, 0, "  x host stats: FAILED\n    Mach and sysctl returned no CPU ticks (5) or no memory (0)\n"},
       }) {
    verifyReport r(macConf());
    // The host read has to succeed, or the block would end before the host stats. Empty facts are
    // enough for that.
    r.macos.readHostFacts = [] {
      return core::Result<environment::macos::hostFactsReading>(environment::macos::hostFactsReading{});
    };
    // Capturing the row by reference is fine here: the report that holds the lambda is destroyed
    // at the end of the same pass of the loop.
    r.macos.systemInfo = [&] {
      return core::Result<std::shared_ptr<pipeline::input::system::Info>>(
          std::make_shared<fixedInfo>(c.ticks, c.cpus, c.memory));
    };
    r.macos.readSudoLogging = [](const core::Context&) { return core::Result<sudoLogging>(sudoLogging{true, ""}); };
    r.verifyMacOS();
    EXPECT_NE(r.text().find(c.want), std::string::npos) << r.text();
  }
}

TEST(VerifyMacOS, SudoVersionOutput) {
  // The part of the output shared by several rows. It shows a sudoers policy but neither of the
  // "Log when a command is ..." lines, and its syslog facility line must not be taken for one.
  const std::string head =
      "Sudo version 1.9.13p2\nConfigure options: --with-pam\nSudoers policy plugin version 1.9.13p2\n"
      "Sudoers file grammar version 50\n\nSudoers path: /etc/sudoers\nAuthentication methods: 'pam'\n"
      "Syslog facility if syslog is being used for logging: authpriv\n";
  struct row {
    const char* name;
    std::string output;
    bool ok;
    bool logged;
    std::string defaults;
  };
  // The allowed line being absent does not by itself mean that logging is off: the "turned off"
  // row and the 1.8.31 row both lack it, and only the first gives false. In the 1.8.31 row
  // `defaults` stays empty, as there is no setting to name.
  for (const auto& c : std::vector<row>{
           {"logged", head + "Log when a command is allowed by sudoers\nLog when a command is denied by sudoers\n",
            true, true, "log_allowed"},
           {"turned off", head + "Log when a command is denied by sudoers\n", true, false, "!log_allowed"},
           {"not root: no policy shown", "Sudo version 1.9.13p2\nSudoers policy plugin missing\n", false, false, ""},
           {"a sudoers without the setting logs all it allows",
            "Sudo version 1.8.31\nSudoers policy plugin version 1.8.31\n", true, true, ""},
           {"carriage returns and blanks around the line",
            head + "  Log when a command is allowed by sudoers \r\n", true, true, "log_allowed"},
       }) {
    auto r = parseSudoLogging(c.output);
    // Stops the test on a mismatch, because the lines below read either the error or the value,
    // and that is valid only for the matching outcome.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_NE(r.error().Message().find("no sudoers policy"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(r->logged, c.logged) << c.name;
    EXPECT_EQ(r->defaults, c.defaults) << c.name;
  }

  // Through the runner: the command it runs, and its failure passed on.
  std::vector<std::string> ran;
  // The runner is handed the arguments and returns canned text, so no sudo is run.
  auto ok = readSudoLoggingWith(core::Background(), [&](const core::Context&, const std::vector<std::string>& args) {
    ran = args;
    return core::Result<std::string>(head);
  });
  ASSERT_TRUE(ok);
  // `head` alone has no denied line either, yet reads as not logged, so that line is not what
  // separates it from the 1.8.31 row.
  EXPECT_FALSE(ok->logged);
  EXPECT_EQ(ran, (std::vector<std::string>{"/usr/bin/sudo", "-V"}));
  // The runner's error has to come back word for word, line break included.
  auto failed = readSudoLoggingWith(core::Background(), [](const core::Context&, const std::vector<std::string>&) {
    return core::Result<std::string>(core::Fail("exit status 1\nsudo: a password is required"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1\nsudo: a password is required");
}

TEST(VerifyMacOS, HardwareSummary) {
  // For an empty reading, missing clusters, channels and sensors are spelled out with what is
  // lost, fans and disks are printed as 0, and GPU cores, system power and interfaces are left
  // out.
  EXPECT_EQ(hardwareSummary({}),
            "no CPU clusters (cores sent without them); no IOReport channels (no cluster frequencies, GPU residency or "
            "power); no SMC temperature sensors; 0 fans; 0 disks");
  hardwareReading h;
  h.clusters = {"E", "P"};
  h.channels = 40;
  // Inserted out of order on purpose: the map sorts by key, so the summary shows ta0 before tp1.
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
  // A null report is accepted and gives no lines, not even a heading.
  EXPECT_TRUE(managedLines(nullptr).empty());
  configuration::ManagedReport r;
  r.Path = "/Library/Managed Preferences/com.brindlecove.quorvand.plist";
  r.Present = true;
  r.Err = core::Error("bad plist");
  EXPECT_EQ(managedLines(&r), (std::vector<std::string>{"  x managed preferences: FAILED",
                                                        "    " + r.Path + ": bad plist; nothing of it applies"}));
  // With the error cleared and the file present, the path line has nothing after it.
  r.Err.reset();
  EXPECT_EQ(managedLines(&r), (std::vector<std::string>{"  + managed preferences: OK", "    " + r.Path}));
  r.Present = false;
  EXPECT_EQ(managedLines(&r)[0], "  + managed preferences: none");
  r.Present = true;
  // Err is still empty here, so the FAILED heading comes from the entries that could not be used.
  // The applied key is listed all the same: one bad entry does not hide the good ones.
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
  // Ten minutes is printed as 10m0s. NoiseSampler itself is not set here, so the expected text
  // also shows that the sampler is on by default.
  conf->InputMacOSLogs->NoiseSamplerEvery = std::chrono::minutes(10);
  EXPECT_EQ(logPacksSummary(*conf), "packs: none; counts only; noise sampler every 10m0s");

  // Enabled packs in name order with their selector counts; no sampler.
  conf->InputMacOSLogs->CountsOnly = false;
  conf->InputMacOSLogs->NoiseSampler = false;
  auto pack = [](std::map<std::string, std::string> subsystems, std::map<std::string, std::string> processes) {
    auto p = std::make_shared<configuration::InputMacOSLogPackConfig>();
    p->Subsystem = std::move(subsystems);
    p->Process = std::move(processes);
    return p;
  };
  // The key "error.b" counts as a subsystem selector like "a", which makes two for this pack.
  conf->InputMacOSLogPacks["sec"] = pack({{"a", "com.apple.sshd"}, {"error.b", "com.apple.securityd"}}, {});
  conf->InputMacOSLogPacks["apps"] = pack({}, {{"a", "/usr/sbin/cron"}});
  conf->InputMacOSLogPacks["off"] = pack({{"a", "com.x"}}, {});
  // A disabled pack is left out of the summary altogether, selectors included.
  conf->InputMacOSLogPacks["off"]->Disabled = true;
  EXPECT_EQ(logPacksSummary(*conf), "packs: apps (0 subsystems, 1 processes), sec (2 subsystems, 0 processes)");
}

TEST(VerifyMacOS, SudoLoggingLines) {
  // An error wins over the other two arguments and is marked "-", not "x": being unable to read
  // the setting is not reported as a failed check.
  EXPECT_EQ(sudoLoggingLines(false, "", core::Error("sudo: timed out")),
            (std::vector<std::string>{"  - sudo logging: not read", "    err = sudo: timed out"}));
  EXPECT_EQ(sudoLoggingLines(true, "log_allowed", std::nullopt)[0], "  + sudo logging: OK");
  auto off = sudoLoggingLines(false, "!log_allowed", std::nullopt);
  // Guards the index below, which would read past the end of a shorter vector.
  ASSERT_EQ(off.size(), 5u);
  EXPECT_EQ(off[1],
            "    sudo -V, root's Defaults: Defaults !log_allowed (macOS 15 and later ship Defaults !log_allowed in");
}

}  // namespace
}  // namespace quorvand::cmd::verify
