/*
 * Gathers facts at the moment of the call and appends them as text to one string. FactsOf first
 * copies what is needed out of the instance, so InfoReport works on plain data. InfoReport loads
 * the socket tables before it walks the descriptor directory; describeDescriptor then resolves
 * each link, stats it through one descriptorStat shared by the whole listing, and looks its inode
 * up in those tables. The shared reader carries a timeout from one entry to the next. A source
 * that cannot be read becomes a line of the report or of the log instead of failing the report.
 * DNSReport gets its file contents from readHead and shares no state with the rest.
 */
#include "internal/diag/info.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "core/database/configuration.h"
#include "core/log/logger.h"
#include "core/thread_start.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "environment/instance.h"
#include "environment/process_metrics.h"
#include "internal/diag/archive.h"
#include "internal/fips/fips.h"
#include "internal/version/build_record.h"
#include "internal/version/version.h"
#include "pipeline/event_fields.h"

namespace quorvand::internal::diag {

// Sentinels let describeDescriptor tell a stat that was given up, whose timeout Do has already
// logged, from other failures, which it logs itself.
const core::Error ErrStatTimedOut = core::Error::Sentinel("stat timed out");
const core::Error ErrStatNotStated = core::Error::Sentinel("not stated: an earlier stat timed out");

namespace {

auto& logger = core::log::ForPackage();

namespace nst = pipeline::input::system::netsockettable;

// The processors this process could use when it started.
const int kStartCPUs = environment::UsableCPUs();

// How long the container engine may take to answer its version query.
constexpr auto kDockerReportTimeout = std::chrono::seconds(10);

// Go's %v of a time value.
constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

struct FIPSFacts {
  bool enabled = false;
  bool enforced = false;
  std::string version;
};

// The FIPS 140-3 state of OpenSSL: the FIPS provider loaded (enabled), and
// the default properties asking for it (enforced, with enabled); without
// the provider the library's own version.
FIPSFacts fipsFacts() {
  const fips::State s = fips::Query();
  FIPSFacts f;
  f.enabled = s.Enabled;
  f.enforced = s.Enabled && s.Enforced;
  f.version = s.Enabled ? s.Version : OpenSSL_version(OPENSSL_VERSION_STRING);
  return f;
}

// Lists are put in brackets, and a null list reference reads like an empty list, "[]". For other
// values the text is copied into the result while scratch and v are both still alive.
std::string valueText(const pipeline::FieldValue& v) {
  if (const auto* l = std::get_if<pipeline::TextList>(&v)) return "[" + core::text::FormatList(*l) + "]";
  if (const auto* l = std::get_if<pipeline::TextListRef>(&v)) return *l ? "[" + core::text::FormatList(**l) + "]" : "[]";
  std::string scratch;
  std::string_view text;
  pipeline::detail::fieldValueText(v, scratch, text);
  return std::string(text);
}

core::Result<struct stat> osStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  return st;
}

// The shared slot of one stat task: the task fills it once; the reader
// waits on it with a budget and may leave before it is filled.
struct statSlot {
  std::mutex mu;  // guards done, result
  std::condition_variable cv;
  bool done = false;
  std::optional<core::Result<struct stat>> result;
};

}  // namespace

std::string formatLocalTime(core::WallTime t, std::string_view layout) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // The whole seconds serve only to find the zone offset in force at t, which may differ from
  // today's under daylight saving time; the fraction of a second stays in ns and reaches the
  // layout from there.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  core::timefmt::Zone zone{static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
  return core::timefmt::Format(ns, zone, layout);
}

