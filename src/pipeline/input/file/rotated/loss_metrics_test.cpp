/*
 * Runs countLoss and countLosses against the live counters and checks both the returned tag and
 * which counters moved. The counters are shared by the whole process, so the counting tests read
 * values before the call and assert differences, not totals. The table test also compares a
 * snapshot of the full set, which catches a loss booked on the wrong counter.
 */
#include <gtest/gtest.h>

#include "pipeline/input/file/rotated/loss_metrics.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

// Counters are named by pointer to member, so building the table does not call counters(); value()
// resolves the pointer when the test runs.
struct LossCase {
  std::string reason;
  int64_t bytes;
  std::string wantTag;
  core::metrics::Counter* lossCounters::*events;  // null: none moves
  core::metrics::Counter* lossCounters::*bytesCounter;
  int64_t wantBytes;
};

// The list is written by hand: a counter added to lossCounters must be added here too, or its
// movement goes unnoticed.
std::vector<int64_t> snapshot() {
  const auto& c = counters();
  std::vector<int64_t> v;
  for (auto* m : {c.retained, c.retainedShed, c.retainedShedBytes, c.retainedEvicted, c.retainedEvictedBytes,
                  c.retainedClosed, c.retainedClosedBytes, c.vanished, c.compressedUndelivered,
                  c.compressedUndeliveredBytes, c.compressedRead, c.compressedReadBytes, c.compressedUnverified,
                  c.compressedUnverifiedBytes, c.deletedUnread, c.deletedUnreadBytes}) {
    v.push_back(m->Get().Value);
  }
  return v;
}

int64_t value(core::metrics::Counter* lossCounters::*m) { return (counters().*m)->Get().Value; }

class CountLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(CountLossTest, MovesItsCountersAndTags) {
  const auto& tc = GetParam();
  auto before = snapshot();
  int64_t eventsBefore = tc.events ? value(tc.events) : 0;
  int64_t bytesBefore = tc.bytesCounter ? value(tc.bytesCounter) : 0;
  EXPECT_EQ(countLoss(tc.reason, tc.bytes), tc.wantTag);
  int moved = 0;
  auto after = snapshot();
  for (size_t i = 0; i < after.size(); i++) moved += after[i] != before[i];
  if (tc.events) {
    EXPECT_EQ(value(tc.events), eventsBefore + 1);
    if (tc.bytesCounter) {
      EXPECT_EQ(value(tc.bytesCounter), bytesBefore + tc.wantBytes);
    }
    // 500 bytes move two counters, the event and the bytes; 0 or -5 bytes move the event counter
    // alone.
    EXPECT_EQ(moved, 1 + (tc.wantBytes > 0 ? 1 : 0));
  } else {
    EXPECT_EQ(moved, 0);
  }
}

using L = lossCounters;

// The -5 row keeps the raw number in its tag while adding no bytes. The last two rows show that
// reasons match by exact case and that an unknown one still gets a tag.
INSTANTIATE_TEST_SUITE_P(
    Table, CountLossTest,
    ::testing::Values(
        LossCase{"retained_shed", 500, " [loss=retained_shed bytes=500]", &L::retainedShed, &L::retainedShedBytes, 500},
        LossCase{"retained_evicted", 7, " [loss=retained_evicted bytes=7]", &L::retainedEvicted,
                 &L::retainedEvictedBytes, 7},
        LossCase{"retained_closed", 0, " [loss=retained_closed bytes=0]", &L::retainedClosed, &L::retainedClosedBytes,
                 0},
        LossCase{"compressed_undelivered", 400, " [loss=compressed_undelivered bytes=400]", &L::compressedUndelivered,
                 &L::compressedUndeliveredBytes, 400},
        LossCase{"retained_shed", -5, " [loss=retained_shed bytes=-5]", &L::retainedShed, &L::retainedShedBytes, 0},
        LossCase{"vanished", 123, " [loss=vanished]", &L::vanished, nullptr, 0},
        LossCase{"deleted_unread", 2048, " [loss=deleted_unread bytes=2048]", &L::deletedUnread,
                 &L::deletedUnreadBytes, 2048},
        LossCase{"Retained_shed", 9, " [loss=Retained_shed bytes=9]", nullptr, nullptr, 0},
        LossCase{"tail_unread", 9, " [loss=tail_unread bytes=9]", nullptr, nullptr, 0}),
    [](const auto& info) { return std::to_string(info.index); });

// The 300 bytes are the total for the three files, not a figure per file, and the tag leaves out
// the number of files.
TEST(CountersTest, SeveralFilesLostAtOnceCountEachFileAndTheirBytes) {
  const int64_t files = counters().deletedUnread->Get().Value;
  const int64_t bytes = counters().deletedUnreadBytes->Get().Value;
  EXPECT_EQ(countLosses("deleted_unread", 3, 300), " [loss=deleted_unread bytes=300]");
  EXPECT_EQ(counters().deletedUnread->Get().Value, files + 3);
  EXPECT_EQ(counters().deletedUnreadBytes->Get().Value, bytes + 300);
}

TEST(CountersTest, RegisteredWithHelpTexts) {
  EXPECT_NE(core::metrics::GetCounter("file_input_retained", ""), nullptr);
  EXPECT_EQ(core::metrics::GetCounter("file_input_compressed_unverified_bytes", ""),
            counters().compressedUnverifiedBytes);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
