/*
 * Reads a descriptor to its end in pieces of up to 64 KiB; the path form opens the file, runs that
 * loop without a bound of its own and closes the descriptor on success and failure alike.
 */
#include "core/readfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/syserr.h"

namespace quorvand::core {

Result<std::string> ReadAll(int fd, const std::string& path, size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Subtracting cannot wrap, as out never exceeds max. With max 4 and 3 bytes held, a read of 3
    // fails because 3 > 1.
    if (static_cast<size_t>(n) > max - out.size()) {
      return Fail("read " + path + ": larger than " + std::to_string(max) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

}  // namespace quorvand::core
