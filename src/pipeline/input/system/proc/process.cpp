/*
 * Turns the files below a process directory into a sample of numbers and a set of named fields.
 * The free functions parse text already in memory; processReader opens the files, and Read runs
 * both in a fixed order, answering nothing for a process it leaves out. During a collection on a
 * procfs, descriptors may be kept per process and read again from offset 0 next time. The
 * generation number marks what the current collection has touched, and EndCollection closes the
 * rest. A figure that cannot be read or parsed stays unset, so that diff and its callers can tell
 * it from 0.
 */
#include "pipeline/input/system/proc/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// The logger is looked up at the first call and the reference is kept, so the lookup does not
// depend on the order in which static objects are built.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// The file system type that statfs reports for a procfs. Read checks it before it takes the size
// of an "fd" directory as a count of open files.
constexpr long kProcFsMagic = 0x9fa0;
// The bit of the stat field "flags" (position 8) that is set for kernel threads.
constexpr uint64_t kKernelThreadFlag = 0x00200000;

struct keyInfo {
  std::string_view name;
  std::string_view metric;
  // True for figures that grow over a process's life: diff subtracts those and passes the others
  // through.
  bool counter;
};

// Indexed by Key, so the rows must stand in the order of that enumeration. A missing row would
// still compile and leave an empty entry at the end. parseIO also relies on the "io_" prefix of
// the names in the io rows.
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

// Names by position in the stat line. The first five are also the names of the text fields that
// fillStat sets, and others serve its log messages. The length of the list is the highest number
// of positions fillStat looks at.
constexpr std::string_view kStatKeys[] = {
    "pid",        "comm",       "state",       "ppid",       "pgrp",        "session",     "tty_nr",
    "tpgid",      "flags",      "minflt",      "cminflt",    "majflt",      "cmajflt",     "utime",
    "stime",      "cutime",     "cstime",      "priority",   "nice",        "num_threads", "itrealvalue",
    "starttime",  "vsize",      "rss",         "rsslim",     "startcode",   "endcode",     "startstack",
    "kstkesp",    "kstkeip",    "signal",      "blocked",    "sigignore",   "sigcatch",    "wchan",
    "nswap",      "cnswap",     "exit_signal", "processor",  "rt_priority", "policy",      "delayacct_blkio_ticks",
    "guest_time", "cguest_time", "start_data", "end_data",   "start_brk",   "arg_start",   "arg_end",
    "env_start",  "env_end",    "exit_code"};
// A name lost or doubled in the list would shift the names of all later positions; the count
// catches that at compile time.
static_assert(std::size(kStatKeys) == 52);

struct statusKey {
  std::string_view name;
  Key key;
};
// Status lines that carry one number, some with a unit. Uid and Gid carry four and are handled
// apart in parseStatus.
constexpr statusKey kStatusKeys[] = {
    {"FDSize", kFDSize},   {"VmSize", kVmSize},     {"VmLck", kVmLck},       {"VmPin", kVmPin},
    {"VmRSS", kVmRSS},     {"RssAnon", kRssAnon},   {"RssFile", kRssFile},   {"RssShmem", kRssShmem},
    {"VmData", kVmData},   {"VmStk", kVmStk},       {"VmExe", kVmExe},       {"VmLib", kVmLib},
    {"VmPTE", kVmPTE},     {"VmPMD", kVmPMD},       {"VmSwap", kVmSwap},
    {"voluntary_ctxt_switches", kVoluntaryCtxtSwitches},
    {"nonvoluntary_ctxt_switches", kNonvoluntaryCtxtSwitches},
};

