// The Linux control-group hierarchy as the host statistics inputs see it.
// A Root decides once which hierarchy version is mounted (one directory per
// controller for version 1, one unified tree for version 2), finds the
// cgroup of a container or pod by a name fragment or through one of its
// processes, and hands out a Collector that turns two successive readings
// of that cgroup's files into one Sample.
//
//   auto root = NewRoot(system::NewInfo("/proc"), "/sys/fs/cgroup", "");
//   auto c = (*root)->Resolve("abc123", nullptr);   // or ResolveByPID
//   Sample s = (*c)->Sample();                       // First on the first call
//
// Nothing a collector reads fails outward: unreadable files read as 0, as
// absent or (version 2) as the previous value, with a debug line on the
// logger "quorvand/pipeline/input/system".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/input/system/info.h"

namespace re2 {
class RE2;
}

namespace quorvand::pipeline::input::system::cgroup {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// Host paging and kernel rates; filled by the host statistics input, NaN
// where not computed.
inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
struct PagingRates {
  double SwapInBytesPerSec = kNoValue, SwapOutBytesPerSec = kNoValue, MajorFaultsPerSec = kNoValue;
};
struct KernelRates {
  double CPUSomePercent = kNoValue, MemorySomePercent = kNoValue, MemoryFullPercent = kNoValue,
         IOSomePercent = kNoValue, IOFullPercent = kNoValue, TCPEstablished = kNoValue,
         TCPOutSegmentsPerSec = kNoValue, TCPRetransmittedPerSec = kNoValue, TCPOutResetsPerSec = kNoValue,
         TCPAttemptFailsPerSec = kNoValue, TCPListenOverflowsPerSec = kNoValue, TCPListenDropsPerSec = kNoValue,
         UDPInErrorsPerSec = kNoValue, UDPRcvbufErrorsPerSec = kNoValue, UDPSndbufErrorsPerSec = kNoValue,
         ConntrackEntries = kNoValue, ConntrackMax = kNoValue, FilesOpen = kNoValue, FilesMax = kNoValue,
         ClockSynced = kNoValue, ClockOffsetMs = kNoValue, ClockMaxErrorMs = kNoValue;
};

struct SystemSample {
  system::CPUSample CPU;  // host counters between the two readings
  system::MemorySample Memory;
  system::LoadSample Load{};
  PagingRates Paging;
  KernelRates Kernel;
};

struct CPUSample {  // percent of one core; NaN where not computable
  double UserPercent = 0, SystemPercent = 0;
  int64_t Periods = 0, ThrottledPeriods = 0;
  double QuotaPercent = 0, SharesPercent = 0, TimeSeconds = 0;
};

struct MemorySample {  // bytes; Limit 0 = no limit
  int64_t Usage = 0, WorkingSet = 0, Limit = 0, Peak = 0;
};

struct IOSample {
  bool HasBytes = false;
  int64_t ReadBytes = 0, WriteBytes = 0;
  bool HasWait = false;
  Duration ReadWait{0}, WriteWait{0};
};

struct PressureSample {
  bool OK = false, FullOK = false;
  Duration Some{0}, Full{0};
};
struct Pressures {
  PressureSample CPU, Memory, IO;
};

struct Sample {
  cgroup::Time Time{};
  Duration Period{0};
  bool First = false;
  SystemSample System;
  CPUSample CPU;
  MemorySample Memory;
  IOSample IO;
  cgroup::Pressures Pressure;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // False only when the cgroup's "cpu.stat" is reported not to exist.
  virtual bool Exists() = 0;
  virtual std::string Name() = 0;
  // Called by one task at a time.
  virtual cgroup::Sample Sample() = 0;
};

// Which cgroup a process id designates: its own, or its parent's (a pod's
// cgroup found through one of its containers' processes).
enum class PIDType : int { Own = 0, Parent = 1 };

// "cgroup not found": a name search found nothing.
extern const core::Error ErrNotFound;

class Root {
 public:
  virtual ~Root() = default;
  // filter may be null; a non-null one is searched unanchored.
  virtual core::Result<std::shared_ptr<Collector>> Resolve(const std::string& id, const re2::RE2* filter) = 0;
  virtual core::Result<std::shared_ptr<Collector>> ResolveByPID(int32_t pid, PIDType pidType, const std::string& id,
                                                                const re2::RE2* filter) = 0;
  virtual std::string ResolveV2Path(const std::string& path) = 0;
  virtual std::string Version() = 0;
};

// Whether the hierarchy mounted at cgroupFS is version 2: anything but a
// "cgroup.controllers" file that does not exist counts as version 2 (an
// unreadable mount is taken for the newer layout, as the kernel's default).
bool isCgroupV2(const std::string& cgroupFS);

// version "1", "2" or "" to detect with isCgroupV2.
core::Result<std::shared_ptr<Root>> NewRoot(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                            const std::string& version);

// Built by the root only; visible for tests.
std::shared_ptr<Collector> newV1(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                 const std::string& path, int64_t rootShares);
std::shared_ptr<Collector> newV2(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                 const std::string& path);

// The shared file readers of the collectors and the root.
int64_t readInt64File(const std::string& path);
int64_t parseInt64(std::string_view text, const std::string& file);
core::Result<uint64_t> readCounterFile(const std::string& path);
bool eachLine(const std::string& path, const std::function<void(const std::vector<std::string_view>&)>& handler);
// Substring match of id in name, also with every "-" of id as "_".
bool matchID(std::string_view name, std::string_view id);

}  // namespace quorvand::pipeline::input::system::cgroup
