// The version 1 and 2 collectors and the file readers they share with the
// root.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/kernel.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system::cgroup {

namespace {

// Samples a control group's CPU, memory, I/O and pressure figures from its pseudo-files, with one
// collector for the version 1 layout and one for version 2. Each Sample call takes a fresh
// reading, has normalize compare it with the previous one, and keeps it for the next call. The
// cgroup's event and I/O counters become differences clamped at zero, while memory figures and
// total CPU time are passed on as they stand. The previous reading is plain member state with no
// lock, so calls on one collector must not overlap. The parsers at the end log failures at debug
// level and return a fallback or an error.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// Stands for "no value" where 0 would read as a real measurement, such as an idle CPU.
constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

// A first reading has nothing to take rates against: no CPU shares of the
// period, no I/O or pressure, no period.
void markFirst(Sample& s) {
  s.CPU.UserPercent = s.CPU.SystemPercent = kQuietNaN;
  // normalize sets HasBytes and HasWait from the cumulative counters even when a reading is
  // compared with itself, so the whole struct is reset and not just the sums.
  s.IO = {};
  s.Pressure = {};
  s.Period = Duration{0};
  s.First = true;
}
// Highest limit that fillMemory still reports, inclusive; anything larger becomes 0, the same as
// no limit.
constexpr int64_t kMaxLimit = 7'999'999'999'998;

// ENOENT from stat; any other outcome (even a permission error) counts as
// present, so that a directory we merely cannot inspect is still used.
bool notExist(const std::string& path) {
  struct stat st;
  // errno means something only after stat has failed, so the return value has to be tested first.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The mount joined with name, or with "cpu,cpuacct" when name is reported
// not to exist (kernels that only mount the combined controller).
std::string controllerDir(const std::string& fs, const std::string& name) {
  std::string d = join(fs, name);
  // The combined directory is not checked in turn: with neither present the path is still
  // returned, and reads below it fail one by one.
  if (notExist(d)) return join(fs, "cpu,cpuacct");
  return d;
}

using ioCounters = std::map<std::string, std::pair<int64_t, int64_t>>;  // device -> read, write

// Sums the growth of each device's counters since prev. With 8:0 going from (300, 150) to (500,
// 100), r gains 200 and w gains 0, because a counter that went down is clamped per device and
// cannot eat into another device's growth. A device missing from prev counts from zero, and one
// missing from cur adds nothing.
void ioSums(const ioCounters& cur, const ioCounters& prev, bool& has, int64_t& r, int64_t& w) {
  has = false;
  r = w = 0;
  for (auto& [dev, c] : cur) {
    // Looks at the cumulative counters and not at the growth, so an idle period still has figures
    // (zeros) once the device has seen traffic.
    if (c.first != 0 || c.second != 0) has = true;
    int64_t pr = 0, pw = 0;
    if (auto it = prev.find(dev); it != prev.end()) pr = it->second.first, pw = it->second.second;
    r += std::max<int64_t>(0, c.first - pr);
    w += std::max<int64_t>(0, c.second - pw);
  }
}

int64_t nonNeg(int64_t v) { return v < 0 ? 0 : v; }

// Derives the working set as usage less the inactive file cache: 5000 with 1000 inactive gives
// 4000. The two numbers come from separate files read at different moments, so inactive can exceed
// usage; then usage itself is reported, as 100 for usage 100 and inactive 300.
void fillMemory(MemorySample& m, int64_t usage, int64_t inactive, int64_t limit, int64_t peak) {
  m.Usage = usage;
  if (usage <= 0) {
    m.WorkingSet = 0;
  } else {
    int64_t ws = usage - inactive;
    m.WorkingSet = ws < 0 ? usage : ws;
  }
  // 0 is the mark for "no limit", and also what an unreadable or "max" limit file has already been
  // read as.
  m.Limit = (limit >= 1 && limit <= kMaxLimit) ? limit : 0;
  m.Peak = peak;
}

// Overwrites cpu and mem only when the host figures have a positive total. Otherwise the caller's
// values stay: zeros in V1, which starts each reading empty, and the previous reading's values in
// V2, which starts from a copy.
void hostSamples(system::Info& info, system::CPUSample& cpu, system::MemorySample& mem) {
  auto c = info.CPUSample();
  if (c.CPUTotal > 0) cpu = c;
  auto m = info.MemorySample();
  if (m.MemTotal > 0) mem = m;
}

// ---------------------------------------------------------------- version 1

struct v1Reading {
  // A zero time marks a reading that was never taken; Sample uses it to recognise its first call.
  Time ts{};
  system::CPUSample cpu;
  system::MemorySample memory;
  int64_t shares = 0, cfsPeriodUs = 0, cfsQuotaUs = 0, periods = 0, throttledPeriods = 0, userJiffies = 0,
          systemJiffies = 0;
  bool hasCPU = false;
  uint64_t usageNs = 0;
  int64_t memoryUsage = 0, memoryLimit = 0, memoryPeak = 0;
  bool useHierarchy = false;
  int64_t inactiveFile = 0, totalInactiveFile = 0;
  ioCounters ioBytes, ioWait;
};

// Parses lines such as "8:0 Read 4096" into one read/write pair per device. Lines with fewer than
// three fields, like a closing total, are skipped. When the file cannot be read, out is left
// untouched.
bool readBlkio(const std::string& path, ioCounters& out) {
  ioCounters m;
  bool ok = eachLine(path, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 3) return;
    auto& c = m[std::string(f[0])];
    if (f[1] == "Read") c.first = parseInt64(f[2], path);
    else if (f[1] == "Write") c.second = parseInt64(f[2], path);
  });
  // Only devices with a Read or Write line count; drop entries made by
  // other operations.
  if (ok) out = std::move(m);
  return ok;
}

