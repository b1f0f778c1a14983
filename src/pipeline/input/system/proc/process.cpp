#include "pipeline/input/system/proc/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system::proc {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

constexpr long kProcSuperMagic = 0x9fa0;
constexpr uint64_t kKernelThreadFlag = 0x00200000;

struct keyInfo {
  std::string_view name;
  std::string_view metric;
  bool counter;
};

constexpr std::array<keyInfo, kKeyCount> kKeys = {{
    {"uptime_sec", "uptime_sec", false},
    {"io_rchar", "io.rchar", true},
    {"io_wchar", "io.wchar", true},
    {"io_syscr", "io.syscr", true},
    {"io_syscw", "io.syscw", true},
    {"io_read_bytes", "io.read_bytes", true},
    {"io_write_bytes", "io.write_bytes", true},
    {"io_cancelled_write_bytes", "io.cancelled_write_bytes", true},
    {"oom_score", "oom_score", false},
    {"session", "session", false},
    {"tty_nr", "tty_nr", false},
    {"tpgid", "tpgid", false},
    {"flags", "flags", false},
    {"minflt", "faults.minflt", true},
    {"cminflt", "faults.cminflt", true},
    {"majflt", "faults.majflt", true},
    {"cmajflt", "faults.cmajflt", true},
    {"priority", "priority", false},
    {"nice", "nice", false},
    {"num_threads", "num_threads", false},
    {"uid_effective", "uid_effective", false},
    {"gid_effective", "gid_effective", false},
    {"fdsize", "fdsize", false},
    {"vmsize", "memory.vmsize", false},
    {"vmlck", "memory.vmlck", false},
    {"vmpin", "memory.vmpin", false},
    {"vmrss", "memory.vmrss", false},
    {"rssanon", "memory.rssanon", false},
    {"rssfile", "memory.rssfile", false},
    {"rssshmem", "memory.rssshmem", false},
    {"vmdata", "memory.vmdata", false},
    {"vmstk", "memory.vmstk", false},
    {"vmexe", "memory.vmexe", false},
    {"vmlib", "memory.vmlib", false},
    {"vmpte", "memory.vmpte", false},
    {"vmpmd", "memory.vmpmd", false},
    {"vmswap", "memory.vmswap", false},
    {"voluntary_ctxt_switches", "ctxt_switches.voluntary", true},
    {"nonvoluntary_ctxt_switches", "ctxt_switches.nonvoluntary", true},
    {"files_open", "files.open", false},
    {"files_limit", "files.limit", false},
    {"utime", "utime", true},
    {"stime", "stime", true},
    {"cutime", "cutime", true},
    {"cstime", "cstime", true},
    {"guest_time", "guest_time", true},
    {"cguest_time", "cguest_time", true},
}};

// Stat positions (0-based) 5..19 and 42, 43 go into the sample.
constexpr Key kStatSampleKeys[] = {kSession, kTTYNr,  kTPGid,  kFlags, kMinflt, kCminflt,   kMajflt,   kCmajflt,
                                   kUtime,   kStime,  kCutime, kCstime, kPriority, kNice, kNumThreads};

constexpr std::string_view kStatKeys[] = {
    "pid",        "comm",       "state",       "ppid",       "pgrp",        "session",     "tty_nr",
    "tpgid",      "flags",      "minflt",      "cminflt",    "majflt",      "cmajflt",     "utime",
    "stime",      "cutime",     "cstime",      "priority",   "nice",        "num_threads", "itrealvalue",
    "starttime",  "vsize",      "rss",         "rsslim",     "startcode",   "endcode",     "startstack",
    "kstkesp",    "kstkeip",    "signal",      "blocked",    "sigignore",   "sigcatch",    "wchan",
    "nswap",      "cnswap",     "exit_signal", "processor",  "rt_priority", "policy",      "delayacct_blkio_ticks",
    "guest_time", "cguest_time", "start_data", "end_data",   "start_brk",   "arg_start",   "arg_end",
    "env_start",  "env_end",    "exit_code"};
