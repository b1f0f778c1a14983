/*
 * A chained hash table in which Find walks a single chain of the published table and Insert adds
 * nodes at chain heads. Insert's release stores pair with Find's acquire loads, so a reader that
 * sees a pointer also sees what it points to. Slot counts are powers of two, so hash & mask picks
 * the slot.
 */
#include "core/metrics/series_cache.h"

namespace quorvand::core::metrics::internal {

SeriesCache::SeriesCache() {
  tables_.push_back(std::make_unique<Table>(16));
  table_.store(tables_.back().get(), std::memory_order_release);
}

SeriesCache::~SeriesCache() = default;

Metric* SeriesCache::Find(std::string_view key, size_t hash) const {
  const Table* t = table_.load(std::memory_order_acquire);
  for (const Node* n = t->slots[hash & t->mask].load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->hash == hash && *n->key == key) return n->metric;
  }
  return nullptr;
}

void SeriesCache::linkLocked(Table& t, const std::string* key, size_t hash, Metric* metric) {
  auto& slot = t.slots[hash & t.mask];
  // The node is complete before the release store publishes it.
  nodes_.push_back(Node{key, hash, metric, slot.load(std::memory_order_relaxed)});
  slot.store(&nodes_.back(), std::memory_order_release);
}

void SeriesCache::Insert(std::string_view key, size_t hash, Metric* metric) {
  Table* t = table_.load(std::memory_order_relaxed);
  // Grows at one key per slot: the 17th key turns 16 slots into 32.
  if (size_ + 1 > t->mask + 1) {
    // Readers keep walking the old table while the new one is filled; it is
    // published only when complete.
    auto bigger = std::make_unique<Table>((t->mask + 1) * 2);
    for (size_t i = 0; i <= t->mask; ++i) {
      for (const Node* n = t->slots[i].load(std::memory_order_relaxed); n != nullptr; n = n->next) {
        // Old nodes stay unchanged for readers still on them; the new ones share the key string,
        // which a deque does not move.
        linkLocked(*bigger, n->key, n->hash, n->metric);
      }
    }
    t = bigger.get();
    tables_.push_back(std::move(bigger));
    table_.store(t, std::memory_order_release);
  }
  keys_.emplace_back(key);
  linkLocked(*t, &keys_.back(), hash, metric);
  ++size_;
}

}  // namespace quorvand::core::metrics::internal