class V1 final : public Collector {
 public:
  V1(std::shared_ptr<system::Info> info, const std::string& fs, const std::string& path, int64_t rootShares)
      : systemInfo_(std::move(info)), name_(path), rootShares_(rootShares) {
    // cpu and cpuacct are looked up separately, so either may fall back to the combined mount by
    // itself. The choice is made once, here, and stays for the life of the collector.
    std::string cpu = join(controllerDir(fs, "cpu"), path);
    std::string cpuacct = join(controllerDir(fs, "cpuacct"), path);
    std::string mem = join(join(fs, "memory"), path);
    std::string blk = join(join(fs, "blkio"), path);
    shares_ = join(cpu, "cpu.shares");
    period_ = join(cpu, "cpu.cfs_period_us");
    quota_ = join(cpu, "cpu.cfs_quota_us");
    cpuStat_ = join(cpu, "cpu.stat");
    acctStat_ = join(cpuacct, "cpuacct.stat");
    acctUsage_ = join(cpuacct, "cpuacct.usage");
    useHierarchy_ = join(mem, "memory.use_hierarchy");
    limit_ = join(mem, "memory.limit_in_bytes");
    usage_ = join(mem, "memory.usage_in_bytes");
    memStat_ = join(mem, "memory.stat");
    maxUsage_ = join(mem, "memory.max_usage_in_bytes");
    ioBytes_ = join(blk, "blkio.io_service_bytes_recursive");
    ioWait_ = join(blk, "blkio.io_wait_time_recursive");
  }

  // cpu.stat stands for the whole cgroup. Other controllers may lack their files; read then leaves
  // the matching figures at zero or empty.
  bool Exists() override { return !notExist(cpuStat_); }
  std::string Name() override { return name_; }

