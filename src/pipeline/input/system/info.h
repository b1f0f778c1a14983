// Host-wide statistics of the Linux inputs, read from the host's procfs
// below a proc path ("/proc", or the host's procfs mounted into the agent's
// container such as /rootfs/proc). Info returns plain samples: CPU time
// counters, load and run queue, memory, paging, the kernel samples of
// kernel.h and two operating-system facts read once. It keeps no history;
// callers compute rates from two samples.
//
//   std::shared_ptr<Info> info = NewInfo("/proc");
//   CPUSample a = info->CPUSample(); ...; CPUSample d = info->CPUSample().Delta(a);
//
// Nothing fails outward: unreadable or malformed files give zero (or NaN,
// or OK false) values and a line on the logger
// "quorvand/pipeline/input/system". Safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "pipeline/input/system/kernel.h"

namespace quorvand::pipeline::input::system {

// One bit per CPU counter a source may not keep.
using CPUCounters = uint16_t;
inline constexpr CPUCounters kCPUIowait = 1;
inline constexpr CPUCounters kCPUSteal = 8;

struct CPUSample {
  int64_t CPUTotal = 0;  // User..Steal (not the guest columns), clock ticks
  int64_t CPUCount = 0;  // per-CPU lines
  int64_t UptimeSeconds = 0;
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
           GuestNice = 0;
  CPUCounters Unkept = 0;

  // This (newer) sample minus `older`: counters subtracted without
  // clamping, count and uptime of this sample, Unkept of both.
  CPUSample Delta(const CPUSample& older) const;
  // True when none of the counters is unkept.
  bool Keeps(CPUCounters c) const { return (Unkept & c) == 0; }
  friend bool operator==(const CPUSample&, const CPUSample&) = default;
};

struct LoadSample {  // NaN where not read
  double Load1, Load5, Load15, ProcsRunning, ProcsBlocked;
};

struct MemorySample {  // bytes; 0 when absent or unparsable
  int64_t MemTotal = 0, MemFree = 0, MemAvailable = 0, SwapTotal = 0, SwapFree = 0, Buffers = 0, Cached = 0,
          Dirty = 0;
  friend bool operator==(const MemorySample&, const MemorySample&) = default;
};

struct VMStatSample {
  uint64_t SwapInPages = 0, SwapOutPages = 0, MajorFaults = 0;
  bool OK = false;
};

struct OSInformation {
  std::string Release;  // kernel release, "" when unreadable
  std::string Type;     // "Linux"
};

class Info {
 public:
  virtual ~Info() = default;
  virtual system::CPUSample CPUSample() = 0;
  virtual system::KernelSample KernelSample() = 0;
  virtual system::LoadSample LoadSample() = 0;
  virtual system::MemorySample MemorySample() = 0;
  virtual system::OSInformation OSInformation() = 0;
  virtual std::string ProcPath() = 0;
  virtual system::VMStatSample VMStatSample() = 0;
};

// Never fails and never checks the path; reads the two OS facts once.
std::shared_ptr<Info> NewInfo(const std::string& procPath);

// The host's root as the agent sees it: "" for "" and "/proc" (the host's
// own files), the parent of a path whose last element is "proc"
// (/rootfs/proc -> /rootfs, proc -> "."), "" for anything else.
std::string HostRoot(const std::string& procPath);

// The cgroup path of one process (procDir = <proc>/<pid>): its "0::" line
// of "cgroup" for version 2 (error "<file>: no unified cgroup hierarchy
// line" without one), its "cpuset" for version 1. A read error is returned
// unchanged (core::SysError, carrying the errno).
core::Result<std::string> ProcessCgroupPath(const std::string& procDir, bool v2);
// The same over the text of that file (path names it in the error).
core::Result<std::string> ProcessCgroupPathOf(std::string_view text, const std::string& path, bool v2);

// The parsers, over a file's text (path only names it in messages).
namespace parse {
system::CPUSample CPU(std::string_view text, const std::string& path, int64_t nowUnix);
void Load(std::string_view loadavg, std::string_view stat, system::LoadSample& out);
system::MemorySample Memory(std::string_view text, const std::string& path);
system::VMStatSample VMStat(std::string_view text);
}  // namespace parse

}  // namespace quorvand::pipeline::input::system