// The position in this list is also the index into kCapabilityFields and into the caps arrays, so
// the two lists must keep the same order.
constexpr std::string_view kCapabilityKeys[5] = {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"};
constexpr std::string_view kCapabilityFields[5] = {
    "task_status_taskmax__capinh", "task_status_taskmax__capprm", "task_status_taskmax__capeff",
    "task_status_taskmax__capbnd", "task_status_taskmax__capamb"};

// ".slice" is not listed because unitOf steps over slices before it looks at the suffixes.
constexpr std::string_view kUnitSuffixes[] = {".service", ".scope", ".socket", ".mount", ".swap"};

std::string pathOf(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  p.push_back('/');
  p.append(name);
  return p;
}

// Reads the whole file fd from offset 0 into out (pread: a kept procfs file
// is generated afresh at each read from the start); 0 or the errno.
int preadWhole(int fd, std::string& out) {
  // Starts with the capacity the buffer already has, so a buffer used for many files soon stops
  // growing. A fresh one starts at 4096 bytes.
  size_t size = out.capacity() < 4096 ? 4096 : out.capacity();
  // Counts the bytes read over all rounds. After a growth the reading goes on at this offset,
  // since the resize keeps the bytes already there.
  size_t n = 0;
  int err = 0;
  bool full = false;
  for (;;) {
    // The buffer is sized without filling it first: the reads overwrite it
    // (a zero fill of the whole buffer per file cost more than the parsing).
    // The room is the size asked for: the operation may be handed a larger
    // capacity (libstdc++ hands what its geometric growth allocated), which
    // is no size to answer.
    out.resize_and_overwrite(size, [&, cap = size](char* p, size_t) -> size_t {
      for (;;) {
        // A full buffer does not tell whether the file ends there. A file of exactly 4096 bytes
        // fills the first buffer, the size doubles to 8192, and the next read at offset 4096 gives
        // 0 bytes, which ends it with 4096.
        if (n == cap) {
          full = true;
          return cap;
        }
        ssize_t r = ::pread(fd, p + n, cap - n, static_cast<off_t>(n));
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          return 0;
        }
        full = false;
        if (r == 0) return n;
        const bool shortRead = static_cast<size_t>(r) < cap - n;
        n += static_cast<size_t>(r);
        // procfs hands out a whole file per read when the buffer holds it,
        // so a short read is its end; this saves a read call per file,
        // which is a good share of a collection's cost.
        if (shortRead) return n;
      }
    });
    if (err != 0) {
      out.clear();
      return err;
    }
    // Reached with full unset once a read came back short or empty, so out then has the length of
    // the file.
    if (!full) return 0;
    size *= 2;
  }
}

// Opens name below the directory dfd and reads it into out. With `kept`
// set the descriptor stays open and goes there on success. 0 or the errno,
// with *op naming the call that failed.
int openRead(int dfd, const char* name, std::string& out, const char** op, int* kept) {
  int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *op = "open";
    return errno;
  }
  // The descriptor is closed on a failed read even if the caller wanted to keep it, and *kept is
  // left as it was. The errno was saved in e, so the close cannot change it.
  if (int e = preadWhole(fd, out); e != 0) {
    ::close(fd);
    *op = "read";
    return e;
  }
  if (kept != nullptr) {
    *kept = fd;
  } else {
    ::close(fd);
  }
  return 0;
}

void logReadFailure(const std::string& path, const char* op, int e) {
  logger().Debug().Printf("failed to read {}. {}", path, core::SysError(op, path, e).Message());
}

// Calls fn(name) for every entry of the open directory fd but "." and "..";
// 0 at the end, or the errno of a failed listing.
template <typename F>
int listDir(int fd, bool rewind, F&& fn) {
  // The kernel writes dirent64 records into this buffer, which have 64-bit members, hence the
  // alignment.
  alignas(8) char buf[32768];
  // A kept directory is listed again from its start.
  if (rewind && ::lseek(fd, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    // The plain system call works on a descriptor the caller goes on owning; a DIR stream would
    // take it over and close it.
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      // Records differ in length, so the step is the one each record states. It is taken before
      // the test for "." and "..", so that skipping an entry still moves on.
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      fn(name);
    }
  }
}

// The white space that separates the fields of a procfs line.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Closes the descriptor when the scope ends; -1 means there is nothing to close, which is how
// callers pass one that belongs to a kept entry.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// On false the reason is logged and the callers leave their key unset, so a malformed number shows
// up as unknown and not as 0.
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

// Each key has one bit in present, so the number of set bits is the number of figures known.
size_t sample::Size() const { return static_cast<size_t>(std::popcount(present)); }

