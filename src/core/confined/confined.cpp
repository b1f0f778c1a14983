#include "core/confined/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserr.h"

namespace quorvand::core::confined {

int OpenBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode, Links links) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kRefuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof(how)));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

Result<struct stat> LstatBeneath(int rootFd, const std::string& rel) {
  int fd = OpenBeneath(rootFd, rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return Fail(SysError("lstat", rel, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("lstat", rel, err));
  return st;
}

std::pair<std::string, std::string> SplitBeneath(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {slash == 0 ? "." : rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace quorvand::core::confined
