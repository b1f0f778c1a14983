// The metric lists of the cgroup and host statistics events, and the host
// rates between two events.
#include "pipeline/input/system/cgroup/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace quorvand::pipeline::input::system::cgroup {

namespace {

// Turns one sample into an ordered list of named values, in an events form and an index form, and
// turns two successive host readings into rates. Metrics and IndexMetrics write the shared CPU,
// memory and I/O lines first, then branch on o.Host: the host list ends with hostTail, the
// container list with limits and containerTail. A value without data is NaN; the events form keeps
// its line, while the index form drops the I/O lines. hostTail copies paging and kernel rates from
// the sample, so they must be in it before a list is built. HostRates keeps a separate base
// reading and time for each of its two methods.
constexpr double kNaN = kNoValue;

double d(int64_t v) { return static_cast<double>(v); }
double d(uint64_t v) { return static_cast<double>(v); }

// m can be another sample than the one of the event, and null gives NaN even for the host. A host
// without cgroup usage falls back to total minus available, so 1000 and 600 give 400; a container
// without usage reports 0, not NaN.
double rss(const MetricsOptions& o, const Sample* m) {
  if (!m) return kNaN;
  if (m->Memory.Usage > 0) return d(m->Memory.WorkingSet);
  if (o.Host) return d(m->System.Memory.MemTotal - m->System.Memory.MemAvailable);
  return 0;
}

// Share of periods that were throttled: 3 of 10 gives 30. No periods, or more throttled ones than
// periods, gives NaN instead of a division by zero or a value above 100.
double throttled(const Sample& s) {
  if (s.CPU.Periods > 0 && s.CPU.ThrottledPeriods <= s.CPU.Periods)
    return round3(d(s.CPU.ThrottledPeriods) * 100 / d(s.CPU.Periods));
  return kNaN;
}

// Both durations have the same unit, so their counts divide directly: 250 ms in 1 s gives 25. The
// result is not capped at 100, unlike stalled, and the period must not be zero.
double waitPercent(Duration w, Duration period) {
  return round3(d(static_cast<int64_t>(w.count())) * 100 / d(static_cast<int64_t>(period.count())));
}

// The base is CPUTotal, not one core as in the user and system lines: 200 of 400 gives 50.
double hostPercent(const Sample& s, uint64_t diff) {
  int64_t total = s.System.CPU.CPUTotal;
  if (total <= 0) return kNaN;
  return round3(d(diff) * 100 / d(total));
}

// A counter that the CPU sample does not keep becomes NaN, so it can't be mistaken for a real 0.
double keptPercent(const Sample& s, uint64_t diff, system::CPUCounters c) {
  if (!s.System.CPU.Keeps(c)) return kNaN;
  return hostPercent(s, diff);
}

// Capped at 100 because the stall time can exceed the period: 1.5 s in 1 s gives 100, not 150. The
// caller has checked that the period is positive.
double stalled(Duration st, Duration period) {
  return round3(std::min(d(static_cast<int64_t>(st.count())) * 100 / d(static_cast<int64_t>(period.count())), 100.0));
}

struct Limits {
  double cpuLimit, cpuRequest, memLimit, memRequest;
};

// A configured value wins, then the cgroup's own value if CalculateLimits is set, else NaN. The
// memory request has no cgroup source, so only configuration can set it.
Limits limits(const MetricsOptions& o, const Sample& s) {
  Limits l;
  l.cpuLimit = o.CPULimit > 0 ? o.CPULimit : o.CalculateLimits ? s.CPU.QuotaPercent : kNaN;
  l.cpuRequest = o.CPURequest > 0 ? o.CPURequest : o.CalculateLimits ? s.CPU.SharesPercent : kNaN;
  // A cgroup limit of 0 counts as no limit and gives NaN rather than a limit of zero bytes.
  l.memLimit = o.MemoryLimit > 0                            ? o.MemoryLimit
               : (o.CalculateLimits && s.Memory.Limit > 0) ? d(s.Memory.Limit)
                                                           : kNaN;
  l.memRequest = o.MemoryRequest > 0 ? o.MemoryRequest : kNaN;
  return l;
}

// Holds the prefix by reference, so the options must outlive it; both list functions use it only
// as a local.
struct Out {
  const std::string& prefix;
  std::vector<EventMetricValue> v;
  void add(const char* name, double value) { v.push_back({prefix + name, value}); }
};

// Adds both lines of each resource even without data, which keeps the length and order of the list
// fixed. A reading can have the some part without the full part, so FullOK is checked on its own.
void pressureLines(Out& out, const Sample& s) {
  auto one = [&](const char* some, const char* full, const PressureSample& r) {
    if (!r.OK || s.Period.count() <= 0) {
      out.add(some, kNaN);
      out.add(full, kNaN);
      return;
    }
    out.add(some, stalled(r.Some, s.Period));
    out.add(full, r.FullOK ? stalled(r.Full, s.Period) : kNaN);
  };
  one("pressure.io.some_percent", "pressure.io.full_percent", s.Pressure.IO);
  one("pressure.cpu.some_percent", "pressure.cpu.full_percent", s.Pressure.CPU);
  one("pressure.memory.some_percent", "pressure.memory.full_percent", s.Pressure.Memory);
}

// Lines after the CPU and I/O lines of a container: both forms share them.
void containerTail(Out& out, const Sample& s, bool final) {
  out.add("cpu.time_sec", round3(s.CPU.TimeSeconds));
  // A peak of 0 is taken as no reading.
  out.add("memory.peak_bytes", s.Memory.Peak > 0 ? d(s.Memory.Peak) : kNaN);
  // Only the last event of a cgroup carries 1; the others carry NaN, not 0.
  out.add("stopped", final ? 1 : kNaN);
  pressureLines(out, s);
}

// Adds 42 lines in a fixed order, the same for both forms. Load, paging and kernel values are
// copied as they stand, NaN included, while the CPU shares are computed here.
void hostTail(Out& out, const Sample& s) {
  const auto& cpu = s.System.CPU;
  const auto& mem = s.System.Memory;
  out.add("memory.swap_total_bytes", d(mem.SwapTotal));
  out.add("memory.swap_bytes", d(mem.SwapTotal - mem.SwapFree));
  out.add("cpu.count", d(cpu.CPUCount));
  out.add("memory.total_bytes", d(mem.MemTotal));
  out.add("uptime_sec", d(cpu.UptimeSeconds));
  out.add("cpu.iowait_percent", keptPercent(s, cpu.Iowait, system::kCPUIowait));
  out.add("cpu.idle_percent", hostPercent(s, cpu.Idle));
  out.add("cpu.steal_percent", keptPercent(s, cpu.Steal, system::kCPUSteal));
  out.add("load.1m", s.System.Load.Load1);
  out.add("load.5m", s.System.Load.Load5);
  out.add("load.15m", s.System.Load.Load15);
  out.add("procs.running", s.System.Load.ProcsRunning);
  out.add("procs.blocked", s.System.Load.ProcsBlocked);
  out.add("memory.available_bytes", d(mem.MemAvailable));
  out.add("memory.buffers_bytes", d(mem.Buffers));
  out.add("memory.cached_bytes", d(mem.Cached));
  out.add("memory.dirty_bytes", d(mem.Dirty));
  out.add("swap.in_bytes_per_sec", s.System.Paging.SwapInBytesPerSec);
  out.add("swap.out_bytes_per_sec", s.System.Paging.SwapOutBytesPerSec);
  out.add("major_faults_per_sec", s.System.Paging.MajorFaultsPerSec);
  const KernelRates& k = s.System.Kernel;
  out.add("pressure.cpu.some_percent", k.CPUSomePercent);
  out.add("pressure.memory.some_percent", k.MemorySomePercent);
  out.add("pressure.memory.full_percent", k.MemoryFullPercent);
  out.add("pressure.io.some_percent", k.IOSomePercent);
  out.add("pressure.io.full_percent", k.IOFullPercent);
  out.add("tcp.established", k.TCPEstablished);
  out.add("tcp.out_segments_per_sec", k.TCPOutSegmentsPerSec);
  out.add("tcp.retransmitted_segments_per_sec", k.TCPRetransmittedPerSec);
  out.add("tcp.out_resets_per_sec", k.TCPOutResetsPerSec);
  out.add("tcp.attempt_fails_per_sec", k.TCPAttemptFailsPerSec);
  out.add("tcp.listen_overflows_per_sec", k.TCPListenOverflowsPerSec);
  out.add("tcp.listen_drops_per_sec", k.TCPListenDropsPerSec);
  out.add("udp.in_errors_per_sec", k.UDPInErrorsPerSec);
  out.add("udp.rcvbuf_errors_per_sec", k.UDPRcvbufErrorsPerSec);
  out.add("udp.sndbuf_errors_per_sec", k.UDPSndbufErrorsPerSec);
  out.add("conntrack.entries", k.ConntrackEntries);
  out.add("conntrack.max", k.ConntrackMax);
  out.add("files.open", k.FilesOpen);
  out.add("files.max", k.FilesMax);
  out.add("clock.synced", k.ClockSynced);
  out.add("clock.offset_ms", k.ClockOffsetMs);
  out.add("clock.max_error_ms", k.ClockMaxErrorMs);
}

}  // namespace