static_assert(std::size(kStatKeys) == 52);

struct statusKey {
  std::string_view name;
  Key key;
};
constexpr statusKey kStatusKeys[] = {
    {"FDSize", kFDSize},   {"VmSize", kVmSize},     {"VmLck", kVmLck},       {"VmPin", kVmPin},
    {"VmRSS", kVmRSS},     {"RssAnon", kRssAnon},   {"RssFile", kRssFile},   {"RssShmem", kRssShmem},
    {"VmData", kVmData},   {"VmStk", kVmStk},       {"VmExe", kVmExe},       {"VmLib", kVmLib},
    {"VmPTE", kVmPTE},     {"VmPMD", kVmPMD},       {"VmSwap", kVmSwap},
    {"voluntary_ctxt_switches", kVoluntaryCtxtSwitches},
    {"nonvoluntary_ctxt_switches", kNonvoluntaryCtxtSwitches},
};

constexpr std::string_view kCapabilityKeys[5] = {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"};
constexpr std::string_view kCapabilityFields[5] = {
    "task_status_taskmax__capinh", "task_status_taskmax__capprm", "task_status_taskmax__capeff",
    "task_status_taskmax__capbnd", "task_status_taskmax__capamb"};

constexpr std::string_view kUnitSuffixes[] = {".service", ".scope", ".socket", ".mount", ".swap"};

std::string pathOf(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  p.push_back('/');
  p.append(name);
  return p;
}

// Reads name below the directory dfd into out; 0 or the errno, with *op
// naming the call that failed.
int readAt(int dfd, const char* name, std::string& out, const char** op) {
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *op = "open";
    return errno;
  }
  out.resize(out.capacity() < 4096 ? 4096 : out.capacity());
  size_t n = 0;
  for (;;) {
    if (n == out.size()) out.resize(out.size() * 2);
    ssize_t r = ::read(fd, out.data() + n, out.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      out.clear();
      *op = "read";
      return e;
    }
    if (r == 0) break;
    const bool shortRead = static_cast<size_t>(r) < out.size() - n;
    n += static_cast<size_t>(r);
    // procfs hands out a whole file per read when the buffer holds it, so a
    // short read is its end; this saves a read call per file, which is a
    // good share of a collection's cost.
    if (shortRead) break;
  }
  ::close(fd);
  out.resize(n);
  return 0;
}

// readAt with the debug line of a failure; false on failure.
bool readLogged(int dfd, const std::string& dir, const char* name, std::string& out) {
  const char* op = "";
  if (int e = readAt(dfd, name, out, &op); e != 0) {
    const std::string path = pathOf(dir, name);
    logger().Debug().Printf("failed to read {}. {}", path, core::SysError(op, path, e).Message());
    return false;
  }
  return true;
}

// Calls fn(name) for every entry of the open directory fd but "." and "..";
// 0 at the end, or the errno of a failed listing.
template <typename F>
int listDir(int fd, F&& fn) {
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      fn(name);
    }
  }
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool parseInt64Logged(std::string_view key, std::string_view value, const std::string& path, int64_t& v) {
  if (parseInt(value, v)) return true;
  logger().Debug().Printf("failed to parse {} {} in {}. {}", key, core::text::Quote(value), path,
                          numError("ParseInt", value));
  return false;
}

}  // namespace

std::string_view KeyName(Key k) { return kKeys[k].name; }
std::string_view MetricName(Key k) { return kKeys[k].metric; }
bool IsCounter(Key k) { return kKeys[k].counter; }

size_t sample::Size() const { return static_cast<size_t>(std::popcount(present)); }

