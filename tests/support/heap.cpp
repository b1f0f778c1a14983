/*
 * Reads jemalloc's count of active bytes and measures how far a workload moves it.
 * PagesLeftByBurst takes one reading before its burst and one after the blocks are freed; a failed
 * reading gives nullopt. Blocks in other threads' caches still count, since the flush reaches only
 * the calling thread's.
 */
#include "tests/support/heap.h"

#include <cstdint>
#include <memory>
#include <vector>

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
  // jemalloc serves statistics from a snapshot; writing epoch refreshes it, or stats.active would
  // be stale.
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  if (ctl("epoch", &epoch, &len, &epoch, len) != 0) return std::nullopt;
  size_t active = 0;
  len = sizeof(active);
  if (ctl("stats.active", &active, &len, nullptr, 0) != 0) return std::nullopt;
  return active;
}

std::optional<int64_t> PagesLeftByBurst(size_t records, size_t perRecord, std::initializer_list<size_t> sizes,
                                        const std::function<void(size_t i)>& record) {
  if (sizes.size() == 0) return std::nullopt;
  const auto before = ActiveHeapBytes();
  if (!before) return std::nullopt;
  {
    std::vector<std::unique_ptr<char[]>> burst;
    burst.reserve(records * perRecord);
    for (size_t i = 0; i < records; i++) {
      for (size_t j = 0; j < perRecord; j++) burst.emplace_back(new char[sizes.begin()[j % sizes.size()]]);
      record(i);
    }
  }
  const auto after = ActiveHeapBytes();
  if (!after) return std::nullopt;
  // Signed, because the count can also fall: 8192 before and 4096 after give -4096.
  return static_cast<int64_t>(*after) - static_cast<int64_t>(*before);
}

}  // namespace quorvand::testsupport
