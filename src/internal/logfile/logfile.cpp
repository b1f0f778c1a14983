#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserr.h"
#include "core/unique_fd.h"

namespace quorvand::internal::logfile {

core::Result<std::unique_ptr<File>> File::Open(std::string path, std::vector<int> targets) {
  std::unique_ptr<File> f(new File(std::move(path), std::move(targets)));
  if (auto r = f->Reopen(); !r) return core::Fail(r.error());
  return f;
}

core::Result<void> File::Reopen() {
  std::lock_guard lock(mu_);
  // Never through a link: whoever can write the folder could point the name
  // at a file of another account, which the daemon (often root) would then
  // append to. Without blocking: a FIFO at the path must not hold the
  // daemon's start until a reader comes; only a regular file is taken.
  core::UniqueFd fd(
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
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
