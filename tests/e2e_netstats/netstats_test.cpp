// [input.net_stats] and [input.net_socket_table] as an operator meets them:
// `quorvand monitor` over this machine's /proc, counted by
// [pipe.eventcount] into devnull, then SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e_netstats {
namespace { inline namespace QUORVAND_UNITY_ID {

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

TEST(NetworkInputsDaemonTest, BothInputsAreCountedEveryIntervalAndCloseOnSigterm) {
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n\n[input.net_stats]\nstatsInterval = 1s\npathProc = /proc\n"
                "\n[input.net_socket_table]\nstatsInterval = 1s\npathProc = /proc\ngroup = true\n"
                "\n[pipe.eventcount]\nlabels = sourcetype\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  // The daemon's own HTTP listener is always in the socket table.
  ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"net_socket_table\"}", 1, &why)) << why;
  double tables = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "pipeline_events{sourcetype=\"net_socket_table\"}");
  // Interface counters come from the second reading on; lo is always there.
  ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"net_stats\"}", 1, &why)) << why;
  double stats = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "pipeline_events{sourcetype=\"net_stats\"}");
  // Both keep coming, every interval.
  ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"net_stats\"}", stats + 1, &why)) << why;
  ASSERT_TRUE(atLeast(p, port, "pipeline_events{sourcetype=\"net_socket_table\"}", tables + 1, &why)) << why;
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  // The socket table (order 50) closes before the network statistics (100).
  auto out = p.Out() + p.Err();
  auto table = out.find("network-socket-table-host");
  auto statsAt = out.find("network-stats-host");
  if (table != std::string::npos && statsAt != std::string::npos) {
    EXPECT_LT(table, statsAt) << out;
  }
}

}}  // namespace
}  // namespace quorvand::e2e_netstats
