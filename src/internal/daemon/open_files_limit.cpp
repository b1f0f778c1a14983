/*
 * Raises the process's soft descriptor limit as far as the hard limit or the kernel's ceiling
 * allows. It reads the current pair, picks a target and calls setrlimit only when the soft limit
 * lies below that target. A failure is logged at debug level and shows up in the returned values,
 * not as an error.
 */
#include "internal/daemon/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "core/syserr.h"
#include "internal/daemon/root_logger.h"

namespace quorvand::internal::daemon {
namespace {

// The kernel's default per-process ceiling, for when it cannot be read.
constexpr uint64_t kDefaultNrOpen = 1 << 20;

// A missing file, text that is not a number and a zero all end in the default.
uint64_t readNrOpen(const std::string& file) {
  std::ifstream in(file);
  uint64_t v = 0;
  if (in >> v && v > 0) return v;
  return kDefaultNrOpen;
}

}  // namespace

OpenFilesLimit raiseOpenFilesLimit(const std::string& nrOpenFile) {
  OpenFilesLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger().Debug().Printf("could not read the open files limit. {}",
                            core::SysError("getrlimit", "RLIMIT_NOFILE", errno).Message());
    return out;
  }
  // Filled in before the early returns below, so a limit left alone or a refused raise reports the
  // same value twice.
  out.before = out.after = lim.rlim_cur;
  // setrlimit refuses a descriptor limit above the kernel's ceiling, which
  // an unlimited hard limit would ask for.
  const uint64_t target = lim.rlim_max == RLIM_INFINITY ? readNrOpen(nrOpenFile) : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) {
    logger().Debug().Printf("open files limit {} already at its hard limit", lim.rlim_cur);
    return out;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return out;
  // The hard limit is passed back unchanged: an unprivileged process could not raise it, nor undo
  // lowering it.
  const rlimit raised{target, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    logger().Debug().Printf("could not raise the open files limit from {} to {}. {}", lim.rlim_cur, target,
                            core::SysError("setrlimit", "RLIMIT_NOFILE", errno).Message());
    return out;
  }
  out.after = target;
  logger().Debug().Printf("raised the open files limit from {} to {}", lim.rlim_cur, target);
  return out;
}

}  // namespace quorvand::internal::daemon
