#include "internal/daemon/datapath.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/confined/walk_from_root.h"
#include "core/filelock/filelock.h"
#include "core/log/logger.h"
#include "internal/daemon/root_logger.h"
#include "core/owner_words.h"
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

// The data path did not exist when it was opened.
const core::Error errDataPathMissing = core::Error::Sentinel("the data path does not exist");

// What an account other than root is told when it cannot reach the data
// path: the default one is root's.
std::string accountHint(int e) {
  if (e != EACCES && e != EPERM && e != EROFS) return "";
  return fmt::format(
      ". quorvand keeps its state in the folder [general] dataPath names; an account other than root sets it to a "
      "folder of its own in its configuration (for example dataPath = {}/.quorvand)",
      [] {
        const char* home = std::getenv("HOME");
        return std::string(home != nullptr && *home != '\0' ? home : "/home/<account>");
      }());
}

const core::confined::WalkWords kDataPathWords{
    .What = "the data path",
    .Place = "the data path's place",
    .Own = "name a data path in a folder of quorvand's own (such as /var/lib/quorvand)",
    .InEveryonesFolder = true,
};

// The data path's folder itself, reached one name at a time from "/" (no
// link followed in a folder another account may write, none at all in
// its place), made first by a normal instance. Opening it changes nothing.
core::Result<std::shared_ptr<const DataFolder>> openDataPath(const std::string& dataPath, bool addon, bool& made) {
  made = false;
  auto to = core::confined::WalkFromRoot(dataPath, kDataPathWords);
  if (!to) {
    const int e = core::ErrnoOf(to.error());
    if (e == 0) return core::Fail(to.error());  // refused, in words of its own
    // What a normal instance could not do is make the folder.
    const std::string op = addon ? "open " : "mkdir ";
    const core::Error err("could not access data path. " + op + dataPath + ": " + errnoText(e) + accountHint(e));
    return core::Fail(e == ENOENT ? core::Error::Wrap(err.Message(), errDataPathMissing) : err);
  }
  const int parent = to->Folder.Get();
  if (!addon) {
    // 0700, then made so on the descriptor below whatever the umask left:
    // the folder holds positions, the lock and diagnostics archives.
    if (::mkdirat(parent, to->Name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      const int e = errno;
      return core::Fail("could not access data path. mkdir " + dataPath + ": " + errnoText(e) + accountHint(e));
    }
  }
  core::UniqueFd fd(
      ::openat(parent, to->Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd) return std::make_shared<const DataFolder>(std::move(fd), dataPath);
  const int e = errno;
  const std::string failed = "could not access data path. " + core::SysError("open", dataPath, e).Message();
  if (e == ENOENT) return core::Fail(core::Error::Wrap(failed, errDataPathMissing));
  struct stat st {};
  // O_NOFOLLOW | O_DIRECTORY on a link gives ENOTDIR on some kernels.
  if (e == ELOOP || (e == ENOTDIR && ::fstatat(parent, to->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(st.st_mode)))
    return core::Fail("the data path " + dataPath +
                      " is a symbolic link; name the folder itself in [general] dataPath (a link can be changed "
                      "to lead elsewhere)");
  if (e == ENOTDIR)
    return core::Fail("the data path " + dataPath + " is not a folder; name a folder in [general] dataPath");
  return core::Fail(failed + accountHint(e));
}

using core::AccountName;
using core::ModeOctal;

// What the daemon keeps in the data path can be read, replaced or planted
// by whoever controls the folder: it must be the daemon's user's alone.
core::Result<void> checkDataPath(const std::string& dataPath, const DataFolder& dir, bool made) {
  struct stat st {};
  if (::fstat(dir.Fd(), &st) != 0)
    return core::Fail("could not access data path. fstat " + dataPath + ": " + errnoText(errno));
  const uid_t self = ::geteuid();
  if (made && (st.st_mode & 07777) != 0700 && st.st_uid == self) {
    if (::fchmod(dir.Fd(), 0700) != 0)
      return core::Fail("could not access data path. chmod " + dataPath + ": " + errnoText(errno));
    st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  if (st.st_uid != self) {
    return core::Fail(fmt::format(
        "the data path {} is owned by {} (mode {}), not by {} that quorvand runs as: another account could read and "
        "replace the state kept there. Give it to this account (chown {} {}) or name a folder of its own in "
        "[general] dataPath",
        dataPath, AccountName(st.st_uid), ModeOctal(st.st_mode), AccountName(self), self, dataPath));
  }
  const auto writer = core::confined::OtherWriter(dir.Fd(), st);
  if (writer && writer->How == core::confined::Writer::By::kEveryone) {
    return core::Fail(fmt::format(
        "the data path {} (owner {}, mode {}) is writable by every account: any of them could replace the state "
        "kept there. Take the write permission away (chmod o-w {}, or chmod 0700 {})",
        dataPath, AccountName(st.st_uid), ModeOctal(st.st_mode), dataPath, dataPath));
  }
  if (writer) {
    logger().Warn().Printf(
        "the data path {} (owner {}, mode {}) is writable by {}, who can replace the state kept there; {} makes it "
        "quorvand's alone",
        dataPath, AccountName(st.st_uid), ModeOctal(st.st_mode), writer->Words(), writer->Fix(dataPath));
  }
  return core::Ok();
}

// The pid file, read by the log rotation of another account.
constexpr std::string_view kPIDFile = "quorvand.pid";

}  // namespace

core::Result<std::shared_ptr<const DataFolder>> waitForDataPath(const std::string& dataPath, bool addon,
                                                                const core::Context& ctx) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (attempt > 0 && !ctx.WaitFor(100ms)) break;
    bool made = false;
    auto dir = openDataPath(dataPath, addon, made);
    if (!dir) {
      if (addon && core::Is(dir.error(), errDataPathMissing)) continue;
      return core::Fail(dir.error());
    }
    if (auto r = checkDataPath(dataPath, **dir, made); !r) return core::Fail(r.error());
    return dir;
  }
  return core::Fail("could not access data path");
}

void tightenDataFolder(const DataFolder& folder) {
  struct stat st {};
  if (::fstat(folder.Fd(), &st) != 0) return;
  const mode_t folderWas = st.st_mode & 07777;
  std::vector<std::string> changed;
  std::vector<std::string> failures;
  // Group write is warned about by the check and left to the operator; the
  // read and search bits an older version gave everyone go.
  bool folderMade = false;
  if ((folderWas & 077) != 0 && (folderWas & (S_IWGRP | S_IWOTH)) == 0) {
    if (::fchmod(folder.Fd(), 0700) == 0)
      folderMade = true;
    else
      failures.push_back(core::SysError("chmod", folder.Path(), errno).Message());
  }
  // The files directly in the folder; what is not a regular file of this
  // account (a folder, a link, a FIFO) is left as it is.
  auto listed = folder.Duplicate();
  DIR* d = listed ? ::fdopendir(listed->Get()) : nullptr;
  if (d != nullptr) {
    (void)listed->Release();
    ::rewinddir(d);
    const uid_t self = ::geteuid();
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || name == kPIDFile) continue;
      auto lst = folder.Lstat(name);
      if (!lst || !S_ISREG(lst->st_mode) || lst->st_uid != self || (lst->st_mode & 077) == 0) continue;
      auto fd = folder.OpenFile(name, O_RDONLY);
      if (!fd) continue;
      struct stat fst {};
      if (::fstat(fd->Get(), &fst) != 0 || (fst.st_mode & 077) == 0) continue;
      if (::fchmod(fd->Get(), fst.st_mode & 0600) != 0) {
        failures.push_back(core::SysError("chmod", folder.PathOf(name), errno).Message());
        continue;
      }
      changed.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> parts;
  if (folderMade) parts.push_back(fmt::format("the folder is now 0700 (was {})", ModeOctal(folderWas)));
  if (!changed.empty()) {
    std::string files;
    for (const auto& n : changed) files += (files.empty() ? "" : ", ") + n;
    parts.push_back("its files are now 0600 (" + files + ")");
  }
  if (!parts.empty())
    logger().Info().Printf(
        "the data path {} was left readable by other accounts (as an older version made it): {}; quorvand's account "
        "alone reads it now",
        folder.Path(), parts.size() == 2 ? parts[0] + " and " + parts[1] : parts[0]);
  for (const auto& f : failures) logger().Warn().Printf("cannot make the data path quorvand's alone. {}", f);
}

core::Result<std::optional<std::function<void()>>> lockDataPath(const configuration::GeneralConfig& general,
                                                                std::shared_ptr<const DataFolder> folder) {
  using Release = std::optional<std::function<void()>>;
  if (general.Addon) return Release{};
  if (general.DataPathLock.has_value() && !*general.DataPathLock) return Release{};
  auto dir = core::filelock::BeneathDir(folder->Fd());
  if (!dir) return core::Fail("cannot create a lock file in " + general.DataPath + ". " + errnoText(errno));
  auto lock = core::filelock::TryLockFileIn(dir, "lock", 1s);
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

std::function<void()> writePIDFile(const std::string& environment, std::shared_ptr<const DataFolder> folder) {
  auto nothing = [] {};
  if (environment != "macos") return nothing;
  const std::string path = folder->PathOf(kPIDFile);
  auto warn = [&](const std::string& why) {
    logger().Warn().Printf("cannot write {}; the log rotation cannot tell the collector to reopen its log. {}", path,
                           why);
  };
  // A new name at every start, never one left over: made with O_EXCL.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::string tmp;
  core::Result<core::UniqueFd> fd = core::Fail("no name tried");
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = std::string(kPIDFile) + ".";
    for (int i = 0; i < 6; ++i) tmp += kLetters[seed() % (sizeof kLetters - 1)];
    tmp += ".tmp";
    fd = folder->OpenFile(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd || core::ErrnoOf(fd.error()) != EEXIST) break;
  }
  if (!fd) {
    warn(fd.error().Message());
    return nothing;
  }
  const std::string tmpPath = folder->PathOf(tmp);
  std::vector<std::string> failures;
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::write(fd->Get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
    failures.push_back("write " + tmpPath + ": " + errnoText(errno));
  if (::fchmod(fd->Get(), 0644) != 0) failures.push_back("chmod " + tmpPath + ": " + errnoText(errno));
  if (::close(fd->Release()) != 0) failures.push_back("close " + tmpPath + ": " + errnoText(errno));
  if (!failures.empty()) {
    (void)folder->Remove(tmp);
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "\n" : "") + failures[i];
    warn(joined);
    return nothing;
  }
  if (auto r = folder->Rename(tmp, kPIDFile); !r) {
    (void)folder->Remove(tmp);
    warn(r.error().Message());
    return nothing;
  }
  return [folder, path] {
    if (auto r = folder->Remove(kPIDFile); !r && !core::IsNotExist(r.error()))
      logger().Warn().Printf("cannot remove {}. {}", path, r.error().Message());
  };
}

void configureCrashOutput(const DataFolder& folder, bool addon) {
  const std::string name = addon ? "crash-addon.txt" : "crash.txt";
  const std::string previous = addon ? "crash-addon-previous.txt" : "crash-previous.txt";
  // Opened once, without waiting on what is there and refusing what is not
  // a regular file: the same descriptor is judged, rotated and registered.
  auto fd = folder.OpenFile(name, O_WRONLY | O_CREAT, 0600);
  if (!fd) {
    logger().Warn().Printf("failed to create crash output file. {}", fd.error().Message());
    return;
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) == 0 && st.st_size > 0) {
    // The trace of the last run goes to the previous name: the rename
    // replaces whatever entry is there without opening it.
    if (auto r = folder.Rename(name, previous); !r) {
      logger().Warn().Printf("failed to rotate previous crash output. {}", r.error().Message());
    } else {
      logger().Warn().Printf("previous run left a crash trace; kept as {} for the next diag", previous);
      fd = folder.OpenFile(name, O_WRONLY | O_CREAT, 0600);
      if (!fd) {
        logger().Warn().Printf("failed to create crash output file. {}", fd.error().Message());
        return;
      }
    }
  }
  if (::ftruncate(fd->Get(), 0) != 0) {
    logger().Warn().Printf("failed to create crash output file. {}",
                           core::SysError("truncate", folder.PathOf(name), errno).Message());
    return;
  }
  if (::fchmod(fd->Get(), 0600) != 0)
    logger().Debug().Printf("cannot make {} 0600. {}", folder.PathOf(name), errnoText(errno));
  // The registration keeps its own descriptor for the life of the process.
  int kept = ::fcntl(fd->Get(), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    logger().Warn().Printf("failed to set crash output. {}", errnoText(errno));
  } else {
    int old = crashFd.exchange(kept);
    if (old >= 0) ::close(old);
    installCrashHandlers();
  }
  if (::close(fd->Release()) != 0) logger().Warn().Printf("failed to close crash output file. {}", errnoText(errno));
}

}  // namespace quorvand::internal::daemon
