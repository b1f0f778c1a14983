#include "tests/support/heap.h"

#include <cstdint>

#include "core/allocator.h"

namespace quorvand::testsupport {

bool HeapStatsAvailable() { return core::Mallctl() != nullptr && core::KeptArena() >= 0; }

std::optional<size_t> ActiveHeapBytes() {
  const core::MallctlFn ctl = core::Mallctl();
  if (ctl == nullptr) return std::nullopt;
  // arena 4096 is jemalloc's MALLCTL_ARENAS_ALL: every arena.
  if (ctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0) != 0 ||
      ctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) != 0)
    return std::nullopt;
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  if (ctl("epoch", &epoch, &len, &epoch, len) != 0) return std::nullopt;
  size_t active = 0;
  len = sizeof(active);
  if (ctl("stats.active", &active, &len, nullptr, 0) != 0) return std::nullopt;
  return active;
}

}  // namespace quorvand::testsupport