// Copies names and values as text, so the facts stay usable without the instance. Before
// initialization InfoTags stays empty, and InfoReport prints a note in place of the tags.
DaemonFacts FactsOf(const environment::Instance& inst, bool initialized) {
  DaemonFacts f;
  f.Initialized = initialized;
  f.InstanceID = inst.InstanceID;
  f.CreatedAt = inst.CreatedAt;
  f.Addon = inst.Configuration && inst.Configuration->General && inst.Configuration->General->Addon;
  // Info tags are complete only once the instance has initialized.
  if (initialized && inst.InfoTags)
    for (const auto& [name, value] : inst.InfoTags->V) f.InfoTags.emplace_back(name, valueText(value));
  // This build has no Docker engine client yet: no version report.
  return f;
}

descriptorStat::descriptorStat(std::function<core::Result<struct stat>(const std::string&)> stat,
                               core::Duration timeout)
    : stat_(stat ? std::move(stat) : osStat), timeout_(timeout) {}

// With a 2 s budget and the third of five paths hanging, the first two get their status, the third
// fails after 2 s, and the last two fail at once without starting a task. A listing thus waits out
// the full budget at most once. A task that could not be started does not set stuck_, so the next
// path is tried again.
core::Result<struct stat> descriptorStat::Do(const std::string& path) {
  if (stuck_) return core::Fail(ErrStatNotStated);
  auto slot = std::make_shared<statSlot>();
  // The task holds only shared state and its own copies, so it may outlive
  // this reader while the file system keeps it waiting; it cannot be joined
  // without waiting for that file system, which is what the budget avoids.
  auto started = core::StartDetached("a stat of the diagnostics", [slot, stat = stat_, path] {
    // The stat runs before the lock is taken: holding mu during a hanging stat would keep the
    // reader from returning from its timed wait, which must reacquire mu.
    auto r = stat(path);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->done = true;
    slot->cv.notify_all();
  });
  if (!started) return std::unexpected(started.error());
  std::unique_lock lock(slot->mu);
  // The predicate covers a task that finished before the wait began, as well as spurious wake-ups.
  // Moving the result out is fine because the task fills the slot once and the slot is not read
  // again.
  if (slot->cv.wait_for(lock, timeout_, [&] { return slot->done; })) return std::move(*slot->result);
  stuck_ = true;
  logger.Warn().Printf(
      "diag: stat of {} did not answer in {}; the descriptors after it are listed without their device and inode",
      path, core::text::FormatDuration(timeout_));
  return core::Fail(ErrStatTimedOut);
}

SocketTables getSocketTables(const std::string& netDir) {
  SocketTables out;
  for (std::string_view name : nst::kTables) {
    auto t = nst::ReadTable(netDir, name, 0, 0, false, nst::DefaultEphemeralPorts);
    if (t) {
      logger.Debug().Printf("table is size {} for {}", t->Groups.size(), name);
      out.emplace(std::string(name), std::move(*t));
    } else {
      logger.Debug().Printf("table is nil for {}", name);
    }
  }
  return out;
}

// Scans the tables in order of their names and returns the first group whose inode matches; an
// empty string tells the caller to append nothing.
std::string searchInSocketTables(const SocketTables& tables, int64_t inode) {
  for (const auto& [proto, table] : tables) {
    for (const auto& [key, group] : table.Groups) {
      if (group.inode != inode) continue;
      return fmt::format("{}:{} -> {}:{} ({})", key.LocalAddr, key.LocalPort, key.RemoteAddr, key.RemotePort, key.State);
    }
  }
  return "";
}

