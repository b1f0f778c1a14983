/*
 * Turns files below one proc path into plain samples, and works out a host root and a process's
 * cgroup path. The sampling methods behind NewInfo open their files anew on a call, log a read
 * failure and pass the text to the parse functions, which open no files and so also run on literal
 * text. Kernel samples take another route, through readKernelSample, while the operating-system
 * strings are fetched during construction. The cgroup functions differ from the samplers in
 * handing errors to the caller instead of logging them.
 */
#include "pipeline/input/system/info.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// A read failure and a blank file both come back as "", so only the warning tells them apart.
std::string readTrimmed(const std::string& path) {
  auto t = readFile(path);
  if (!t) {
    logger().Warn().Printf("failed to read {}. {}", path, t.error().Message());
    return "";
  }
  return std::string(trim(*t));
}

class info final : public Info {
 public:
  // The parameter has been moved from by the time the body runs, so the paths are joined from
  // procPath_. No method writes a member after this, which lets concurrent callers share the
  // object without a lock.
  explicit info(std::string procPath) : procPath_(std::move(procPath)) {
    os_.Release = readTrimmed(join(procPath_, "sys/kernel/osrelease"));
    os_.Type = readTrimmed(join(procPath_, "sys/kernel/ostype"));
  }

  // The return type needs its namespace because the method's own name hides the struct inside this
  // class.
  system::CPUSample CPUSample() override {
    const std::string path = join(procPath_, "stat");
    auto t = readFile(path);
    if (!t) {
      logger().Warn().Printf("failed to read {}. {}", path, t.error().Message());
      return {};
    }
    // btime in the stat file is in Unix seconds, so the current time must come from the wall
    // clock; a steady clock has another origin and would make the uptime meaningless.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return parse::CPU(*t, path, now.count());
  }

  system::KernelSample KernelSample() override { return readKernelSample(procPath_, joinNetNamespace); }

  system::LoadSample LoadSample() override {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // LoadSample has no default member values, and the parser leaves alone what it can't read, so
    // NaN has to be in place first.
    system::LoadSample s{nan, nan, nan, nan, nan};
    const std::string loadPath = join(procPath_, "loadavg");
    auto load = readFile(loadPath);
    if (!load) logger().Debug().Printf("failed to read {}. {}", loadPath, load.error().Message());
    const std::string statPath = join(procPath_, "stat");
    auto stat = readFile(statPath);
    if (!stat) logger().Debug().Printf("failed to read {}. {}", statPath, stat.error().Message());
    // The two files fail independently: an empty view makes the parser skip that half while the
    // other is still filled in. The views point into load and stat, which outlive the call.
    parse::Load(load ? std::string_view(*load) : std::string_view(), stat ? std::string_view(*stat) : std::string_view(),
                s);
    return s;
  }

  system::MemorySample MemorySample() override {
    const std::string path = join(procPath_, "meminfo");
    auto t = readFile(path);
    if (!t) {
      logger().Warn().Printf("failed to read {}. {}", path, t.error().Message());
      return {};
    }
    return parse::Memory(*t, path);
  }

  system::OSInformation OSInformation() override { return os_; }
  std::string ProcPath() override { return procPath_; }

  system::VMStatSample VMStatSample() override {
    const std::string path = join(procPath_, "vmstat");
    auto t = readFile(path);
    if (!t) {
      logger().Debug().Printf("failed to read {}. {}", path, t.error().Message());
      return {};
    }
    return parse::VMStat(*t);
  }

 private:
  const std::string procPath_;
  system::OSInformation os_;
};

}  // namespace

CPUSample CPUSample::Delta(const CPUSample& o) const {
  system::CPUSample d;
  d.CPUTotal = CPUTotal - o.CPUTotal;
  d.CPUCount = CPUCount;
  d.UptimeSeconds = UptimeSeconds;
  d.User = User - o.User;
  d.Nice = Nice - o.Nice;
  d.System = System - o.System;
  d.Idle = Idle - o.Idle;
  d.Iowait = Iowait - o.Iowait;
  d.Irq = Irq - o.Irq;
  d.Softirq = Softirq - o.Softirq;
  d.Steal = Steal - o.Steal;
  d.Guest = Guest - o.Guest;
  d.GuestNice = GuestNice - o.GuestNice;
  // A counter missing from either sample has no meaningful difference, so the bits are united.
  d.Unkept = Unkept | o.Unkept;
  return d;
}

std::shared_ptr<Info> NewInfo(const std::string& procPath) { return std::make_shared<info>(procPath); }

std::string HostRoot(const std::string& procPath) {
  if (procPath.empty()) return "";
  // Cleaning comes before the comparisons so that spellings such as "/proc/" count as "/proc".
  std::string c = cleanPath(procPath);
  if (c == "/proc") return "";
  auto slash = c.rfind('/');
  std::string last = slash == std::string::npos ? c : c.substr(slash + 1);
  // The whole last element is compared, so "/host/proc2" gives "". For "/rootfs/proc/" the cleaned
  // path has its last slash at index 7, and the first 7 characters give "/rootfs".
  if (last != "proc") return "";
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

core::Result<std::string> ProcessCgroupPath(const std::string& procDir, bool v2) {
  const std::string path = join(procDir, v2 ? "cgroup" : "cpuset");
  auto t = readFile(path);
  if (!t) return core::Fail(t.error());
  return ProcessCgroupPathOf(*t, path, v2);
}

core::Result<std::string> ProcessCgroupPathOf(std::string_view text, const std::string& path, bool v2) {
  if (!v2) return std::string(trim(text));
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without the npos case, npos + 1 would wrap to 0 and the
    // same line would be scanned forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("0::")) return std::string(trim(line.substr(3)));
  }
  return core::Fail(path + ": no unified cgroup hierarchy line");
}

