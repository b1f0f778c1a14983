/*
 * Checks the text form of times in both directions against instants built from calendar fields. A
 * table of texts drives the parser and states which layout index, instant and offset each should
 * give, with the index starting at -1. Further tests carry an index from one call into the next
 * and feed formatted texts back to the parser.
 */
#include "core/database/time_layout.h"

#include <gtest/gtest.h>

namespace quorvand::core::database {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono;

// Adds the parts in nanoseconds, the resolution of TimePoint, so ns is kept exactly.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return TimePoint{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

TEST(FormatTimeTest, WritesUtcWithTrimmedFraction) {
  EXPECT_EQ(FormatTime(utc(2024, 1, 2, 3, 4, 5, 500000000)), "2024-01-02 03:04:05.5");
  EXPECT_EQ(FormatTime(utc(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05");
  // Only trailing zeros are dropped; the leading ones give the digit its place, so 1 ns needs all
  // nine digits.
  EXPECT_EQ(FormatTime(utc(2024, 1, 2, 3, 4, 5, 1)), "2024-01-02 03:04:05.000000001");
  // Before 1970 the count is negative. The second has to be rounded down, not towards zero, for
  // the fraction to stay positive: -0.88 s is 23:59:59.12.
  EXPECT_EQ(FormatTime(utc(1969, 12, 31, 23, 59, 59, 120000000)), "1969-12-31 23:59:59.12");
}

struct ParseCase {
  std::string text;
  bool ok;
  int layout;  // index that parsed it
  // The instant after the offset is taken off: 03:04:05+02:00 is 01:04:05 UTC.
  TimePoint want;
  int offset;
};

class ParseTimeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTimeTest, PicksTheFirstLayoutThatFits) {
  const ParseCase& c = GetParam();
  int remembered = -1;
  auto got = ParseTime(c.text, &remembered);
  ASSERT_EQ(got.has_value(), c.ok) << c.text;
  if (!c.ok) {
    // A failed parse leaves the caller's index untouched.
    EXPECT_EQ(remembered, -1);
    return;
  }
  EXPECT_EQ(remembered, c.layout) << c.text;
  EXPECT_EQ(got->time, c.want) << c.text;
  EXPECT_EQ(got->offset_seconds, c.offset) << c.text;
}

// Whole seconds land on layout 0, not 4, because its fraction is optional. A tenth fraction digit
// is cut off, a one-digit hour is accepted, and "Z" fails because the layouts know only numeric
// offsets.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ParseTimeTest,
    ::testing::Values(ParseCase{"2024-01-02 03:04:05.5", true, 0, utc(2024, 1, 2, 3, 4, 5, 500000000), 0},
                      ParseCase{"2024-01-02 03:04:05", true, 0, utc(2024, 1, 2, 3, 4, 5), 0},
                      ParseCase{"2024-01-02T03:04:05.123456789", true, 1, utc(2024, 1, 2, 3, 4, 5, 123456789), 0},
                      ParseCase{"2024-01-02 03:04:05.1234567891", true, 0, utc(2024, 1, 2, 3, 4, 5, 123456789), 0},
                      ParseCase{"2024-01-02T03:04:05+02:00", true, 3, utc(2024, 1, 2, 1, 4, 5), 7200},
                      ParseCase{"2024-01-02 03:04:05.25-01:30", true, 2, utc(2024, 1, 2, 4, 34, 5, 250000000), -5400},
                      ParseCase{"2024-01-02 03:04", true, 6, utc(2024, 1, 2, 3, 4, 0), 0},
                      ParseCase{"2024-01-02T03:04", true, 7, utc(2024, 1, 2, 3, 4, 0), 0},
                      ParseCase{"2024-01-02", true, 8, utc(2024, 1, 2, 0, 0, 0), 0},
                      ParseCase{"2024-01-02 3:04:05", true, 0, utc(2024, 1, 2, 3, 4, 5), 0},
                      ParseCase{"2024-01-02T03:04:05Z", false, -1, {}, 0},
                      ParseCase{"2024-02-30", false, -1, {}, 0},
                      ParseCase{"2024-13-01", false, -1, {}, 0},
                      ParseCase{"2024-01-02 24:00:00", false, -1, {}, 0},
                      ParseCase{"2024-01-02 03:04:05.", false, -1, {}, 0},
                      ParseCase{"24-01-02", false, -1, {}, 0},
                      ParseCase{"0001-01-01 00:00:00", false, -1, {}, 0},
                      ParseCase{"", false, -1, {}, 0},
                      ParseCase{"hello", false, -1, {}, 0}));

TEST(ParseTimeTest, TriesTheRememberedLayoutFirst) {
  int remembered = 8;
  auto got = ParseTime("2024-01-02", &remembered);
  ASSERT_TRUE(got);
  EXPECT_EQ(remembered, 8);
  // When the remembered layout no longer fits, the search starts over.
  got = ParseTime("2024-01-02T03:04", &remembered);
  ASSERT_TRUE(got);
  // Layout 8 has no place for "T03:04", so the search runs from 0 and stops at 7.
  EXPECT_EQ(remembered, 7);
}

TEST(FormatTimeTest, RoundTripsThroughLayoutZero) {
  // Covers a full nine-digit fraction, a leap day without one, and 10 ns, whose last zero is
  // dropped in the text.
  for (TimePoint t : {utc(2024, 1, 2, 3, 4, 5, 999999999), utc(2000, 2, 29, 0, 0, 0), utc(1970, 1, 1, 0, 0, 0, 10)}) {
    int remembered = -1;
    auto got = ParseTime(FormatTime(t), &remembered);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->time, t);
    EXPECT_EQ(remembered, 0);
  }
}

}}  // namespace
}  // namespace quorvand::core::database