bool parseStat(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.push_back(trim(text.substr(0, open)));
  out.push_back(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  const char* ws = " \t\n\r\v\f";
  size_t i = 0;
  for (;;) {
    i = rest.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    size_t j = rest.find_first_of(ws, i);
    if (j == std::string_view::npos) j = rest.size();
    out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return true;
}

std::string formatCmdline(std::string_view content) {
  if (!content.empty() && content.back() == '\0') content.remove_suffix(1);
  std::string out(content);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  const size_t end = out.find_last_not_of(" \t\n\r\v\f");
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

int64_t fillStat(const std::vector<std::string_view>& f, const std::string& path, sample& s, EventFields& fields) {
  int64_t startTime = 0;
  const size_t n = std::min(f.size(), std::size(kStatKeys));
  for (size_t i = 0; i < n; i++) {
    if (i < 5) {
      fields.V.insert_or_assign(kStatKeys[i], std::string(f[i]));
      continue;
    }
    Key key;
    if (i <= 19) {
      key = kStatSampleKeys[i - 5];
    } else if (i == 42) {
      key = kGuestTime;
    } else if (i == 43) {
      key = kCguestTime;
    } else if (i == 21) {
      int64_t v = 0;
      if (parseInt64Logged(kStatKeys[i], f[i], path, v)) {
        fields.V.insert_or_assign("starttime", v);
        startTime = v;
      }
      continue;
    } else {
      continue;
    }
    int64_t v = 0;
    if (parseInt64Logged(kStatKeys[i], f[i], path, v)) s.Set(key, v);
  }
  return startTime;
}

void parseIO(std::string_view text, const std::string& path, sample& s) {
  forEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    int64_t v = 0;
    if (!parseInt(value, v)) {
      logger().Debug().Printf("failed to parse {} in {}. {}", key, path, numError("ParseInt", value));
      return true;
    }
    for (Key k = kIORchar; k <= kIOCancelledWriteBytes; k = static_cast<Key>(k + 1)) {
      if (kKeys[k].name.substr(3) == key) {
        s.Set(k, v);
        break;
      }
    }
    return true;
  });
}

void parseStatus(std::string_view text, const std::string& path, sample& s) {
  forEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "Uid" || key == "Gid") {
      auto f = fields(value);
      if (f.size() != 4) return true;
      int64_t v = 0;
      if (parseInt64Logged(key, f[1], path, v)) s.Set(key == "Uid" ? kUIDEffective : kGIDEffective, v);
      return true;
    }
    for (const auto& sk : kStatusKeys) {
      if (sk.name != key) continue;
      auto f = fields(value);
      if (f.empty()) return true;
      int64_t v = 0;
      if (!parseInt64Logged(key, f[0], path, v)) return true;
      if (f.size() == 2 && f[1] == "kB") v *= 1024;
      s.Set(sk.key, v);
      return true;
    }
    return true;
  });
}

void parseCapabilities(std::string_view text, const std::string& path, std::array<uint64_t, 5>& caps) {
  forEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("Cap")) return true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    for (size_t i = 0; i < 5; i++) {
      if (kCapabilityKeys[i] != key) continue;
      const std::string_view value = trim(line.substr(colon + 1));
      uint64_t v = 0;
      if (parseHex(value, v)) {
        caps[i] |= v;
      } else {
        logger().Debug().Printf("failed to parse {} {} in {}. strconv.ParseUint: parsing {}: invalid syntax", key,
                                core::text::Quote(value), path, core::text::Quote(value));
      }
      break;
    }
    return true;
  });
}

std::optional<std::string> parseSystemdCgroup(std::string_view text, cgroup::Root* root, bool v2) {
  std::optional<std::string_view> unified;
  std::optional<std::string_view> found;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    const size_t a = line.find(':');
    if (a == std::string_view::npos) return true;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return true;
    const std::string_view id = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (controllers == "name=systemd") {
      found = path;
      return false;
    }
    if (id == "0" && controllers.empty()) unified = path;
    return true;
  });
  if (found) return std::string(*found);
  if (!unified) return std::nullopt;
  if (v2 && root != nullptr) return root->ResolveV2Path(std::string(*unified));
  return std::string(*unified);
}