  cgroup::Sample Sample() override {
    // Moving leaves prev_ unusable until it is assigned below. That works because read does not
    // look at prev_ in this class.
    v1Reading prev = std::move(prev_);
    v1Reading cur = read();
    cgroup::Sample s;
    if (prev.ts == Time{}) {
      // Comparing the reading with itself still fills the absolute figures (memory, limit, quota,
      // CPU time); markFirst then blanks what needs a real period.
      s = normalize(cur, cur);
      markFirst(s);
    } else {
      s = normalize(cur, prev);
    }
    prev_ = std::move(cur);
    return s;
  }

 private:
  // Builds each reading from zeros, with nothing carried over from the last one, so a file that
  // fails now shows as 0 or an empty map in this reading.
  v1Reading read() {
    v1Reading r;
    r.ts = std::chrono::system_clock::now();
    hostSamples(*systemInfo_, r.cpu, r.memory);
    r.shares = readInt64File(shares_);
    r.cfsPeriodUs = readInt64File(period_);
    r.cfsQuotaUs = readInt64File(quota_);
    int64_t p = 0, t = 0;
    if (eachLine(cpuStat_, [&](const std::vector<std::string_view>& f) {
          if (f.size() != 2) return;
          if (f[0] == "nr_periods") p = parseInt64(f[1], cpuStat_);
          else if (f[0] == "nr_throttled") t = parseInt64(f[1], cpuStat_);
        })) {
      r.periods = p;
      r.throttledPeriods = t;
    }
    int64_t u = 0, sy = 0;
    // The cgroup's jiffies are kept only if the host total was read as well, since normalize
    // divides one by the other and needs both from the same reading.
    if (eachLine(acctStat_, [&](const std::vector<std::string_view>& f) {
          if (f.size() != 2) return;
          if (f[0] == "user") u = parseInt64(f[1], acctStat_);
          else if (f[0] == "system") sy = parseInt64(f[1], acctStat_);
        }) &&
        r.cpu.CPUTotal > 0) {
      r.userJiffies = u;
      r.systemJiffies = sy;
    }
    // hasCPU tells a missing counter from one that is truly 0, so normalize can report NaN for the
    // former.
    if (auto v = readCounterFile(acctUsage_)) {
      r.hasCPU = true;
      r.usageNs = *v;
    }
    r.memoryUsage = readInt64File(usage_);
    r.memoryLimit = readInt64File(limit_);
    if (auto v = readCounterFile(maxUsage_)) r.memoryPeak = static_cast<int64_t>(*v);
    // Decides which of the two inactive_file figures below is subtracted from usage.
    r.useHierarchy = readInt64File(useHierarchy_) > 0;
    int64_t in = 0, tin = 0;
    if (eachLine(memStat_, [&](const std::vector<std::string_view>& f) {
          if (f.size() != 2) return;
          if (f[0] == "inactive_file") in = parseInt64(f[1], memStat_);
          else if (f[0] == "total_inactive_file") tin = parseInt64(f[1], memStat_);
        })) {
      r.inactiveFile = in;
      r.totalInactiveFile = tin;
    }
    readBlkio(ioBytes_, r.ioBytes);
    readBlkio(ioWait_, r.ioWait);
    return r;
  }

