#include "pipeline/input/file/rotated/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "core/confined/confined.h"
#include "core/confined/link_owners.h"
#include "core/log/logger.h"
#include "core/syserr.h"

namespace quorvand::pipeline::input::file::rotated {

const core::Error errRefused = core::Error::Sentinel(
    "rotated: not read, it leads out of the container's log folder or is not a regular file");

namespace {

core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/input/file"); }

// Refusals already logged: path -> what it led to. Bounded: a folder full
// of links costs a line per link again once the table was cleared, not
// memory without end.
constexpr size_t kMaxRefusals = 4096;
std::mutex refusalsMu;
std::unordered_map<std::string, std::string> refusals;

// Whether the refusal (path, what) is new: not logged since the path was
// last opened.
bool firstRefusal(const std::string& path, const std::string& what) {
  std::lock_guard lock(refusalsMu);
  auto it = refusals.find(path);
  if (it != refusals.end() && it->second == what) return false;
  if (it == refusals.end() && refusals.size() >= kMaxRefusals) refusals.clear();
  refusals[path] = what;
  return true;
}

void forgetRefusal(const std::string& path) {
  std::lock_guard lock(refusalsMu);
  refusals.erase(path);
}

std::string kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISDIR(m)) return "a directory";
  if (S_ISLNK(m)) return "a symbolic link";
  return "not a regular file";
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::string> logFolder::beneath(const std::string& root, const std::string& dir) {
  if (root.empty()) return std::nullopt;
  const std::string r = file::detail::CleanPath(root);
  const std::string prefix = r == "/" ? r : r + "/";
  if (dir.size() <= prefix.size() || dir.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rel = dir.substr(prefix.size());
  if (rel == ".." || rel.rfind("../", 0) == 0) return std::nullopt;
  return rel;
}

namespace detail {
void ResetRefusalsForTest() {
  std::lock_guard lock(refusalsMu);
  refusals.clear();
}
}  // namespace detail

logFolder::logFolder(std::string dir, std::string root, FollowedLink link, uint64_t parentHash,
                     std::optional<uid_t> owner, core::Clock& clock)
    : dir_(std::move(dir)),
      root_(std::move(root)),
      link_(std::move(link)),
      parentHash_(parentHash),
      owner_(owner),
      refusals_(std::make_unique<pipeline::ReportLimiter>(logger(), clock, "refusals in the log folder " + dir_)) {
  if (!link_.Rel.empty() && !link_.Root.empty()) {
    linkPath_ = file::detail::CleanPath(link_.Root + "/" + link_.Rel);
  }
}

logFolder::~logFolder() { closeQuietly(fd_); }

void logFolder::refuse(const std::string& path, const std::string& what, const std::string& message) const {
  if (!firstRefusal(path, what)) return;
  if (refusals_->Admit()) logger().Warn().Printf("{}", message);
}

bool logFolder::ownersFile(const std::string& path, const struct stat& st) const {
  if (!owner_ || st.st_uid == *owner_) return true;
  refuse(path, fmt::format("owned by {}", st.st_uid),
         fmt::format("{} belongs to uid {}, not to uid {} whose container names it; it is not read", path, st.st_uid,
                     *owner_));
  return false;
}

core::Result<logFolder::look> logFolder::refresh() {
  int fd = -1;
  int err = 0;
  if (auto rel = beneath(root_, dir_)) {
    // A user's storage is reached as that user could reach it: its links
    // (and any other account's) are followed only through folders the
    // account may search, never through /proc, to a folder it may read.
    // The configured root alike, at every look: the operator's links on
    // its way are followed, an account's only as that account could.
    auto f = core::confined::OpenAsLinkOwners(AT_FDCWD, root_, O_PATH | O_DIRECTORY);
    int rootFd = f.Fd;
    errno = f.Errno;
    std::optional<core::confined::LinkRefusal> refusedLink = std::move(f.Refused);
    struct stat rst {};
    if (refusedLink) {
      err = EXDEV;
      refuse(dir_, fmt::format("{} through {} -> {}", root_, refusedLink->Link, refusedLink->Text),
             fmt::format("the folder {} above the log folder {} is reached through the symbolic link {} -> {} of uid "
                         "{}, which is not followed: {}; the container's logs are not read from it",
                         root_, dir_, refusedLink->Link, refusedLink->Text, refusedLink->LinkOwner, refusedLink->Why));
    } else if (rootFd < 0) {
      err = errno;
    } else if (owner_ && ::fstat(rootFd, &rst) != 0) {
      err = errno;
    } else if (owner_ && rst.st_uid != *owner_) {
      // The root (or a folder above it) was swapped for another's: nothing
      // beneath it is the owner's.
      err = EXDEV;
      refuse(dir_, fmt::format("{} owned by {}", root_, rst.st_uid),
             fmt::format("the folder {} above the log folder {} belongs to uid {}, not to uid {}; the container's logs "
                         "are not read from it",
                         root_, dir_, rst.st_uid, *owner_));
    } else {
      fd = core::confined::OpenBeneath(rootFd, *rel, O_PATH | O_DIRECTORY, 0, core::confined::Links::kRefuse);
      err = fd < 0 ? errno : 0;
      if (fd < 0 && (err == ELOOP || err == EXDEV)) {
        auto link = core::confined::FirstLink(rootFd, *rel);
        const std::string at = link ? file::detail::CleanPath(root_ + "/" + link->Path) : dir_;
        const std::string to = link ? link->Target : std::string("?");
        refuse(dir_, at + " -> " + to,
               at == dir_ ? fmt::format("the log folder {} is a symbolic link to {}; the container's logs are not "
                                        "read from it",
                                        dir_, to)
                          : fmt::format("the log folder {} is reached through the symbolic link {} to {}; the "
                                        "container's logs are not read from it",
                                        dir_, at, to));
      }
    }
    closeQuietly(rootFd);
  } else {
    // The folders above it by the rule of every name, the folder itself
    // never through a link.
    const auto [above, last] = core::confined::SplitBeneath(dir_);
    auto up = core::confined::OpenAsLinkOwners(AT_FDCWD, dir_.front() == '/' && above == "." ? "/" : above,
                                               O_PATH | O_DIRECTORY);
    if (up.Refused) {
      closeQuietly(up.Fd);
      refuse(dir_, fmt::format("{} through {} -> {}", above, up.Refused->Link, up.Refused->Text),
             fmt::format("the folder {} above the log folder {} is reached through the symbolic link {} -> {} of uid "
                         "{}, which is not followed: {}; the container's logs are not read from it",
                         above, dir_, up.Refused->Link, up.Refused->Text, up.Refused->LinkOwner, up.Refused->Why));
      fd = -1;
      err = EXDEV;
    } else if (up.Fd < 0) {
      fd = -1;
      err = up.Errno;
    } else {
      fd = ::openat(up.Fd, last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      err = fd < 0 ? errno : 0;
      closeQuietly(up.Fd);
    }
    struct stat st {};
    if ((fd < 0 && (err == ENOTDIR || err == ELOOP)) || (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))) {
      struct stat lst {};
      if (::lstat(dir_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        closeQuietly(fd);
        fd = -1;
        err = ELOOP;
        std::string to = "?";
        const auto [parent, name] = core::confined::SplitBeneath(dir_);
        const int pfd = ::open(dir_.front() == '/' && parent == "." ? "/" : parent.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (pfd >= 0) {
          if (auto t = core::confined::ReadLink(pfd, name)) to = *t;
          closeQuietly(pfd);
        }
        refuse(dir_, dir_ + " -> " + to,
               fmt::format("the log folder {} is a symbolic link to {}; the container's logs are not read from it",
                           dir_, to));
      }
    }
  }
  if (fd < 0) {
    if (err == ENOENT || err == ELOOP || err == EXDEV || err == ENOTDIR) {
      closeQuietly(fd_);
      fd_ = -1;
      return look{.now = err == ENOENT ? state::missing : state::refused};
    }
    return core::Fail(core::SysError("open", dir_, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    closeQuietly(fd);
    return core::Fail(core::SysError("stat", dir_, err));
  }
  if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    closeQuietly(fd);
    return look{.now = state::open};
  }
  const bool replaced = fd_ >= 0;
  closeQuietly(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (replaced) logger().Debug().Printf("{} is another folder than the one read so far; reading the new one", dir_);
  return look{.now = state::open, .replaced = replaced};
}

core::Result<std::vector<dirEntry>> logFolder::list() const {
  if (fd_ < 0) return core::Fail(core::SysError("open", dir_, ENOENT));
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", dir_, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SysError("open", dir_, err));
  }
  std::vector<dirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), e->d_type == DT_DIR});
  }
  ::closedir(d);
  return out;
}

bool logFolder::followable(const std::string& target) const {
  if (linkPath_.empty() || target.empty()) return false;
  const std::string abs = target.front() == '/' ? target : dir_ + "/" + target;
  return file::detail::CleanPath(abs) == linkPath_;
}

int logFolder::openFollowed(const std::string& path, const std::string& target, int flags, bool& refused) const {
  auto root = core::confined::OpenAsLinkOwners(AT_FDCWD, link_.Root, O_PATH | O_DIRECTORY);
  if (root.Refused) {
    refused = true;
    refuse(path, fmt::format("{} through {} -> {}", link_.Root, root.Refused->Link, root.Refused->Text),
           fmt::format("{} is a symbolic link to {}, the container's own log, but its root {} is reached through the "
                       "symbolic link {} -> {} of uid {}, which is not followed: {}; it is not read",
                       path, target, link_.Root, root.Refused->Link, root.Refused->Text, root.Refused->LinkOwner,
                       root.Refused->Why));
    errno = EXDEV;
    return -1;
  }
  const int rootFd = root.Fd;
  if (rootFd < 0) {
    errno = root.Errno;
    return -1;
  }
  const int fd = core::confined::OpenBeneath(rootFd, link_.Rel, static_cast<uint64_t>(flags), 0,
                                             core::confined::Links::kRefuse);
  const int err = errno;
  if (fd < 0 && (err == ELOOP || err == EXDEV)) {
    auto link = core::confined::FirstLink(rootFd, link_.Rel);
    const std::string at = link ? file::detail::CleanPath(link_.Root + "/" + link->Path) : linkPath_;
    const std::string to = link ? link->Target : std::string("?");
    refused = true;
    refuse(path, target + " -> " + at + " -> " + to,
           fmt::format("{} is a symbolic link to {}, the container's own log, but that leads on through the symbolic "
                       "link {} to {}; it is not read",
                       path, target, at, to));
  }
  closeQuietly(rootFd);
  errno = err;
  return fd;
}

int logFolder::openName(const std::string& name, int flags, bool& refused) const {
  refused = false;
  if (fd_ < 0) {
    errno = ENOENT;
    return -1;
  }
  const std::string path = joinPath(dir_, name);
  int fd = core::confined::OpenBeneath(fd_, name, static_cast<uint64_t>(flags), 0, core::confined::Links::kRefuse);
  if (fd >= 0 || (errno != ELOOP && errno != EXDEV)) return fd;
  auto target = core::confined::ReadLink(fd_, name);
  if (!target) {
    // Not a link after all (gone, or replaced by a file meanwhile): looked
    // at again by the next pass.
    errno = ENOENT;
    return -1;
  }
  if (followable(*target)) return openFollowed(path, *target, flags, refused);
  refused = true;
  refuse(path, *target,
         linkPath_.empty()
             ? fmt::format("{} is a symbolic link to {}; it is not read: a container's log is read from its own "
                           "folder only",
                           path, *target)
             : fmt::format("{} is a symbolic link to {}; it is not read: the only link followed there is one to the "
                           "container's own log {}",
                           path, *target, linkPath_));
  errno = ELOOP;
  return -1;
}

core::Result<file::FileStat> logFolder::stat(const std::string& name) const {
  const std::string path = joinPath(dir_, name);
  if (fd_ < 0) return core::Fail(core::SysError("stat", path, ENOENT));
  file::FileStat out;
  if (::fstatat(fd_, name.c_str(), &out.Info, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Fail(core::SysError("stat", path, errno));
  }
  if (S_ISLNK(out.Info.st_mode)) {
    bool refused = false;
    const int fd = openName(name, O_PATH, refused);
    if (fd < 0) {
      if (refused) return core::Fail(errRefused);
      return core::Fail(core::SysError("stat", path, errno));
    }
    const int rc = ::fstat(fd, &out.Info);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return core::Fail(core::SysError("stat", path, err));
  }
  if (!S_ISREG(out.Info.st_mode) && !S_ISDIR(out.Info.st_mode)) {
    refuse(path, kindOf(out.Info.st_mode),
           fmt::format("{} is {}, not a regular file; it is not read", path, kindOf(out.Info.st_mode)));
    return core::Fail(errRefused);
  }
  if (S_ISREG(out.Info.st_mode) && !ownersFile(path, out.Info)) return core::Fail(errRefused);
  out.ID = db::FileID{.Dev = static_cast<uint64_t>(out.Info.st_dev),
                      .Inode = static_cast<uint64_t>(out.Info.st_ino),
                      .ParentDirHash = parentHash_};
  return out;
}

core::Result<int> logFolder::openFd(const std::string& path) const {
  const std::string name = baseName(path);
  if (file::detail::DirOf(path) != dir_) {
    refuse(path, "elsewhere", fmt::format("{} is not in the log folder {}; it is not read", path, dir_));
    return core::Fail(errRefused);
  }
  bool refused = false;
  // Non-blocking, so that a named pipe put in place of a log cannot hold
  // the input up at its open; cleared again for a regular file.
  int fd = openName(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, refused);
  if (fd < 0) {
    if (refused) return core::Fail(errRefused);
    core::Error err = core::SysError("open", path, errno);
    logger().Debug().Printf("open failed for {}. {}", path, err.Message());
    return core::Fail(std::move(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    core::Error err = core::SysError("stat", path, errno);
    ::close(fd);
    return core::Fail(std::move(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return core::Fail(file::ErrDirectory);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse(path, kindOf(st.st_mode),
           fmt::format("{} is {}, not a regular file; it is not read", path, kindOf(st.st_mode)));
    return core::Fail(errRefused);
  }
  if (auto pseudo = core::confined::PseudoFileSystem(fd)) {
    ::close(fd);
    refuse(path, "pseudo",
           fmt::format("{} is a file of {}, a kernel pseudo file system: its size does not tell what it holds, so it "
                       "cannot be tailed; it is not read",
                       path, *pseudo));
    return core::Fail(errRefused);
  }
  if (!ownersFile(path, st)) {
    ::close(fd);
    return core::Fail(errRefused);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  forgetRefusal(path);
  return fd;
}

core::Result<std::shared_ptr<file::File>> logFolder::open(const std::string& path) const {
  auto fd = openFd(path);
  if (!fd) return core::Fail(fd.error());
  return file::New(*fd, path);
}

}  // namespace quorvand::pipeline::input::file::rotated
