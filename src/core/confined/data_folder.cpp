#include "core/confined/data_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/confined/confined.h"
#include "core/syserr.h"

namespace quorvand::core::confined {
namespace {

// A name of the folder itself, not a path: nothing to resolve on the way.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Error notPlain(std::string_view op, const std::string& shown) {
  return SysError(op, shown, EINVAL);
}

}  // namespace

std::string FolderName(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else if (path == "/.") {
      return "/";
    } else {
      return path;
    }
  }
}

std::string_view FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of an unknown kind";
  }
}

Result<std::shared_ptr<const DataFolder>> DataFolder::Open(const std::string& path) {
  const std::string name = FolderName(path);
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    int e = errno;
    // O_NOFOLLOW | O_DIRECTORY on a link gives ENOTDIR on some kernels:
    // said as the link it is.
    struct stat st {};
    if (e == ENOTDIR && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return Fail(SysError("open", path, e));
  }
  return std::make_shared<const DataFolder>(std::move(fd), path);
}

DataFolder::DataFolder(UniqueFd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

std::string DataFolder::PathOf(std::string_view name) const {
  std::string out = FolderName(path_);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string DataFolder::ProcPath() const { return "/proc/self/fd/" + std::to_string(dir_.Get()); }

Result<UniqueFd> DataFolder::OpenFile(std::string_view name, int flags, mode_t mode) const {
  const std::string shown = PathOf(name);
  if (!plainName(name)) return Fail(notPlain("open", shown));
  const std::string n(name);
  // O_TRUNC waits for the file to be judged: it is never applied to what
  // is not a regular file of this folder.
  const int asked = flags;
  UniqueFd fd(::openat(dir_.Get(), n.c_str(), static_cast<int>(SafeOpenFlags((flags & ~O_TRUNC) | O_NOFOLLOW)), mode));
  if (!fd) {
    const int e = errno;
    struct stat st {};
    // ELOOP for a link; ENXIO for a FIFO opened to write with no reader;
    // others (EWOULDBLOCK on a device) say no more than the kind does.
    if (e != ENOENT && ::fstatat(dir_.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(Error::Wrap(shown + " is " + std::string(FileKind(st.st_mode)) +
                                  ", not a regular file: nothing is read or written through it; remove it",
                              SysError("open", shown, e)));
    }
    return Fail(SysError("open", shown, e));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("fstat", shown, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(shown + " is " + std::string(FileKind(st.st_mode)) +
                ", not a regular file: nothing is read or written through it; remove it");
  if (SettleOpened(fd.Get(), static_cast<uint64_t>(asked)) < 0) {
    (void)fd.Release();  // closed by SettleOpened
    return Fail(SysError("fcntl", shown, errno));
  }
  if ((asked & O_TRUNC) != 0 && (asked & O_ACCMODE) != O_RDONLY && ::ftruncate(fd.Get(), 0) != 0)
    return Fail(SysError("truncate", shown, errno));
  return fd;
}

Result<struct stat> DataFolder::Lstat(std::string_view name) const {
  const std::string shown = PathOf(name);
  if (!plainName(name)) return Fail(notPlain("lstat", shown));
  struct stat st {};
  if (::fstatat(dir_.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(SysError("lstat", shown, errno));
  return st;
}

Result<void> DataFolder::Rename(std::string_view from, std::string_view to, unsigned flags) const {
  const std::string shown = PathOf(from) + " " + PathOf(to);
  if (!plainName(from) || !plainName(to)) return Fail(notPlain("rename", shown));
  if (::renameat2(dir_.Get(), std::string(from).c_str(), dir_.Get(), std::string(to).c_str(), flags) != 0)
    return Fail(SysError("rename", shown, errno));
  return Ok();
}

Result<void> DataFolder::Remove(std::string_view name) const {
  const std::string shown = PathOf(name);
  if (!plainName(name)) return Fail(notPlain("remove", shown));
  if (::unlinkat(dir_.Get(), std::string(name).c_str(), 0) != 0) return Fail(SysError("remove", shown, errno));
  return Ok();
}

Result<UniqueFd> DataFolder::Duplicate() const {
  UniqueFd fd(::fcntl(dir_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return Fail(SysError("dup", path_, errno));
  return fd;
}

}  // namespace quorvand::core::confined
