#include "core/unique_fd.h"

#include <unistd.h>

namespace quorvand::core {

void UniqueFd::Reset(int fd) noexcept {
  if (fd < 0) fd = -1;
  if (fd == fd_) return;
  const int old = fd_;
  fd_ = fd;
  // close(2) releases the descriptor even when it reports an error (EINTR
  // included on Linux), so it is never retried: a retry could close a
  // descriptor another thread has just been given.
  if (old >= 0) (void)::close(old);
}

}  // namespace quorvand::core
