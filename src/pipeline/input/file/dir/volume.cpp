#include "pipeline/input/file/dir/volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/confined/confined.h"
#include "core/syserr.h"
#include "pipeline/input/file/dir/errors.h"
#include "pipeline/input/file/dir/selection.h"
#include "pipeline/input/file/file.h"

namespace quorvand::pipeline::input::file::dir {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(100);
constexpr std::string_view kEscapes = "path escapes from parent";

// A refusal of the root handle reads like the one other platforms give, so
// that isLinkRefused recognises it by its text as well as by its errno.
core::Error resolveError(std::string_view op, const std::string& path, int err) {
  if (err == EXDEV) {
    return core::Error::WithDetail(fmt::format("{} {}: {}", op, path, kEscapes), std::error_code(err, std::generic_category()));
  }
  return core::SysError(op, path, err);
}

int openBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode = 0) {
  return core::confined::OpenBeneath(rootFd, rel, flags, mode);
}

// The status of rel beneath the root, not following a final link.
core::Result<struct stat> lstatBeneath(int rootFd, const std::string& rel, const std::string& full) {
  int fd = openBeneath(rootFd, rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(resolveError("lstat", full, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(core::SysError("lstat", full, err));
  return st;
}

EntryType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryType::kRegular;
  if (S_ISDIR(m)) return EntryType::kDirectory;
  if (S_ISLNK(m)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The entries of the directory open as fd (taken over and closed), sorted
// by name, with their types not following links. Entries read before an
// error are returned with it.
struct Listing {
  std::vector<DirEntry> entries;
  std::optional<core::Error> err;
};

Listing listDir(int fd, const std::string& path) {
  Listing out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    out.err = core::SysError("readdirent", path, errno);
    ::close(fd);
    return out;
  }
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = core::SysError("readdirent", path, errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryType::kOther};
    switch (e->d_type) {
      case DT_REG: entry.type = EntryType::kRegular; break;
      case DT_DIR: entry.type = EntryType::kDirectory; break;
      case DT_LNK: entry.type = EntryType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = typeOfMode(st.st_mode);
        } else {
          continue;  // gone since it was listed
        }
        break;
      }
      default: break;
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.entries.begin(), out.entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The depth-first walk shared by both volumes. openDir opens a directory
// (by its full path) for listing.
using OpenDir = std::function<core::Result<int>(const std::string& path)>;

// Returns an error to stop everything; a skip answer for a directory only
// skips it.
core::Result<WalkAction> walkDir(const std::string& path, const DirEntry& entry, const Visitor& visit,
                                 const OpenDir& openDir) {
  auto r = visit(path, &entry, std::nullopt);
  if (!r) return r;
  if (!entry.IsDir() || *r == WalkAction::kSkipDir) return WalkAction::kContinue;
  Listing listing;
  auto fd = openDir(path);
  if (!fd) {
    listing.err = fd.error();
  } else {
    listing = listDir(*fd, path);
  }
  if (listing.err) {
    auto again = visit(path, &entry, listing.err);
    if (!again) return again;
    if (*again == WalkAction::kSkipDir) return WalkAction::kContinue;
  }
  for (const auto& child : listing.entries) {
    auto c = walkDir(join(path, child.name), child, visit, openDir);
    if (!c) return c;
  }
  return WalkAction::kContinue;
}

core::Result<void> walkRoot(const std::string& root, std::optional<struct stat> top, std::optional<core::Error> topErr,
                            const Visitor& visit, const OpenDir& openDir) {
  if (topErr) {
    auto r = visit(root, nullptr, topErr);
    if (!r) return std::unexpected(r.error());
    return core::Ok();
  }
  DirEntry entry{detail::CleanPath(root), typeOfMode(top->st_mode)};
  auto r = walkDir(root, entry, visit, openDir);
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

// The one-level listing: a listing error goes to the caller as is; a skip
// answer means nothing here.
core::Result<void> walkOne(const std::string& root, core::Result<int> fd, const Visitor& visit) {
  if (!fd) return std::unexpected(fd.error());
  Listing listing = listDir(*fd, root);
  if (listing.err) return std::unexpected(*listing.err);
  for (const auto& e : listing.entries) {
    auto r = visit(join(root, e.name), &e, std::nullopt);
    if (!r) return std::unexpected(r.error());
  }
  return core::Ok();
}

// Takes over fd, opened with O_NONBLOCK: keeps it, blocking again, when it
// is a regular file, and closes it otherwise. A name checked as a regular
// file may be replaced by a FIFO before it is opened; opened without
// O_NONBLOCK, a FIFO with no writer would block the walk for good.
core::Result<int> keepRegular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(core::SysError("fstat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(core::Error::Wrap(fmt::format("{}: {}", errNotRegular.Message(), path), errNotRegular));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(core::SysError("fcntl", path, err));
  }
  return fd;
}

core::Result<int> openDirHost(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::SysError("open", path, errno));
  return fd;
}

class hostVolume final : public volume {
 public:
  explicit hostVolume(std::string root) : root_(std::move(root)) {}

  core::Result<void> close() override { return core::Ok(); }

  core::Result<core::filelock::Lock> lock(const std::string& path) override {
    return core::filelock::TryLockFileIn(core::filelock::HostDir(), path + std::string(kLockSuffix), kLockWait);
  }

  core::Result<struct stat> lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(core::SysError("lstat", path, errno));
    return st;
  }

  core::Result<int> open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(core::SysError("open", path, errno));
    return keepRegular(fd, path);
  }

  core::Result<struct stat> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::SysError("stat", path, errno));
    return st;
  }

  core::Result<std::string> resolve(const std::string& path) override {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::unexpected(core::SysError("resolve", path, errno));
    std::string out(real);
    ::free(real);
    return out;
  }

  core::Result<void> walk(bool recursive, const Visitor& visit) override {
    if (!recursive) return walkOne(root_, openDirHost(root_), visit);
    // Links are followed in this volume, the root's own included: a root
    // that is a link to a directory is walked like the directory.
    auto top = stat(root_);
    if (!top) return walkRoot(root_, std::nullopt, top.error(), visit, openDirHost);
    return walkRoot(root_, *top, std::nullopt, visit, openDirHost);
  }

 private:
  std::string root_;
};

