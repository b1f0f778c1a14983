// `quorvand monitor` with [input.system_stats] disabled.host = false over
// this machine's /proc and cgroup mount: one host event a second from the
// second poll on, into the loopback HEC collector and counted on the
// metrics endpoint, one pipeline more than without it, and a clean exit on
// SIGTERM.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_hoststats {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";
constexpr const char* kType = "linux_stats_v2_host";
constexpr const char* kCounted = "pipeline_events{sourcetype=\"linux_stats_v2_host\"}";

int cpuLines() {
  std::ifstream f("/proc/stat");
  int n = 0;
  for (std::string l; std::getline(f, l);) {
    if (l.size() > 3 && l.starts_with("cpu") && std::isdigit(static_cast<unsigned char>(l[3]))) n++;
  }
  return n;
}

class HostStatsE2E : public ::testing::Test {
 protected:
  // A daemon whose host statistics are on or off; everything else alike.
  void configure(bool host) {
    daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) +
                      "[input.system_stats]\ndisabled.host = " + (host ? "false" : "true") +
                      "\nstatsInterval = 1s\npathProc = /proc\npathCgroups = /sys/fs/cgroup\ntype.host = " + kType +
                      "\nindexType = both\nmetricsIndex.host = host_metrics" +
                      "\n\n[input.mount_stats]\nstatsInterval = 1s\n"
                      "\n[pipe.eventcount]\nlabels = sourcetype\n",
                  {.logLevel = "debug", .defaultOutput = "splunk"});
  }

  double series(const std::string& name) {
    return testsupport::SeriesValue(testsupport::ScrapeMetrics(daemon_.Port()), name);
  }

  // pipelines_num once the mount statistics (in both runs) have reported.
  double pipelines(Process& p) {
    std::string why;
    EXPECT_TRUE(testsupport::WaitSeriesAtLeast(p, daemon_.Port(), "pipeline_events{sourcetype=\"mount_usage\"}", 1,
                                               60s, &why))
        << why;
    return series("pipelines_num");
  }

  // The host's records of one index ("" for the events index), in time
  // order (the collector may take two posts at once).
  std::vector<testsupport::HECEvent> hostRecords(const std::string& index) {
    std::vector<testsupport::HECEvent> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& e) {
      if (e.Member("sourcetype") == kType && e.Member("index") == index) out.push_back(e);
    });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::stod(a.Member("time")) < std::stod(b.Member("time"));
    });
    return out;
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  testsupport::DaemonConfig daemon_;
};

TEST_F(HostStatsE2E, HostEventEverySecondIntoTheCollector) {
  double without = 0;
  {
    configure(false);
    Process p(daemon_.Monitor());
    without = pipelines(p);
    EXPECT_EQ(series(kCounted), -1);
    std::string why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  EXPECT_TRUE(hostRecords("").empty());

  configure(true);
  Process p(daemon_.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitSeriesAtLeast(p, daemon_.Port(), kCounted, 3, 60s, &why)) << why;
  EXPECT_EQ(pipelines(p), without + 1);
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return hostRecords("").size() >= 3 && hostRecords("host_metrics").size() >= 3; }, 60s, &why))
      << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  const std::string release = std::string("\"osrelease\":\"") + u.release + "\"";
  // The events form: the figures as the event's text, the base fields with
  // the Linux backend's host inventory, one interval apart (the pipeline
  // may poll late, never early; the collector rounds to the millisecond).
  const auto events = hostRecords("");
  for (size_t i = 0; i < events.size(); i++) {
    const auto& e = events[i];
    SCOPED_TRACE(e.raw);
    EXPECT_EQ(e.Member("source"), "/");
    EXPECT_FALSE(e.Member("event").empty());
    const std::string fields = e.Member("fields");
    EXPECT_NE(fields.find(release), std::string::npos);
    EXPECT_NE(fields.find("\"ostype\":\"Linux\""), std::string::npos);
    EXPECT_NE(fields.find("\"period_sec\":\"1\""), std::string::npos);
    EXPECT_NE(fields.find(std::string("\"linux_host_arch\":\"") + u.machine + "\""), std::string::npos);
    if (i > 0) {
      EXPECT_GE(std::stod(e.Member("time")) - std::stod(events[i - 1].Member("time")), 0.499);
    }
  }
  // The metrics index: named metrics, the same host fields, no period.
  const auto metrics = hostRecords("host_metrics");
  for (const auto& m : metrics) {
    SCOPED_TRACE(m.raw);
    const std::string fields = m.Member("fields");
    EXPECT_NE(fields.find("\"metric_name:linux.host.cpu.count\":" + std::to_string(cpuLines()) + ","),
              std::string::npos);
    EXPECT_NE(fields.find("\"metric_name:linux.host.memory.total_bytes\":"), std::string::npos);
    EXPECT_NE(fields.find(release), std::string::npos);
    EXPECT_NE(fields.find(std::string("\"linux.host.arch\":\"") + u.machine + "\""), std::string::npos);
    EXPECT_EQ(fields.find("period_sec"), std::string::npos);
  }
  // The first reading has no earlier paging sample: its rates are NaN and
  // left out; the next one has them.
  ASSERT_GE(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].Member("fields").find("metric_name:linux.host.swap.in_bytes_per_sec"), std::string::npos);
  EXPECT_NE(metrics[1].Member("fields").find("metric_name:linux.host.swap.in_bytes_per_sec"), std::string::npos);
}

}}  // namespace
}  // namespace quorvand::e2e_hoststats
