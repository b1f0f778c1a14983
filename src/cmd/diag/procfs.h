// Finding the running daemon: the `monitor` process of this program that
// holds the lock of a data path, found through the kernel's lock table and
// the per-process entries of a proc file system, proven to be a quorvand
// build by the build record of its executable, and signalled only through a
// process handle taken between two searches that agree.
//
//   auto [pid, dir] = *signalHostDaemon("/var/lib/quorvand", SIGUSR1);
//
// Nothing is written below the proc root. A holder that is not this program
// (or is another build of it) ends its search path at once and is never
// signalled; without a process handle only PID 1 is signalled by its pid.
// Failures along one search path become notes of the final "cannot find the
// running quorvand daemon: ..." error.
//
// A procFS is used by one thread; every operation reads the proc file system
// afresh.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd::diag {

// The identity of a locked file as the kernel's lock table prints it.
struct lockID {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t ino = 0;
  bool operator==(const lockID&) const = default;
};

// The exclusive whole-file locks of each holder pid, in table order.
using lockTable = std::map<int, std::vector<lockID>>;

struct foundDaemon {
  int pid = 0;
  lockID lock;           // zero when accepted as PID 1 without a lock
  std::string lockPath;  // as this command resolved it; empty when found
                         // through the holder's working directory or as PID 1
};

// No daemon along one search path; never shown.
extern const core::Error errNotDaemon;

// The process operations, replaceable for tests.
using OpenHandle = std::function<core::Result<int>(const std::string& root, int pid)>;
using SignalHandle = std::function<core::Result<void>(int handle, int sig)>;
using SignalPID = std::function<core::Result<void>(int pid, int sig)>;

class procFS {
 public:
  // A view of the proc file system at root for the process self whose
  // executable names modulePath; unset operations are the system's.
  procFS(std::string root, int self, std::string modulePath, OpenHandle open = {}, SignalHandle signal = {},
         SignalPID kill = {});

  // Finds, confirms and signals the daemon of dataPath; returns its pid and
  // the directory in which it writes its archive, as this command sees it.
  core::Result<std::pair<int, std::string>> signalDaemon(const std::string& dataPath, int sig);

  core::Result<foundDaemon> findDaemon(const std::string& dataPath);
  core::Result<void> recheck(const foundDaemon& f, const std::string& dataPath);
  core::Result<std::string> dataDir(const foundDaemon& f, const std::string& dataPath);

  core::Result<void> ownNamespace();
  core::Result<lockTable> flocks();
  core::Result<std::pair<lockID, struct stat>> identify(const std::string& path);
  core::Result<foundDaemon> holderHere(const std::string& dataPath, const lockTable& table, std::set<int>& refused);
  core::Result<foundDaemon> holderThere(const std::string& dataPath, const lockTable& table, std::set<int>& refused);
  core::Result<bool> holdsNow(int pid, const lockID& want, const struct stat& st);
  // The lock found, nothing when none.
  core::Result<std::optional<lockID>> lockedAt(int pid, const std::string& lockPath, const std::vector<lockID>& listed);
  std::optional<lockID> fdLock(int pid, const std::string& fd);
  core::Result<void> isDaemon(int pid, const std::string& lockPath);
  core::Result<foundDaemon> containerDaemon();
  core::Result<void> sameView(int pid);
  core::Result<std::vector<std::string>> cmdline(int pid);
  core::Result<std::string> mainPathOf(int pid);
  // root/<pid>/<name>; pid < 0 gives root/self/<name>.
  std::string path(int pid, std::string_view name) const;

 private:
  std::string root_;
  int self_;
  std::string modulePath_;
  OpenHandle open_;
  SignalHandle signal_;
  SignalPID kill_;
};

// The view of /proc for this process, with the module path of its own
// build record; fails when the executable carries none.
core::Result<procFS> hostProc();

// hostProc, then signalDaemon.
core::Result<std::pair<int, std::string>> signalHostDaemon(const std::string& dataPath, int sig);

// One lock-table line (also the text after "lock:" in fdinfo): the holder's
// pid and the lock, or nothing for a line of another class, mode or type,
// a waiter's line, or a malformed one.
std::optional<std::pair<int, lockID>> parseFlock(std::string_view line);
// "major:minor" in base; nothing without the ":" or when a half fails.
std::optional<std::pair<uint32_t, uint32_t>> parseDevice(std::string_view text, int base);
// Arguments joined with blanks, cut at 80 bytes with "..."; "a process with
// no command line" for none.
std::string describe(const std::vector<std::string>& args);
// EACCES or EPERM errors get "(run diag as root, or as the user the daemon
// runs as)" appended; others come back unchanged.
core::Error permissionHint(const core::Error& err);
core::Result<int> openPidfd(const std::string& root, int pid);
core::Result<void> pidfdSignal(int handle, int sig);

}  // namespace quorvand::cmd::diag
