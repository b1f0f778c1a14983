// The soft limit on open descriptors, raised to the hard limit at start so
// that a daemon tailing thousands of files (each one a descriptor while it
// is read, besides its sockets and databases) is not stopped at the
// distribution's default soft limit of 1,024 while the hard limit allows
// far more. Every part of the daemon waits with poll(2), never select(2), so
// descriptors above 1,023 are safe to hand out.
#pragma once

#include <cstdint>
#include <string>

namespace quorvand::internal::daemon {

struct OpenFilesLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t after = 0;   // the soft limit in force afterwards
};

// The start-up step: sets the soft RLIMIT_NOFILE to the hard one, or, when
// the hard limit is unlimited, to the kernel's ceiling read from nrOpenFile
// (1,048,576 when unreadable). A soft limit already there is left alone.
// Logs the outcome at DEBUG; never fails (a refused raise keeps the limit
// found and reports it in `after`).
OpenFilesLimit raiseOpenFilesLimit(const std::string& nrOpenFile = "/proc/sys/fs/nr_open");

}  // namespace quorvand::internal::daemon
