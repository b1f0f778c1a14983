/*
 * Finds the process that holds the flock on a data path's lock file and signals it, working from
 * procfs. Control enters at signalHostDaemon, which builds a procFS and calls signalDaemon. The
 * search matches the kernel's lock table against the lock file as seen from here, then against
 * paths relative to the holders' working directories, and finally considers PID 1. A candidate
 * must also look like the daemon by its command line and build record. Signalling depends on
 * order: a handle to the process is opened first, the search is repeated, and only then is the
 * signal sent.
 */
#include "cmd/diag/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/filelock/table.h"
#include "core/syserr.h"
#include "core/readfile.h"
#include "core/text/numbers.h"
#include "internal/version/build_record.h"

namespace quorvand::cmd::diag {

// Means "nothing found this way, go on". findDaemon drops this error silently and keeps the text
// of other errors for its final message, so an error worth showing to the user must not be this
// one.
const core::Error errNotDaemon = core::Error::Sentinel("not a quorvand daemon");

namespace {

// Starts with a space because it is appended directly to an error message.
constexpr std::string_view kPermissionHint = " (run diag as root, or as the user the daemon runs as)";
constexpr size_t kDescribeLimit = 80;

// Keeps the error number as a detail beside the text, because signalDaemon decides by number
// between an exited process, a missing system call and a refusal.
core::Error errnoError(std::string_view op, int err) {
  return core::Error::WithDetail<std::error_code>(fmt::format("{}: {}", op, core::ErrnoText(err)),
                                                  std::error_code(err, std::generic_category()));
}

// An error whose text is given and which wraps both a and b ("%w: %w").
core::Error wrapBoth(std::string message, const core::Error& a, const core::Error& b) {
  return core::Error::WithDetail<int>(std::move(message), 0, {a, b});
}

// readlink writes no terminating zero, so the returned count is what sets the string's length.
core::Result<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return core::Fail(core::SysError("readlink", path, errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Follows links. For an entry under /proc/PID/fd this describes the open file itself, not the
// link, which holdsNow relies on.
core::Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  return st;
}

// Entries of a directory in byte order of their names.
core::Result<std::vector<std::string>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return core::Fail(core::SysError("open", path, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  // The order is textual, not numeric: descriptor "10" comes before "2".
  std::sort(out.begin(), out.end());
  return out;
}

// Splits at runs of white space, so leading, trailing and repeated blanks give no empty fields.
// The results are views into s, whose text must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f", i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(" \t\r\n\v\f", b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// A final newline adds no empty last line, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". The views point into text's buffer, so the caller keeps the file contents in a
// variable while looping.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Works on the text alone and resolves no symbolic links. "/a/b/../" becomes "/a/" and then "/a";
// a lone "/" stays, and an empty path becomes ".".
std::string cleanPath(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// A leading slash in b does not replace a: "/a" and "/b" give "/a/b". Callers therefore test for
// an absolute path first where that matters.
std::string joinPath(const std::string& a, const std::string& b) { return cleanPath(a + "/" + b); }

bool isPermission(const core::Error& err) {
  int e = core::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Gives the form that the kill command takes after its dash, for the advice at the end of
// signalDaemon.
std::string signalShortName(int sig) {
  if (sig == SIGUSR1) return "USR1";
  if (sig == SIGUSR2) return "USR2";
  return std::to_string(sig);
}

// Owns a descriptor until the end of the scope, so early returns close it too. A negative value
// means that nothing is held.
class handleCloser {
 public:
  explicit handleCloser(int fd) : fd_(fd) {}
  ~handleCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

// Reads "major:minor" in the given base: "8:1" in base 10 gives 8 and 1. A missing colon or a bad
// number on either side gives nullopt, never half a pair.
std::optional<std::pair<uint32_t, uint32_t>> parseDevice(std::string_view text, int base) {
  size_t c = text.find(':');
  if (c == std::string_view::npos) return std::nullopt;
  auto major = core::text::ParseWhole<uint32_t>(text.substr(0, c), base);
  auto minor = core::text::ParseWhole<uint32_t>(text.substr(c + 1), base);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// Accepts only an advisory write lock of kind FLOCK with a positive pid. Read locks, POSIX locks
// and lines that name no process give nullopt, so callers can pass any line.
std::optional<std::pair<int, lockID>> parseFlock(std::string_view line) {
  const auto l = core::filelock::ParseTableLine(line);
  if (!l || l->kind != "FLOCK" || !l->advisory || !l->write || l->pid <= 0) return std::nullopt;
  return std::pair{l->pid, lockID{l->major, l->minor, l->ino}};
}

std::string describe(const std::vector<std::string>& args) {
  if (args.empty()) return "a process with no command line";
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  // The limit counts bytes of the joined text, and the dots come on top: a command line of 200
  // bytes is shown as 83.
  if (out.size() > kDescribeLimit) out = out.substr(0, kDescribeLimit) + "...";
  return out;
}

// Adds the advice only to permission errors and returns others unchanged. The original is wrapped
// rather than replaced, so its cause can still be examined.
core::Error permissionHint(const core::Error& err) {
  if (!isPermission(err)) return err;
  return core::Error::Wrap(err.Message() + std::string(kPermissionHint), err);
}

// Returns a descriptor that the caller must close. Only ENOSYS and EPERM lead to the fallback;
// other failures, such as ESRCH for a process that is gone, are returned with their number.
core::Result<int> openPidfd(const std::string& root, int pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
  int e = errno;
  if (e == ENOSYS || e == EPERM) {
    // The kernel accepts a process's proc directory as a handle for
    // signalling where pidfd_open is missing or refused.
    std::string dir = root + "/" + std::to_string(pid);
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return core::Fail(core::SysError("open", dir, errno));
    return d;
  }
  return core::Fail(errnoError("pidfd_open", e));
}

// Accepts either kind of descriptor that openPidfd returns. The null argument leaves the signal
// information to the kernel, as with a plain kill.
core::Result<void> pidfdSignal(int handle, int sig) {
  if (::syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) != 0)
    return core::Fail(errnoError("pidfd_send_signal", errno));
  return core::Ok();
}

// An empty function argument selects the real system call, so a caller can replace any of the
// three operations, and the procfs root, separately.
procFS::procFS(std::string root, int self, std::string modulePath, OpenHandle open, SignalHandle signal, SignalPID kill)
    : root_(std::move(root)),
      self_(self),
      modulePath_(std::move(modulePath)),
      open_(open ? std::move(open) : OpenHandle(openPidfd)),
      signal_(signal ? std::move(signal) : SignalHandle(pidfdSignal)),
      kill_(kill ? std::move(kill) : SignalPID([](int pid, int sig) -> core::Result<void> {
        if (::kill(pid, sig) != 0) return core::Fail(errnoError("kill", errno));
        return core::Ok();
      })) {}

// A negative pid selects "self". Pid 0 is not special and would name a directory "0".
std::string procFS::path(int pid, std::string_view name) const {
  return root_ + "/" + (pid < 0 ? std::string("self") : std::to_string(pid)) + "/" + std::string(name);
}

// Makes sure that procfs and this command number processes alike; otherwise a pid read from a file
// could name a different process when signalled.
core::Result<void> procFS::ownNamespace() {
  if (auto status = core::ReadFile(path(-1, "status"))) {
    for (std::string_view line : lines(*status)) {
      if (!line.starts_with("NStgid:")) continue;
      auto f = fields(line.substr(7));
      // NStgid lists this process's number in each nested PID namespace, starting with that of the
      // procfs mount. A single number equal to our own pid proves a match. "4242 7" means that
      // procfs calls us 4242 while we call ourselves 7, so the search must stop.
      if (f.size() == 1 && f[0] == std::to_string(self_)) return core::Ok();
      std::string joined;
      for (size_t i = 0; i < f.size(); ++i) joined += (i ? ", then " : "") + std::string(f[i]);
      return core::Fail(fmt::format("{} numbers processes in another PID namespace than this command's (this command "
                                    "is {} there)",
                                    root_, joined));
    }
  }
  // Reached when the status file is unreadable or has no NStgid line. PID 1 of this procfs belongs
  // to the namespace that the mount numbers, so its namespace link is compared with our own. If
  // either link is unreadable the question stays open, which is an error and not a match.
  auto own = readLink(path(-1, "ns/pid"));
  auto first = readLink(path(1, "ns/pid"));
  if (!own || !first) {
    std::vector<core::Error> errs;
    if (!own) errs.push_back(own.error());
    if (!first) errs.push_back(first.error());
    core::Error joined = errs.size() == 1 ? errs[0] : core::Error::Join(errs);
    core::Error hinted = permissionHint(joined);
    return core::Fail(core::Error::Wrap(
        fmt::format("cannot tell which PID namespace {} numbers processes in: {}", root_, hinted.Message()), hinted));
  }
  if (*own != *first)
    return core::Fail(fmt::format("{} numbers processes in another PID namespace than this command's ({}, not {})",
                                  root_, *first, *own));
  return core::Ok();
}

// Groups the table by pid, since one process can hold several locks. Lines that parseFlock rejects
// are dropped, so an empty table is a valid result.
core::Result<lockTable> procFS::flocks() {
  auto text = core::ReadFile(root_ + "/locks");
  if (!text)
    return core::Fail(core::Error::Wrap("cannot read the kernel's lock table: " + text.error().Message(), text.error()));
  lockTable table;
  for (std::string_view line : lines(*text)) {
    if (auto p = parseFlock(line)) table[p->first].push_back(p->second);
  }
  return table;
}

// Returns the file's identity as the lock table prints it, together with its stat data. The device
// number comes from mountinfo because on some filesystems, btrfs among them, stat reports a
// different device from the one in the lock table.
core::Result<std::pair<lockID, struct stat>> procFS::identify(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", file, errno));
  // The descriptor must stay open while its fdinfo entry is read below, so it is closed only on
  // leaving the method.
  handleCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(core::SysError("stat", file, errno));
  std::string mntID;
  if (auto info = core::ReadFile(path(-1, "fdinfo/" + std::to_string(fd)))) {
    for (std::string_view line : lines(*info)) {
      if (!line.starts_with("mnt_id:")) continue;
      auto f = fields(line.substr(7));
      mntID = f.empty() ? "" : std::string(f[0]);
    }
  }
  std::optional<std::pair<uint32_t, uint32_t>> dev;
  bool matched = false;
  if (!mntID.empty()) {
    if (auto mounts = core::ReadFile(path(-1, "mountinfo"))) {
      for (std::string_view line : lines(*mounts)) {
        auto f = fields(line);
        // The first field of a mountinfo line is the mount id and the third its device. For mount
        // id 29, the line "29 1 8:1 / / rw" gives device 8:1.
        if (f.size() < 3 || f[0] != mntID) continue;
        matched = true;
        dev = parseDevice(f[2], 10);
        break;
      }
    }
  }
  // A guessed device could match another process's lock, so an unknown mount is an error here and
  // no fallback to the stat device is tried.
  if (mntID.empty() || !matched || !dev)
    return core::Fail(fmt::format("cannot find the mount of {} (mount id \"{}\")", file, mntID));
  return std::pair{lockID{dev->first, dev->second, static_cast<uint64_t>(st.st_ino)}, st};
}

std::optional<lockID> procFS::fdLock(int pid, const std::string& fd) {
  auto info = core::ReadFile(path(pid, "fdinfo/" + fd));
  if (!info) return std::nullopt;
  for (std::string_view line : lines(*info)) {
    if (!line.starts_with("lock:")) continue;
    auto p = parseFlock(line.substr(5));
    // A descriptor inherited through fork shows the same lock, listed under the pid that took it.
    // Requiring that pid to match keeps a child from being mistaken for the holder.
    if (p && p->first == pid) return p->second;
  }
  return std::nullopt;
}

// Confirms a table entry against the process's open descriptors, since the table is a snapshot and
// may be out of date. A process that has gone gives false, while an unreadable directory gives an
// error, so the caller can note the refusal.
core::Result<bool> procFS::holdsNow(int pid, const lockID& want, const struct stat& st) {
  auto entries = listDir(path(pid, "fd"));
  if (!entries) {
    if (core::IsNotExist(entries.error())) return false;
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    std::string link = path(pid, "fd/" + e);
    auto target = readLink(link);
    // The name is checked first to avoid reading fdinfo for unrelated descriptors. A deleted lock
    // file does not pass, as its link then ends in "lock (deleted)".
    if (!target || baseName(*target) != "lock") continue;
    auto l = fdLock(pid, e);
    if (!l || !(*l == want)) continue;
    auto s = statPath(link);
    // Compares stat data with stat data, so the device numbers come from the same source on both
    // sides, unlike the lock identity checked above.
    if (!s || s->st_dev != st.st_dev || s->st_ino != st.st_ino) continue;
    return true;
  }
  return false;
}

// Used when the lock file's path is known only from the holder's side. No file is opened here to
// compare with, so the link text must equal lockPath and the descriptor's lock must be among those
// the table listed for this pid. An empty optional means no match.
core::Result<std::optional<lockID>> procFS::lockedAt(int pid, const std::string& lockPath,
                                                     const std::vector<lockID>& listed) {
  auto entries = listDir(path(pid, "fd"));
  if (!entries) {
    if (core::IsNotExist(entries.error())) return std::optional<lockID>{};
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    auto target = readLink(path(pid, "fd/" + e));
    if (!target || *target != lockPath) continue;
    auto l = fdLock(pid, e);
    if (l && std::find(listed.begin(), listed.end(), *l) != listed.end()) return l;
  }
  return std::optional<lockID>{};
}

// Arguments are separated by zero bytes and the last one is terminated too, so trailing zeros are
// removed first: "q\0monitor\0" gives "q" and "monitor". An empty file, as for a kernel thread,
// gives an empty list.
core::Result<std::vector<std::string>> procFS::cmdline(int pid) {
  auto text = core::ReadFile(path(pid, "cmdline"));
  if (!text) return std::unexpected(text.error());
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  std::vector<std::string> args;
  if (s.empty()) return args;
  for (;;) {
    size_t z = s.find('\0');
    args.emplace_back(s.substr(0, z));
    if (z == std::string_view::npos) break;
    s.remove_prefix(z + 1);
  }
  return args;
}

// Has three results: the recorded path, an empty string when no build record could be read, and an
// error only when permission was denied. Callers must treat the empty string as "unknown program".
core::Result<std::string> procFS::mainPathOf(int pid) {
  auto rec = internal::version::ReadBuildRecord(path(pid, "exe"));
  if (!rec) {
    if (isPermission(rec.error())) {
      core::Error hinted = permissionHint(rec.error());
      return core::Fail(core::Error::Wrap("cannot read its executable: " + hinted.Message(), hinted));
    }
    return std::string();
  }
  return rec->Path;
}

core::Result<void> procFS::isDaemon(int pid, const std::string& lockPath) {
  auto args = cmdline(pid);
  // The process may have exited meanwhile, so this counts as nothing found and the search goes on
  // without a note.
  if (!args) return core::Fail(errNotDaemon);
  if (args->size() < 2 || (*args)[1] != "monitor")
    return core::Fail(fmt::format("pid {}, {}, holds {} but is not a quorvand daemon", pid, describe(*args), lockPath));
  auto module = mainPathOf(pid);
  if (!module)
    return core::Fail(core::Error::Wrap(fmt::format("pid {}: {}", pid, module.error().Message()), module.error()));
  // Both the subcommand and the build path must match. The path tells this program from another
  // one that merely takes "monitor" as its first argument.
  if (*module == modulePath_) return core::Ok();
  std::string head = fmt::format("pid {}, {}, holds {} but is not a quorvand build: ", pid, describe(*args), lockPath);
  if (module->empty()) return core::Fail(head + "its executable carries no build information");
  return core::Fail(head + "it was built from " + *module);
}

// Looks for the holder of the lock file as this command sees it. The first process confirmed to
// hold it settles the result: if it fails isDaemon, that error is returned and no further pid is
// tried.
core::Result<foundDaemon> procFS::holderHere(const std::string& dataPath, const lockTable& table,
                                             std::set<int>& refused) {
  std::string lockPath = joinPath(dataPath, "lock");
  if (!lockPath.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      core::Error err = core::SysError("getcwd", ".", errno);
      return core::Fail(core::Error::Wrap("cannot tell this command's working directory: " + err.Message(), err));
    }
    lockPath = joinPath(cwd, lockPath);
  }
  auto id = identify(lockPath);
  if (!id) {
    // A missing lock file is not yet a failure, because a relative data path may still exist under
    // the holder's own working directory.
    if (core::IsNotExist(id.error())) return core::Fail(errNotDaemon);
    core::Error hinted = permissionHint(id.error());
    return core::Fail(
        core::Error::Wrap(fmt::format("cannot tell which file {} is: {}", lockPath, hinted.Message()), hinted));
  }
  for (const auto& [pid, locks] : table) {
    if (pid == self_ || std::find(locks.begin(), locks.end(), id->first) == locks.end()) continue;
    auto holds = holdsNow(pid, id->first, id->second);
    if (!holds) {
      // Processes that may not be examined are collected instead of ending the loop, so a later
      // one can still match and findDaemon can list the refused pids if nothing does.
      if (isPermission(holds.error())) refused.insert(pid);
      continue;
    }
    if (!*holds) continue;
    if (auto r = isDaemon(pid, lockPath); !r) return std::unexpected(r.error());
    return foundDaemon{pid, id->first, lockPath};
  }
  return core::Fail(errNotDaemon);
}

// Resolves a relative data path against each lock holder's working directory: "data" for a process
// in /srv means /srv/data/lock. The path is the holder's view and may mean another file here, so
// lockPath stays empty in the result, which makes dataDir compare the two views first.
core::Result<foundDaemon> procFS::holderThere(const std::string& dataPath, const lockTable& table,
                                              std::set<int>& refused) {
  for (const auto& [pid, locks] : table) {
    if (pid == self_) continue;
    auto cwd = readLink(path(pid, "cwd"));
    if (!cwd) {
      if (isPermission(cwd.error())) refused.insert(pid);
      continue;
    }
    std::string lockPath = joinPath(joinPath(*cwd, dataPath), "lock");
    auto at = lockedAt(pid, lockPath, locks);
    if (!at) {
      if (isPermission(at.error())) refused.insert(pid);
      continue;
    }
    if (!*at) continue;
    if (auto r = isDaemon(pid, lockPath); !r) return std::unexpected(r.error());
    return foundDaemon{pid, **at, ""};
  }
  return core::Fail(errNotDaemon);
}

// Last resort, which needs no lock: PID 1 is accepted by its command line and build record alone.
// The lock in the result stays at its default, so recheck compares two defaults when PID 1 is
// found this way twice.
core::Result<foundDaemon> procFS::containerDaemon() {
  if (self_ == 1) return core::Fail("this command is PID 1");
  auto args = cmdline(1);
  if (!args)
    return core::Fail(core::Error::Wrap("cannot read PID 1's command line: " + args.error().Message(), args.error()));
  if (args->size() < 2 || (*args)[1] != "monitor")
    return core::Fail(fmt::format("PID 1 is {}, not a quorvand daemon", describe(*args)));
  auto module = mainPathOf(1);
  if (!module)
    return core::Fail(
        core::Error::Wrap("cannot tell whether PID 1 runs quorvand: " + module.error().Message(), module.error()));
  if (*module != modulePath_) return core::Fail(fmt::format("PID 1 is {}, which is not a quorvand build", describe(*args)));
  return foundDaemon{1, {}, ""};
}

// Tries the ways from strongest to weakest evidence and returns the first hit. Reasons for the
// misses gather in notes and are shown together if all fail. Only a mismatch of PID namespaces
// ends the search at once.
core::Result<foundDaemon> procFS::findDaemon(const std::string& dataPath) {
  if (auto r = ownNamespace(); !r)
    return core::Fail(
        core::Error::Wrap("cannot find the running quorvand daemon: " + r.error().Message(), r.error()));
  std::vector<std::string> notes;
  std::set<int> refused;
  lockTable table;
  // An unreadable lock table is noted but not fatal: the table stays empty, the holder searches
  // find nobody, and PID 1 is still tried.
  if (auto t = flocks())
    table = std::move(*t);
  else
    notes.push_back(t.error().Message());
  auto take = [&notes](const core::Result<foundDaemon>& r) -> bool {
    if (r) return true;
    if (!core::Is(r.error(), errNotDaemon)) notes.push_back(r.error().Message());
    return false;
  };
  if (auto r = holderHere(dataPath, table, refused); take(r)) return r;
  // An absolute path does not depend on a working directory, so the second search could add
  // nothing for it.
  if (!dataPath.starts_with('/')) {
    if (auto r = holderThere(dataPath, table, refused); take(r)) return r;
  }
  if (!refused.empty()) {
    std::string pids;
    for (int p : refused) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
    notes.push_back(fmt::format(
        "cannot look into the lock holders {}: permission denied (run diag as root, or as the user the daemon runs as)",
        pids));
  }
  if (notes.empty()) notes.push_back(fmt::format("no quorvand daemon holds the lock of data path {}", dataPath));
  auto pid1 = containerDaemon();
  if (pid1) return pid1;
  notes.push_back(pid1.error().Message());
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
  return core::Fail("cannot find the running quorvand daemon: " + joined);
}

// Checks that a path taken from the daemon's side names the same place here. The mount namespace
// and the root directory are both compared, since a process in the same namespace can still run
// under a changed root.
core::Result<void> procFS::sameView(int pid) {
  auto unreadable = [pid](std::vector<core::Error> errs) {
    core::Error joined = errs.size() == 1 ? errs[0] : core::Error::Join(errs);
    core::Error hinted = permissionHint(joined);
    return core::Error::Wrap(
        fmt::format("cannot tell whether quorvand pid {} sees files as this command does: {}", pid, hinted.Message()),
        hinted);
  };
  auto own = readLink(path(-1, "ns/mnt"));
  auto its = readLink(path(pid, "ns/mnt"));
  if (!own || !its) {
    std::vector<core::Error> errs;
    if (!own) errs.push_back(own.error());
    if (!its) errs.push_back(its.error());
    return core::Fail(unreadable(errs));
  }
  if (*own != *its)
    return core::Fail(
        fmt::format("quorvand pid {} runs in another mount namespace: run diag where it runs (in its container)", pid));
  auto ownRoot = statPath(path(-1, "root"));
  auto itsRoot = statPath(path(pid, "root"));
  if (!ownRoot || !itsRoot) {
    std::vector<core::Error> errs;
    if (!ownRoot) errs.push_back(ownRoot.error());
    if (!itsRoot) errs.push_back(itsRoot.error());
    return core::Fail(unreadable(errs));
  }
  if (ownRoot->st_dev != itsRoot->st_dev || ownRoot->st_ino != itsRoot->st_ino)
    return core::Fail(fmt::format("quorvand pid {} runs under another root directory: run diag where it runs", pid));
  return core::Ok();
}

// A filled lockPath was already opened from this side, so its parent is used directly:
// "/data/lock" gives "/data" and "/lock" gives "/". Otherwise sameView must succeed before the
// daemon's own view of the path is used.
core::Result<std::string> procFS::dataDir(const foundDaemon& f, const std::string& dataPath) {
  if (!f.lockPath.empty()) {
    size_t s = f.lockPath.rfind('/');
    if (s == std::string::npos) return std::string(".");
    return s == 0 ? std::string("/") : f.lockPath.substr(0, s);
  }
  if (auto r = sameView(f.pid); !r) return std::unexpected(r.error());
  if (dataPath.starts_with('/')) return cleanPath(dataPath);
  auto cwd = readLink(path(f.pid, "cwd"));
  if (!cwd) {
    core::Error hinted = permissionHint(cwd.error());
    return core::Fail(core::Error::Wrap(
        fmt::format("cannot read the working directory of quorvand pid {}: {}", f.pid, hinted.Message()), hinted));
  }
  return joinPath(*cwd, dataPath);
}

// Repeats the whole search and demands the same pid with the same lock. A daemon restarted in
// between has another pid and is refused.
core::Result<void> procFS::recheck(const foundDaemon& f, const std::string& dataPath) {
  auto again = findDaemon(dataPath);
  if (!again) return std::unexpected(again.error());
  if (again->pid != f.pid || !(again->lock == f.lock))
    return core::Fail(fmt::format("found pid {} this time", again->pid));
  return core::Ok();
}

// Returns the pid and the data directory once the signal has been sent. The directory is worked
// out beforehand, so a path that cannot be resolved stops the call before anything is signalled.
core::Result<std::pair<int, std::string>> procFS::signalDaemon(const std::string& dataPath, int sig) {
  auto found = findDaemon(dataPath);
  if (!found) return std::unexpected(found.error());
  auto dir = dataDir(*found, dataPath);
  if (!dir) return std::unexpected(dir.error());
  const int pid = found->pid;
  const core::Error exited(fmt::format("the quorvand daemon (pid {}) exited while diag looked it up", pid));

  std::optional<core::Error> openErr, sendErr;
  int handle = -1;
  if (auto h = open_(root_, pid)) {
    handle = *h;
  } else {
    int e = core::ErrnoOf(h.error());
    // Either number means that the process is gone: ESRCH from pidfd_open, ENOENT from its missing
    // proc directory. Other errors are kept, because PID 1 can still be signalled without a
    // handle.
    if (e == ESRCH || e == ENOENT) return core::Fail(exited);
    openErr = h.error();
  }
  handleCloser closer(handle);

  // Must run after the handle is opened. The pid could have passed to a new process between the
  // first search and the open, but the handle stays bound to one process, so finding the daemon at
  // that pid again ties the handle to it.
  if (auto r = recheck(*found, dataPath); !r)
    return core::Fail(wrapBoth(exited.Message() + ": " + r.error().Message(), exited, r.error()));

  if (handle >= 0) {
    auto sent = signal_(handle, sig);
    if (sent) return std::pair{pid, *dir};
    int e = core::ErrnoOf(sent.error());
    if (e == ESRCH) return core::Fail(exited);
    // Only ENOSYS and EPERM go on to the steps below, as they can mean that this way of signalling
    // is unavailable. Another number is final.
    if (e != ENOSYS && e != EPERM)
      return core::Fail(core::Error::Wrap(
          fmt::format("cannot signal the quorvand daemon (pid {}): {}", pid, sent.error().Message()), sent.error()));
    sendErr = sent.error();
  }
  // A plain kill by number is acceptable only here: PID 1 lives as long as its PID namespace, so
  // its number cannot pass to another process. Any other pid could be reused before the kill.
  if (pid == 1) {
    auto k = kill_(1, sig);
    if (k) return std::pair{pid, *dir};
    core::Error hinted = permissionHint(k.error());
    return core::Fail(core::Error::Wrap("cannot signal the quorvand daemon (PID 1): " + hinted.Message(), hinted));
  }
  std::vector<core::Error> kept;
  if (openErr) kept.push_back(*openErr);
  if (sendErr) kept.push_back(*sendErr);
  // Exactly one error is kept at this point: without a handle nothing was sent, and with a handle
  // the open did not fail.
  core::Error why = kept.size() == 1 ? kept[0] : core::Error::Join(kept);
  return core::Fail(core::Error::Wrap(
      fmt::format("found the quorvand daemon, pid {}, but cannot signal it safely: no pidfd (Linux 5.1 or later, not "
                  "blocked by a seccomp profile, and run as root or the daemon's user): {}; signal it yourself with "
                  "`kill -{} {}`, and its archive appears in {}",
                  pid, why.Message(), signalShortName(sig), pid, *dir),
      why));
}

core::Result<procFS> hostProc() {
  auto rec = internal::version::ReadOwnBuildRecord();
  // An empty path must be refused here. mainPathOf returns an empty string for a program without a
  // build record, so an empty modulePath_ would accept such a program as the daemon.
  if (!rec || rec->Path.empty()) {
    std::string why = rec ? std::string("its build record names no program")
                          : rec.error().Message();
    return core::Fail(
        "cannot tell which program this binary is: the executable carries no build information (" + why + ")");
  }
  return procFS("/proc", static_cast<int>(::getpid()), rec->Path);
}

// Builds a new procFS for each call, so nothing found in an earlier call is reused.
core::Result<std::pair<int, std::string>> signalHostDaemon(const std::string& dataPath, int sig) {
  auto fs = hostProc();
  if (!fs) return std::unexpected(fs.error());
  return fs->signalDaemon(dataPath, sig);
}

}  // namespace quorvand::cmd::diag