// Cuts a stat line into views of text, which must outlive out. The command name may itself hold
// spaces and parentheses, so it runs from the first "(" to the last ")": "12 (a) b) S 1" gives
// "12", "a) b", "S" and "1". Without such a pair the answer is false and out is empty.
bool parseStat(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.push_back(trim(text.substr(0, open)));
  out.push_back(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  for (;;) {
    while (i < rest.size() && isBlank(rest[i])) ++i;
    if (i == rest.size()) break;
    size_t j = i;
    while (j < rest.size() && !isBlank(rest[j])) ++j;
    out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return true;
}

// The arguments are separated and ended by NUL bytes: "sleep", NUL, "9", NUL becomes "sleep 9".
// White space at the end goes too, so content made of nothing else gives an empty string.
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

// Spreads the cut stat line: positions 0 to 4 become text fields, the start time an integer field,
// and chosen others go into the sample. Lines shorter or longer than the known list are accepted.
// Answers the start time in ticks, or 0 when it is missing or does not parse.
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
      // Position 5 (session) takes the first entry of kStatSampleKeys and position 19
      // (num_threads) the fifteenth, so that list has to follow the stat order without gaps.
      key = kStatSampleKeys[i - 5];
    } else if (i == 42) {
      key = kGuestTime;
    } else if (i == 43) {
      key = kCguestTime;
    } else if (i == 21) {
      // The start time is no figure of the sample. It goes back to the caller, which can tell a
      // reused pid by it.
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
    // Answering true asks forEachLine for the next line, so one malformed line does not cost the
    // others.
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    int64_t v = 0;
    if (!parseInt(value, v)) {
      logger().Debug().Printf("failed to parse {} in {}. {}", key, path, numError("ParseInt", value));
      return true;
    }
    // Walks the io keys as one range, which needs them to be neighbours in the enumeration. A name
    // that matches none of them is passed over.
    for (Key k = kIORchar; k <= kIOCancelledWriteBytes; k = static_cast<Key>(k + 1)) {
      // Cuts "io_" off the table's name: "io_rchar" is compared as "rchar", the way the file
      // spells it.
      if (kKeys[k].name.substr(3) == key) {
        s.Set(k, v);
        break;
      }
    }
    return true;
  });
}

namespace {
// The first out.size() white-space separated fields of s into out; answers
// how many fields s has in all. (A status file has some fifty lines per
// process and thread: no vector per line.)
template <size_t N>
size_t firstFields(std::string_view s, std::array<std::string_view, N>& out) {
  size_t n = 0;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i == s.size()) return n;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) ++j;
    // Fields beyond the array are counted but not stored, so "1000 1001 1000 1000" answers 4 with
    // the first two kept. Callers must look at the count before they use an entry, since entries
    // not reached keep their old content.
    if (n < N) out[n] = s.substr(i, j - i);
    n++;
    i = j;
  }
}
}  // namespace

void parseStatus(std::string_view text, const std::string& path, sample& s) {
  std::array<std::string_view, 2> f;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "Uid" || key == "Gid") {
      // The line lists the real, effective, saved and file system ids, so the second one is the
      // effective id. A line with another number of fields is passed over.
      if (firstFields(value, f) != 4) continue;
      int64_t v = 0;
      if (parseInt64Logged(key, f[1], path, v)) s.Set(key == "Uid" ? kUIDEffective : kGIDEffective, v);
      continue;
    }
    for (const auto& sk : kStatusKeys) {
      if (sk.name != key) continue;
      const size_t n = firstFields(value, f);
      if (n == 0) break;
      int64_t v = 0;
      if (!parseInt64Logged(key, f[0], path, v)) break;
      // Sizes are stored in bytes: "2048 kB" becomes 2097152. A line without the unit, such as
      // FDSize, keeps its number.
      if (n == 2 && f[1] == "kB") v *= 1024;
      s.Set(sk.key, v);
      break;
    }
  }
}

// Adds to what caps already holds, so that calls for several threads gather the union of their
// sets. The caller has to start with zeros.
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
        // Two threads with the masks 1 and 4 leave 5: a capability counts when at least one thread
        // has it.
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

// Finds the cgroup path that systemd manages. A line has the form id:controllers:path, and because
// it is cut at the first two colons, the path may contain more of them. Answers nothing when
// neither kind of line is present.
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
    // The named systemd hierarchy wins over the unified one wherever it stands in the file, so the
    // search can stop here.
    if (controllers == "name=systemd") {
      found = path;
      return false;
    }
    // The unified line, such as "0::/system.slice/worker.service", is only remembered for now,
    // because a "name=systemd" line may still follow.
    if (id == "0" && controllers.empty()) unified = path;
    return true;
  });
  if (found) return std::string(*found);
  if (!unified) return std::nullopt;
  if (v2 && root != nullptr) return root->ResolveV2Path(std::string(*unified));
  return std::string(*unified);
}