  // Turns two readings into a sample. Passing the same reading twice is allowed and gives a zero
  // period and zero growth.
  cgroup::Sample normalize(const v1Reading& cur, const v1Reading& prev) {
    cgroup::Sample s;
    s.Time = cur.ts;
    // Taken from the wall clock, so it can be zero or negative after a clock change; the input's
    // ready check demands a positive period.
    s.Period = std::chrono::duration_cast<Duration>(cur.ts - prev.ts);
    s.System.CPU = cur.cpu.Delta(prev.cpu);
    s.System.Memory = cur.memory;
    int64_t user = nonNeg(cur.userJiffies - prev.userJiffies);
    int64_t sys = nonNeg(cur.systemJiffies - prev.systemJiffies);
    int64_t total = s.System.CPU.CPUTotal;
    double n = static_cast<double>(cur.cpu.CPUCount);
    // The cgroup cannot use more than the whole host did. When the separately read counters say
    // so, the shares are dropped as NaN and not shown above the possible maximum.
    if (total > 0 && user + sys <= total) {
      // 100 means one CPU fully busy. With 4 CPUs, a host total of 400 jiffies and 50 user jiffies
      // the result is 50 * 4 * 100 / 400 = 50.
      s.CPU.UserPercent = static_cast<double>(user) * n * 100 / static_cast<double>(total);
      s.CPU.SystemPercent = static_cast<double>(sys) * n * 100 / static_cast<double>(total);
    } else {
      s.CPU.UserPercent = s.CPU.SystemPercent = kQuietNaN;
    }
    s.CPU.Periods = nonNeg(cur.periods - prev.periods);
    s.CPU.ThrottledPeriods = nonNeg(cur.throttledPeriods - prev.throttledPeriods);
    // On the same scale of 100 per CPU: a quota of 50000 us in a period of 100000 us gives 50. A
    // quota of -1 means unlimited and gives NaN.
    s.CPU.QuotaPercent = (cur.cfsQuotaUs > 0 && cur.cfsPeriodUs > 0)
                             ? static_cast<double>(cur.cfsQuotaUs) * 100 / static_cast<double>(cur.cfsPeriodUs)
                             : kQuietNaN;
    // The part of the host's CPUs that the shares stand for: 512 against 1024 at the root on 4
    // CPUs gives 4 * 100 * 512 / 1024 = 200. Shares equal to the root's are treated as not
    // configured and give NaN.
    s.CPU.SharesPercent = (cur.shares > 0 && rootShares_ > 0 && cur.shares != rootShares_)
                              ? n * 100 * static_cast<double>(cur.shares) / static_cast<double>(rootShares_)
                              : kQuietNaN;
    // The running total since the cgroup began, not the growth in this period: 2500000000 ns gives
    // 2.5.
    s.CPU.TimeSeconds = cur.hasCPU ? static_cast<double>(cur.usageNs) / 1e9 : kQuietNaN;
    fillMemory(s.Memory, cur.memoryUsage, cur.useHierarchy ? cur.totalInactiveFile : cur.inactiveFile,
               cur.memoryLimit, cur.memoryPeak);
    ioSums(cur.ioBytes, prev.ioBytes, s.IO.HasBytes, s.IO.ReadBytes, s.IO.WriteBytes);
    int64_t rw = 0, ww = 0;
    ioSums(cur.ioWait, prev.ioWait, s.IO.HasWait, rw, ww);
    // The wait counters are in nanoseconds and go into Duration without conversion.
    s.IO.ReadWait = Duration(rw);
    s.IO.WriteWait = Duration(ww);
    return s;
  }

  std::shared_ptr<system::Info> systemInfo_;
  std::string name_;
  int64_t rootShares_;
  std::string shares_, period_, quota_, cpuStat_, acctStat_, acctUsage_, useHierarchy_, limit_, usage_, memStat_,
      maxUsage_, ioBytes_, ioWait_;
  v1Reading prev_;
};

// ---------------------------------------------------------------- version 2

struct pressureReading {
  // False until a pressure file has been read, and again once it is found missing.
  bool ok = false;
  system::PressureTotals totals;
};

// Unlike the version 1 reading, this one is seeded from its predecessor, so its fields can be
// older than ts.
struct v2Reading {
  Time ts{};
  system::CPUSample cpu;
  system::MemorySample memory;
  bool hasCPU = false;
  int64_t userUsec = 0, systemUsec = 0, periods = 0, throttledPeriods = 0, memoryUsage = 0, memoryLimit = 0,
          memoryPeak = 0, inactiveFile = 0;
  ioCounters io;
  pressureReading cpuPressure, memoryPressure, ioPressure;
};

