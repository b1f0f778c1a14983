#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>

#include "core/owner_words.h"
#include "core/syserr.h"
#include "core/unique_fd.h"

namespace quorvand::internal::logfile {
namespace {

using core::AccountName;
using core::ModeOctal;

// Whether an account other than root and the daemon's own can add, remove
// or rename names in the folder st describes. A group other than root's is
// taken for other accounts.
bool othersWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

// The log file's folder, and every folder on the way to it, reached one
// name at a time from "/" and judged on what was opened: owned by root or
// by the daemon's account. A folder every account may write is passed
// through only with the sticky bit (/tmp), as others can neither rename nor
// remove what is not theirs there, and the file itself is never kept in
// it. A folder its group may write (Ubuntu's root:syslog 0775 /var/log) is
// passed through and may hold the log: what its group could put there is
// caught by what is opened, as a link in such a folder is never followed,
// the next folder must be root's or the daemon's, and the file is opened
// beneath the held folder without following a link and must be the
// daemon's own with one name. A link in a folder of the daemon's own is
// followed, judged alike. `dir` ends on the file's folder and `name` on the
// file's name; `where` names that folder.
core::Result<void> reachFolder(const std::string& path, core::UniqueFd& dir, std::string& name, std::string& where) {
  std::string rest = path;
  if (rest.empty() || rest.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return core::Fail(core::SysError("getcwd", path, errno));
    rest = std::string(cwd) + "/" + rest;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const uid_t self = ::geteuid();
  int links = 0;
  for (;;) {
    // From the top: "/" is the first folder judged.
    dir = core::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return core::Fail(core::SysError("open", "/", errno));
    where = "/";
    bool restart = false;
    size_t at = 0;
    while (!restart) {
      struct stat st {};
      if (::fstat(dir.Get(), &st) != 0) return core::Fail(core::SysError("fstat", where, errno));
      if (st.st_uid != 0 && st.st_uid != self) {
        return core::Fail(fmt::format(
            "the folder {} on the way to the log file {} is owned by {} (mode {}), not by root or {} that quorvand "
            "runs as: that account could put another file or a link in the log's place. Name a log file in a "
            "folder of quorvand's own (such as /var/log/quorvand, made by root with mode 0755)",
            where, path, AccountName(st.st_uid), ModeOctal(st.st_mode), AccountName(self)));
      }
      while (at < rest.size() && rest[at] == '/') ++at;
      const size_t end = rest.find('/', at);
      std::string elem = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const bool last = end == std::string::npos;
      const bool shared = othersWrite(st);
      const bool everyone = (st.st_mode & S_IWOTH) != 0;
      if (everyone && (last || (st.st_mode & S_ISVTX) == 0)) {
        return core::Fail(fmt::format(
            "the folder {} (owner {}, mode {}) {} is writable by {}: another account could put a file or a link "
            "in the log's place, which quorvand would then write to. Take the write permission away (chmod "
            "go-w {}) or name a log file in a folder of quorvand's own (such as /var/log/quorvand, made by root "
            "with mode 0755)",
            where, AccountName(st.st_uid), ModeOctal(st.st_mode), last ? "that holds the log file" : "on the way to the log file",
            "every account", where));
      }
      if (last) {
        if (elem.empty() || elem == "." || elem == "..")
          return core::Fail(core::Error("open " + path + ": names a folder, not a file"));
        name = elem;
        return core::Ok();
      }
      core::UniqueFd next(::openat(dir.Get(), elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return core::Fail(core::SysError("open", path, errno));
      struct stat nst {};
      if (::fstat(next.Get(), &nst) != 0) return core::Fail(core::SysError("fstat", path, errno));
      const std::string nextWhere = (where == "/" ? "" : where) + "/" + elem;
      if (S_ISLNK(nst.st_mode)) {
        if (shared) {
          return core::Fail(fmt::format(
              "{} on the way to the log file {} is a symbolic link in {} (mode {}), a folder {} may write: it is "
              "not followed. Name the log file by a path without it",
              nextWhere, path, where, ModeOctal(st.st_mode),
              everyone ? "every account" : "its group (gid " + std::to_string(st.st_gid) + ")"));
        }
        if (++links > 40) return core::Fail(core::SysError("open", path, ELOOP));
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(next.Get(), "", target, sizeof target - 1);
        if (n <= 0) return core::Fail(core::SysError("readlink", nextWhere, n < 0 ? errno : ENOENT));
        std::string t(target, static_cast<size_t>(n));
        const std::string after = rest.substr(end);
        rest = (t.front() == '/' ? t : (where == "/" ? "" : where) + "/" + t) + after;
        restart = true;
        continue;
      }
      if (!S_ISDIR(nst.st_mode)) return core::Fail(core::SysError("open", path, ENOTDIR));
      dir = std::move(next);
      where = nextWhere;
      at = end;
    }
  }
}

}  // namespace

core::Result<std::unique_ptr<File>> File::Open(std::string path, std::vector<int> targets) {
  std::unique_ptr<File> f(new File(std::move(path), std::move(targets)));
  if (auto r = f->Reopen(); !r) return core::Fail(r.error());
  return f;
}

core::Result<void> File::Reopen() {
  std::lock_guard lock(mu_);
  core::UniqueFd dir;
  std::string name, where;
  if (auto r = reachFolder(path_, dir, name, where); !r) return r;
  // Never through a link, nor onto a file of another account: the folder is
  // the daemon's own, so only an account that could write the log anyway
  // put them there, but a file another account owns or that is linked
  // elsewhere is no log of this daemon's. Without blocking: a FIFO at the
  // path must not hold the daemon's start until a reader comes; only a
  // regular file is taken.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  core::UniqueFd fd(::openat(dir.Get(), name.c_str(), kFlags));
  if (!fd && errno == ENOENT) fd = core::UniqueFd(::openat(dir.Get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) {
      return core::Fail(core::Error::Wrap("open " + path_ + ": the path is a symbolic link; the log file is not "
                                          "written through one",
                                          core::SysError("open", path_, e)));
    }
    return core::Fail(core::SysError("open", path_, e));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(core::SysError("fstat", path_, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Error("open " + path_ + ": not a regular file"));
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return core::Fail(fmt::format(
        "the log file {} is owned by {}, not by {} that quorvand runs as: it is not written. Remove it (or "
        "chown {} {}) and start again",
        path_, AccountName(st.st_uid), AccountName(self), self, path_));
  }
  if (st.st_nlink != 1) {
    return core::Fail(fmt::format(
        "the log file {} has {} names (hard links): what is written to it would show under the others too. "
        "Remove it and start again",
        path_, st.st_nlink));
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return core::Fail(core::SysError("fcntl", path_, errno));
  // 0600: the log names paths, peers and errors of the daemon's own
  // accounts. A file an older run (or another tool) left readable by others
  // is closed to them too.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.Get(), 0600) != 0)
    return core::Fail(core::SysError("chmod", path_, errno));
  for (int target : targets_) {
    // dup3 without O_CLOEXEC: children inherit their output pointing here.
    if (::dup3(fd.Get(), target, 0) < 0) {
      int e = errno;
      auto cause = core::SysError("dup3", path_, e);
      return core::Fail(core::Error::Wrap(
          "pointing descriptor " + std::to_string(target) + " at " + path_ + ": " + core::ErrnoText(e), cause));
    }
  }
  return core::Ok();
}

}  // namespace quorvand::internal::logfile
