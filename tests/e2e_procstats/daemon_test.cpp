// [input.proc_stats] and [input.systemd_units] in `quorvand monitor` over
// this machine's /proc, with a fixture script as systemctl, counted by
// [pipe.eventcount] into devnull; then SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_procstats {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;

const std::string kProcs = "pipeline_events{sourcetype=\"linux_proc_stats_v2\"}";
const std::string kUnits = "pipeline_events{sourcetype=\"systemd_units\"}";

double value(int port, const std::string& series) {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), series);
}

// Waits until `series` is at least `want`.
bool atLeast(Process& p, int port, const std::string& series, double want, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  double last = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Wait(0ms)) break;
    last = value(port, series);
    if (last >= want) return true;
    std::this_thread::sleep_for(20ms);
  }
  *why = series + " at " + std::to_string(last) + "\n" + p.Out() + p.Err();
  return false;
}

// Processes of this machine with a command line (what the input reports
// without kernel threads), and all of them.
std::pair<int, int> processes() {
  int user = 0, all = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    all++;
    std::ifstream f(e.path() / "cmdline");
    if (f.peek() != std::ifstream::traits_type::eof()) user++;
  }
  return {user, all};
}

TEST(ProcStatsDaemonTest, ProcessesFromTheSecondIntervalAndUnitsEveryInterval) {
  testsupport::TempDir dir;
  const auto systemctl = dir.Write("bin/systemctl", "#!/bin/sh\necho '* failed.service loaded failed failed A <unit>'\n");
  ::chmod(systemctl.c_str(), 0755);
  const int port = testsupport::FreePort();
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[input.proc_stats]\nstatsInterval = 1s\npathProc = /proc\nsystemdUnit = true\n"
                "type = linux_proc_stats_v2\n"
                "\n[input.systemd_units]\ninterval = 1s\nsystemctl = " + systemctl.string() + "\n"
                "\n[pipe.eventcount]\nlabels = sourcetype\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  // The units report comes at once and then every interval; by its first
  // one, no process was reported yet (the first collection is a baseline).
  ASSERT_TRUE(atLeast(p, port, kUnits, 1, &why)) << why;
  EXPECT_LE(value(port, kProcs), 0);
  ASSERT_TRUE(atLeast(p, port, kUnits, 2, &why)) << why;
  // Process events come from the second collection on, one per process.
  ASSERT_TRUE(atLeast(p, port, kProcs, 1, &why)) << why;
  double batch = value(port, kProcs);
  for (int i = 0; i < 20; i++) {  // let the batch run out
    std::this_thread::sleep_for(50ms);
    const double now = value(port, kProcs);
    if (now == batch) break;
    batch = now;
  }
  const auto [user, all] = processes();
  EXPECT_GE(batch, user / 2) << "processes with a command line: " << user;
  EXPECT_LE(batch, all + 50) << "processes: " << all;
  ASSERT_TRUE(atLeast(p, port, kProcs, batch + 1, &why)) << why;
  const double units = value(port, kUnits);
  ASSERT_TRUE(atLeast(p, port, kUnits, units + 1, &why)) << why;

  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  // procstats closes at order 50, before the inputs of order 100.
  const std::string log = p.Out() + p.Err();
  const auto closed = log.find("(order 50) closed procstats");
  const auto units100 = log.find("(order 100) closing systemd-units");
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(units100, std::string::npos) << log;
  EXPECT_LT(closed, units100);
  EXPECT_EQ(log.find("systemd units: "), std::string::npos) << "no failure of the fixture systemctl";
}

// The same inputs into the loopback HTTP Event Collector: process metrics
// under the environment's prefix and the units report as the message.
TEST(ProcStatsDaemonTest, ProcessMetricsAndUnitsReportReachTheCollector) {
  testsupport::HECCollector hec;
  testsupport::TempDir dir;
  const auto systemctl = dir.Write("bin/systemctl", "#!/bin/sh\necho '* failed.service loaded failed failed A <unit>'\n");
  ::chmod(systemctl.c_str(), 0755);
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\n"
                "\n[output.splunk]\nurl = " + hec.URL() + "/services/collector/event/1.0\ntoken = " + hec.Token() +
                "\nfrequency = 200ms\n"
                "\n[input.proc_stats]\nstatsInterval = 1s\npathProc = /proc\nsystemdUnit = true\n"
                "type = linux_proc_stats_v2\nindexType = both\n"
                "\n[input.systemd_units]\ninterval = 1s\nsystemctl = " + systemctl.string() + "\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  const std::string ownPid = std::to_string(::getpid());
  bool units = false, processes = false, own = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !(units && processes && own) && !p.Wait(0ms)) {
    hec.ForEachEvent([&](const testsupport::HECEvent& ev) {
      if (ev.Member("sourcetype") == "systemd_units" && ev.Member("source") == "systemctl") {
        EXPECT_EQ(ev.Member("event"),
                  R"({"failed":1,"units":[{"unit":"failed.service","load":"loaded","active":"failed","sub":"failed","description":"A \u003cunit\u003e"}]})");
        units = true;
      }
      if (ev.Member("sourcetype") != "linux_proc_stats_v2") return;
      if (ev.Member("event") == "metric") {
        // The metrics-index record: CPU in cores, among the others.
        if (ev.raw.find("metric_name:linux.process.cpu.user_cores") != std::string::npos) processes = true;
      } else {
        // The event form: the 47 values in their fixed order.
        const std::string values = ev.Member("event");
        EXPECT_EQ(std::count(values.begin(), values.end(), ','), 46) << ev.raw;
        if (ev.raw.find("\"pid\":\"" + ownPid + "\"") != std::string::npos) own = true;
      }
    });
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(units) << p.Out() << p.Err();
  EXPECT_TRUE(processes) << p.Out() << p.Err();
  EXPECT_TRUE(own) << "this test's own process";
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
}

}}  // namespace
}  // namespace quorvand::e2e_procstats
