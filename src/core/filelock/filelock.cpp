/*
 * Takes an exclusive lock on a file by opening it through a Dir, polling flock until a deadline
 * and then checking that the name still leads to the locked file. If it does not, the whole round
 * starts again with a new open. The resulting Lock owns the descriptor and shares the Dir, which
 * it needs later to remove the file. One Dir hands names straight to the operating system, the
 * other resolves them beneath a folder descriptor.
 */
#include "core/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/confined/confined.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/syserr.h"

namespace quorvand::core::filelock {

const Error ErrTimeout = Error::Sentinel("timeout while trying to acquire the lock");

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

class hostDir final : public Dir {
 public:
  Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    int fd;
    do {
      fd = ::open(name.c_str(), flags, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", name, errno));
    return fd;
  }
  Result<void> Remove(const std::string& name) override {
    if (::unlink(name.c_str()) != 0) return Fail(SysError("remove", name, errno));
    return Ok();
  }
  Result<struct stat> Stat(const std::string& name) override {
    struct stat st {};
    // lstat reports a link's own inode, so a link put under the name later does not compare equal
    // to the locked file.
    if (::lstat(name.c_str(), &st) != 0) return Fail(SysError("lstat", name, errno));
    return st;
  }
};

class beneathDir final : public Dir {
 public:
  explicit beneathDir(int fd) : fd_(fd) {}
  ~beneathDir() override { ::close(fd_); }
  beneathDir(const beneathDir&) = delete;
  beneathDir& operator=(const beneathDir&) = delete;

  Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    // O_NOFOLLOW and no link on the way, whatever the caller passes.
    int fd = confined::OpenBeneath(fd_, name, static_cast<uint64_t>(flags) | O_NOFOLLOW, perm, confined::Links::kRefuse);
    if (fd < 0) return Fail(SysError("open", name, errno));
    // The folder may be another's: a FIFO or a device put under the lock
    // file's name is no lock file.
    if (auto reached = confined::Judge(fd, nullptr); !reached || *reached != confined::Reached::kFile) {
      ::close(fd);
      return Fail("open " + name + ": not a regular file");
    }
    return fd;
  }
  Result<void> Remove(const std::string& name) override {
    auto [dir, base] = confined::SplitBeneath(name);
    // O_PATH is enough for a descriptor that only serves as the base of unlinkat, and it needs no
    // read permission on the folder.
    int dfd = confined::OpenBeneath(fd_, dir, O_PATH | O_DIRECTORY, 0, confined::Links::kRefuse);
    if (dfd < 0) return Fail(SysError("remove", name, errno));
    const int rc = ::unlinkat(dfd, base.c_str(), 0);
    // Saved at once, because the close that follows may overwrite errno.
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return Fail(SysError("remove", name, err));
    return Ok();
  }
  Result<struct stat> Stat(const std::string& name) override {
    return confined::LstatBeneath(fd_, name, confined::Links::kRefuse);
  }

 private:
  int fd_;
};

Result<void> closeFd(int fd, std::string_view name) {
  // On Linux the descriptor is gone even when close reports EINTR. That counts as success, and a
  // second close could hit a number another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", name, errno));
  return Ok();
}

// Closes a descriptor that acquisition gives up on; a failure only matters
// for debugging.
void closeFile(int fd, std::string_view name, std::string_view reason) {
  if (auto r = closeFd(fd, name); !r) {
    logger().Debug().Printf("failed to close the lock file {}: {}", reason, r.error().Message());
  }
}

enum class lockState { kLocked, kTimeout, kError };

}  // namespace

std::shared_ptr<Dir> BeneathDir(int dirFd) {
  // The duplicate belongs to the beneathDir, whose destructor closes it, so the caller may close
  // dirFd at any time.
  const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<beneathDir>(fd);
}

std::shared_ptr<Dir> HostDir() {
  static const std::shared_ptr<Dir> dir = std::make_shared<hostDir>();
  return dir;
}