class confinedLock final : public core::filelock::Dir {
 public:
  explicit confinedLock(int fd) : fd_(fd) {}
  ~confinedLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

  core::Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    // Never through a link, never above the root, whatever the caller
    // passes: a planted link must not make the lock land elsewhere.
    int fd = openBeneath(fd_, name, static_cast<uint64_t>(flags) | O_NOFOLLOW, perm);
    if (fd < 0) return std::unexpected(resolveError("open", name, errno));
    return fd;
  }

  core::Result<void> Remove(const std::string& name) override {
    const auto slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    int dfd = openBeneath(fd_, dir, O_PATH | O_DIRECTORY);
    if (dfd < 0) return std::unexpected(resolveError("remove", name, errno));
    const int rc = ::unlinkat(dfd, base.c_str(), 0);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return std::unexpected(core::SysError("remove", name, err));
    return core::Ok();
  }

  core::Result<struct stat> Stat(const std::string& name) override { return lstatBeneath(fd_, name, name); }

 private:
  int fd_;
};

class confinedVolume final : public volume {
 public:
  explicit confinedVolume(std::string root) : root_(std::move(root)) {}
  ~confinedVolume() override { (void)close(); }

  core::Result<void> close() override {
    locks_.reset();
    if (r_ < 0) return core::Ok();
    const int fd = r_;
    r_ = -1;
    if (::close(fd) != 0) return std::unexpected(core::SysError("close", root_, errno));
    return core::Ok();
  }

  core::Result<core::filelock::Lock> lock(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    if (!locks_) {
      int dup = ::fcntl(r_, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return std::unexpected(core::SysError("dup", root_, errno));
      locks_ = std::make_shared<confinedLock>(dup);
    }
    return core::filelock::TryLockFileIn(locks_, *rel + std::string(kLockSuffix), kLockWait);
  }

  core::Result<struct stat> lstat(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    return lstatBeneath(r_, *rel, path);
  }

  core::Result<int> open(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    int fd = openBeneath(r_, *rel, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(resolveError("openat", path, errno));
    return keepRegular(fd, path);
  }

  core::Result<struct stat> stat(const std::string& path) override { return lstat(path); }

  core::Result<std::string> resolve(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    auto way = core::confined::ResolveBeneath(r_, *rel);
    if (!way) return std::unexpected(resolveError("resolve", path, core::ErrnoOf(way.error())));
    if (*way == ".") return root_;
    return join(root_, *way);
  }

  core::Result<void> walk(bool recursive, const Visitor& visit) override {
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    OpenDir openDir = [this](const std::string& path) -> core::Result<int> {
      auto rel = this->rel(path);
      if (!rel) return std::unexpected(rel.error());
      int fd = openBeneath(r_, *rel, O_RDONLY | O_DIRECTORY);
      if (fd < 0) return std::unexpected(resolveError("openat", path, errno));
      return fd;
    };
    if (!recursive) return walkOne(root_, openDir(root_), visit);
    struct stat top {};
    if (::fstat(r_, &top) != 0) return walkRoot(root_, std::nullopt, core::SysError("stat", root_, errno), visit, openDir);
    return walkRoot(root_, top, std::nullopt, visit, openDir);
  }

 private:
  core::Result<void> openRoot() {
    if (r_ >= 0) return core::Ok();
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(core::SysError("open", root_, errno));
    r_ = fd;
    return core::Ok();
  }

  core::Result<std::string> rel(const std::string& path) const {
    auto r = RelPath(root_, path);
    if (!r) return r;
    if (LeavesBase(*r)) {
      return std::unexpected(core::Error::Wrap(fmt::format("open {}: {}", path, errOutsideRoot.Message()), errOutsideRoot));
    }
    return r;
  }

  std::string root_;
  int r_ = -1;
  std::shared_ptr<confinedLock> locks_;
};

}  // namespace

std::unique_ptr<volume> newHostVolume(std::string root) { return std::make_unique<hostVolume>(std::move(root)); }

std::unique_ptr<volume> newConfinedVolume(std::string root) {
  return std::make_unique<confinedVolume>(std::move(root));
}

bool isLinkRefused(const core::Error& err) {
  if (core::Is(err, errOutsideRoot)) return true;
  if (core::ErrnoOf(err) == ELOOP) return true;
  return err.Message().find("escapes from parent") != std::string::npos;
}

std::shared_ptr<core::filelock::Dir> confinedLockDir(int rootFd) {
  int dup = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  return std::make_shared<confinedLock>(dup);
}

}  // namespace quorvand::pipeline::input::file::dir