// Needs both readings to be ok; otherwise the result stays at its defaults. The "full" stall time
// needs HasFull on both sides too, or its difference would start from a total that was never read.
PressureSample pressureDelta(const pressureReading& cur, const pressureReading& prev) {
  PressureSample p;
  if (!cur.ok || !prev.ok) return p;
  p.OK = true;
  p.FullOK = cur.totals.HasFull && prev.totals.HasFull;
  auto d = [](uint64_t c, uint64_t o) {
    // The totals are unsigned, so a counter that restarted has to be caught before subtracting, or
    // it would wrap to a huge stall time. Going from 1500 to 2700 gives 1200 us.
    return c >= o ? std::chrono::duration_cast<Duration>(std::chrono::microseconds(c - o)) : Duration{0};
  };
  p.Some = d(cur.totals.Some, prev.totals.Some);
  if (p.FullOK) p.Full = d(cur.totals.Full, prev.totals.Full);
  return p;
}

class V2 final : public Collector {
 public:
  V2(std::shared_ptr<system::Info> info, const std::string& fs, const std::string& path)
      : systemInfo_(std::move(info)), name_(path) {
    std::string d = join(fs, path);
    cpuStat_ = join(d, "cpu.stat");
    memMax_ = join(d, "memory.max");
    memCurrent_ = join(d, "memory.current");
    memPeak_ = join(d, "memory.peak");
    memStat_ = join(d, "memory.stat");
    ioStat_ = join(d, "io.stat");
    cpuPressure_ = join(d, "cpu.pressure");
    memPressure_ = join(d, "memory.pressure");
    ioPressure_ = join(d, "io.pressure");
  }

  bool Exists() override { return !notExist(cpuStat_); }
  std::string Name() override { return name_; }

  cgroup::Sample Sample() override {
    // Copied and not moved, because read seeds the new reading from it and normalize then compares
    // against it.
    v2Reading prev = prev_;
    bool first = prev.ts == Time{};
    v2Reading cur = read(prev, first);
    cgroup::Sample s;
    if (first) {
      s = normalize(cur, cur);
      markFirst(s);
    } else {
      s = normalize(cur, prev);
    }
    prev_ = std::move(cur);
    return s;
  }