namespace parse {

system::CPUSample CPU(std::string_view text, const std::string& path, int64_t nowUnix) {
  system::CPUSample s;
  forEachLine(text, [&](std::string_view line) {
    // The trailing space singles out the total line. It must be tested before the plain "cpu"
    // prefix below, which would match it too and count it as a processor.
    if (line.starts_with("cpu ")) {
      auto f = fields(line);
      uint64_t* cols[] = {&s.User, &s.Nice, &s.System, &s.Idle, &s.Iowait, &s.Irq, &s.Softirq, &s.Steal, &s.Guest,
                          &s.GuestNice};
      // Field 0 is the label, so field i goes to column i - 1. Short lines leave the remaining
      // columns at 0, and anything after the tenth value is ignored.
      for (size_t i = 1; i < f.size() && i <= 10; i++) {
        if (!parseUint(f[i], *cols[i - 1])) {
          logger().Warn().Printf("failed to parse the cpu line of {}: {}", path, core::text::Quote(trim(line)));
          // Drops the columns and per-CPU count gathered so far, and returning false ends the
          // scan, so a bad total line can't leave a half-filled sample.
          s = {};
          return false;
        }
      }
      // Guest time is left out because Linux already includes it in User and Nice; adding it would
      // count it twice. Columns 1 to 8 holding 1 to 8 give 36, whatever follows them.
      s.CPUTotal = static_cast<int64_t>(s.User + s.Nice + s.System + s.Idle + s.Iowait + s.Irq + s.Softirq + s.Steal);
      return true;
    }
    if (line.starts_with("cpu")) {
      s.CPUCount++;
      return true;
    }
    if (line.starts_with("btime ")) {
      int64_t btime = 0;
      std::string_view v = trim(line.substr(6));
      if (parseInt(v, btime)) {
        s.UptimeSeconds = nowUnix - btime;
      } else {
        logger().Warn().Printf("failed to parse btime in {}. {}", path, numError("ParseInt", v));
      }
      // Ends the scan whether or not the value parsed, so cpu lines after btime are not seen.
      return false;
    }
    return true;
  });
  return s;
}

void Load(std::string_view loadavg, std::string_view stat, system::LoadSample& s) {
  auto f = fields(loadavg);
  double* dst[] = {&s.Load1, &s.Load5, &s.Load15};
  for (size_t i = 0; i < 3 && i < f.size(); i++) {
    double v;
    // Parsing goes through a local so that a bad field leaves the caller's preset value untouched.
    if (parseFloat(f[i], v)) *dst[i] = v;
  }
  forEachLine(stat, [&](std::string_view line) {
    line = trim(line);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return true;
    std::string_view key = line.substr(0, sp);
    double v;
    if ((key == "procs_running" || key == "procs_blocked") && parseFloat(trim(line.substr(sp + 1)), v))
      (key == "procs_running" ? s.ProcsRunning : s.ProcsBlocked) = v;
    return true;
  });
}

system::MemorySample Memory(std::string_view text, const std::string& path) {
  system::MemorySample m;
  static const std::pair<std::string_view, int64_t system::MemorySample::*> kKeys[] = {
      {"MemTotal", &system::MemorySample::MemTotal},   {"MemFree", &system::MemorySample::MemFree},
      {"MemAvailable", &system::MemorySample::MemAvailable}, {"SwapTotal", &system::MemorySample::SwapTotal},
      {"SwapFree", &system::MemorySample::SwapFree},   {"Buffers", &system::MemorySample::Buffers},
      {"Cached", &system::MemorySample::Cached},       {"Dirty", &system::MemorySample::Dirty}};
  forEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon);
    for (auto [name, member] : kKeys) {
      // Names must match in full, so "SwapCached" does not land in Cached.
      if (key != name) continue;
      auto f = fields(line.substr(colon + 1));
      int64_t v = 0;
      // The size checks come first and guard f[0] against an empty value. A number without a unit
      // is taken as bytes, and a unit other than "kB" is refused.
      bool ok = (f.size() == 1 || (f.size() == 2 && f[1] == "kB")) && parseInt(f[0], v);
      if (ok && f.size() == 2) {
        // Checked before multiplying because signed overflow is undefined. The largest kB value
        // accepted is 9007199254740991, which times 1024 still fits in int64_t.
        if (v > std::numeric_limits<int64_t>::max() / 1024 || v < std::numeric_limits<int64_t>::min() / 1024)
          ok = false;
        else
          v *= 1024;
      }
      if (!ok) {
        logger().Warn().Printf("failed to parse {} in {}: {}", key, path, core::text::Quote(trim(line)));
      } else {
        m.*member = v;
      }
    }
    return true;
  });
  return m;
}

system::VMStatSample VMStat(std::string_view text) {
  system::VMStatSample v;
  int n = 0;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return true;
    std::string_view key = line.substr(0, sp);
    uint64_t* dst = key == "pswpin" ? &v.SwapInPages : key == "pswpout" ? &v.SwapOutPages
                    : key == "pgmajfault"                              ? &v.MajorFaults
                                                                       : nullptr;
    if (dst && parseUint(trim(line.substr(sp + 1)), *dst)) n++;
    return true;
  });
  // Fields that did parse keep their values even when OK is false, so callers must look at OK
  // before using them.
  v.OK = n == 3;
  return v;
}

}  // namespace parse
}  // namespace quorvand::pipeline::input::system
