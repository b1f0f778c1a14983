/*
 * Tests the stamps compiled into this executable and, through buildTimeOf and commitStringOf,
 * stamps given as arguments. The first kind needs a stamped build: the default version and the
 * empty date would fail.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>


namespace quorvand::internal::version {
namespace { inline namespace QUORVAND_UNITY_ID {

// The length test comes first, so an empty string does not pass merely for holding no foreign
// character.
bool allDigits(std::string_view s, size_t n, std::string_view alphabet) {
  return s.size() == n && s.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(VersionTest, BuildIsStampedWithReleaseDateAndRevision) {
  // The release number is spelled out here and in the User-Agent test, so both change with each
  // release.
  EXPECT_EQ(Version, "26.10.1");
  EXPECT_TRUE(allDigits(BuildDate, 6, "0123456789")) << BuildDate;
  // A checkout without git history builds unstamped.
  EXPECT_TRUE(Commit.empty() || allDigits(Commit, 40, "0123456789abcdef")) << Commit;
  EXPECT_EQ(CommitString(), Commit.empty() ? "(not stamped; dev build)" : std::string(Commit));
}

TEST(VersionTest, UserAgentNamesReleaseAndBuildDate) {
  EXPECT_EQ(UserAgent(), "quorvand-http-client/26.10.1." + std::string(BuildDate));
}

TEST(VersionTest, BuildTimeIsMidnightUTCOfTheStamp) {
  using namespace std::chrono;
  EXPECT_EQ(buildTimeOf("261021"), Time(sys_days(2026y / October / 21)));
  // 2000 is divisible by 400 and thus a leap year, so this day exists.
  EXPECT_EQ(buildTimeOf("000229"), Time(sys_days(2000y / February / 29)));
  // This case and the next sit on either side of the century switch: 69 is the first year in the
  // 1900s, 68 the last in the 2000s.
  EXPECT_EQ(buildTimeOf("690101"), Time(sys_days(1969y / January / 1)));
  EXPECT_EQ(buildTimeOf("681231"), Time(sys_days(2068y / December / 31)));
  EXPECT_EQ(buildTimeOf(""), Time{});
  // The real stamp parses.
  EXPECT_GE(BuildTime(), Time(sys_days(2024y / January / 1)));
}

TEST(VersionTest, UnparseableStampIsFatal) {
  // EXPECT_EXIT runs the call in a child process and matches its exit code and its stderr, so the
  // test process survives.
  EXPECT_EXIT(buildTimeOf("2610x1"), testing::ExitedWithCode(1),
              "version: BuildDate \"2610x1\" is not parseable as YYMMDD: parsing time \"2610x1\" as \"060102\": "
              "cannot parse \"x1\" as \"02\"");
  // Month 13.
  EXPECT_EXIT(buildTimeOf("261321"), testing::ExitedWithCode(1), "month out of range");
  // 2025 is not a leap year, so February ends on the 28th.
  EXPECT_EXIT(buildTimeOf("250229"), testing::ExitedWithCode(1), "day out of range");
  EXPECT_EXIT(buildTimeOf("2610211"), testing::ExitedWithCode(1), "extra text: \"1\"");
  // Year and month parse, then nothing is left for the day, hence the empty quoted remainder.
  EXPECT_EXIT(buildTimeOf("2610"), testing::ExitedWithCode(1), "cannot parse \"\" as \"02\"");
}

TEST(VersionTest, CommitStringOfAnEmptyStamp) {
  EXPECT_EQ(commitStringOf(""), "(not stamped; dev build)");
  EXPECT_EQ(commitStringOf("0123456789abcdef0123456789abcdef01234567"), "0123456789abcdef0123456789abcdef01234567");
}

}}  // namespace
}  // namespace quorvand::internal::version
