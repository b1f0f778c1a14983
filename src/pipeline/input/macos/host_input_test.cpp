/*
 * Checks hostMetrics and the input built on it with hand-made samples instead of readings from a
 * real host. full(secs) builds a complete sample whose counters grow evenly with secs, so two of
 * them form an interval with rates known in advance. The metric tests compare full(0) with
 * full(10), and the table test spoils readings case by case before it compares. The Next test
 * feeds a queue of samples through newHostInput, and the last test goes through NewHostInput with
 * its argument and platform checks.
 */
#include "pipeline/input/macos/host_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "pipeline/errors.h"
#include "pipeline/input/macos/record.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Hands out the queued samples in order, one per call. front() on an empty deque is undefined, so
// a test must queue at least as many samples as it calls Next.
class fixtureSampler final : public hostSampler {
 public:
  hostSample sample() override {
    hostSample s = samples.front();
    samples.pop_front();
    return s;
  }
  std::deque<hostSample> samples;
};

// Fixed starting points for the wall clock and the steady clock. full moves both by the same
// amount, so the results do not depend on when the test runs.
const core::WallTime kT0{std::chrono::seconds(1709280000)};
const core::SteadyTime kS0{std::chrono::hours(1)};

// A sample with every reading, `secs` seconds after the start; the
// counters grow with `secs`.
hostSample full(int64_t secs) {
  hostSample s;
  s.at = Instant{kT0 + std::chrono::seconds(secs), kS0 + std::chrono::seconds(secs)};
  const uint64_t k = static_cast<uint64_t>(secs);
  s.cpu.CPUCount = 8;
  // Each second adds 30 + 10 + 20 + 740 = 800 ticks, which is 100 for each of the 8 CPUs.
  s.cpu.User = 1000 + 30 * k;
  s.cpu.Nice = 10 * k;
  s.cpu.System = 500 + 20 * k;
  s.cpu.Idle = 10000 + 740 * k;
  s.cpu.CPUTotal = static_cast<int64_t>(s.cpu.User + s.cpu.Nice + s.cpu.System + s.cpu.Idle);
  // Zero stands for a core kind that was not found, which has to come out as NaN and not as 0.
  s.superCores = 0;
  s.performanceCores = 4;
  s.efficiencyCores = 4;
  // Picked to show the rounding to three places: 1.23456 becomes 1.235 and 0.0004 becomes 0.
  s.load = {1.23456, 2.5, 0.0004};
  s.loadOK = true;
  s.memTotal = 16ull << 30;
  s.pageSize = 16384;
  // The page counts stay the same at every time while the event counters start at 0 and grow.
  // swapins never moves, so its rate must be 0 and not NaN. Designated initialisers have to follow
  // the order in which vmCounts declares its members.
  s.vm = vmCounts{.free = 1000, .wired = 200, .speculative = 100, .purgeable = 50, .internal = 3000,
                  .external = 400, .compressor = 300, .uncompressed = 900,
                  .pageins = 10 * k, .pageouts = 2 * k, .swapins = 0, .swapouts = k, .compressions = 5 * k,
                  .decompressions = 3 * k};
  s.vmOK = true;
  s.swapTotal = 2ull << 30;
  s.swapUsed = 1ull << 20;
  s.swapOK = true;
  s.pressureLevel = 1;
  s.pressureOK = true;
  s.availablePercent = 42;
  s.availableOK = true;
  // The extra 900 ms show that uptime_sec is floored: 3610.9 s must give 3610, where rounding
  // would give 3611.
  s.uptime = std::chrono::seconds(3600 + secs) + 900ms;
  s.processes = 512;
  s.processesOK = true;
  // For each second 100 ms of CPU time and 2 wakeups, that is 0.1 cores and 2 wakeups per second.
  s.self = selfUsage{std::chrono::milliseconds(100 * secs), 50u << 20, 2 * k};
  s.selfOK = true;
  s.tree = std::chrono::milliseconds(250 * secs);
  s.treeOK = true;
  return s;
}

