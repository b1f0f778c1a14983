#include "pipeline/input/prometheus/grow_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvand::pipeline::input::prometheus {
namespace {

struct pair32 {
  uint32_t a;
  double b;
};

// Values written one by one survive every growth, below the mapping
// threshold (realloc), across it (copied into pages once) and past it
// (pages moved).
TEST(GrowArrayTest, KeepsEveryValueAcrossGrowthPastTheMappingThreshold) {
  growArray<pair32> arr;
  const size_t n = 3 * growArray<pair32>::kMapFrom / sizeof(pair32) + 7;
  for (size_t i = 0; i < n; ++i) arr.push_back(pair32{static_cast<uint32_t>(i), static_cast<double>(i) / 2});
  ASSERT_EQ(arr.size(), n);
  EXPECT_GE(arr.capacity(), n);
  for (size_t i = 0; i < n; i += 4093) {
    EXPECT_EQ(arr[i].a, i);
    EXPECT_EQ(arr[i].b, static_cast<double>(i) / 2);
  }
  EXPECT_EQ(arr[n - 1].a, n - 1);
}

TEST(GrowArrayTest, AppendsRunsAndReservesAhead) {
  growArray<char> keys;
  keys.reserve(10);
  EXPECT_GE(keys.capacity(), 10U);
  std::string all;
  for (int i = 0; i < 200000; ++i) {
    const std::string part = "k" + std::to_string(i) + ";";
    keys.append(part.data(), part.size());
    all += part;
  }
  keys.append(nullptr, 0);
  EXPECT_EQ(std::string_view(keys.data(), keys.size()), all);
  keys.reserve(keys.capacity() + growArray<char>::kMapFrom);
  EXPECT_EQ(std::string_view(keys.data(), keys.size()), all);
}

// Moved and swapped arrays hand over their storage; a released one is
// empty and usable again.
TEST(GrowArrayTest, MovesSwapsAndReleases) {
  growArray<uint32_t> big;
  for (uint32_t i = 0; i < 600000; ++i) big.push_back(i);  // mapped
  growArray<uint32_t> small;
  small.push_back(42);
  big.swap(small);
  ASSERT_EQ(big.size(), 1U);
  EXPECT_EQ(big[0], 42U);
  ASSERT_EQ(small.size(), 600000U);
  EXPECT_EQ(small[599999], 599999U);

  growArray<uint32_t> moved(std::move(small));
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(moved[123456], 123456U);
  big = std::move(moved);
  EXPECT_EQ(big.size(), 600000U);
  big.release();
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(big.capacity(), 0U);
  big.push_back(7);
  EXPECT_EQ(big[0], 7U);
}

}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