// Rounds in thousandths of a percent, which are the fifth decimal of a core: 12.34567 becomes
// 12346, then 0.12346.
double cores(double percent) {
  if (std::isnan(percent)) return percent;
  return std::round(percent * 1000) / 100000;
}

std::vector<EventMetricValue> Metrics(const MetricsOptions& o, const Sample& s, const Sample* m, bool final) {
  Out out{o.Prefix, {}};
  // The longest list is the host's: 9 lines here and 42 from hostTail. A container needs 22.
  out.v.reserve(51);
  out.add("cpu.user_percent", round3(s.CPU.UserPercent));
  out.add("cpu.system_percent", round3(s.CPU.SystemPercent));
  // The host has no throttling value, but the line stays so that both variants start with the same
  // nine names.
  out.add("cpu.throttled_percent", o.Host ? kNaN : throttled(s));
  out.add("memory.rss_bytes", rss(o, m));
  out.add("memory.mapped_files_bytes", kNaN);
  out.add("io.read_bytes", s.IO.HasBytes ? d(s.IO.ReadBytes) : kNaN);
  out.add("io.write_bytes", s.IO.HasBytes ? d(s.IO.WriteBytes) : kNaN);
  out.add("io.wait_read_percent", s.IO.HasWait ? waitPercent(s.IO.ReadWait, s.Period) : kNaN);
  out.add("io.wait_write_percent", s.IO.HasWait ? waitPercent(s.IO.WriteWait, s.Period) : kNaN);
  if (o.Host) {
    hostTail(out, s);
    // v is a member of a local, so a plain return would copy it; the move avoids that.
    return std::move(out.v);
  }
  Limits l = limits(o, s);
  out.add("cpu.limit_percent", round3(l.cpuLimit));
  out.add("cpu.request_percent", round3(l.cpuRequest));
  out.add("memory.limit_bytes", round3(l.memLimit));
  out.add("memory.request_bytes", round3(l.memRequest));
  containerTail(out, s, final);
  return std::move(out.v);
}