// For looking up single values. The map sorts by name and keeps the last of two equal names, so
// order and duplicates have to be checked through names() instead.
std::map<std::string, double> byName(const std::vector<EventMetricValue>& v) {
  std::map<std::string, double> m;
  for (const auto& x : v) m[x.Name] = x.Value;
  return m;
}

std::vector<std::string> names(const std::vector<EventMetricValue>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.Name);
  return out;
}

// The comparison covers names and order alike, so a metric that is added, renamed or moved in
// hostMetrics needs the same change in the catalogue row.
TEST(HostInputTest, WithTheHostPrefixTheNamesAreTheCatalogueHostRowInOrder) {
  const auto m = hostMetrics("macos.host.", full(0), full(10));
  const auto* row = catalogueRowOf("host");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(names(m), std::vector<std::string>(row->metrics.begin(), row->metrics.end()));
}

TEST(HostInputTest, ValuesCompareTheTwoSamples) {
  const auto m = byName(hostMetrics("", full(0), full(10)));
  EXPECT_EQ(m.at("cpu.count"), 8);
  EXPECT_TRUE(std::isnan(m.at("cpu.super_count")));
  EXPECT_EQ(m.at("cpu.performance_count"), 4);
  // 8000 ticks in 10 s on 8 CPUs: user and nice 400, system 200.
  EXPECT_EQ(m.at("cpu.user_cores"), 0.4);
  // 200 system ticks out of 8000 on 8 CPUs: 200 / 8000 * 8 = 0.2.
  EXPECT_EQ(m.at("cpu.system_cores"), 0.2);
  EXPECT_EQ(m.at("cpu.total_cores"), 0.6);
  EXPECT_EQ(m.at("load.1m"), 1.235);
  EXPECT_EQ(m.at("load.15m"), 0);
  EXPECT_EQ(m.at("memory.app_bytes"), 2950.0 * 16384);
  // App, wired and compressor pages, 3450 in all; the 900 pages counted before compression are
  // left out.
  EXPECT_EQ(m.at("memory.used_bytes"), (2950.0 + 200 + 300) * 16384);
  // 50 purgeable and 400 file-backed pages.
  EXPECT_EQ(m.at("memory.cached_files_bytes"), 450.0 * 16384);
  // 1000 free pages less the 100 speculative ones.
  EXPECT_EQ(m.at("memory.free_bytes"), 900.0 * 16384);
  EXPECT_EQ(m.at("memory.compressed_original_bytes"), 900.0 * 16384);
  EXPECT_EQ(m.at("memory.pageins_per_sec"), 10);
  EXPECT_EQ(m.at("memory.swapins_per_sec"), 0);
  EXPECT_EQ(m.at("memory.available_percent"), 42);
  EXPECT_EQ(m.at("memory.pressure_level"), 1);
  EXPECT_EQ(m.at("uptime_sec"), 3610);
  EXPECT_EQ(m.at("processes"), 512);
  EXPECT_EQ(m.at("quorvand.cpu_cores"), 0.1);
  EXPECT_EQ(m.at("quorvand.wakeups_per_sec"), 2);
  // The tree uses 250 ms of CPU time per second, so 2.5 s over the 10 s.
  EXPECT_EQ(m.at("quorvand.tree_cpu_cores"), 0.25);
  EXPECT_EQ(m.at("quorvand.memory_footprint_bytes"), 50 << 20);
}

