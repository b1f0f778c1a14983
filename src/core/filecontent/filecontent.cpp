#include "core/filecontent/filecontent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/log/logger.h"
#include "core/syserr.h"

namespace quorvand::core::filecontent {
namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Reader::Reader(std::string path, Duration ttl, Clock& clock) : path_(std::move(path)), ttl_(ttl), clock_(clock) {}

std::string Reader::GetContent() {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Steady();
  if (!loaded_ || now - contentTime_ > ttl_) {
    auto read = readFile(path_);
    if (read) {
      content_ = std::move(*read);
      contentTime_ = now;
      loaded_ = true;
    } else {
      logger().Error().Printf("failed to read content from {}: {}", path_, read.error().Message());
    }
  }
  return content_;
}

std::unique_ptr<Reader> NewReader(std::string path, Duration ttl, Clock& clock) {
  return std::make_unique<Reader>(std::move(path), ttl, clock);
}

}  // namespace quorvand::core::filecontent
