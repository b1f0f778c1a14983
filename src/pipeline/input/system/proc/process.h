// Reading one process of a procfs into a sample of numeric values and a set
// of identifying fields, and the parsers of the files involved. The process
// statistics input (proc.h) calls a processReader once per process
// directory and collection; tests and the fuzz target call the parsers.
//
//   processReader r(readOptions{.systemdUnit = true});
//   std::optional<process> p = r.Read("/proc/1234");   // nullopt: not reported
//
// Every problem is local to one file: the key or field concerned is absent
// and a debug line on "quorvand/pipeline/input/system" names the file. A
// processReader keeps only scratch buffers between calls and is used by one
// task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

#include "pipeline/event_fields.h"

namespace quorvand::pipeline::input::system::cgroup {
class Root;
}

namespace quorvand::pipeline::input::system::proc {

// The sample keys. The first kReportedKeys are the reported keys in their
// fixed order; the clock-tick keys follow.
enum Key : uint8_t {
  kUptimeSec,
  kIORchar,
  kIOWchar,
  kIOSyscr,
  kIOSyscw,
  kIOReadBytes,
  kIOWriteBytes,
  kIOCancelledWriteBytes,
  kOOMScore,
  kSession,
  kTTYNr,
  kTPGid,
  kFlags,
  kMinflt,
  kCminflt,
  kMajflt,
  kCmajflt,
  kPriority,
  kNice,
  kNumThreads,
  kUIDEffective,
  kGIDEffective,
  kFDSize,
  kVmSize,
  kVmLck,
  kVmPin,
  kVmRSS,
  kRssAnon,
  kRssFile,
  kRssShmem,
  kVmData,
  kVmStk,
  kVmExe,
  kVmLib,
  kVmPTE,
  kVmPMD,
  kVmSwap,
  kVoluntaryCtxtSwitches,
  kNonvoluntaryCtxtSwitches,
  kFilesOpen,
  kFilesLimit,
  // Not reported as such: the CPU percentages are made of them.
  kUtime,
  kStime,
  kCutime,
  kCstime,
  kGuestTime,
  kCguestTime,
  kKeyCount,
};
inline constexpr size_t kReportedKeys = kUtime;

// The key's name ("io_rchar", "vmrss", "utime").
std::string_view KeyName(Key k);
// The metric name of a key without the prefix ("memory.vmrss"; the key
// itself when it has no other name).
std::string_view MetricName(Key k);
// Counters are differenced; every other key is a gauge.
bool IsCounter(Key k);

// Numeric values of one process at one collection.
struct sample {
  std::array<int64_t, kKeyCount> vals{};
  uint64_t present = 0;

  bool Has(Key k) const { return (present >> k) & 1U; }
  int64_t Get(Key k) const { return vals[k]; }
  void Set(Key k, int64_t v) {
    vals[k] = v;
    present |= uint64_t{1} << k;
  }
  size_t Size() const;
};

// One process at one collection.
struct process {
  int64_t startTime = 0;  // clock ticks after boot; 0 when not available
  sample s;
  std::shared_ptr<EventFields> fields;  // never null
};

struct readOptions {
  bool includeSystemThreads = false;
  bool systemdUnit = false;
  bool cgroupV2 = false;
  // May be null. Not owned; outlives the reader.
  cgroup::Root* cgroupRoot = nullptr;
};

class processReader {
 public:
  explicit processReader(readOptions o) : o_(o) {}
  ~processReader();
  processReader(const processReader&) = delete;
  processReader& operator=(const processReader&) = delete;

  // The process of the directory dir (<proc>/<pid>), or nullopt when it is
  // not reported (unreadable or short stat, zombie or dead, a kernel thread
  // not asked for, no command line).
  std::optional<process> Read(const std::string& dir);

  // A collection over a whole proc tree: the reads between these two calls
  // keep their files open for the next collection when the tree is a procfs
  // (at most `budget` descriptors in all), and read them again in place,
  // which saves opening and closing each file every time. A kept file whose
  // process is gone fails its read and is opened afresh by path, so a
  // reused pid is read as the new process. EndCollection closes what
  // belongs to directories not read since BeginCollection. Outside a
  // collection (or on another file system) every file is opened and closed.
  void BeginCollection(bool onProcfs, size_t budget);
  void EndCollection();
  // Closes every kept descriptor.
  void Release();
  // Descriptors kept open right now.
  size_t Kept() const { return keptCount_; }