std::vector<EventMetricValue> IndexMetrics(const MetricsOptions& o, const Sample& s, const Sample* m, bool final) {
  Out out{o.Prefix, {}};
  out.v.reserve(51 + o.StaticIndexMetrics.size());
  out.add("cpu.user_cores", cores(s.CPU.UserPercent));
  out.add("cpu.system_cores", cores(s.CPU.SystemPercent));
  // Adds the raw percentages and rounds once, so two rounding errors can't add up.
  out.add("cpu.total_cores", cores(s.CPU.UserPercent + s.CPU.SystemPercent));
  // Left out for the host; a container without periods still gets the line, with NaN.
  if (!o.Host) out.add("cpu.throttled_percent", throttled(s));
  out.add("memory.rss_bytes", rss(o, m));
  if (s.IO.HasBytes) {
    out.add("io.read_bytes", d(s.IO.ReadBytes));
    out.add("io.write_bytes", d(s.IO.WriteBytes));
  }
  if (s.IO.HasWait) {
    out.add("io.wait_read_percent", waitPercent(s.IO.ReadWait, s.Period));
    out.add("io.wait_write_percent", waitPercent(s.IO.WriteWait, s.Period));
  }
  if (o.Host) {
    hostTail(out, s);
    // Pushed directly and not through add, so these names get no prefix.
    for (auto& sm : o.StaticIndexMetrics) out.v.push_back(sm);
    return std::move(out.v);
  }
  Limits l = limits(o, s);
  out.add("cpu.limit_cores", cores(l.cpuLimit));
  out.add("cpu.request_cores", cores(l.cpuRequest));
  out.add("memory.limit_bytes", round3(l.memLimit));
  out.add("memory.request_bytes", round3(l.memRequest));
  containerTail(out, s, final);
  return std::move(out.v);
}

// ---------------------------------------------------------------- rates

HostRates::HostRates(std::shared_ptr<system::Info> info, int64_t pageSize)
    : info_(std::move(info)), pageSize_(pageSize > 0 ? pageSize : ::sysconf(_SC_PAGESIZE)) {}

namespace {

// Time{} marks that there is no earlier reading. The 0 returned for it fails the callers' check
// for a positive elapsed time, as does a clock that stood still or went back.
double seconds(Time now, Time prev) {
  if (prev == Time{}) return 0;
  return std::chrono::duration<double>(now - prev).count();
}

// (cur - prev) * scale / elapsed to 3 decimals; NaN for a counter that went down.
double rate(uint64_t cur, uint64_t prev, double scale, double elapsed) {
  // Must come before the subtraction: the values are unsigned, and a drop would wrap to a huge
  // difference.
  if (cur < prev) return kNaN;
  return round3(d(cur - prev) * scale / elapsed);
}

}  // namespace

