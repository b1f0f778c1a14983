/*
 * Checks both orderings on a table of pairs, the digit-run rule by itself, and sorting a log file
 * with its rotated generations.
 */
#include "core/natural/natural.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvand::core::natural {
namespace { inline namespace QUORVAND_UNITY_ID {

struct Case {
  std::string a, b;
  int compare;      // Compare(a, b)
  int stem_last;    // CompareStemLast(a, b)
};

TEST(NaturalTest, ComparesTable) {
  // The two results differ just where one text runs out first, as with "x" and "x0". "x0" and
  // "x00" give 1 both ways, because the runs "0" and "00" are compared whole and the zeros decide.
  const std::vector<Case> cases = {
      {"file2", "file10", -1, -1},
      {"file02", "file2", -1, -1},
      {"app.log", "app.log.1", -1, 1},
      {"app.log.2", "app.log.10", -1, -1},
      {"0010", "10", -1, -1},
      {"9", "10", -1, -1},
      {"10", "10", 0, 0},
      {"", "", 0, 0},
      {"", "a", -1, 1},
      {"abc", "abd", -1, -1},
      {"a10b", "a10c", -1, -1},
      {"a010b", "a10b", -1, -1},   // equal numbers: more leading zeros first
      {"a10z", "a010b", 1, 1},     // leading zeros decide at once, before the letters
      {"x0", "x00", 1, 1},
      {"x", "x0", -1, 1},
      {"99999999999999999999999", "100000000000000000000000", -1, -1},  // beyond 64 bits
      {"B", "a", -1, -1},          // byte order
      {"a\xff", "a1", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.compare) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which std::sort relies on for a consistent order.
    EXPECT_EQ(Compare(c.b, c.a), -c.compare) << c.b << " vs " << c.a;
    EXPECT_EQ(CompareStemLast(c.a, c.b), c.stem_last) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareStemLast(c.b, c.a), -c.stem_last) << c.b << " vs " << c.a;
  }
}

TEST(NaturalTest, CompareNumberRules) {
  EXPECT_EQ(compareNumber("0010", "10"), -1);
  EXPECT_EQ(compareNumber("10", "0010"), 1);
  EXPECT_EQ(compareNumber("9", "10"), -1);
  EXPECT_EQ(compareNumber("19", "20"), -1);
  // Zeros trim to nothing, so both runs are equal in value and the longer one comes first.
  EXPECT_EQ(compareNumber("000", "0"), -1);
  EXPECT_EQ(compareNumber("7", "7"), 0);
}

TEST(NaturalTest, SortsRotatedGenerationsAfterTheirStem) {
  std::vector<std::string> names = {"app.log", "app.log.10", "app.log.2", "app.log.1"};
  // "app.log" runs out first against each generation and so goes last, while 2 stays before 10.
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return CompareStemLast(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"app.log.1", "app.log.2", "app.log.10", "app.log"}));
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return Compare(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.10"}));
}

}}  // namespace
}  // namespace quorvand::core::natural
