#include "cmd/diag/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cmd/diag/procfs.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/load.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "internal/cliutil/flags.h"
#include "internal/daemon/signals.h"

namespace quorvand::cmd::diag {
namespace {

core::log::Logger& logger() {
  static auto& l = core::log::ForName("");
  return l;
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void fail(const std::string& text) {
  say(text);
  std::fflush(stdout);
  std::exit(1);
}

// An open descriptor, closed when its one owner goes.
class ownedFd {
 public:
  explicit ownedFd(int fd = -1) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }
  int get() const { return fd_; }
  // Closes now; the error of close, or 0.
  int reset() {
    int e = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) e = errno;
    fd_ = -1;
    return e;
  }

 private:
  int fd_;
};

// Complete archives in the open folder dir, in lexical order.
core::Result<std::vector<std::string>> archives(const ownedFd& dirFd, const std::string& dir) {
  int listFd = ::openat(dirFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    const int e = errno;
    if (listFd >= 0) ::close(listFd);
    return core::Fail(core::SysError("open", dir, e));
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d))
    if (::fnmatch("diag-*.tar.gz", e->d_name, 0) == 0) out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<void> copyToStdout(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error(core::ErrnoText(errno)));
    }
    if (r == 0) return core::Ok();
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error(core::ErrnoText(errno)));
      }
      off += w;
    }
  }
}

// The archive named name in the folder, if it is one the daemon wrote for
// this request: a regular file (not a link, checked on what was opened)
// owned by the daemon's account (the data path's owner: the daemon starts
// on no other) and changed no earlier than the request's second. Anything
// else, which an account that can write into the folder could have put
// there, is not taken: the error says why.
core::Result<ownedFd> openArchive(const ownedFd& dirFd, const std::string& name, uid_t daemonUser,
                                  std::chrono::system_clock::time_point start) {
  ownedFd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return core::Fail("a symbolic link");
    return core::Fail(core::Error(core::ErrnoText(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::Error(core::ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return core::Fail("not a regular file");
  if (st.st_uid != daemonUser)
    return core::Fail(fmt::format("owned by uid {}, not by uid {} that the daemon runs as", st.st_uid, daemonUser));
  const auto startSecond = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  if (st.st_ctim.tv_sec < startSecond) return core::Fail("made before the request");
  return fd;
}

}  // namespace

core::Result<void> signalDiag(const std::string& dataPath, bool stream, int64_t timeoutSeconds, bool profiles,
                              bool keep, bool quiet) {
  const auto start = std::chrono::system_clock::now();
  const int sig = profiles ? SIGUSR2 : SIGUSR1;
  auto found = signalHostDaemon(dataPath, sig);
  if (!found) return std::unexpected(found.error());
  const auto& [pid, dir] = *found;
  logger().Debug().Printf("signaled quorvand pid {} with {}, waiting for its archive in {}", pid,
                          internal::daemon::SignalName(sig), dir);
  if (!quiet) say(fmt::format("collecting from quorvand pid {} (can take few minutes)...", pid));

  const auto deadline = start + std::chrono::seconds(timeoutSeconds);
  // Archive names carry nanoseconds whose leading digits are the seconds:
  // one begun in the start second or later compares as not less.
  const std::string earliest =
      fmt::format("diag-{}", std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  // The folder is opened once and every archive is looked up in it; its
  // owner is the daemon's account.
  ownedFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (dirFd.get() < 0) return core::Fail(core::SysError("open", dir, errno));
  struct stat dirSt {};
  if (::fstat(dirFd.get(), &dirSt) != 0) return core::Fail(core::SysError("fstat", dir, errno));
  std::string archive;
  std::string archiveName;
  ownedFd archiveFd;
  std::set<std::string> skipped;
  for (;;) {
    if (deadline < std::chrono::system_clock::now()) fail(fmt::format("\ntimed out waiting for diag in {}\n", dir));
    auto names = archives(dirFd, dir);
    if (!names) say(fmt::format("failed to glob. {}\n", names.error().Message()));
    if (names) {
      for (const auto& n : *names) {
        if (n < earliest || skipped.contains(n)) continue;
        auto opened = openArchive(dirFd, n, dirSt.st_uid, start);
        if (!opened) {
          // Named once: it is not the daemon's archive, and stays so.
          skipped.insert(n);
          say(fmt::format("{}skipping {}/{}: {}\n", quiet ? "" : "\n", dir, n, opened.error().Message()));
          continue;
        }
        archiveName = n;
        archive = dir + "/" + n;
        archiveFd = std::move(*opened);
        break;
      }
    }
    if (!archive.empty()) break;
    if (!quiet) say(".");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!quiet) say("\n");
  if (!stream) {
    say(fmt::format("\n\ncollected diag {}\n", archive));
    return core::Ok();
  }
  // What was checked is what is streamed: the descriptor opened above.
  if (auto r = copyToStdout(archiveFd.get()); !r) {
    archiveFd.reset();
    fail(fmt::format("failed to copy {}. {}", archive, r.error().Message()));
  }
  if (int e = archiveFd.reset(); e != 0) say(fmt::format("failed to close {}. {}", archive, core::ErrnoText(e)));
  if (!keep && ::unlinkat(dirFd.get(), archiveName.c_str(), 0) != 0)
    say(fmt::format("failed to remove {}. {}", archive, core::SysError("remove", archive, errno).Message()));
  return core::Ok();
}

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  auto common = internal::cliutil::RegisterCommon(fs);
  bool* stream = fs.Bool("stream", false, "stream content to stdout");
  bool* profiles = fs.Bool("include-performance-profiles", false, "collect performance profiles");
  int64_t* timeout = fs.Int("timeout-seconds", 120, "timeout in seconds");
  bool* keep = fs.Bool("keep", false, "keep the file on filesystem");
  bool* quiet = fs.Bool("quiet", false, "do not print anything to stderr");
  if (auto r = fs.Parse(args); !r) return r;

  // Standard output carries nothing but a streamed archive.
  core::log::SetOutput(stderr);
  if (!common.LogLevel->empty()) core::log::SetLevel(*common.LogLevel);

  configuration::Options opts;
  opts.ConfFile = *common.ConfFile;
  opts.EnvOverride = *common.EnvOverride;
  opts.Environment = *common.Environment;
  opts.PrintObsoleteNotices = false;
  opts.ManagedPreferences = "";
  auto conf = configuration::Load(opts);
  if (!conf)
    return core::Fail(core::Error::Wrap(
        "failed to read conf, which names the data path of the daemon diag looks for. " + conf.error().Message(),
        conf.error()));
  (*conf)->ApplyLogLevels(*common.LogLevel);
  std::string dataPath = (*conf)->General ? (*conf)->General->DataPath : std::string();
  return signalDiag(dataPath, *stream, *timeout, *profiles, *keep, *quiet);
}

}  // namespace quorvand::cmd::diag