 private:
  // Starts from the previous reading so that a file that fails for one poll keeps its old
  // counters, which gives a growth of 0 instead of a drop now and a jump later. Usage and limit
  // are the exception: readInt64File sets them to 0 on failure.
  v2Reading read(const v2Reading& prev, bool first) {
    v2Reading r = prev;
    r.ts = std::chrono::system_clock::now();
    hostSamples(*systemInfo_, r.cpu, r.memory);
    int64_t u = 0, sy = 0, p = 0, t = 0;
    if (eachLine(cpuStat_, [&](const std::vector<std::string_view>& f) {
          if (f.size() != 2) return;
          if (f[0] == "user_usec") u = parseInt64(f[1], cpuStat_);
          else if (f[0] == "system_usec") sy = parseInt64(f[1], cpuStat_);
          else if (f[0] == "nr_periods") p = parseInt64(f[1], cpuStat_);
          else if (f[0] == "nr_throttled") t = parseInt64(f[1], cpuStat_);
        })) {
      // Stays true in later readings through the copy, even if cpu.stat then fails; the last known
      // totals are reported in that case.
      r.hasCPU = true;
      r.userUsec = u, r.systemUsec = sy, r.periods = p, r.throttledPeriods = t;
    }
    r.memoryUsage = readInt64File(memCurrent_);
    // An unlimited cgroup holds "max" here, which reads as 0.
    r.memoryLimit = readInt64File(memMax_);
    if (!noPeak_) {
      auto v = readCounterFile(memPeak_);
      // Only a file missing at the very first reading turns the peak off for good, sparing a
      // failed read and a log line on each poll. Any later error is tried again.
      if (v) r.memoryPeak = static_cast<int64_t>(*v);
      else if (first && core::IsNotExist(v.error())) noPeak_ = true;
    }
    int64_t in = 0;
    if (eachLine(memStat_, [&](const std::vector<std::string_view>& f) {
          if (f.size() == 2 && f[0] == "inactive_file") in = parseInt64(f[1], memStat_);
        }))
      r.inactiveFile = in;
    // Collected aside and swapped in whole, so devices that left io.stat do not linger from the
    // previous reading, while a failed read keeps the old map.
    ioCounters io;
    if (eachLine(ioStat_, [&](const std::vector<std::string_view>& f) {
          if (f.size() < 2) return;
          auto& c = io[std::string(f[0])];
          // Fields after the device are key=value pairs: "8:0 rbytes=4096 wbytes=512 rios=3"
          // stores (4096, 512) under 8:0 and ignores the rest.
          for (size_t i = 1; i < f.size(); i++) {
            auto eq = f[i].find('=');
            if (eq == std::string_view::npos) continue;
            auto k = f[i].substr(0, eq);
            if (k == "rbytes") c.first = parseInt64(f[i].substr(eq + 1), ioStat_);
            else if (k == "wbytes") c.second = parseInt64(f[i].substr(eq + 1), ioStat_);
          }
        }))
      r.io = std::move(io);
    if (!noPressure_) {
      int missing = 0;
      // Three outcomes: a good read replaces the totals, a missing file clears them so that the
      // sample has no pressure for it, and any other error keeps the previous totals, giving a
      // growth of 0.
      auto one = [&](const std::string& path, pressureReading& pr) {
        auto v = system::ReadPressure(path);
        if (v) {
          pr = {true, *v};
        } else if (core::IsNotExist(v.error())) {
          pr = {};
          missing++;
        } else {
          logger().Debug().Printf("failed to read {}. {}", path, v.error().Message());
        }
      };
      one(cpuPressure_, r.cpuPressure);
      one(memPressure_, r.memoryPressure);
      one(ioPressure_, r.ioPressure);
      // All three have to be missing at the first reading; with even one present, the files are
      // tried on every poll.
      if (first && missing == 3) noPressure_ = true;
    }
    return r;
  }

  cgroup::Sample normalize(const v2Reading& cur, const v2Reading& prev) {
    cgroup::Sample s;
    s.Time = cur.ts;
    s.Period = std::chrono::duration_cast<Duration>(cur.ts - prev.ts);
    s.System.CPU = cur.cpu.Delta(prev.cpu);
    s.System.Memory = cur.memory;
    int64_t user = nonNeg(cur.userUsec - prev.userUsec);
    int64_t sys = nonNeg(cur.systemUsec - prev.systemUsec);
    // The host total is not part of the formula here, but it is still required, so a sample
    // without host CPU figures has no cgroup percentages either.
    if (s.System.CPU.CPUTotal > 0 && s.Period.count() > 0) {
      double ns = static_cast<double>(s.Period.count());
      // Microseconds times 1000 are nanoseconds, set against the period: 500000 us of user time in
      // one second gives 500000 * 1000 * 100 / 1000000000 = 50, with 100 for one busy CPU as in
      // version 1.
      s.CPU.UserPercent = static_cast<double>(user) * 1000 * 100 / ns;
      s.CPU.SystemPercent = static_cast<double>(sys) * 1000 * 100 / ns;
    } else {
      s.CPU.UserPercent = s.CPU.SystemPercent = kQuietNaN;
    }
    s.CPU.Periods = nonNeg(cur.periods - prev.periods);
    s.CPU.ThrottledPeriods = nonNeg(cur.throttledPeriods - prev.throttledPeriods);
    // This collector reads neither a quota nor shares, so both are marked as having no value.
    s.CPU.QuotaPercent = s.CPU.SharesPercent = kQuietNaN;
    s.CPU.TimeSeconds = cur.hasCPU ? static_cast<double>(cur.userUsec + cur.systemUsec) / 1e6 : kQuietNaN;
    fillMemory(s.Memory, cur.memoryUsage, cur.inactiveFile, cur.memoryLimit, cur.memoryPeak);
    ioSums(cur.io, prev.io, s.IO.HasBytes, s.IO.ReadBytes, s.IO.WriteBytes);
    s.Pressure.CPU = pressureDelta(cur.cpuPressure, prev.cpuPressure);
    s.Pressure.Memory = pressureDelta(cur.memoryPressure, prev.memoryPressure);
    s.Pressure.IO = pressureDelta(cur.ioPressure, prev.ioPressure);
    return s;
  }

