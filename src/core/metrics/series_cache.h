// Internal to core/metrics: the map from series key to metric of a labelled
// family. Lookups take no lock and may run concurrently with one inserter
// (the family serialises inserts with its own lock). Entries are never
// removed; the tables outgrown by a resize are kept until the cache is
// destroyed, because a reader may still be walking one.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/metrics.h"

namespace quorvand::core::metrics::internal {

class SeriesCache {
 public:
  SeriesCache();
  ~SeriesCache();
  SeriesCache(const SeriesCache&) = delete;
  SeriesCache& operator=(const SeriesCache&) = delete;

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The metric stored under key (whose Hash is hash), or nullptr.
  Metric* Find(std::string_view key, size_t hash) const;
  // Stores a new key; callers serialise inserts and never insert a key twice.
  void Insert(std::string_view key, size_t hash, Metric* metric);

 private:
  struct Node {
    const std::string* key;
    size_t hash;
    Metric* metric;
    const Node* next;
  };
  struct Table {
    explicit Table(size_t n) : mask(n - 1), slots(new std::atomic<const Node*>[n]) {
      for (size_t i = 0; i < n; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t mask;
    std::unique_ptr<std::atomic<const Node*>[]> slots;
  };
  void linkLocked(Table& t, const std::string* key, size_t hash, Metric* metric);

  std::atomic<Table*> table_;
  // Owned storage, touched only by the inserter.
  std::vector<std::unique_ptr<Table>> tables_;
  std::deque<std::string> keys_;
  std::deque<Node> nodes_;
  size_t size_ = 0;
};

}  // namespace quorvand::core::metrics::internal
