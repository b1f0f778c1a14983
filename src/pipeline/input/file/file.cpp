/*
 * Wraps log files in File objects that hold the descriptor open, and answers whether a path still
 * leads to the same file. Open passes its descriptor to New, which rejects directories and derives
 * the identity through ID; Stat goes through the same ID, so its results can be compared with a
 * File's own. The parent directory is made absolute and cleaned as text before hashing, so
 * different spellings of one path give one identity. New and Adopt raise the gauge, and the first
 * Close lowers it, so a File that is only destroyed stays counted.
 */
#include "pipeline/input/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/fnv.h"

namespace quorvand::pipeline::input::file {

const core::Error ErrDirectory = core::Error::Sentinel("file: path is a directory");

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/file");
  return l;
}

// Closes a descriptor whose File was never made; a failure is only logged.
void closeQuietly(int fd, const std::string& path) {
  if (::close(fd) != 0) logger().Debug().Printf("failed to close {}. {}", path, core::ErrnoText(errno));
}

// The hash of the parent directory, which keeps two hard links of one inode
// in different directories apart.
uint64_t stringHash(std::string_view s) { return core::Fnv1a64(s); }

}  // namespace

core::metrics::Gauge* OpenFiles() {
  static core::metrics::Gauge* g = core::metrics::GetGauge(
      "file_input_open",
      "Number of log files currently open by the file input. Decremented when a file is closed (rotated, deleted, "
      "or pipeline shut down).");
  return g;
}

namespace detail {

// Builds the result in `out` as a stack of elements; `dotdot` is the length that a ".." may not
// cut into. For "/a/b/../c", `out` is "/a/b" when ".." arrives, is cut back to "/a", and ends as
// "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A "." at the very end was taken by the branch before, so the test for ".." can read path[r
      // + 1] without leaving the view.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with its separator, but goes no lower than `dotdot`:
        // "/a" shrinks to "/", and a relative "a" to nothing, which is returned as ".".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to cancel, so a relative path keeps the ".." and moves `dotdot` past it,
        // or the next ".." would remove it. "../../a" thus stays whole, while a rooted "/../a"
        // skips this branch and becomes "/a".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  // The slice keeps its trailing slash and CleanPath strips it. With no slash at all the slice is
  // empty, which gives ".".
  return CleanPath(path.substr(0, i));
}

}  // namespace detail

namespace {

// The absolute, cleaned form of path, or the errno of finding the working
// directory.
core::Result<std::string> absolutePath(const std::string& path) {
  // Cleaning is purely textual and resolves no symbolic links, so a directory reached under two
  // names gives two different parent hashes.
  if (!path.empty() && path[0] == '/') return detail::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(core::SysError("getwd", "", errno));
  std::string joined(buf);
  if (!path.empty()) {
    joined.push_back('/');
    joined += path;
  }
  return detail::CleanPath(joined);
}

}  // namespace

db::FileID ID(const std::string& path, const struct stat& st) {
  db::FileID id;
  id.Dev = static_cast<uint64_t>(st.st_dev);
  id.Inode = static_cast<uint64_t>(st.st_ino);
  auto abs = absolutePath(path);
  if (!abs) {
    logger().Warn().Printf("failed to get absolute path of {}. {}", path, abs.error().Message());
    // The hash then depends on how the path was spelled: "app/x.log" hashes "app", which does not
    // match the identity made from the absolute path.
    id.ParentDirHash = stringHash(detail::DirOf(path));
    return id;
  }
  id.ParentDirHash = stringHash(detail::DirOf(*abs));
  return id;
}

core::Result<FileStat> Stat(const std::string& path) {
  FileStat out;
  if (::stat(path.c_str(), &out.Info) != 0) return std::unexpected(core::SysError("stat", path, errno));
  out.ID = ID(path, out.Info);
  return out;
}

bool GoneFrom(const std::string& path, const db::FileID& id) {
  auto st = Stat(path);
  if (!st) return core::IsNotExist(st.error());
  return st->ID.Dev != id.Dev || st->ID.Inode != id.Inode || st->ID.ParentDirHash != id.ParentDirHash;
}

File::File(std::string path, const db::FileID& id, int fd) : Path(std::move(path)), ID(id), fd_(fd) {}

File::~File() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