  std::shared_ptr<system::Info> systemInfo_;
  std::string name_;
  std::string cpuStat_, memMax_, memCurrent_, memPeak_, memStat_, ioStat_, cpuPressure_, memPressure_, ioPressure_;
  v2Reading prev_;
  // Set at most once, by the first reading, and never cleared, so files that appear later are not
  // picked up by this collector.
  bool noPeak_ = false, noPressure_ = false;
};

}  // namespace

// Does not check that the cgroup is there; Exists answers that. A rootShares of 0 or less turns
// SharesPercent into NaN.
std::shared_ptr<Collector> newV1(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                 const std::string& path, int64_t rootShares) {
  return std::make_shared<V1>(std::move(info), cgroupFS, path, rootShares);
}

std::shared_ptr<Collector> newV2(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                 const std::string& path) {
  return std::make_shared<V2>(std::move(info), cgroupFS, path);
}

// Returns 0 for text that is not a number, so callers cannot tell it from a real 0. The file name
// is used only in the log line.
int64_t parseInt64(std::string_view text, const std::string& file) {
  int64_t v = 0;
  if (parseInt(text, v)) return v;
  logger().Debug().Printf("failed to parse {} in {}. {}", core::text::Quote(text), file, numError("ParseInt", text));
  return 0;
}

// For values where 0 can double as "none": an unreadable file, "max" and bad text all give 0.
// Where that difference matters, readCounterFile is used.
int64_t readInt64File(const std::string& path) {
  auto t = readFile(path);
  if (!t) {
    logger().Debug().Printf("failed to read {}. {}", path, t.error().Message());
    return 0;
  }
  auto s = trim(*t);
  if (s == "max") return 0;
  return parseInt64(s, path);
}

// Returns an error and not 0, so that callers can keep an old value or recognise a missing file
// through IsNotExist.
core::Result<uint64_t> readCounterFile(const std::string& path) {
  auto t = readFile(path);
  if (!t) {
    logger().Debug().Printf("failed to read {}. {}", path, t.error().Message());
    return core::Fail(t.error());
  }
  auto s = trim(*t);
  uint64_t v = 0;
  if (!parseUint(s, v)) {
    std::string e = numError("ParseUint", s);
    logger().Debug().Printf("failed to parse {} in {}. {}", core::text::Quote(s), path, e);
    return core::Fail(e);
  }
  return v;
}

// False means the file could not be read; an empty file gives true without calling the handler.
// The fields are views into text that is freed on return, so a handler must copy what it keeps, as
// the device maps do with their keys.
bool eachLine(const std::string& path, const std::function<void(const std::vector<std::string_view>&)>& handler) {
  auto t = readFile(path);
  if (!t) {
    logger().Debug().Printf("failed to read {}. {}", path, t.error().Message());
    return false;
  }
  forEachLine(*t, [&](std::string_view line) {
    auto f = fields(line);
    if (!f.empty()) handler(f);
    return true;
  });
  return true;
}

// Looks for id anywhere in name, first as given and then with dashes turned into underscores:
// "pod1-2" is found in "kubepods-pod1_2.slice". An empty id matches any name.
bool matchID(std::string_view name, std::string_view id) {
  if (name.find(id) != std::string_view::npos) return true;
  std::string u(id);
  for (auto& c : u)
    if (c == '-') c = '_';
  return name.find(u) != std::string_view::npos;
}

}  // namespace quorvand::pipeline::input::system::cgroup