Result<Lock> TryLockFileIn(std::shared_ptr<Dir> dir, const std::string& name, Duration timeout, Clock& clock) {
  // Set once for all rounds: reopening a replaced file does not start the timeout afresh.
  const SteadyTime deadline = SteadyAfter(clock.Steady(), timeout);
  const Context ctx = Background();
  for (;;) {
    // No O_TRUNC: the file may hold what its owner keeps there. O_NOFOLLOW:
    // a planted link must not make us create or lock a file elsewhere.
    // O_CLOEXEC: a child process must not keep the lock alive.
    auto opened = dir->OpenFile(name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened) return Fail(opened.error());
    const int fd = *opened;

    struct stat own {};
    if (::fstat(fd, &own) != 0) {
      Error err = SysError("fstat", name, errno);
      closeFile(fd, name, "after lock error");
      return Fail(err);
    }
    // A FIFO, for one, can be opened read-write through the host Dir, so the type is checked on
    // the descriptor itself.
    if (!S_ISREG(own.st_mode)) {
      closeFile(fd, name, "after lock error");
      return Fail(fmt::format("filelock: {} is not a regular file", name));
    }

    lockState state;
    int lock_errno = 0;
    for (;;) {
      // LOCK_NB makes a busy lock return at once; a blocking flock would know nothing of the
      // deadline.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        state = lockState::kLocked;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        lock_errno = errno;
        state = lockState::kError;
        break;
      }
      // Checked after the attempt, so even a zero timeout tries once. The last sleep is not
      // shortened: with 25 ms the attempts fall at 0, 10, 20 and 30 ms.
      if (clock.Steady() >= deadline) {
        state = lockState::kTimeout;
        break;
      }
      clock.SleepFor(kPollInterval, ctx);
    }

    if (state == lockState::kError) {
      Error err = SysError("flock", name, lock_errno);
      closeFile(fd, name, "after lock error");
      return Fail(err);
    }
    if (state == lockState::kTimeout) {
      closeFile(fd, name, "after timeout");
      return Fail(ErrTimeout);
    }

    // The holder may have removed or replaced the file while we waited: then
    // our descriptor locks a file nobody else will ever open again.
    auto named = dir->Stat(name);
    // Device and inode together identify a file. The comparison must come after flock has
    // succeeded, since until then the holder could still unlink the file. A failing Stat counts as
    // a replaced file too.
    if (::fstat(fd, &own) == 0 && named && named->st_dev == own.st_dev && named->st_ino == own.st_ino) {
      // dir is moved only on the way out, because another round would still need it.
      return Lock(fd, std::move(dir), name);
    }
    logger().Debug().Printf("lock file {} was replaced while waiting for it, retrying", name);
    closeFile(fd, name, "after the lock file was replaced");
    // This path does not sleep, and a lock that is free never reaches the deadline check above.
    // Without this one, a file replaced in every round would keep the loop running.
    if (clock.Steady() >= deadline) return Fail(ErrTimeout);
  }
}

Result<Lock> TryLockFile(const std::string& path, Duration timeout, Clock& clock) {
  return TryLockFileIn(HostDir(), path, timeout, clock);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Lock::Lock(Lock&& other) noexcept
    : f_(std::exchange(other.f_, -1)), dir_(std::move(other.dir_)), name_(std::move(other.name_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  // Assigning a lock to itself would otherwise release it. The old descriptor is closed before f_
  // is overwritten, or its lock would stay held with no owner.
  if (this != &other) {
    (void)Close();
    f_ = std::exchange(other.f_, -1);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
  }
  return *this;
}

Lock::~Lock() { (void)Close(); }

Result<void> Lock::Close() {
  if (f_ < 0) return Ok();
  // Cleared before closing, so a failed close is not repeated on a number that may be in use
  // again.
  int fd = std::exchange(f_, -1);
  return closeFd(fd, name_);
}

Result<void> Lock::Remove() {
  if (f_ < 0) return Ok();
  std::vector<Error> errs;
  // The unlink must come before the close. Once the lock is released another process may hold the
  // file, and removing it then would take away that holder's lock file. A waiter on the unlinked
  // file notices the mismatch in TryLockFileIn and opens the name again.
  if (auto r = dir_->Remove(name_); !r && !IsNotExist(r.error())) errs.push_back(r.error());
  if (auto r = Close(); !r) errs.push_back(r.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace quorvand::core::filelock