core::Result<std::shared_ptr<File>> Open(const std::string& path) {
  // Whatever is under the name by now never becomes the process's
  // controlling terminal nor holds the open up; a regular file then reads
  // blocking, as always.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // The error is built before anything is logged, because later calls may overwrite errno.
    core::Error err = core::SysError("open", path, errno);
    logger().Debug().Printf("open failed for {}. {}", path, err.Message());
    return std::unexpected(std::move(err));
  }
  // Only a regular file gets its blocking mode back; the other status flags are read first and
  // kept. A failing fstat is passed over here because New repeats it and reports the error.
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return New(fd, path);
}

core::Result<std::shared_ptr<File>> New(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    core::Error err = core::SysError("stat", path, errno);
    logger().Debug().Printf("stat failed for {}. {}", path, err.Message());
    closeQuietly(fd, path);
    return std::unexpected(std::move(err));
  }
  // Opening a directory read-only succeeds, so it can only be refused by its mode. The gauge is
  // not raised yet, so this return has nothing to undo.
  if (S_ISDIR(st.st_mode)) {
    closeQuietly(fd, path);
    return std::unexpected(ErrDirectory);
  }
  OpenFiles()->Increment();
  // The constructor is private, so std::make_shared could not reach it; New is a friend and can.
  return std::shared_ptr<File>(new File(path, file::ID(path, st), fd));
}

std::shared_ptr<File> Adopt(const std::string& path, const db::FileID& id, int fd) {
  OpenFiles()->Increment();
  return std::shared_ptr<File>(new File(path, id, fd));
}

bool File::Unlinked() const {
  int fd = Fd();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_nlink == 0;
}

bool File::Gone() const {
  int fd = Fd();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Checked before the path, so a deleted file counts as gone whatever its old name leads to now.
  if (st.st_nlink == 0) return true;
  struct stat at {};
  if (::stat(Path.c_str(), &at) != 0) return errno == ENOENT;
  // Compares with the descriptor's current status, not with the stored ID.
  return at.st_dev != st.st_dev || at.st_ino != st.st_ino;
}

core::Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) {
    core::Error err = core::SysError("stat", Path, errno);
    logger().Debug().Printf("stat failed for {}. {}", Path, err.Message());
    return std::unexpected(std::move(err));
  }
  return static_cast<int64_t>(st.st_size);
}

core::Result<void> File::Close() {
  if (lock_) {
    if (auto r = lock_->Remove(); !r)
      logger().Debug().Printf("failed to release the lock of {}. {}", Path, r.error().Message());
    // Dropped even when Remove failed, so a second Close does not try again.
    lock_.reset();
  }
  // The exchange stores -1 before ::close runs, so later Fd() calls no longer hand out the number.
  // The first Close meets a negative value only if Adopt was given one, and that case reports
  // EINVAL.
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  std::optional<core::Error> closeErr;
  if (fd < 0) {
    // Never close a number twice: it may name another file by now.
    closeErr = core::SysError("close", Path, closed_ ? EBADF : EINVAL);
  } else if (::close(fd) != 0) {
    closeErr = core::SysError("close", Path, errno);
  }
  // Runs even when ::close failed. The flag is set before the callbacks, so one that calls Close
  // again neither lowers the gauge twice nor runs them twice.
  if (!closed_) {
    closed_ = true;
    OpenFiles()->Decrement();
    if (release_) {
      auto callbacks = std::move(release_);
      release_ = nullptr;
      callbacks();
    }
  }
  if (closeErr) {
    logger().Debug().Printf("failed to close {}. {}", Path, closeErr->Message());
    return std::unexpected(*closeErr);
  }
  return core::Ok();
}

bool File::HoldLock(core::filelock::Lock&& lock) {
  // Returns before anything is moved from `lock`, which leaves the caller's object usable.
  if (lock_) return false;
  lock_.emplace(std::move(lock));
  return true;
}

void File::ReleaseOnClose(std::function<void()> callback) {
  // Calling an empty std::function throws, so an empty callback is never stored.
  if (!callback) return;
  if (!release_) {
    release_ = std::move(callback);
    return;
  }
  // Nests the earlier chain inside the new one: after adding 1, 2 and 3 it runs (1, 2), then 3. A
  // callback added after the first Close is stored but never run.
  release_ = [first = std::move(release_), next = std::move(callback)] {
    first();
    next();
  };
}

}  // namespace quorvand::pipeline::input::file