// The first segment that is neither empty, a dot entry nor a slice decides.
// "/system.slice/worker.service/sub" gives "worker.service", and a cgroup nested below the unit
// makes no difference.
std::string unitOf(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == "." || seg == ".." || seg.ends_with(".slice")) continue;
    for (auto suffix : kUnitSuffixes) {
      if (seg.ends_with(suffix)) {
        std::string_view unit = seg;
        // systemd puts an underscore before cgroup names that could clash with the kernel's own
        // files, so one is removed: "_x.service" is the unit "x.service".
        if (unit.starts_with('_')) unit.remove_prefix(1);
        return std::string(unit);
      }
    }
    // The deciding segment is no unit, so deeper ones are not tried: "/user.slice/foo/x.service"
    // gives an empty string.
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
    // The first value on the line is the soft limit: "1024 4096 files" gives 1024. The word
    // "unlimited" does not parse as a number, so the limit then stays unknown.
    if (!f.empty() && parseInt(f[0], v) && v >= 0) out = v;
    return false;
  });
  return out;
}

// Builds the figures to report from two readings of one process. Gauges are taken from the current
// reading alone, whereas counters need both; faults of 10 and then 25 give 15.
sample diff(const sample& current, const sample& previous) {
  sample d;
  for (size_t i = 0; i < kKeyCount; i++) {
    const Key k = static_cast<Key>(i);
    if (!current.Has(k)) continue;
    if (!kKeys[k].counter) {
      d.Set(k, current.Get(k));
      continue;
    }
    // Without an earlier value the counter stays unset. Reporting the current one would present
    // the use of the whole process life as that of one interval.
    if (!previous.Has(k)) continue;
    const int64_t v = current.Get(k) - previous.Get(k);
    d.Set(k, v < 0 ? 0 : v);
  }
  return d;
}

// Takes the result of sysconf as a value and replaces its error answer, -1, by 100 ticks per
// second. Other results pass unchanged.
int64_t clkTckFrom(long result) {
  if (result == -1) {
    logger().Debug().Printf("failed to get _SC_CLK_TCK, using 100");
    return 100;
  }
  logger().Debug().Printf("_SC_CLK_TCK = {}", result);
  return result;
}

int64_t sysconfClkTck() { return clkTckFrom(::sysconf(_SC_CLK_TCK)); }

processReader::~processReader() { Release(); }

// Closes every kept descriptor and forgets all entries; a later collection opens what it needs
// afresh.
void processReader::Release() {
  for (auto& [dir, k] : kept_) releaseProcess(k);
  kept_.clear();
}

// Opens a collection and must be paired with EndCollection. Descriptors are kept only on a procfs
// and with a budget above 0. The new generation number makes all entries count as not yet seen
// until Read touches them.
void processReader::BeginCollection(bool onProcfs, size_t budget) {
  procfs_ = onProcfs;
  keeping_ = onProcfs && budget > 0;
  budget_ = budget;
  ++generation_;
}

void processReader::EndCollection() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    // Read did not meet this process in the collection that ends, so its descriptors are closed
    // and its entry goes.
    if (it->second.seen != generation_) {
      releaseProcess(it->second);
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  // Without a value here, a Read outside a collection asks the file system for its type itself,
  // and it keeps no descriptors.
  procfs_.reset();
  keeping_ = false;
}

// Together with release this keeps keptCount_ equal to the number of descriptors held, so a kept
// descriptor must be stored and closed through this pair.
void processReader::keep(int& slot, int fd) {
  slot = fd;
  ++keptCount_;
}

void processReader::release(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  // The -1 makes a second release of the same slot do nothing, so the count cannot drop twice.
  fd = -1;
  --keptCount_;
}

// Closes all that is held for one process but leaves the entry itself and its generation mark, so
// that the read in progress can fill it again. The kernel thread mark goes as well, because it was
// tied to the directory closed here.
void processReader::releaseProcess(keptProcess& k) {
  k.kernelThread = false;
  release(k.dir);
  release(k.task);
  release(k.fdDir);
  for (int& fd : k.files) release(fd);
  for (auto& [tid, t] : k.threads) release(t.fd);
  k.threads.clear();
}