// Each call replaces the base, even after a failed reading. One failure therefore costs two
// results: its own and the next, which has no valid base.
PagingRates HostRates::pagingRates(Time now) {
  system::VMStatSample cur = info_->VMStatSample();
  double el = seconds(now, vmTime_);
  PagingRates r;
  if (cur.OK && vm_.OK && el > 0) {
    // The page size turns pages into bytes: 300 pages of 4096 bytes in 30 s give 40960 per second.
    // Faults are plain counts, so their scale is 1.
    r.SwapInBytesPerSec = rate(cur.SwapInPages, vm_.SwapInPages, d(pageSize_), el);
    r.SwapOutBytesPerSec = rate(cur.SwapOutPages, vm_.SwapOutPages, d(pageSize_), el);
    r.MajorFaultsPerSec = rate(cur.MajorFaults, vm_.MajorFaults, 1, el);
  }
  vm_ = cur;
  vmTime_ = now;
  return r;
}

// Counters need two good readings and a positive elapsed time; current values such as open files
// need only this reading, so the first call already reports them.
KernelRates HostRates::kernelRates(Time now) {
  system::KernelSample cur = info_->KernelSample();
  double el = seconds(now, kernelTime_);
  bool allowed = el > 0;
  // Refers to the stored base itself, so kernel_ may only be overwritten after the last rate is
  // computed.
  const system::KernelSample& prev = kernel_;
  KernelRates r;
  if (allowed && cur.Pressure.OK && prev.Pressure.OK) {
    // The counters are in microseconds of stall: 1500000 over 2 s gives 75. The cap holds the
    // result at 100 if the counter grew by more than the elapsed time.
    auto p = [&](uint64_t c, uint64_t o) {
      if (c < o) return kNaN;
      return round3(std::min(100.0 * d(c - o) / 1e6 / el, 100.0));
    };
    r.CPUSomePercent = p(cur.Pressure.CPUSome, prev.Pressure.CPUSome);
    r.MemorySomePercent = p(cur.Pressure.MemorySome, prev.Pressure.MemorySome);
    r.MemoryFullPercent = p(cur.Pressure.MemoryFull, prev.Pressure.MemoryFull);
    r.IOSomePercent = p(cur.Pressure.IOSome, prev.Pressure.IOSome);
    r.IOFullPercent = p(cur.Pressure.IOFull, prev.Pressure.IOFull);
  }
  const auto& cn = cur.Net;
  const auto& pn = prev.Net;
  if (cn.SNMPOK) r.TCPEstablished = d(cn.TCPEstablished);
  if (allowed && cn.SNMPOK && pn.SNMPOK) {
    r.TCPOutSegmentsPerSec = rate(cn.TCPOutSegments, pn.TCPOutSegments, 1, el);
    r.TCPRetransmittedPerSec = rate(cn.TCPRetransmitted, pn.TCPRetransmitted, 1, el);
    r.TCPOutResetsPerSec = rate(cn.TCPOutResets, pn.TCPOutResets, 1, el);
    r.TCPAttemptFailsPerSec = rate(cn.TCPAttemptFails, pn.TCPAttemptFails, 1, el);
    r.UDPInErrorsPerSec = rate(cn.UDPInErrors, pn.UDPInErrors, 1, el);
    r.UDPRcvbufErrorsPerSec = rate(cn.UDPRcvbufErrors, pn.UDPRcvbufErrors, 1, el);
    r.UDPSndbufErrorsPerSec = rate(cn.UDPSndbufErrors, pn.UDPSndbufErrors, 1, el);
  }
  // These counters have their own flag, so either group can be missing without losing the other.
  if (allowed && cn.NetstatOK && pn.NetstatOK) {
    r.TCPListenOverflowsPerSec = rate(cn.TCPListenOverflows, pn.TCPListenOverflows, 1, el);
    r.TCPListenDropsPerSec = rate(cn.TCPListenDrops, pn.TCPListenDrops, 1, el);
  }
  if (cur.Conntrack.OK) {
    r.ConntrackEntries = d(cur.Conntrack.Entries);
    r.ConntrackMax = d(cur.Conntrack.Max);
  }
  if (cur.Files.OK) {
    r.FilesOpen = d(cur.Files.Open);
    r.FilesMax = d(cur.Files.Max);
  }
  if (cur.Clock.OK) {
    r.ClockSynced = cur.Clock.Synced ? 1 : 0;
    r.ClockOffsetMs = round3(cur.Clock.OffsetSeconds * 1000);
    r.ClockMaxErrorMs = round3(cur.Clock.MaxErrorSeconds * 1000);
  }
  // Stored whole, with the flags of parts that failed, so such a part gives no rates on the next
  // call while the others go on.
  kernel_ = cur;
  kernelTime_ = now;
  return r;
}

}  // namespace quorvand::pipeline::input::system::cgroup