// In each case, absent lists the names that must vanish, nan those that stay in the list but carry
// NaN, and values those that must hold a given number in spite of the change.
TEST(HostInputTest, MissingReadingsLeaveMetricsOutOrGiveNaN) {
  struct Case {
    std::string name;
    std::function<void(hostSample& prev, hostSample& cur)> change;
    std::vector<std::string> absent;
    std::vector<std::string> nan;
    std::map<std::string, double> values;
  };
  const std::vector<std::string> sizes = {"memory.used_bytes",        "memory.app_bytes",
                                          "memory.wired_bytes",       "memory.compressed_bytes",
                                          "memory.compressed_original_bytes", "memory.cached_files_bytes",
                                          "memory.free_bytes"};
  const std::vector<std::string> rates = {"memory.pageins_per_sec",      "memory.pageouts_per_sec",
                                          "memory.swapins_per_sec",      "memory.swapouts_per_sec",
                                          "memory.compressions_per_sec", "memory.decompressions_per_sec"};
  // Unread virtual memory costs the sizes and turns the rates into NaN, whereas a missing page
  // size costs the sizes alone, since the rates count events and not bytes. The total memory is a
  // reading of its own and survives both.
  const Case cases[] = {
      {"vm unread", [](hostSample&, hostSample& c) { c.vmOK = false; }, sizes, rates, {{"memory.total_bytes", 16ull << 30}}},
      {"no page size", [](hostSample&, hostSample& c) { c.pageSize = 0; }, sizes, {}, {{"memory.pageins_per_sec", 10}}},
      {"own cpu went back", [](hostSample& p, hostSample&) { p.self.cpu = 1h; }, {}, {"quorvand.cpu_cores"},
       {{"quorvand.memory_footprint_bytes", 50 << 20}, {"quorvand.wakeups_per_sec", 2}}},
      {"own use unread before", [](hostSample& p, hostSample&) { p.selfOK = false; }, {},
       {"quorvand.cpu_cores", "quorvand.wakeups_per_sec"}, {{"quorvand.memory_footprint_bytes", 50 << 20}}},
      {"own use unread now", [](hostSample&, hostSample& c) { c.selfOK = false; }, {"quorvand.memory_footprint_bytes"},
       {"quorvand.cpu_cores", "quorvand.wakeups_per_sec"}, {}},
      {"tree went back", [](hostSample& p, hostSample&) { p.tree = 1h; }, {}, {"quorvand.tree_cpu_cores"}, {}},
      {"purgeable above internal, speculative above free",
       [](hostSample&, hostSample& c) {
         // Above the 3000 internal and 1000 free pages of the sample, so both differences must
         // stop at 0. What is left of used_bytes is 200 wired and 300 compressor pages.
         c.vm.purgeable = 5000;
         c.vm.speculative = 2000;
       },
       {}, {}, {{"memory.app_bytes", 0}, {"memory.free_bytes", 0}, {"memory.used_bytes", 500.0 * 16384}}},
      {"a counter went back", [](hostSample& p, hostSample&) { p.vm.pageouts = 1000000; }, {},
       {"memory.pageouts_per_sec"}, {{"memory.pageins_per_sec", 10}}},
      {"cpu ticks did not move", [](hostSample& p, hostSample& c) { p.cpu = c.cpu; }, {},
       {"cpu.user_cores", "cpu.system_cores", "cpu.total_cores"}, {}},
      {"no cpu count", [](hostSample&, hostSample& c) { c.cpu.CPUCount = 0; }, {},
       {"cpu.count", "cpu.user_cores", "cpu.total_cores"}, {}},
      {"the rest unread",
       [](hostSample&, hostSample& c) {
         // Changing the newer sample is enough, as these readings are not compared with the older
         // one. Uptime and total memory have no flag and use zero for unread: the first is then
         // left out, the second becomes NaN.
         c.loadOK = c.swapOK = c.pressureOK = c.availableOK = c.processesOK = false;
         c.uptime = 0s;
         c.memTotal = 0;
       },
       {"load.1m", "load.5m", "load.15m", "memory.swap_total_bytes", "memory.swap_bytes", "memory.pressure_level",
        "memory.available_percent", "uptime_sec", "processes"},
       {"memory.total_bytes"}, {}},
      {"no time passed", [](hostSample& p, hostSample& c) { p.at = c.at; }, {},
       {"memory.pageins_per_sec", "quorvand.cpu_cores", "quorvand.wakeups_per_sec", "quorvand.tree_cpu_cores"}, {}},
  };
  // The names of a complete pair serve as the reference, from which each case strikes its absent
  // ones. A metric that goes missing or turns up unexpectedly therefore fails the case too.
  const auto all = names(hostMetrics("", full(0), full(10)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over to the next.
    hostSample prev = full(0), cur = full(10);
    c.change(prev, cur);
    const auto got = hostMetrics("", prev, cur);
    const auto m = byName(got);
    std::vector<std::string> want;
    for (const auto& n : all) {
      if (std::find(c.absent.begin(), c.absent.end(), n) == c.absent.end()) want.push_back(n);
    }
    EXPECT_EQ(names(got), want);  // the others keep their order
    // at() throws for a name that is not there, so a metric that was left out cannot pass as NaN.
    for (const auto& n : c.nan) EXPECT_TRUE(std::isnan(m.at(n))) << n;
    for (const auto& [n, v] : c.values) EXPECT_EQ(m.at(n), v) << n;
  }
}

TEST(HostInputTest, NextComparesWithTheLastKeptSampleAtLeastHalfAnIntervalOld) {
  auto sampler = std::make_shared<fixtureSampler>();
  sampler->samples = {full(0), full(4), full(10)};
  auto fields = std::make_shared<EventFields>();
  fields->V.insert_or_assign("host_fact", std::string("x"));
  EventAnnotations a;
  a.Type = "macos_stats_host";
  // With 10 s the shortest accepted distance between two samples is 5 s.
  auto in = newHostInput(sampler, a, 10s, fields, "macos.host.");
  EXPECT_EQ(in->Name(), "macos-host");
  auto conf = in->Initialize(Context());
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 10s);
  EXPECT_EQ((*conf)->MaxPolling, 10s);
  EXPECT_EQ((*conf)->Streaming, StreamingPaused);
  EXPECT_FALSE((*conf)->ThruputExempt);
  EXPECT_EQ(sampler->samples.size(), 3u);  // Initialize takes no sample

  auto first = in->Next(Context());
  EXPECT_TRUE(!first && core::Is(first.error(), ErrNoData));
  auto early = in->Next(Context());  // 4 s < 5 s: dropped
  EXPECT_TRUE(!early && core::Is(early.error(), ErrNoData));
  // The sample of 10 s is measured against that of 0 s, which is well over the limit, so this call
  // yields the event.
  auto ev = in->Next(Context());
  ASSERT_TRUE(ev && *ev);
  const Event& e = **ev;
  EXPECT_EQ(e.Time, full(10).at.Time());
  EXPECT_EQ(e.Annotations.Type, "macos_stats_host");
  EXPECT_EQ(e.Message.size(), 0u);
  EXPECT_FALSE(e.CanAck());
  ASSERT_NE(e.BaseFields, nullptr);
  EXPECT_NE(e.BaseFields, fields);  // a copy
  EXPECT_EQ(e.BaseFields->V.size(), 1u);
  // Compared with the sample of 0 s, not with the dropped one.
  EXPECT_EQ(byName(e.Metrics).at("macos.host.memory.pageins_per_sec"), 10);
}

TEST(HostInputTest, ThePublicConstructorChecksItsArgumentsThenThePlatform) {
  auto info = system::NewInfo("/proc");
  struct Case {
    std::shared_ptr<system::Info> info;
    core::Duration interval;
    std::string err;
  };
  // The first case has both arguments wrong, which also pins down that the info is checked before
  // the interval.
  const Case cases[] = {
      {nullptr, 0s, "macos: SystemInfo is required"},
      {info, 0s, "macos: the host record needs an interval"},
      {info, -1s, "macos: the host record needs an interval"},
  };
  for (const auto& c : cases) {
    auto in = NewHostInput(c.info, {}, c.interval, nullptr, "macos.host.");
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), c.err);
  }
  // With good arguments the outcome depends on the platform, so the fixed error is expected just
  // where the platform is not supported.
  auto in = NewHostInput(info, {}, 10s, nullptr, "macos.host.");
  if (!PlatformSupported()) {
    ASSERT_FALSE(in);
    EXPECT_TRUE(core::Is(in.error(), ErrUnsupported));
    EXPECT_EQ(in.error().Message(), "macos inputs run on macOS only");
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