int processReader::dirFd(const std::string& dir, int* openErr) {
  // One read opens the directory at most once unless Read resets dfd_. A failed open is remembered
  // too, so the files that follow get the same errno without another attempt.
  if (dfd_ >= 0 || dfdErr_ != 0) {
    *openErr = dfdErr_;
    return dfd_;
  }
  dfd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dfdErr_ = dfd_ < 0 ? errno : 0;
  *openErr = dfdErr_;
  if (dfd_ >= 0 && cur_ != nullptr && keepAllowed()) {
    keep(cur_->dir, dfd_);
  } else if (dfd_ >= 0) {
    // The descriptor was not handed to a kept entry, so the read in progress owns it, and
    // closeOwned in Read closes it at the end.
    dfdOwned_ = true;
  }
  return dfd_;
}

// Tries the kept descriptor first and falls back to opening the file by name below the process
// directory. Answers 0 or the errno, and sets *op only when it fails.
int processReader::readFile(File f, const char* name, const std::string& dir, std::string& out, const char** op) {
  if (cur_ != nullptr && cur_->files[f] >= 0) {
    if (preadWhole(cur_->files[f], out) == 0) return 0;
    // Gone, or refused now: read it afresh below, which tells why.
    release(cur_->files[f]);
  }
  int openErr = 0;
  const int dfd = dirFd(dir, &openErr);
  if (dfd < 0) {
    *op = "open";
    return openErr;
  }
  int fd = -1;
  const bool keepIt = cur_ != nullptr && keepAllowed();
  const int e = openRead(dfd, name, out, op, keepIt ? &fd : nullptr);
  // fd is set only if openRead was asked to leave the file open, so this passes ownership to the
  // kept entry.
  if (e == 0 && fd >= 0) keep(cur_->files[f], fd);
  return e;
}

// After false, out may still hold the text of an earlier file, since a failed open does not clear
// it; the callers use the text only after true.
bool processReader::readLogged(File f, const char* name, const std::string& dir, std::string& out) {
  const char* op = "";
  if (int e = readFile(f, name, dir, out, &op); e != 0) {
    logReadFailure(pathOf(dir, name), op, e);
    return false;
  }
  return true;
}

core::Result<std::string> processReader::cgroupPath(const std::string& dir, bool v2) {
  const char* name = v2 ? "cgroup" : "cpuset";
  const std::string path = join(dir, name);
  const char* op = "";
  int e;
  std::string_view text;
  if (v2) {
    // cgroupErr_ is -1 until the file has been tried, then 0 or the errno. The text gets a buffer
    // of its own, because Read needs it again for the systemd unit after buf_ may have been
    // reused.
    if (cgroupErr_ < 0) cgroupErr_ = readFile(kFCgroup, "cgroup", dir, cgroup_, &cgroupOp_);
    e = cgroupErr_;
    op = cgroupOp_;
    text = cgroup_;
  } else {
    e = readFile(kFCpuset, "cpuset", dir, buf_, &op);
    text = buf_;
  }
  if (e != 0) return core::Fail(core::SysError(op, path, e));
  return system::ProcessCgroupPathOf(text, path, v2);
}