std::string describeDescriptor(const std::string& dir, const std::string& name, const SocketTables& tables,
                               descriptorStat& ds) {
  const std::string path = dir + "/" + name;
  struct stat lst {};
  // lstat looks at the entry itself, so something that is not a link gets an empty description.
  // Descriptors may close while the listing runs, which is why ENOENT at this and the next steps
  // reads "(closed)" and not as an error.
  if (::lstat(path.c_str(), &lst) != 0) {
    if (errno == ENOENT) return "(closed)";
    return core::SysError("lstat", path, errno).Message();
  }
  if (!S_ISLNK(lst.st_mode)) return "";
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    if (errno == ENOENT) return "(closed)";
    return core::SysError("readlink", path, errno).Message();
  }
  // readlink writes no terminator, so the length has to come from n.
  std::string target(buf, static_cast<size_t>(n));
  std::string out = target;
  auto st = ds.Do(path);
  if (st) {
    // Device and inode are in upper-case hex: device 2049 and inode 255 give " (801/FF)".
    out += fmt::format(" ({:X}/{:X})", static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino));
  } else if (core::IsNotExist(st.error())) {
    return "(closed)";
  } else if (core::Is(st.error(), ErrStatTimedOut) || core::Is(st.error(), ErrStatNotStated)) {
    out += " (" + st.error().Message() + ")";
  } else {
    logger.Warn().Printf("failed to get file info. {}", st.error().Message());
    out += " (" + st.error().Message() + ")";
  }
  // type:[number], the kernel's name of a socket, pipe or other object.
  size_t colon = target.find(':');
  // The part before the colon must be letters, digits or underscores, which keeps out file paths
  // that contain a colon, since their slash fails the test.
  bool word = colon != std::string::npos && colon > 0 &&
              std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon),
                          [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  std::string_view digits;
  if (word && target.size() > colon + 3 && target[colon + 1] == '[' && target.back() == ']') {
    // For "socket:[12345]" the colon is at 6 and the size is 14, so this takes 5 characters from
    // position 8, "12345". A target such as "anon_inode:[eventfd]" gets this far but fails the
    // digit test, and is listed without a lookup.
    digits = std::string_view(target).substr(colon + 2, target.size() - colon - 3);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      digits = {};
  }
  if (digits.empty()) {
    logger.Debug().Printf("did not match regexp {}", target);
    return out;
  }
  int64_t inode = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  // Digits beyond the int64_t range, 9223372036854775808 or more, end here; the descriptor keeps
  // the text built so far.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    logger.Debug().Printf("diag: failed to parse socket inode {}: {}", core::text::Quote(digits),
                          "value out of range");
    return out;
  }
  if (auto conn = searchInSocketTables(tables, inode); !conn.empty()) out += " -> " + conn;
  return out;
}

std::string writeDescriptors(const std::string& dir, const SocketTables& tables, const DescriptorOptions& opts) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "- failed to read " + core::SysError("open", dir, errno).Message() + "\n";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Names are sorted as text, so "10" comes before "2". The names are gathered before any is
  // examined, so a descriptor closed since then, such as the one opendir used, can still have a
  // line.
  std::sort(names.begin(), names.end());
  descriptorStat ds(opts.Stat, opts.StatTimeout);
  std::string out;
  for (const auto& n : names) out += "- " + n + " -> " + describeDescriptor(dir, n, tables, ds) + "\n";
  return out;
}

