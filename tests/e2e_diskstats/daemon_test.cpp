// [input.disk_stats] and [input.mount_stats] as an operator meets them:
// `quorvand monitor` over this machine's /proc, counted by
// [pipe.eventcount] and delivered to the loopback HTTP Event Collector,
// then SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "pipeline/input/system/mounts/mounts.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_diskstats {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

// The devices of /proc/diskstats, and those among them that completed a
// read or a write (the ones the input reports).
struct Disks {
  std::set<std::string> all;
  std::set<std::string> active;
};

Disks readDisks() {
  Disks d;
  std::ifstream f("/proc/diskstats");
  for (std::string l; std::getline(f, l);) {
    unsigned long long maj, min, r, a, b, c, w;
    char name[64];
    if (std::sscanf(l.c_str(), "%llu %llu %63s %llu %llu %llu %llu %llu", &maj, &min, name, &r, &a, &b, &c, &w) != 8) {
      continue;
    }
    d.all.insert(name);
    if (r > 0 || w > 0) d.active.insert(name);
  }
  return d;
}

// One delivered event: its time and one text field.
struct Delivered {
  std::string time;
  std::string field;
};

// The events of `sourcetype`, with the text field `name` of each.
std::vector<Delivered> delivered(const testsupport::HECCollector& hec, const std::string& sourcetype,
                                 const std::string& name) {
  std::vector<Delivered> out;
  for (const auto& e : hec.Events()) {
    if (e.Member("sourcetype") != sourcetype) continue;
    auto fields = nlohmann::json::parse(e.Member("fields"), nullptr, false);
    Delivered d{e.Member("time"), ""};
    if (fields.is_object() && fields.contains(name) && fields[name].is_string()) d.field = fields[name];
    out.push_back(std::move(d));
  }
  return out;
}

// The field values of each reading (events of one reading share its time),
// in time order; the last reading is left out, as a post may still carry
// some of it.
std::vector<std::multiset<std::string>> readings(const std::vector<Delivered>& events) {
  std::map<std::string, std::multiset<std::string>> byTime;
  for (const auto& e : events) byTime[e.time].insert(e.field);
  std::vector<std::multiset<std::string>> out;
  for (auto& [t, fields] : byTime) out.push_back(std::move(fields));
  if (!out.empty()) out.pop_back();
  return out;
}

class DiskMountDaemonTest : public ::testing::TestWithParam<std::string> {
 protected:
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  testsupport::DaemonConfig daemon_;
};

TEST_P(DiskMountDaemonTest, DevicesAndMountsArriveEveryIntervalAndCloseOnSigterm) {
  const std::string mounts = GetParam();
  // What the daemon will choose in auto mode, from the same table.
  std::set<std::string> points;
  if (mounts == "auto") {
    auto found = pipeline::input::system::mounts::NewDiscovery("/proc", {}, {}).Discover();
    ASSERT_TRUE(found) << found.error().Message();
    for (const auto& m : *found) points.insert(m.Point);
  } else {
    points = {"/"};  // the Linux backend's runtime folder
  }
  ASSERT_FALSE(points.empty());
  const Disks disks = readDisks();

  daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) +
                    "[input.proc_stats]\ndisabled = true\npathProc = /proc\n"
                    "\n[input.disk_stats]\nstatsInterval = 1s\n"
                    "\n[input.mount_stats]\nstatsInterval = 1s\nmounts = " + mounts + "\n"
                    "\n[pipe.eventcount]\nlabels = sourcetype\n",
                {.defaultOutput = "splunk"});
  Process p(daemon_.Monitor());
  std::string why;

  // Three readings of the mounts, each naming every chosen mount once.
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return readings(delivered(hec_, "mount_usage", "mount_path")).size() >= 3; }, 60s, &why))
      << why;
  // Tests running beside this one mount and unmount in folders of their
  // own at any moment; those come and go between the two tables.
  auto ours = [](const auto& from) {
    std::multiset<std::string> kept;
    for (const std::string& point : from)
      if (point.find("/quorvand-test-") == std::string::npos) kept.insert(point);
    return kept;
  };
  for (const auto& r : readings(delivered(hec_, "mount_usage", "mount_path"))) {
    EXPECT_EQ(ours(r), ours(points));
  }
  ASSERT_TRUE(testsupport::WaitSeriesAtLeast(p, daemon_.Port(), "pipeline_events{sourcetype=\"mount_usage\"}",
                                             3.0 * static_cast<double>(points.size()), 60s, &why))
      << why;

  // Disk events come from the second reading on, one per device that did
  // I/O, named by its deviceName.
  if (!disks.active.empty()) {
    ASSERT_TRUE(testsupport::WaitFor(
        p, [&] { return readings(delivered(hec_, "diskstats", "deviceName")).size() >= 2; }, 60s, &why))
        << why;
    for (const auto& r : readings(delivered(hec_, "diskstats", "deviceName"))) {
      const std::set<std::string> names(r.begin(), r.end());
      EXPECT_EQ(names.size(), r.size()) << "a device reported twice in one reading";
      for (const auto& d : disks.active) EXPECT_EQ(names.count(d), 1u) << d;
      for (const auto& n : names) EXPECT_EQ(readDisks().all.count(n), 1u) << n << " is no device";
    }
    ASSERT_TRUE(testsupport::WaitSeriesAtLeast(p, daemon_.Port(), "pipeline_events{sourcetype=\"diskstats\"}",
                                               2.0 * static_cast<double>(disks.active.size()), 60s, &why))
        << why;
  }
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskMountDaemonTest, ::testing::Values("root", "auto"));

}}  // namespace
}  // namespace quorvand::e2e_diskstats