// Gathers into caps the union of the capability sets of a process's threads. Answers true only if
// the listing ran to its end and at least one thread's status was read; on false the caller
// ignores what caps holds.
bool processReader::threadCapabilities(const std::string& dir, const std::string* leaderStatus,
                                       std::array<uint64_t, 5>& caps) {
  const std::string taskDir = pathOf(dir, "task");
  // On a procfs the leader's task entry is the process's own status (the
  // same task's credentials), already read: it is not read again.
  std::string_view leader;
  if (leaderStatus != nullptr && procfs_.value_or(false)) {
    const size_t slash = dir.find_last_of('/');
    // The last part of the path is the pid and so the leader's thread id: "/proc/1234" gives
    // "1234". It stays empty off a procfs, and the leader is then read like the other threads.
    leader = slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  }
  int tfd = cur_ != nullptr ? cur_->task : -1;
  bool ownTask = false;
  if (tfd < 0) {
    int openErr = 0;
    const int dfd = dirFd(dir, &openErr);
    tfd = dfd < 0 ? -1 : ::openat(dfd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tfd < 0) {
      const int e = dfd < 0 ? openErr : errno;
      logger().Debug().Printf("failed to read {}. {}", taskDir, core::SysError("open", taskDir, e).Message());
      return false;
    }
    if (cur_ != nullptr && keepAllowed()) {
      keep(cur_->task, tfd);
    } else {
      ownTask = true;
    }
  }
  // Closes the task directory only when it was opened for this call; a kept one belongs to its
  // entry.
  fdCloser taskCloser{ownTask ? tfd : -1};
  auto* threads = cur_ != nullptr ? &cur_->threads : nullptr;
  bool any = false;
  std::string name;
  const int e = listDir(tfd, !ownTask, [&](std::string_view tid) {
    if (!leader.empty() && tid == leader) {
      any = true;
      parseCapabilities(*leaderStatus, pathOf(dir, "status"), caps);
      return;
    }
    name.assign(tid).append("/status");
    keptThread* kt = nullptr;
    uint64_t id = 0;
    if (threads != nullptr && parseUint(tid, id)) {
      // Kept sorted by tid; the listing comes in that order as a rule.
      auto it = std::lower_bound(threads->begin(), threads->end(), id,
                                 [](const auto& t, uint64_t v) { return t.first < v; });
      if (it == threads->end() || it->first != id) it = threads->insert(it, {id, keptThread{}});
      kt = &it->second;
      kt->seen = generation_;
    }
    int err = -1;
    const char* op = "";
    // A kept descriptor that no longer reads is dropped, and err stays non-zero, so the file is
    // opened again by name below.
    if (kt != nullptr && kt->fd >= 0) {
      err = preadWhole(kt->fd, buf_);
      if (err != 0) release(kt->fd);
    }
    if (err != 0) {
      int fd = -1;
      err = openRead(tfd, name.c_str(), buf_, &op, kt != nullptr && keepAllowed() ? &fd : nullptr);
      if (err == 0 && fd >= 0) keep(kt->fd, fd);
    }
    // A thread can end between the listing and the open. It is logged and passed over, and the
    // others still count.
    if (err != 0) {
      logReadFailure(pathOf(taskDir, name), op, err);
      return;
    }
    any = true;
    parseCapabilities(buf_, pathOf(taskDir, name), caps);
  });
  if (threads != nullptr) {
    // Threads that ended since the last listing.
    std::erase_if(*threads, [&](auto& t) {
      // Runs before the listing's error is looked at, so after a listing that broke off, threads
      // it did not reach are closed too and are opened again next time.
      if (t.second.seen == generation_) return false;
      release(t.second.fd);
      return true;
    });
  }
  if (e != 0) {
    logger().Debug().Printf("failed to read {}. {}", taskDir, core::SysError("readdirent", taskDir, e).Message());
    return false;
  }
  return any;
}

