// [input.disk_stats] and [input.mount_stats] as an operator meets them:
// `quorvand monitor` over this machine's /proc, counted by
// [pipe.eventcount] into devnull, then SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e_diskstats {
namespace {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;

// Waits until `series` is at least `want`.
bool atLeast(Process& p, int port, const std::string& series, double want, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  double last = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Wait(0ms)) break;
    last = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), series);
    if (last >= want) return true;
    std::this_thread::sleep_for(50ms);
  }
  *why = series + " at " + std::to_string(last) + "\n" + p.Out() + p.Err();
  return false;
}

class DiskMountDaemonTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DiskMountDaemonTest, CountedEveryIntervalAndCloseOnSigterm) {
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n\n[input.proc_stats]\ndisabled = true\npathProc = /proc\n"
                "\n[input.disk_stats]\nstatsInterval = 1s\n"
                "\n[input.mount_stats]\nstatsInterval = 1s\nmounts = " + GetParam() + "\n"
                "\n[pipe.eventcount]\nlabels = sourcetype\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"mount_usage\"}", 1, &why)) << why;
  double mounts = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "pipeline_events{sourcetype=\"mount_usage\"}");
  ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"mount_usage\"}", mounts + 1, &why)) << why;
  // Disk events come from the second reading on, for devices that did I/O.
  bool disks = false;
  {
    std::ifstream f("/proc/diskstats");
    std::string l;
    while (std::getline(f, l)) {
      unsigned long long maj, min, r, a, b, c, w;
      char name[64];
      if (std::sscanf(l.c_str(), "%llu %llu %63s %llu %llu %llu %llu %llu", &maj, &min, name, &r, &a, &b, &c, &w) == 8 &&
          (r > 0 || w > 0))
        disks = true;
    }
  }
  if (disks) {
    ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"diskstats\"}", 1, &why)) << why;
    double n = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "pipeline_events{sourcetype=\"diskstats\"}");
    ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"diskstats\"}", n + 1, &why)) << why;
  }
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskMountDaemonTest, ::testing::Values("root", "auto"));

}  // namespace
}  // namespace quorvand::e2e_diskstats
