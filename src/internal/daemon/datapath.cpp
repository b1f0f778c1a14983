#include "internal/daemon/datapath.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/filelock/filelock.h"
#include "core/log/logger.h"
#include "internal/daemon/root_logger.h"
#include "core/syserr.h"

namespace quorvand::internal::daemon {
namespace {

using namespace std::chrono_literals;

std::string errnoText(int e) { return core::ErrnoText(e); }

// The crash file's descriptor, read by the fatal-signal handler.
std::atomic<int> crashFd{-1};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The return addresses of the calling thread's frames, innermost first, at
// most max of them. The C++ runtime's unwinder is linked into the
// executable; glibc's backtrace() would open the shared libgcc_s on its
// first call (a library load at every daemon start, since that call has to
// be made before a signal handler can rely on it).
int stackFrames(void** frames, int max) {
  struct walk {
    void** frames;
    int max;
    int n;
  } w{frames, max, 0};
  _Unwind_Backtrace(
      [](_Unwind_Context* c, void* arg) {
        auto* w = static_cast<walk*>(arg);
        const uintptr_t ip = _Unwind_GetIP(c);
        if (w->n >= w->max || ip == 0) return _URC_END_OF_STACK;
        w->frames[w->n++] = reinterpret_cast<void*>(ip);
        return _URC_NO_REASON;
      },
      &w);
  return w.n;
}

// Runs on a fatal signal: writes the signal and the stack of the faulting
// thread to the crash file and standard error, then lets the default action
// end the process. Only async-signal-safe calls (the unwinder's one-time
// set-up is done below, before the handler is installed).
void onFatalSignal(int sig) {
  const char* name = sigabbrev_np(sig);
  char head[96];
  int n = snprintf(head, sizeof head, "fatal signal SIG%s (%d)\n", name ? name : "?", sig);
  void* frames[64];
  int depth = stackFrames(frames, 64);
  for (int fd : {crashFd.load(), STDERR_FILENO}) {
    if (fd < 0) continue;
    writeAll(fd, head, static_cast<size_t>(n));
    backtrace_symbols_fd(frames, depth, fd);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void installCrashHandlers() {
  // The unwinder sets up its register tables on its first walk, which is
  // not safe inside a signal handler: walk once now.
  void* prime[1];
  stackFrames(prime, 1);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

// An open descriptor, closed when its one owner goes.
class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&&) = delete;
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The data path did not exist when it was opened.
const core::Error errDataPathMissing = core::Error::Sentinel("the data path does not exist");

// The data path's folder itself, never a link in its place; opening it
// changes nothing.
core::Result<ownedFd> openDataPath(const std::string& dataPath) {
  int fd = ::open(dataPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) return ownedFd(fd);
  const int e = errno;
  if (e == ENOENT)
    return core::Fail(
        core::Error::Wrap("could not access data path. open " + dataPath + ": " + errnoText(e), errDataPathMissing));
  struct stat st {};
  if (e == ELOOP || (e == ENOTDIR && ::lstat(dataPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
    return core::Fail("the data path " + dataPath +
                      " is a symbolic link; name the folder itself in [general] dataPath (a link can be changed "
                      "to lead elsewhere)");
  if (e == ENOTDIR)
    return core::Fail("the data path " + dataPath + " is not a folder; name a folder in [general] dataPath");
  return core::Fail("could not access data path. open " + dataPath + ": " + errnoText(e));
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// What the daemon keeps in the data path can be read, replaced or planted
// by whoever controls the folder: it must be the daemon's user's alone.
core::Result<void> checkDataPath(const std::string& dataPath, const ownedFd& dir, bool made) {
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return core::Fail("could not access data path. fstat " + dataPath + ": " + errnoText(errno));
  const uid_t self = ::geteuid();
  if (made && (st.st_mode & 07777) != 0700 && st.st_uid == self) {
    if (::fchmod(dir.get(), 0700) != 0)
      return core::Fail("could not access data path. chmod " + dataPath + ": " + errnoText(errno));
    st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  if (st.st_uid != self) {
    return core::Fail(fmt::format(
        "the data path {} is owned by {} (mode {}), not by {} that quorvand runs as: another account could read and "
        "replace the state kept there. Give it to this account (chown {} {}) or name a folder of its own in "
        "[general] dataPath",
        dataPath, userName(st.st_uid), modeText(st.st_mode), userName(self), self, dataPath));
  }
  if (st.st_mode & S_IWOTH) {
    return core::Fail(fmt::format(
        "the data path {} (owner {}, mode {}) is writable by every account: any of them could replace the state "
        "kept there. Take the write permission away (chmod o-w {}, or chmod 0700 {})",
        dataPath, userName(st.st_uid), modeText(st.st_mode), dataPath, dataPath));
  }
  if (st.st_mode & S_IWGRP) {
    logger().Warn().Printf(
        "the data path {} (owner {}, mode {}) is writable by its group (gid {}): its members can replace the state "
        "kept there; chmod g-w {} makes it quorvand's alone",
        dataPath, userName(st.st_uid), modeText(st.st_mode), st.st_gid, dataPath);
  }
  return core::Ok();
}

}  // namespace

core::Result<void> waitForDataPath(const std::string& dataPath, bool addon, const core::Context& ctx) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (attempt > 0 && !ctx.WaitFor(100ms)) break;
    bool made = false;
    if (!addon) {
      // 0700, then made so on the descriptor below whatever the umask left:
      // the folder holds positions, the lock and diagnostics archives.
      if (::mkdir(dataPath.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return core::Fail("could not access data path. mkdir " + dataPath + ": " + errnoText(errno));
      }
    }
    auto dir = openDataPath(dataPath);
    if (!dir) {
      if (addon && core::Is(dir.error(), errDataPathMissing)) continue;
      return core::Fail(dir.error());
    }
    return checkDataPath(dataPath, *dir, made);
  }
  return core::Fail("could not access data path");
}

core::Result<std::optional<std::function<void()>>> lockDataPath(const configuration::GeneralConfig& general) {
  using Release = std::optional<std::function<void()>>;
  if (general.Addon) return Release{};
  if (general.DataPathLock.has_value() && !*general.DataPathLock) return Release{};
  auto path = (std::filesystem::path(general.DataPath) / "lock").string();
  auto lock = core::filelock::TryLockFile(path, 1s);
  if (!lock) {
    if (core::Is(lock.error(), core::filelock::ErrTimeout)) {
      return core::Fail("the data path " + general.DataPath + " is locked by another quorvand instance");
    }
    // Without the lock a second daemon could share the path and diag could
    // not find this one: a lock refused (a link or no regular file in its
    // place) ends the start.
    return core::Fail("cannot create a lock file in " + general.DataPath + ". " + lock.error().Message());
  }
  auto held = std::make_shared<core::filelock::Lock>(std::move(*lock));
  return Release{[held] {
    if (auto r = held->Close(); !r) logger().Debug().Printf("failed to close locked file. {}", r.error().Message());
  }};
}

std::function<void()> writePIDFile(const std::string& environment, const std::string& dataPath) {
  auto nothing = [] {};
  if (environment != "macos") return nothing;
  std::string path = (std::filesystem::path(dataPath) / "quorvand.pid").string();
  auto warn = [&](const std::string& why) {
    logger().Warn().Printf("cannot write {}; the log rotation cannot tell the collector to reopen its log. {}", path,
                           why);
  };
  std::string tmpl = (std::filesystem::path(dataPath) / "quorvand.pid.XXXXXX.tmp").string();
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    warn("open " + tmpl + ": " + errnoText(errno));
    return nothing;
  }
  std::vector<std::string> failures;
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
    failures.push_back("write " + tmpl + ": " + errnoText(errno));
  if (::fchmod(fd, 0644) != 0) failures.push_back("chmod " + tmpl + ": " + errnoText(errno));
  if (::close(fd) != 0) failures.push_back("close " + tmpl + ": " + errnoText(errno));
  if (!failures.empty()) {
    ::unlink(tmpl.c_str());
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "\n" : "") + failures[i];
    warn(joined);
    return nothing;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    warn("rename " + tmpl + " " + path + ": " + errnoText(e));
    return nothing;
  }
  return [path] {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      logger().Warn().Printf("cannot remove {}. remove {}: {}", path, path, errnoText(errno));
  };
}

void configureCrashOutput(const std::string& dataPath, bool addon) {
  std::string name = addon ? "crash-addon.txt" : "crash.txt";
  std::string previous = addon ? "crash-addon-previous.txt" : "crash-previous.txt";
  auto dir = std::filesystem::path(dataPath);
  std::string file = (dir / name).string();
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > 0) {
    std::string prev = (dir / previous).string();
    if (::rename(file.c_str(), prev.c_str()) != 0) {
      logger().Warn().Printf("failed to rotate previous crash output. rename {} {}: {}", file, prev,
                             errnoText(errno));
    } else {
      logger().Warn().Printf("previous run left a crash trace; kept as {} for the next diag", previous);
    }
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logger().Warn().Printf("failed to create crash output file. open {}: {}", file, errnoText(errno));
    return;
  }
  // The registration keeps its own descriptor for the life of the process.
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    logger().Warn().Printf("failed to set crash output. {}", errnoText(errno));
  } else {
    int old = crashFd.exchange(kept);
    if (old >= 0) ::close(old);
    installCrashHandlers();
  }
  if (::close(fd) != 0) logger().Warn().Printf("failed to close crash output file. {}", errnoText(errno));
}

}  // namespace quorvand::internal::daemon