// Answers nothing when stat is unusable, the process is dead or is a kernel thread not asked for,
// or the command line is missing. From then on a file that cannot be read leaves its own figures
// or fields out and the process is still reported.
std::optional<process> processReader::Read(const std::string& dir) {
  // The state of this one read; a kept entry only during a collection on a
  // procfs.
  dfd_ = -1;
  dfdErr_ = 0;
  dfdOwned_ = false;
  cgroupErr_ = -1;
  cur_ = nullptr;
  if (keeping_) {
    auto [it, added] = kept_.try_emplace(dir);
    cur_ = &it->second;
    if (cur_->seen == generation_) {
      // Read twice in one collection: start over rather than share.
      releaseProcess(*cur_);
    }
    cur_->seen = generation_;
    dfd_ = cur_->dir;
  }
  // Runs on each way out of Read. It closes the directory if this read owns it and otherwise just
  // forgets the number, as the kept entry still uses it.
  struct closeOwned {
    processReader* r;
    ~closeOwned() {
      if (r->dfdOwned_ && r->dfd_ >= 0) ::close(r->dfd_);
      r->dfd_ = -1;
      r->dfdOwned_ = false;
      r->cur_ = nullptr;
    }
  } closer{this};

  // A kernel thread that is left out stays so while it lives: the kept
  // directory answers a look-up only while its own process lives (not one
  // that took the pid since), which costs far less than its stat.
  if (cur_ != nullptr && cur_->kernelThread && !o_.includeSystemThreads) {
    if (cur_->dir >= 0 && ::faccessat(cur_->dir, "stat", F_OK, 0) == 0) return std::nullopt;
    releaseProcess(*cur_);
    dfd_ = -1;
  }

  // 1. stat. A kept stat that no longer reads belongs to a process that is
  // gone: everything kept for it goes, and the directory is opened afresh
  // (a reused pid is then the new process).
  const std::string statPath = pathOf(dir, "stat");
  // Its views point into buf_, so they hold until buf_ is read into again; fillStat has to be done
  // with them before io is read.
  stat_.clear();
  int statErr = -1;
  if (cur_ != nullptr && cur_->files[kFStat] >= 0) {
    statErr = preadWhole(cur_->files[kFStat], buf_);
    if (statErr != 0) {
      releaseProcess(*cur_);
      dfd_ = -1;
    }
  }
  {
    const char* op = "";
    if (statErr != 0) statErr = readFile(kFStat, "stat", dir, buf_, &op);
    if (int e = statErr; e != 0) {
      logReadFailure(statPath, op, e);
    } else if (!parseStat(buf_, stat_)) {
      logger().Debug().Printf("unparsable {}", statPath);
    }
  }
  // A failed read or parse leaves stat_ empty and ends here as well. Fifteen fields reach position
  // 14, stime, and cover the positions 2 and 8 used just below.
  if (stat_.size() < 15) {
    logger().Debug().Printf("not enough fields in {}", statPath);
    return std::nullopt;
  }
  // 2. Zombies and dead processes.
  if (stat_[2] == "Z" || stat_[2] == "X" || stat_[2] == "x") return std::nullopt;
  // 3. Kernel threads.
  uint64_t flags = 0;
  // If the flags do not parse, the process is treated as an ordinary one. For example, 0x00208040
  // has the bit set and is a kernel thread.
  const bool kernelThread = parseUint(stat_[8], flags) && (flags & kKernelThreadFlag) != 0;
  if (kernelThread && !o_.includeSystemThreads) {
    // The mark needs a kept directory, because the short way at the top of Read asks that
    // directory whether the process still lives.
    if (cur_ != nullptr && cur_->dir >= 0) cur_->kernelThread = true;
    return std::nullopt;
  }
  // 4. The command line; stat_ points into buf_, so it goes elsewhere.
  if (!readLogged(kFCmdline, "cmdline", dir, cmdline_)) return std::nullopt;
  // An empty command line is accepted from a kernel thread alone; another process without one is
  // left out.
  if (cmdline_.empty() && !kernelThread) return std::nullopt;

  process p;
  p.fields = std::make_shared<EventFields>();
  p.fields->V.reserve(16);
  // 5.
  p.fields->V.insert_or_assign("cmdline", formatCmdline(cmdline_));

  // 10 (done here while the stat text is at hand; it only fills the sample
  // and fields, so the order of the reads is kept).
  p.startTime = fillStat(stat_, statPath, p.s, *p.fields);

  // 6. The cgroup path.
  {
    auto path = cgroupPath(dir, o_.cgroupV2);
    // Where there is no cpuset file and no hierarchy was given, the path is taken from the cgroup
    // file instead. Other errors are not retried.
    if (!path && o_.cgroupRoot == nullptr && core::IsNotExist(path.error())) path = cgroupPath(dir, true);
    if (!path) {
      logger().Debug().Printf("failed to read the cgroup path of {}. {}", dir, path.error().Message());
    } else {
      std::string v = std::move(*path);
      if (!v.empty() && o_.cgroupV2 && o_.cgroupRoot != nullptr) v = o_.cgroupRoot->ResolveV2Path(v);
      p.fields->V.insert_or_assign("cpuset", std::move(v));
    }
  }
  // 7. The systemd unit, from the "cgroup" file the path may have read.
  if (o_.systemdUnit) {
    // Step 6 may have read the file already, successfully or not; either result is used again
    // rather than asking twice.
    if (cgroupErr_ < 0) cgroupErr_ = readFile(kFCgroup, "cgroup", dir, cgroup_, &cgroupOp_);
    if (cgroupErr_ == 0) {
      if (auto path = parseSystemdCgroup(cgroup_, o_.cgroupRoot, o_.cgroupV2)) {
        if (std::string unit = unitOf(*path); !unit.empty()) p.fields->V.insert_or_assign("systemd_unit", unit);
      }
    }
  }
  // 8. io.
  if (readLogged(kFIO, "io", dir, buf_)) parseIO(buf_, pathOf(dir, "io"), p.s);
  // 9. oom_score.
  if (readLogged(kFOOMScore, "oom_score", dir, buf_)) {
    // The number ends with a line break in the file, which has to go before parsing.
    const std::string_view t = trim(buf_);
    int64_t v = 0;
    if (parseInt(t, v)) {
      p.s.Set(kOOMScore, v);
    } else {
      logger().Debug().Printf("failed to parse {}. {}", pathOf(dir, "oom_score"), numError("ParseInt", t));
    }
  }
  // 11. status.
  const bool statusRead = readLogged(kFStatus, "status", dir, status_);
  if (statusRead) parseStatus(status_, pathOf(dir, "status"), p.s);
  // 12. Capabilities over every thread. A process of one thread has only
  // its leader, whose status was just read.
  {
    std::array<uint64_t, 5> caps{};
    bool any = false;
    if (statusRead && p.s.Has(kNumThreads) && p.s.Get(kNumThreads) == 1) {
      any = true;
      parseCapabilities(status_, pathOf(dir, "status"), caps);
      if (cur_ != nullptr) {
        // Threads kept from when it had more.
        for (auto& [tid, t] : cur_->threads) release(t.fd);
        cur_->threads.clear();
      }
    } else {
      // If the status could not be read, a null pointer is passed and the leader's file is tried
      // with those of the other threads.
      any = threadCapabilities(dir, statusRead ? &status_ : nullptr, caps);
    }
    if (any) {
      for (size_t i = 0; i < 5; i++) {
        // Sixteen hexadecimal digits with leading zeros, so the mask 1 reads "0000000000000001".
        // The fields are left out when no thread could be read, so that all zeros means a known
        // empty set.
        p.fields->V.insert_or_assign(kCapabilityFields[i], fmt::format("{:016x}", caps[i]));
      }
    }
  }
  // 13. Open files and their limit.
  {
    bool counted = false;
    struct stat st {};
    if (procfs_.value_or(false) && cur_ != nullptr && cur_->fdDir >= 0) {
      // The kept directory tells the count as it is now.
      if (::fstat(cur_->fdDir, &st) == 0 && st.st_size > 0) {
        p.s.Set(kFilesOpen, st.st_size);
        counted = true;
      } else {
        release(cur_->fdDir);
      }
    }
    int openErr = 0;
    const int dfd = counted ? -1 : dirFd(dir, &openErr);
    struct statfs sfs {};
    // The fd directory lies on the file system of its process directory,
    // which a collection knows from its tree.
    const bool onProcfs =
        procfs_ ? *procfs_ : (dfd >= 0 && ::fstatfs(dfd, &sfs) == 0 && static_cast<long>(sfs.f_type) == kProcFsMagic);
    // The kernel may give the number of open files as the size of the "fd" directory, which saves
    // listing it. Off a procfs that size means something else, hence the check.
    if (!counted && dfd >= 0 && onProcfs && ::fstatat(dfd, "fd", &st, 0) == 0 && st.st_size > 0) {
      p.s.Set(kFilesOpen, st.st_size);
      counted = true;
      if (cur_ != nullptr && keepAllowed()) {
        // A path descriptor: stat needs no more than that.
        const int ffd = ::openat(dfd, "fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (ffd >= 0) keep(cur_->fdDir, ffd);
      }
    }
    // The last way is to list the directory and count its entries without "." and "..". It serves
    // trees that are no procfs and kernels that give no size.
    if (!counted) {
      const int ffd = dfd < 0 ? -1 : ::openat(dfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fdCloser fdDirCloser{ffd};
      if (ffd < 0) {
        const int e = dfd < 0 ? openErr : errno;
        const std::string fdDir = pathOf(dir, "fd");
        logger().Debug().Printf("failed to open {}. {}", fdDir, core::SysError("open", fdDir, e).Message());
      } else {
        int64_t n = 0;
        // A listing that fails halfway is logged and its partial count dropped, so the figure is
        // unknown rather than too low.
        if (int e = listDir(ffd, false, [&](std::string_view) { n++; }); e != 0) {
          const std::string fdDir = pathOf(dir, "fd");
          logger().Debug().Printf("failed to list {}. {}", fdDir, core::SysError("readdirent", fdDir, e).Message());
        } else {
          p.s.Set(kFilesOpen, n);
        }
      }
    }
    if (readLogged(kFLimits, "limits", dir, buf_)) {
      if (auto limit = parseNoFileLimit(buf_)) p.s.Set(kFilesLimit, *limit);
    }
  }
  return p;
}

}  // namespace quorvand::pipeline::input::system::proc