std::string InfoReport(const DaemonFacts& facts, const core::health::Registry& health, const DescriptorOptions& opts) {
  auto now = std::chrono::system_clock::now();
  environment::ProcessSample sample = environment::readProcessSample(now, now);
  std::string out = healthSummary(health);
  auto line = [&out](std::string_view label, const auto& value) { out += fmt::format("{} = {}\n", label, value); };
  // Fixed at program start, whereas MaxProcs below asks again at report time; the two differ if
  // the process's usable processors changed in between.
  line("NumCPU", kStartCPUs);
  line("mem.Sys", sample.memUsage);
  line("mem.PauseTotalNs", sample.gcPauseTotalNs);
  line("NumTasks", sample.numTasks);
  // Every call of this runtime is native; it keeps no count of them.
  line("NumNativeCalls", 0);
  line("Version", version::ToolchainVersion());
  line("QuorvandVersion", version::Version);
  line("QuorvandCommit", version::CommitString());
  line("MaxProcs", environment::UsableCPUs());
  // A limit of zero or less is printed as the largest int64_t, 9223372036854775807.
  line("MemoryLimit", sample.memLimit > 0 ? sample.memLimit : std::numeric_limits<int64_t>::max());
  if (auto rec = version::ReadOwnBuildRecord()) {
    // Settings with an empty value are skipped, while dependencies are printed whatever their
    // value.
    for (const auto& [k, v] : rec->Settings)
      if (!v.empty()) out += fmt::format("build.{} = {}\n", k, v);
    for (const auto& [n, v] : rec->Deps) out += fmt::format("dep.{} = {}\n", n, v);
  } else {
    logger.Debug().Printf("no build record: {}", rec.error().Message());
  }
  line("InstanceID", facts.InstanceID);
  line("CreatedAt", formatLocalTime(facts.CreatedAt, kTimeLayout));
  line("Addon", facts.Addon ? "true" : "false");
  line("sqlite.version", core::database::GetDatabaseVersion());
  FIPSFacts fips = fipsFacts();
  line("fips140.enabled", fips.enabled ? "true" : "false");
  line("fips140.enforced", fips.enforced ? "true" : "false");
  line("fips140.version", fips.version);
  if (facts.Initialized) {
    for (const auto& [name, value] : facts.InfoTags) out += fmt::format("info.{} = {}\n", name, value);
    if (facts.DockerVersionReport) {
      core::Context ctx = core::WithTimeout(core::Background(), kDockerReportTimeout);
      for (const auto& l : facts.DockerVersionReport(ctx)) out += "docker." + l + "\n";
      ctx.Cancel();
    }
  } else {
    out += "info = (not read: quorvand is still starting)\n";
  }
  const std::string pid = std::to_string(::getpid());
  const std::string fdDir = opts.FdDir.empty() ? "/proc/" + pid + "/fd" : opts.FdDir;
  const std::string netDir = opts.NetDir.empty() ? "/proc/" + pid + "/net" : opts.NetDir;
  out += fdDir + ":\n";
  // The tables are read before the directory, so a socket opened between the two steps is listed
  // without its connection.
  out += writeDescriptors(fdDir, getSocketTables(netDir), opts);
  return out;
}

core::Result<Head> readHead(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  Head h;
  // One byte more than max is requested to learn whether the file goes on. With max 4 and a file
  // of 6 bytes, got reaches 5, longer becomes true and the bytes are cut to 4; a file of exactly 4
  // leaves longer false. max must be below the largest size_t, or the sum wraps to 0.
  h.bytes.resize(max + 1);
  size_t got = 0;
  while (got < max + 1) {
    ssize_t r = ::read(fd, h.bytes.data() + got, max + 1 - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return core::Fail(core::SysError("read", path, e));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  h.longer = got > max;
  h.bytes.resize(std::min(got, max));
  return h;
}

std::string DNSReport(const netdns::Inputs& in, const std::vector<std::string>& files) {
  std::string out = "resolver = " + netdns::Resolver(in).ResolverFor("").String() + "\n";
  for (std::string_view name : netdns::kVariables) {
    std::optional<std::string> v;
    if (in.Getenv) {
      v = in.Getenv(name);
    } else if (const char* e = std::getenv(std::string(name).c_str())) {
      v = e;
    }
    if (v) out += fmt::format("{} = {}\n", name, *v);
  }
  std::vector<std::string> list = files;
  if (list.empty())
    for (auto f : netdns::kFiles) list.emplace_back(f);
  for (const auto& f : list) {
    out += "\n== " + f + " ==\n";
    auto h = readHead(f, kResolverFileLimit);
    // A file that cannot be read leaves its reason under its heading, and the loop goes on to the
    // next.
    if (!h) {
      out += "(not read: " + h.error().Message() + ")\n";
      continue;
    }
    out += h->bytes;
    // Ends an unfinished last line, so that the truncation note or the next heading starts on a
    // line of its own.
    if (!h->bytes.empty() && h->bytes.back() != '\n') out += "\n";
    if (h->longer) out += fmt::format("(truncated at {} bytes)\n", kResolverFileLimit);
  }
  return out;
}

}  // namespace quorvand::internal::diag
