/*
 * Table-driven checks of the TTL limits and the refresh period, followed by small tests of the
 * texts of row states and file ids and of ids as map keys. Each table row becomes a test of its
 * own, so one failing case does not hide the others.
 */
#include "pipeline/input/file/db/options.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_map>

#include "pipeline/input/file/db/file_ack_point.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {
namespace { inline namespace QUORVAND_UNITY_ID {

// The error is compared as a whole, so a change of wording or of duration format fails the case.
struct TTLCase {
  core::Duration ttl;
  std::string error;  // empty: accepted
};

class CheckTTLTest : public ::testing::TestWithParam<TTLCase> {};

TEST_P(CheckTTLTest, AcceptsZeroAndAMinuteOrMoreOnly) {
  auto r = CheckTTL(GetParam().ttl);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), GetParam().error);
  }
}

// 60s is accepted while 59.999s is refused, which pins the limit itself; 1ns shows that a tiny
// positive TTL is not taken for the zero that disables the cleanup.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTTLTest,
    ::testing::Values(TTLCase{0s, ""}, TTLCase{60s, ""}, TTLCase{24h, ""},
                      TTLCase{59s, "db: the cleanup TTL 59s is below the minimum of 1m0s"},
                      TTLCase{1ns, "db: the cleanup TTL 1ns is below the minimum of 1m0s"},
                      TTLCase{59999ms, "db: the cleanup TTL 59.999s is below the minimum of 1m0s"},
                      TTLCase{-1s, "db: the cleanup TTL -1s is negative; zero disables the cleanup"}));

struct PeriodCase {
  Options options;
  core::Duration want;
};

class RefreshPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(RefreshPeriodTest, FollowsTheTTLWithinItsBounds) {
  EXPECT_EQ(RefreshPeriod(GetParam().options), GetParam().want);
}

// 2h would give 12min and is capped at 10min; 61s gives 6.1s, so the division must not round to
// whole seconds.
INSTANTIATE_TEST_SUITE_P(Cases, RefreshPeriodTest,
                         ::testing::Values(PeriodCase{{.TTL = 0s}, 15s},                 // no cleanup
                                           PeriodCase{{.TTL = 24h, .Shared = true}, 15s},  // shared volume
                                           PeriodCase{{.TTL = 60s}, 6s},
                                           PeriodCase{{.TTL = 5min}, 30s},
                                           PeriodCase{{.TTL = 2h}, 10min},  // capped
                                           PeriodCase{{.TTL = 24h}, 10min},
                                           PeriodCase{{.TTL = 61s}, 6100ms}));

TEST(RowStateTest, TextOfEachStateAndOfUnknownValues) {
  EXPECT_EQ(RowStateText(RowState::kUnknown), "unknown");
  EXPECT_EQ(RowStateText(RowState::kOpen), "open");
  EXPECT_EQ(RowStateText(RowState::kSettled), "settled");
  // 9 is no declared state; a value like it must still yield a text.
  EXPECT_EQ(RowStateText(static_cast<RowState>(9)), "unknown");
}

TEST(FileIDTest, PrintsAsThreeDecimalsInBraces) {
  EXPECT_EQ(FormatFileID({2049, 131, 77}), "{2049 131 77}");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(fmt::format("{}", FileID{kMax, 0, 1}), "{18446744073709551615 0 1}");
}

TEST(FileIDTest, KeysMapsFieldByField) {
  std::unordered_map<FileID, int> m;
  // The next key differs only in its last field and the one after swaps the first two, so three
  // entries prove that every field counts, and its place too.
  m[{1, 2, 3}] = 1;
  m[{1, 2, 0}] = 2;
  m[{2, 1, 3}] = 3;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ((m[FileID{1, 2, 3}]), 1);
  EXPECT_NE((FileID{1, 2, 3}), (FileID{3, 2, 1}));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
