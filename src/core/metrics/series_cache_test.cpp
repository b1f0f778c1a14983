/*
 * Checks that SeriesCache returns exactly the metric stored under a key, first on one thread and
 * then with four readers running beside the inserter. Both tests insert far more keys than the
 * initial 16 slots hold, so lookups cross several table doublings. The address of a counter serves
 * as the expected value; no counter is incremented.
 */
#include "core/metrics/series_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvand::core::metrics::internal {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(SeriesCacheTest, FindsWhatWasInsertedAcrossGrowth) {
  SeriesCache cache;
  // Sized up front so the addresses handed to the cache stay valid; 1000 keys take the table from
  // 16 to 1024 slots.
  std::vector<Counter> metrics(1000);
  for (size_t i = 0; i < metrics.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(cache.Find(key, SeriesCache::Hash(key)), nullptr);
    cache.Insert(key, SeriesCache::Hash(key), &metrics[i]);
  }
  for (size_t i = 0; i < metrics.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(cache.Find(key, SeriesCache::Hash(key)), &metrics[i]);
  }
  EXPECT_EQ(cache.Find("absent", SeriesCache::Hash("absent")), nullptr);
  // Keys differing only after a NUL byte are different keys.
  std::string a("x\0a", 3), b("x\0b", 3);
  Counter ca;
  cache.Insert(a, SeriesCache::Hash(a), &ca);
  EXPECT_EQ(cache.Find(a, SeriesCache::Hash(a)), &ca);
  EXPECT_EQ(cache.Find(b, SeriesCache::Hash(b)), nullptr);
}

TEST(SeriesCacheTest, ReadersSeeEveryPublishedKeyWhileItGrows) {
  SeriesCache cache;
  constexpr int kKeys = 20000;
  std::vector<Counter> metrics(kKeys);
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&, r] {
        uint32_t seed = static_cast<uint32_t>(r) + 1;
        while (published.load(std::memory_order_acquire) < kKeys) {
          // Having read n, the reader may demand each key from 0 to n - 1, because the writer
          // raises the count only after Insert returns.
          int n = published.load(std::memory_order_acquire);
          if (n == 0) continue;
          seed = seed * 1664525u + 1013904223u;
          int i = static_cast<int>(seed % static_cast<uint32_t>(n));
          std::string key = "key" + std::to_string(i);
          if (cache.Find(key, SeriesCache::Hash(key)) != &metrics[static_cast<size_t>(i)]) failed = true;
        }
      });
    }
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "key" + std::to_string(i);
      cache.Insert(key, SeriesCache::Hash(key), &metrics[static_cast<size_t>(i)]);
      published.store(i + 1, std::memory_order_release);
    }
  }
  // The readers were joined when the inner scope closed, so the flag is final.
  EXPECT_FALSE(failed);
}

}}  // namespace
}  // namespace quorvand::core::metrics::internal
