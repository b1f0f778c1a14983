#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserr.h"

namespace quorvand::internal::logfile {

core::Result<std::unique_ptr<File>> File::Open(std::string path, std::vector<int> targets) {
  std::unique_ptr<File> f(new File(std::move(path), std::move(targets)));
  if (auto r = f->Reopen(); !r) return core::Fail(r.error());
  return f;
}

core::Result<void> File::Reopen() {
  std::lock_guard lock(mu_);
  // 0600: the log names paths, peers and errors of the daemon's own
  // accounts. A file that is already there keeps the mode it was given.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return core::Fail(core::SysError("open", path_, errno));
  for (int target : targets_) {
    // dup3 without O_CLOEXEC: children inherit their output pointing here.
    if (::dup3(fd, target, 0) < 0) {
      int e = errno;
      ::close(fd);
      auto cause = core::SysError("dup3", path_, e);
      return core::Fail(core::Error::Wrap(
          "pointing descriptor " + std::to_string(target) + " at " + path_ + ": " + core::ErrnoText(e), cause));
    }
  }
  ::close(fd);
  return core::Ok();
}

}  // namespace quorvand::internal::logfile