std::string unitOf(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == "." || seg == ".." || seg.ends_with(".slice")) continue;
    for (auto suffix : kUnitSuffixes) {
      if (seg.ends_with(suffix)) {
        std::string_view unit = seg;
        if (unit.starts_with('_')) unit.remove_prefix(1);
        return std::string(unit);
      }
    }
    return {};
  }
  return {};
}

std::optional<int64_t> parseNoFileLimit(std::string_view text) {
  std::optional<int64_t> out;
  forEachLine(text, [&](std::string_view line) {
    constexpr std::string_view kPrefix = "Max open files";
    if (!line.starts_with(kPrefix)) return true;
    auto f = fields(line.substr(kPrefix.size()));
    int64_t v = 0;
    if (!f.empty() && parseInt(f[0], v) && v >= 0) out = v;
    return false;
  });
  return out;
}

sample diff(const sample& current, const sample& previous) {
  sample d;
  for (size_t i = 0; i < kKeyCount; i++) {
    const Key k = static_cast<Key>(i);
    if (!current.Has(k)) continue;
    if (!kKeys[k].counter) {
      d.Set(k, current.Get(k));
      continue;
    }
    if (!previous.Has(k)) continue;
    const int64_t v = current.Get(k) - previous.Get(k);
    d.Set(k, v < 0 ? 0 : v);
  }
  return d;
}

int64_t clkTckFrom(long result) {
  if (result == -1) {
    logger().Debug().Printf("failed to get _SC_CLK_TCK, using 100");
    return 100;
  }
  logger().Debug().Printf("_SC_CLK_TCK = {}", result);
  return result;
}

int64_t sysconfClkTck() { return clkTckFrom(::sysconf(_SC_CLK_TCK)); }

