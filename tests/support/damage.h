// Damage done to a file on purpose, as a disk that lost a flush or a bad
// restore leaves it: for tests of what the daemon does with a database
// that cannot answer.
//
//   testsupport::ZeroPages(data / "db", 2, 2);   // pages 2 and 3 (1-based) of 4 KiB
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvand::testsupport {

// Overwrites `count` pages of `pageSize` bytes with zeros, from page
// `first` (1-based, as SQLite counts them). False when the file cannot be
// written or is shorter than the last page.
inline bool ZeroPages(const std::filesystem::path& file, int first, int count, int pageSize = 4096) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::lseek(fd, 0, SEEK_END) >= static_cast<off_t>(first + count - 1) * pageSize;
  const std::string zeros(static_cast<size_t>(pageSize), '\0');
  for (int i = 0; ok && i < count; ++i)
    ok = ::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(first - 1 + i) * pageSize) ==
         static_cast<ssize_t>(zeros.size());
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

}  // namespace quorvand::testsupport
