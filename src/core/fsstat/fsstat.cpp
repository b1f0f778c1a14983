/*
 * Asks the kernel for filesystem usage by path or by open descriptor and converts the answer to
 * bytes and inode counts. Both entry points repeat a call that a signal interrupted, and turn any
 * other failure into an error.
 */
#include "core/fsstat/fsstat.h"

#include "core/syserr.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace quorvand::core::fsstat {

namespace {

Stats fromStatfs(const struct statfs& st) {
  // Block counts are in units of the fragment size.
  const auto frsize = static_cast<uint64_t>(st.f_frsize);
  // The factors are widened to 64 bits before they are multiplied: 1,000,000 blocks of 4096 bytes
  // give 4,096,000,000, which is near the limit of 32 bits.
  return Stats{
      .Total = static_cast<uint64_t>(st.f_blocks) * frsize,
      .Free = static_cast<uint64_t>(st.f_bfree) * frsize,
      .Avail = static_cast<uint64_t>(st.f_bavail) * frsize,
      .INodes = static_cast<uint64_t>(st.f_files),
      .INodesFree = static_cast<uint64_t>(st.f_ffree),
  };
}

}  // namespace

Result<Stats> Stat(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(SysError("statfs", path, errno));
  }
  return fromStatfs(st);
}

Result<Stats> StatFd(int fd, const std::string& name) {
  struct statfs st {};
  int rc;
  do {
    rc = ::fstatfs(fd, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(SysError("fstatfs", name, errno));
  }
  return fromStatfs(st);
}

}  // namespace quorvand::core::fsstat