 private:
  // The files of one process that stay open between collections.
  enum File : uint8_t { kFStat, kFCmdline, kFCgroup, kFCpuset, kFIO, kFOOMScore, kFStatus, kFLimits, kFileCount };
  struct keptThread {
    int fd = -1;
    uint64_t seen = 0;
  };
  struct keptProcess {
    int dir = -1;
    int task = -1;
    int fdDir = -1;  // <pid>/fd, for its size
    std::array<int, kFileCount> files;
    std::vector<std::pair<uint64_t, keptThread>> threads;  // by tid
    uint64_t seen = 0;
    // Its stat said kernel thread, which a process stays for its life.
    bool kernelThread = false;
    keptProcess() { files.fill(-1); }
  };
  // The directory descriptor of the process being read (opened on demand).
  int dirFd(const std::string& dir, int* openErr);
  // Reads one file of the process being read into out: from its kept
  // descriptor, else opened below the directory (and kept when allowed).
  // 0 or the errno, with *op naming the call that failed.
  int readFile(File f, const char* name, const std::string& dir, std::string& out, const char** op);
  bool readLogged(File f, const char* name, const std::string& dir, std::string& out);
  // The cgroup path of "cpuset" (v1) or "cgroup" (v2); "cgroup" is read
  // once per process and serves the systemd unit as well.
  core::Result<std::string> cgroupPath(const std::string& dir, bool v2);
  // The capability sets OR-ed over the threads of the process; false when
  // none could be read. On a procfs the leader's sets come from
  // leaderStatus (the process's status) when given.
  bool threadCapabilities(const std::string& dir, const std::string* leaderStatus, std::array<uint64_t, 5>& caps);
  bool keepAllowed() const { return keeping_ && keptCount_ < budget_; }
  void keep(int& slot, int fd);
  void release(int& fd);
  void releaseProcess(keptProcess& k);

  readOptions o_;
  std::string buf_;
  std::string status_;
  std::string cmdline_;
  std::string cgroup_;
  int cgroupErr_ = -1;  // -1: not read for this process; else 0 or the errno
  const char* cgroupOp_ = "";
  std::vector<std::string_view> stat_;

  // Per-process state of the current Read: the directory descriptor (owned
  // by cur_ when it is kept) and the kept entry.
  int dfd_ = -1;
  int dfdErr_ = 0;
  bool dfdOwned_ = false;
  keptProcess* cur_ = nullptr;

  std::optional<bool> procfs_;  // set during a collection
  bool keeping_ = false;
  size_t budget_ = 0;
  size_t keptCount_ = 0;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, keptProcess> kept_;
};

// ---- parsers, over a file's text (path only names it in messages) --------

// The fields of a stat line: pid, comm (between the first "(" and the last
// ")"), then the blank-separated rest. False when the parentheses are
// missing or out of order.
bool parseStat(std::string_view text, std::vector<std::string_view>& out);
// NUL-separated arguments as one blank-separated text.
std::string formatCmdline(std::string_view content);
// Sample keys and fields of a stat line's fields; answers the start time
// (0 when unparsable or absent).
int64_t fillStat(const std::vector<std::string_view>& f, const std::string& path, sample& s, EventFields& fields);
// The io keys of an io file.
void parseIO(std::string_view text, const std::string& path, sample& s);
// The status keys of a status file.
void parseStatus(std::string_view text, const std::string& path, sample& s);
// OR-s the capability sets of one thread's status into caps (CapInh,
// CapPrm, CapEff, CapBnd, CapAmb).
void parseCapabilities(std::string_view text, const std::string& path, std::array<uint64_t, 5>& caps);
// The systemd cgroup path of a cgroup file: the first "name=systemd" line's
// path, else the last unified ("0::") line's path (through the root's
// ResolveV2Path when v2 and root is set); nullopt without either.
std::optional<std::string> parseSystemdCgroup(std::string_view text, cgroup::Root* root, bool v2);
// The systemd unit of a cgroup path, "" for none.
std::string unitOf(std::string_view path);
// The soft limit of "Max open files" in a limits file; nullopt for
// unlimited, negative, missing or unparsable.
std::optional<int64_t> parseNoFileLimit(std::string_view text);

// The current sample against the previous one: counters as differences
// (0 when they went back; absent when the previous lacks them), gauges as
// they are.
sample diff(const sample& current, const sample& previous);

// Clock ticks per second from a sysconf(_SC_CLK_TCK) result: 100 for -1.
int64_t clkTckFrom(long result);
// The C library's clock-tick rate (100 when it cannot tell).
int64_t sysconfClkTck();

}  // namespace quorvand::pipeline::input::system::proc
