/*
 * Asks the kernel on each call and caches nothing, so a changed affinity mask shows in the next
 * result.
 */
#include "core/cpus.h"

#include <sched.h>

#include <thread>

namespace quorvand::core {

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace quorvand::core