std::optional<process> processReader::Read(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int openErr = errno;
  fdCloser dirCloser{dfd};

  // 1. stat.
  const std::string statPath = pathOf(dir, "stat");
  stat_.clear();
  if (dfd < 0) {
    logger().Debug().Printf("failed to read {}. {}", statPath, core::SysError("open", statPath, openErr).Message());
  } else if (readLogged(dfd, dir, "stat", buf_)) {
    if (!parseStat(buf_, stat_)) logger().Debug().Printf("unparsable {}", statPath);
  }
  if (stat_.size() < 15) {
    logger().Debug().Printf("not enough fields in {}", statPath);
    return std::nullopt;
  }
  // 2. Zombies and dead processes.
  if (stat_[2] == "Z" || stat_[2] == "X" || stat_[2] == "x") return std::nullopt;
  // 3. Kernel threads.
  uint64_t flags = 0;
  const bool kernelThread = parseUint(stat_[8], flags) && (flags & kKernelThreadFlag) != 0;
  if (kernelThread && !o_.includeSystemThreads) return std::nullopt;
  // 4. The command line; stat_ points into buf_, so it goes elsewhere.
  std::string cmdline;
  if (!readLogged(dfd, dir, "cmdline", cmdline)) return std::nullopt;
  if (cmdline.empty() && !kernelThread) return std::nullopt;

  process p;
  p.fields = std::make_shared<EventFields>();
  p.fields->V.reserve(16);
  // 5.
  p.fields->V.insert_or_assign("cmdline", formatCmdline(cmdline));

  // 10 (done here while the stat text is at hand; it only fills the sample
  // and fields, so the order of the reads is kept).
  p.startTime = fillStat(stat_, statPath, p.s, *p.fields);

  // 6. The cgroup path.
  {
    auto path = ProcessCgroupPath(dir, o_.cgroupV2);
    if (!path && o_.cgroupRoot == nullptr && core::IsNotExist(path.error())) path = ProcessCgroupPath(dir, true);
    if (!path) {
      logger().Debug().Printf("failed to read the cgroup path of {}. {}", dir, path.error().Message());
    } else {
      std::string v = std::move(*path);
      if (!v.empty() && o_.cgroupV2 && o_.cgroupRoot != nullptr) v = o_.cgroupRoot->ResolveV2Path(v);
      p.fields->V.insert_or_assign("cpuset", std::move(v));
    }
  }
  // 7. The systemd unit.
  if (o_.systemdUnit) {
    const char* op = "";
    if (readAt(dfd, "cgroup", buf_, &op) == 0) {
      if (auto path = parseSystemdCgroup(buf_, o_.cgroupRoot, o_.cgroupV2)) {
        if (std::string unit = unitOf(*path); !unit.empty()) p.fields->V.insert_or_assign("systemd_unit", unit);
      }
    }
  }
  // 8. io.
  if (readLogged(dfd, dir, "io", buf_)) parseIO(buf_, pathOf(dir, "io"), p.s);
  // 9. oom_score.
  if (readLogged(dfd, dir, "oom_score", buf_)) {
    const std::string_view t = trim(buf_);
    int64_t v = 0;
    if (parseInt(t, v)) {
      p.s.Set(kOOMScore, v);
    } else {
      logger().Debug().Printf("failed to parse {}. {}", pathOf(dir, "oom_score"), numError("ParseInt", t));
    }
  }
  // 11. status.
  const bool statusRead = readLogged(dfd, dir, "status", status_);
  if (statusRead) parseStatus(status_, pathOf(dir, "status"), p.s);
  // 12. Capabilities over every thread. A process of one thread has only
  // its leader, whose status was just read.
  {
    std::array<uint64_t, 5> caps{};
    bool any = false;
    if (statusRead && p.s.Has(kNumThreads) && p.s.Get(kNumThreads) == 1) {
      any = true;
      parseCapabilities(status_, pathOf(dir, "status"), caps);
    } else {
      const int tfd = ::openat(dfd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fdCloser taskCloser{tfd};
      const std::string taskDir = pathOf(dir, "task");
      if (tfd < 0) {
        const int e = errno;
        logger().Debug().Printf("failed to read {}. {}", taskDir, core::SysError("open", taskDir, e).Message());
      } else {
        std::string name;
        const int e = listDir(tfd, [&](std::string_view tid) {
          name.assign(tid).append("/status");
          if (!readLogged(tfd, taskDir, name.c_str(), buf_)) return;
          any = true;
          parseCapabilities(buf_, pathOf(taskDir, name), caps);
        });
        if (e != 0) {
          logger().Debug().Printf("failed to read {}. {}", taskDir,
                                  core::SysError("readdirent", taskDir, e).Message());
          any = false;
        }
      }
    }
    if (any) {
      for (size_t i = 0; i < 5; i++) {
        p.fields->V.insert_or_assign(kCapabilityFields[i], fmt::format("{:016x}", caps[i]));
      }
    }
  }
  // 13. Open files and their limit.
  {
    bool counted = false;
    struct statfs sfs {};
    struct stat st {};
    // The fd directory lies on the file system of its process directory.
    if (::fstatfs(dfd, &sfs) == 0 && static_cast<long>(sfs.f_type) == kProcSuperMagic &&
        ::fstatat(dfd, "fd", &st, 0) == 0 && st.st_size > 0) {
      p.s.Set(kFilesOpen, st.st_size);
      counted = true;
    }
    if (!counted) {
      const int ffd = ::openat(dfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fdCloser fdDirCloser{ffd};
      if (ffd < 0) {
        const int e = errno;
        const std::string fdDir = pathOf(dir, "fd");
        logger().Debug().Printf("failed to open {}. {}", fdDir, core::SysError("open", fdDir, e).Message());
      } else {
        int64_t n = 0;
        if (int e = listDir(ffd, [&](std::string_view) { n++; }); e != 0) {
          const std::string fdDir = pathOf(dir, "fd");
          logger().Debug().Printf("failed to list {}. {}", fdDir, core::SysError("readdirent", fdDir, e).Message());
        } else {
          p.s.Set(kFilesOpen, n);
        }
      }
    }
    if (readLogged(dfd, dir, "limits", buf_)) {
      if (auto limit = parseNoFileLimit(buf_)) p.s.Set(kFilesLimit, *limit);
    }
  }
  return p;
}

}  // namespace quorvand::pipeline::input::system::proc
