#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <fmt/format.h>

#include "core/confined/file_stamp.h"
#include "core/confined/walk_from_root.h"
#include "core/owner_words.h"
#include "core/syserr.h"
#include "core/unique_fd.h"

namespace quorvand::internal::logfile {
namespace {

using core::AccountName;
using core::ModeOctal;

const core::confined::WalkWords kWords{
    .What = "the log file",
    .Place = "the log's place",
    .Own = "name a log file in a folder of quorvand's own (such as /var/log/quorvand, made by root with mode 0755)",
    .InEveryonesFolder = false,
};

// What tells the file open as fd from any other, now and later: device,
// inode, and its birth time and file handle (either tells a later file
// under the same number). Empty when the file system gives neither: the
// number alone could be a later file's.
std::string stampOf(int fd, const struct stat& st) {
  const auto born = core::confined::BirthOf(fd);
  const auto handle = core::confined::HandleOf(fd);
  if (!born && !handle) return "";
  std::string out = fmt::format("{}:{}:", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  out += born ? fmt::format("{}.{:09}", born->first, born->second) : "-";
  out += ':';
  if (handle) {
    out += fmt::format("{}/", handle->first);
    for (unsigned char c : handle->second) out += fmt::format("{:02x}", c);
  } else {
    out += '-';
  }
  return out;
}

// The record of the log file made in a shared folder: the log's stamp, and
// the record's own, so that no other file moved under the record's name
// can pass for it by what it holds.
std::string recordName(const std::string& name) { return "." + name + ".quorvand"; }
std::string recordText(const std::string& logStamp, const std::string& ownStamp) {
  return "quorvand made this log file: " + logStamp + "\nrecord: " + ownStamp + "\n";
}

// Whether the record beside the log names the file whose stamp is
// logStamp: a regular file of the daemon's account, with one name, mode
// 0600, holding exactly what recordMade wrote about that file and itself.
bool recorded(int dir, const std::string& name, const std::string& logStamp) {
  core::UniqueFd fd(::openat(dir, recordName(name).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 07777) != 0600 || st.st_size > 4096)
    return false;
  const std::string own = stampOf(fd.Get(), st);
  if (own.empty()) return false;
  const std::string want = recordText(logStamp, own);
  std::string got(want.size() + 1, '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(fd.Get(), got.data() + have, got.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  got.resize(have);
  return got == want;
}

// Writes the record of the log file just made (logStamp) beside it: a new
// file under a name of its own, put in the record's place by a rename.
core::Result<void> recordMade(int dir, const std::string& name, const std::string& logStamp,
                              const std::string& shown) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  const std::string record = recordName(name);
  std::string tmp;
  core::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = record + ".";
    for (int i = 0; i < 8; ++i) tmp += kLetters[seed() % (sizeof kLetters - 1)];
    fd = core::UniqueFd(
        ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return core::Fail(core::SysError("open", shown + "/" + tmp, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || ::fchmod(fd.Get(), 0600) != 0)
    return core::Fail(core::SysError("chmod", shown + "/" + tmp, errno));
  const std::string own = stampOf(fd.Get(), st);
  const std::string text = recordText(logStamp, own);
  if (own.empty() || ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fdatasync(fd.Get()) != 0)
    return core::Fail(core::SysError("write", shown + "/" + tmp, own.empty() ? EIO : errno));
  if (::renameat(dir, tmp.c_str(), dir, record.c_str()) != 0)
    return core::Fail(core::SysError("rename", shown + "/" + tmp, errno));
  return core::Ok();
}

}  // namespace

core::Result<std::unique_ptr<File>> File::Open(std::string path, std::vector<int> targets) {
  std::unique_ptr<File> f(new File(std::move(path), std::move(targets)));
  if (auto r = f->Reopen(); !r) return core::Fail(r.error());
  return f;
}

core::Result<void> File::Reopen() {
  std::lock_guard lock(mu_);
  auto to = core::confined::WalkFromRoot(path_, kWords);
  if (!to) return core::Fail(to.error());
  const int dir = to->Folder.Get();
  const std::string& name = to->Name;
  // Never through a link, nor onto a file of another account: the folder is
  // the daemon's own, so only an account that could write the log anyway
  // put them there, but a file another account owns or that is linked
  // elsewhere is no log of this daemon's. Without blocking: a FIFO at the
  // path must not hold the daemon's start until a reader comes; only a
  // regular file is taken.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  core::UniqueFd fd(::openat(dir, name.c_str(), kFlags));
  bool madeNow = false;
  if (!fd && errno == ENOENT) {
    fd = core::UniqueFd(::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    madeNow = static_cast<bool>(fd);
  }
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
  if (to->Shared) {
    // Another account may move any file it can name (root's own logs
    // beside this one) under the log's name: only the file this daemon
    // made there is written.
    const std::string stamp = stampOf(fd.Get(), st);
    if (stamp.empty()) {
      return core::Fail(fmt::format(
          "the log file {} is in {}, a folder writable by {}, on a file system that keeps neither birth times nor "
          "file handles: quorvand cannot tell the file it made there from one moved under its name later. {}",
          path_, to->Where, to->Shared->Words(), kWords.Own));
    }
    if (madeNow) {
      made_ = stamp;
      if (auto r = recordMade(dir, name, stamp, to->Where == "/" ? "" : to->Where); !r) {
        return core::Fail(core::Error::Wrap(
            "the log file " + path_ + " was made, but what tells it from a file put under its name later "
            "could not be kept beside it: " + r.error().Message(),
            r.error()));
      }
    } else if (stamp != made_ && !recorded(dir, name, stamp)) {
      return core::Fail(fmt::format(
          "the log file {} was not made by quorvand, and its folder {} is writable by {}: a file put there under "
          "the log's name is not written to, nor made 0600. Remove it and quorvand makes the log itself (rotate "
          "it with logrotate's nocreate or copytruncate), or {}",
          path_, to->Where, to->Shared->Words(), kWords.Own));
    }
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
