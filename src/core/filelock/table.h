// The kernel's table of file locks (/proc/locks): which processes hold a
// lock on a file, for messages that name who keeps a file busy.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::core::filelock {

// One line of the table, a lock held (a line of a lock waited for, "->",
// is none): "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF". A "lock:"
// line of /proc/<pid>/fdinfo/<fd> reads the same after its prefix.
struct TableLock {
  std::string kind;  // FLOCK, POSIX, OFDLCK, LEASE...
  bool advisory = false;
  bool write = false;
  // As this process's pid namespace numbers it; -1 for a lock of an open
  // file description, 0 for a holder outside the namespace.
  int pid = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t ino = 0;
};

std::optional<TableLock> ParseTableLine(std::string_view line);

// The processes other than this one that hold a lock on the file st
// describes, each once, in table order; none when the table shows none or
// cannot be read.
std::vector<int> HoldersOf(const struct stat& st);

}  // namespace quorvand::core::filelock
