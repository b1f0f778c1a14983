// Exclusive advisory locks on lock files, taken within a time limit.
//
// The lock is a whole-file flock(2) lock, the kind the kernel lists in
// /proc/locks, so other tools can find the process that holds it. Acquiring
// polls every 10 ms until the deadline and survives the race in which the
// holder removes (or replaces) the lock file while others wait: a waiter
// only keeps a lock whose descriptor is still the file under the name.
//
//   auto lock = filelock::TryLockFile(dataPath + "/lock", 5s);
//   if (!lock) return lock.error();        // ErrTimeout: someone holds it
//   ...
//   lock->Close();                          // or let it go out of scope
//
// The lock file is opened without following a symbolic link in its last
// component and must be a regular file; its descriptor is not inherited by
// child processes. A Lock is owned by one thread at a time; any number of
// threads may acquire locks at once (two acquisitions of one path exclude
// each other even within one process).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace quorvand::core::filelock {

// The error of an acquisition that found the lock busy until its deadline;
// compare with core::Is.
extern const Error ErrTimeout;

// Where lock files live. The host implementation passes names to the
// operating system unchanged; callers may supply one confined to a directory.
// Errors of the host implementation carry the errno as a std::error_code
// detail (core::As<std::error_code>).
class Dir {
 public:
  virtual ~Dir() = default;
  // Opens name like open(2); on success the caller owns the descriptor.
  virtual Result<int> OpenFile(const std::string& name, int flags, mode_t perm) = 0;
  virtual Result<void> Remove(const std::string& name) = 0;
  // The information of name itself (a link is not followed).
  virtual Result<struct stat> Stat(const std::string& name) = 0;
};

// The host file system.
std::shared_ptr<Dir> HostDir();

// Lock files beneath the folder open as dirFd, for folders that others
// write: names are resolved beneath that descriptor and no symbolic link is
// followed on the way, the last element included, so a link planted in the
// folder (or a folder swapped for one) never makes a lock file be created
// or taken anywhere else. The Dir keeps its own duplicate of dirFd; null
// when it cannot be made (errno set). A link on the way fails with ELOOP,
// a name above the folder with EXDEV.
std::shared_ptr<Dir> BeneathDir(int dirFd);

// A held lock. Destroying a Lock that is still open closes it.
class Lock {
 public:
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Closes the lock file, which releases the lock; the file stays on disk.
  // Returns the error of close(2). A second Close does nothing and succeeds.
  Result<void> Close();

  // Removes the lock file through its Dir while the lock is still held, then
  // closes it, so the next waiter starts from a fresh file. A file that is
  // already gone is not an error; another removal error is returned (joined
  // with the close error when closing fails too). Does nothing on a closed
  // lock.
  Result<void> Remove();

  const std::string& Name() const { return name_; }

 private:
  friend Result<Lock> TryLockFileIn(std::shared_ptr<Dir> dir, const std::string& name, Duration timeout,
                                    Clock& clock);
  Lock(int f, std::shared_ptr<Dir> dir, std::string name) : f_(f), dir_(std::move(dir)), name_(std::move(name)) {}

  int f_ = -1;  // -1 once closed
  std::shared_ptr<Dir> dir_;
  std::string name_;
};

// Opens (creating with mode 0600 when missing, never truncating) the lock
// file `name` in dir and takes an exclusive flock on it, trying again every
// 10 ms of `clock` until `timeout` has passed. Returns the Lock, ErrTimeout,
// or at once the error of opening (a directory in the way, a missing parent,
// a symbolic link, a file that is not a regular file) or of locking.
Result<Lock> TryLockFileIn(std::shared_ptr<Dir> dir, const std::string& name, Duration timeout,
                          Clock& clock = RealClock());

// TryLockFileIn on the host file system.
Result<Lock> TryLockFile(const std::string& path, Duration timeout, Clock& clock = RealClock());

}  // namespace quorvand::core::filelock
