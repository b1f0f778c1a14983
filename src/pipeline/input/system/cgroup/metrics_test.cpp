// The metric lists of container and host events and the host rates.
#include "pipeline/input/system/cgroup/metrics.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quorvand::pipeline::input::system::cgroup {
namespace { inline namespace QUORVAND_UNITY_ID {

// Checks both list forms name by name and the host rates by feeding hand-made readings. The
// expected order is compared through a helper that strips the prefix and marks a name lacking it
// with "!", so an unprefixed line shows up in the comparison. Single values are looked up by full
// name, and missing data is tested with isnan because NaN equals nothing, itself included. The
// rate tests change a fake info object between two calls, so each result depends on the calls
// before it.
std::vector<std::string> names(const std::vector<EventMetricValue>& v, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& m : v) out.push_back(m.Name.starts_with(prefix) ? m.Name.substr(prefix.size()) : "!" + m.Name);
  return out;
}

// ADD_FAILURE marks the test failed but lets it go on, and unlike FAIL it works in a function that
// returns a value. The -1 is only there to return something.
double value(const std::vector<EventMetricValue>& v, const std::string& name) {
  for (auto& m : v)
    if (m.Name == name) return m.Value;
  ADD_FAILURE() << "no line " << name;
  return -1;
}

// For checks that a line is absent, where value would fail the test. A line holding NaN counts as
// present.
bool has(const std::vector<EventMetricValue>& v, const std::string& name) {
  for (auto& m : v)
    if (m.Name == name) return true;
  return false;
}

// One container sample that reaches many edge cases at once: no periods, no peak, a stall longer
// than the period and no I/O pressure reading. Tests change single fields of their own copy.
Sample containerSample() {
  Sample s;
  s.Period = std::chrono::seconds(1);
  s.CPU.UserPercent = 12.34567;
  s.CPU.SystemPercent = 1;
  s.CPU.Periods = 0;
  // Set although the first test expects NaN limits: they must be ignored until CalculateLimits is
  // on.
  s.CPU.QuotaPercent = 50;
  s.CPU.SharesPercent = 200;
  s.CPU.TimeSeconds = 1.23456;
  // Usage only has to be above 0; the reported memory is the working set, 70.
  s.Memory = {.Usage = 100, .WorkingSet = 70, .Limit = 4096, .Peak = 0};
  s.IO.HasBytes = true;
  s.IO.ReadBytes = 5;
  s.IO.HasWait = true;
  s.IO.ReadWait = std::chrono::milliseconds(250);
  // Longer than the 1 s period, to reach the cap, and without a full part.
  s.Pressure.CPU = {.OK = true, .FullOK = false, .Some = std::chrono::milliseconds(1500)};
  // A full part that was read as zero must come out as 0, not as NaN.
  s.Pressure.Memory = {.OK = true, .FullOK = true, .Some = std::chrono::milliseconds(123), .Full = {}};
  return s;
}

// All 22 lines of the events form in order. Lines whose value is NaN are listed too, since this
// form keeps them.
const std::vector<std::string> kContainerEvents = {
    "cpu.user_percent", "cpu.system_percent", "cpu.throttled_percent", "memory.rss_bytes",
    "memory.mapped_files_bytes", "io.read_bytes", "io.write_bytes", "io.wait_read_percent",
    "io.wait_write_percent", "cpu.limit_percent", "cpu.request_percent", "memory.limit_bytes",
    "memory.request_bytes", "cpu.time_sec", "memory.peak_bytes", "stopped", "pressure.io.some_percent",
    "pressure.io.full_percent", "pressure.cpu.some_percent", "pressure.cpu.full_percent",
    "pressure.memory.some_percent", "pressure.memory.full_percent"};

// Compares the whole name lists, so an added, dropped or moved line fails, then samples values
// from each group.
TEST(Metrics, ContainerFormsInOrder) {
  MetricsOptions o;
  o.Prefix = "kube.container.";
  Sample s = containerSample();
  auto ev = Metrics(o, s, &s, true);
  EXPECT_EQ(names(ev, o.Prefix), kContainerEvents);
  EXPECT_DOUBLE_EQ(value(ev, "kube.container.cpu.user_percent"), 12.346);
  EXPECT_TRUE(std::isnan(value(ev, "kube.container.cpu.throttled_percent")));  // no periods
  EXPECT_EQ(value(ev, "kube.container.memory.rss_bytes"), 70);
  // 250 ms of waiting in a 1 s period.
  EXPECT_DOUBLE_EQ(value(ev, "kube.container.io.wait_read_percent"), 25);
  EXPECT_TRUE(std::isnan(value(ev, "kube.container.cpu.limit_percent")));
  EXPECT_DOUBLE_EQ(value(ev, "kube.container.cpu.time_sec"), 1.235);
  EXPECT_TRUE(std::isnan(value(ev, "kube.container.memory.peak_bytes")));
  EXPECT_EQ(value(ev, "kube.container.stopped"), 1);
  EXPECT_EQ(value(ev, "kube.container.pressure.cpu.some_percent"), 100);  // 1.5 s stall in 1 s
  EXPECT_TRUE(std::isnan(value(ev, "kube.container.pressure.cpu.full_percent")));
  // 123 ms in 1 s, below the cap.
  EXPECT_DOUBLE_EQ(value(ev, "kube.container.pressure.memory.some_percent"), 12.3);
  EXPECT_EQ(value(ev, "kube.container.pressure.memory.full_percent"), 0);
  EXPECT_TRUE(std::isnan(value(ev, "kube.container.pressure.io.some_percent")));

  // The same sample with final off: the stopped line stays in the index form, but with NaN.
  auto ix = IndexMetrics(o, s, &s, false);
  EXPECT_EQ(names(ix, o.Prefix),
            (std::vector<std::string>{"cpu.user_cores", "cpu.system_cores", "cpu.total_cores", "cpu.throttled_percent",
                                      "memory.rss_bytes", "io.read_bytes", "io.write_bytes", "io.wait_read_percent",
                                      "io.wait_write_percent", "cpu.limit_cores", "cpu.request_cores",
                                      "memory.limit_bytes", "memory.request_bytes", "cpu.time_sec",
                                      "memory.peak_bytes", "stopped", "pressure.io.some_percent",
                                      "pressure.io.full_percent", "pressure.cpu.some_percent",
                                      "pressure.cpu.full_percent", "pressure.memory.some_percent",
                                      "pressure.memory.full_percent"}));
  EXPECT_DOUBLE_EQ(value(ix, "kube.container.cpu.user_cores"), 0.12346);
  // (12.34567 + 1) percent is 13.34567, which is 0.13346 cores.
  EXPECT_DOUBLE_EQ(value(ix, "kube.container.cpu.total_cores"), 0.13346);
  EXPECT_TRUE(std::isnan(value(ix, "kube.container.stopped")));
}

// Goes through the order of the limit sources: configured values, then the cgroup's values, then
// NaN.
TEST(Metrics, LimitsFromConfigurationOrTheCgroup) {
  Sample s = containerSample();
  s.CPU.Periods = 10;
  s.CPU.ThrottledPeriods = 3;
  MetricsOptions conf;
  conf.CPULimit = 150;
  conf.MemoryRequest = 1000;
  // The default prefix is empty, so the lookups use bare names. The null sample affects only the
  // memory line.
  auto ev = Metrics(conf, s, nullptr, false);
  EXPECT_EQ(value(ev, "cpu.limit_percent"), 150);
  EXPECT_EQ(value(IndexMetrics(conf, s, nullptr, false), "cpu.limit_cores"), 1.5);
  // The sample has shares of 200 and a memory limit of 4096, but CalculateLimits is off and
  // neither is configured.
  EXPECT_TRUE(std::isnan(value(ev, "cpu.request_percent")));
  EXPECT_TRUE(std::isnan(value(ev, "memory.limit_bytes")));
  EXPECT_EQ(value(ev, "memory.request_bytes"), 1000);
  EXPECT_TRUE(std::isnan(value(ev, "memory.rss_bytes")));  // no designated sample
  // 3 throttled of 10 periods.
  EXPECT_EQ(value(ev, "cpu.throttled_percent"), 30);

  MetricsOptions calc;
  calc.CalculateLimits = true;
  // Nothing is configured now, so quota, shares and memory limit come from the sample.
  ev = Metrics(calc, s, &s, false);
  EXPECT_EQ(value(ev, "cpu.limit_percent"), 50);
  EXPECT_EQ(value(ev, "cpu.request_percent"), 200);
  EXPECT_EQ(value(ev, "memory.limit_bytes"), 4096);
  // NaN even with CalculateLimits, as the cgroup offers no value for it.
  EXPECT_TRUE(std::isnan(value(ev, "memory.request_bytes")));
  // A zero limit must read as no limit.
  s.Memory.Limit = 0;
  EXPECT_TRUE(std::isnan(value(Metrics(calc, s, &s, false), "memory.limit_bytes")));
}

TEST(Metrics, NoBytesOrWaitLeavesIndexLinesOut) {
  Sample s = containerSample();
  // Clears both flags, HasBytes and HasWait. The events form then has NaN lines where the index
  // form has none.
  s.IO = {};
  auto ev = Metrics({}, s, &s, false);
  EXPECT_TRUE(std::isnan(value(ev, "io.read_bytes")));
  EXPECT_TRUE(std::isnan(value(ev, "io.wait_write_percent")));
  auto ix = IndexMetrics({}, s, &s, false);
  for (const char* n : {"io.read_bytes", "io.write_bytes", "io.wait_read_percent", "io.wait_write_percent"})
    EXPECT_FALSE(has(ix, n)) << n;
}

// Checks the host variant, whose two lists share everything after their opening lines.
TEST(Metrics, HostFormsInOrder) {
  Sample s;
  s.Period = std::chrono::seconds(1);
  s.CPU.UserPercent = 10;
  s.CPU.SystemPercent = 5;
  // With a total of 400, idle 200 gives 50 percent and iowait 8 gives 2.
  s.System.CPU.CPUTotal = 400;
  s.System.CPU.CPUCount = 4;
  s.System.CPU.Idle = 200;
  s.System.CPU.Steal = 4;
  s.System.CPU.Iowait = 8;
  // Steal has a value of 4 that would give 1 percent; marked as not kept, it must give NaN.
  s.System.CPU.Unkept = system::kCPUSteal;
  s.System.Memory.MemTotal = 1000;
  s.System.Memory.MemAvailable = 600;
  s.System.Memory.SwapTotal = 50;
  s.System.Memory.SwapFree = 20;
  s.System.Load = {0.5, 0.25, 0.125, 3, 1};
  MetricsOptions o;
  o.Host = true;
  o.Prefix = "linux.host.";
  // Has no prefix and belongs to the index form only.
  o.StaticIndexMetrics = {{"up", 1}};
  auto ev = Metrics(o, s, &s, false);
  std::vector<std::string> want = {
      "cpu.user_percent", "cpu.system_percent", "cpu.throttled_percent", "memory.rss_bytes",
      "memory.mapped_files_bytes", "io.read_bytes", "io.write_bytes", "io.wait_read_percent",
      "io.wait_write_percent", "memory.swap_total_bytes", "memory.swap_bytes", "cpu.count",
      "memory.total_bytes", "uptime_sec", "cpu.iowait_percent", "cpu.idle_percent", "cpu.steal_percent", "load.1m",
      "load.5m", "load.15m", "procs.running", "procs.blocked", "memory.available_bytes", "memory.buffers_bytes",
      "memory.cached_bytes", "memory.dirty_bytes", "swap.in_bytes_per_sec", "swap.out_bytes_per_sec",
      "major_faults_per_sec", "pressure.cpu.some_percent", "pressure.memory.some_percent",
      "pressure.memory.full_percent", "pressure.io.some_percent", "pressure.io.full_percent", "tcp.established",
      "tcp.out_segments_per_sec", "tcp.retransmitted_segments_per_sec", "tcp.out_resets_per_sec",
      "tcp.attempt_fails_per_sec", "tcp.listen_overflows_per_sec", "tcp.listen_drops_per_sec",
      "udp.in_errors_per_sec", "udp.rcvbuf_errors_per_sec", "udp.sndbuf_errors_per_sec", "conntrack.entries",
      "conntrack.max", "files.open", "files.max", "clock.synced", "clock.offset_ms", "clock.max_error_ms"};
  EXPECT_EQ(names(ev, o.Prefix), want);
  // The same number that Metrics reserves for.
  EXPECT_EQ(ev.size(), 51u);
  EXPECT_TRUE(std::isnan(value(ev, "linux.host.cpu.throttled_percent")));
  EXPECT_EQ(value(ev, "linux.host.memory.rss_bytes"), 400);  // total - available without usage
  EXPECT_EQ(value(ev, "linux.host.memory.swap_bytes"), 30);
  EXPECT_EQ(value(ev, "linux.host.cpu.count"), 4);
  EXPECT_EQ(value(ev, "linux.host.cpu.idle_percent"), 50);
  EXPECT_EQ(value(ev, "linux.host.cpu.iowait_percent"), 2);
  EXPECT_TRUE(std::isnan(value(ev, "linux.host.cpu.steal_percent")));
  EXPECT_EQ(value(ev, "linux.host.load.15m"), 0.125);

  auto ix = IndexMetrics(o, s, &s, false);
  std::vector<std::string> wantIx = {"cpu.user_cores", "cpu.system_cores", "cpu.total_cores", "memory.rss_bytes"};
  // The first nine event names give way to the four above: the sample has no I/O data, and the
  // index form has no throttled line for a host and no mapped files line at all. The other 42 are
  // the same in both forms.
  wantIx.insert(wantIx.end(), want.begin() + 9, want.end());
  // The mark shows that the static line was appended without the prefix.
  wantIx.push_back("!up");
  EXPECT_EQ(names(ix, o.Prefix), wantIx);
  EXPECT_EQ(ix.back(), (EventMetricValue{"up", 1}));
  EXPECT_FALSE(has(ev, "up"));
}

// Exact comparison is intended: both functions must land on the double nearest to the decimal
// value.
TEST(Rounding, HalvesAwayFromZeroAndNaNKept) {
  EXPECT_EQ(round3(0.0005), 0.001);
  EXPECT_EQ(round3(-0.0005), -0.001);
  EXPECT_EQ(round3(12.34567), 12.346);
  EXPECT_EQ(cores(12.34567), 0.12346);
  EXPECT_EQ(cores(150), 1.5);
  EXPECT_TRUE(std::isnan(round3(std::nan(""))));
  EXPECT_TRUE(std::isnan(cores(std::nan(""))));
}

// Returns whatever the test last put into vm and kernel. HostRates shares the object, so a changed
// field is seen by its next call.
struct RatesInfo : system::Info {
  system::VMStatSample vm;
  system::KernelSample kernel;
  system::CPUSample CPUSample() override { return {}; }
  system::KernelSample KernelSample() override { return kernel; }
  system::LoadSample LoadSample() override { return {}; }
  system::MemorySample MemorySample() override { return {}; }
  system::OSInformation OSInformation() override { return {}; }
  std::string ProcPath() override { return ""; }
  system::VMStatSample VMStatSample() override { return vm; }
};

// Four calls 30 s apart: no base yet, a counter that falls, recovery from the lower base, and a
// failed reading.
TEST(HostRates, PagingOverThirtySeconds) {
  auto info = std::make_shared<RatesInfo>();
  info->vm = {.SwapInPages = 1000, .SwapOutPages = 50, .MajorFaults = 10, .OK = true};
  HostRates r(info, 4096);
  // Must differ from Time{}, which stands for no earlier reading.
  Time t0 = Time{} + std::chrono::hours(1);
  PagingRates first = r.pagingRates(t0);
  EXPECT_TRUE(std::isnan(first.SwapInBytesPerSec));
  EXPECT_TRUE(std::isnan(first.MajorFaultsPerSec));
  // Swap-in grows by 300 pages, 300 * 4096 / 30 = 40960, and faults by 60, which is 2 per second.
  // Swap-out drops from 50 to 40.
  info->vm = {.SwapInPages = 1300, .SwapOutPages = 40, .MajorFaults = 70, .OK = true};
  PagingRates p = r.pagingRates(t0 + std::chrono::seconds(30));
  EXPECT_EQ(p.SwapInBytesPerSec, 40960);
  EXPECT_TRUE(std::isnan(p.SwapOutBytesPerSec));  // went down
  EXPECT_EQ(p.MajorFaultsPerSec, 2);
  info->vm = {.SwapInPages = 1300, .SwapOutPages = 70, .MajorFaults = 70, .OK = true};
  p = r.pagingRates(t0 + std::chrono::seconds(60));
  // 30 pages from the base of 40, times 4096, over 30 s. A base still at 50 would give about
  // 2730.667.
  EXPECT_EQ(p.SwapOutBytesPerSec, 4096);  // the lower value became the base
  info->vm.OK = false;
  EXPECT_TRUE(std::isnan(r.pagingRates(t0 + std::chrono::seconds(90)).SwapInBytesPerSec));
}

// The first call can report only current values; the second, 2 s later, also has rates.
TEST(HostRates, KernelFirstHasGaugesOnly) {
  auto info = std::make_shared<RatesInfo>();
  // A reference into the fake, so the later edits reach the second call.
  auto& k = info->kernel;
  // IOSome starts high so that it can fall later.
  k.Pressure = {.CPUSome = 0, .MemorySome = 0, .MemoryFull = 0, .IOSome = 5000000, .IOFull = 0, .OK = true};
  k.Net.SNMPOK = true;
  k.Net.TCPEstablished = 7;
  k.Net.TCPOutSegments = 100;
  k.Conntrack = {3, 65536, true};
  k.Files = {10, 100, true};
  k.Clock = {true, 0.0012345, 0.5, true};
  HostRates r(info, 4096);
  Time t0 = Time{} + std::chrono::hours(1);
  KernelRates a = r.kernelRates(t0);
  EXPECT_TRUE(std::isnan(a.CPUSomePercent));
  EXPECT_TRUE(std::isnan(a.TCPOutSegmentsPerSec));
  EXPECT_EQ(a.TCPEstablished, 7);
  EXPECT_EQ(a.ConntrackMax, 65536);
  EXPECT_EQ(a.FilesOpen, 10);
  EXPECT_EQ(a.ClockSynced, 1);
  // 0.0012345 s is 1.2345 ms, rounded up to 1.235.
  EXPECT_EQ(a.ClockOffsetMs, 1.235);
  EXPECT_EQ(a.ClockMaxErrorMs, 500);
  k.Pressure.CPUSome = 1500000;  // 1.5 s in 2 s
  k.Pressure.IOSome = 0;         // went down
  // 9 s of stall in 2 s would be 450 percent and is capped at 100.
  k.Pressure.MemorySome = 9000000;
  // 200 more segments in 2 s give 100 per second.
  k.Net.TCPOutSegments = 300;
  KernelRates b = r.kernelRates(t0 + std::chrono::seconds(2));
  EXPECT_EQ(b.CPUSomePercent, 75);
  EXPECT_TRUE(std::isnan(b.IOSomePercent));
  EXPECT_EQ(b.MemorySomePercent, 100);
  EXPECT_EQ(b.TCPOutSegmentsPerSec, 100);
  EXPECT_TRUE(std::isnan(b.TCPListenDropsPerSec));  // netstat part not read
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::cgroup
