/*
 * Tests the hold buffer without a pipeline: one-line groups, joined groups, and the errors that
 * release a held group. Comparing data pointers shows whether message bytes were moved or copied.
 * The histograms are looked up by name and shared between tests, so their readings are compared
 * with values taken beforehand.
 */
#include "pipeline/pipes/internal/hold/hold.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/internal/hold/script_testutil.h"

namespace quorvand::pipeline::pipes::hold {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

core::metrics::Histogram* hist(const char* name) {
  return core::metrics::GetHistogramWithBuckets(name, "test", {2, 5});
}

TEST(Buffer, AOneLineGroupGoesOutAsItCameWithoutACopy) {
  Buffer buf("\n", hist("hold_test_bytes"), hist("hold_test_lines"));
  const int64_t observed = hist("hold_test_lines")->Get().Count;
  auto ev = std::make_unique<Event>();
  // Long enough to be allocated on the heap, so an unchanged data pointer after Emit proves that
  // the bytes were never copied.
  ev->Message = std::string(1000, 'x');  // on the heap
  const char* bytes = ev->Message.data();
  buf.Start(std::move(ev), core::WallTime{});
  EXPECT_EQ(buf.Size, 1000);
  auto out = buf.Emit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Message.data(), bytes);
  EXPECT_FALSE(buf.Held());
  EXPECT_EQ(buf.Emit(), nullptr);
  // A group of one line must leave the histogram untouched.
  EXPECT_EQ(hist("hold_test_lines")->Get().Count, observed);
}

TEST(Buffer, AppendedMessagesMoveAndJoinOnceAtEmit) {
  Buffer buf(", ", hist("hold_test_bytes"), hist("hold_test_lines"));
  const auto before = hist("hold_test_lines")->Get();
  testing::AckLog acks;
  buf.Start(acks.Line(1, "a"), core::WallTime{});
  auto second = acks.Line(2, std::string(600, 'b'));
  const char* bytes = second->Message.data();
  buf.Append(*second);
  EXPECT_TRUE(second->Message.empty());  // moved, not copied
  auto third = acks.Line(3, "c");
  buf.Append(*third);
  // Three messages and two separators of two bytes each: 606 in all, the exact length of the
  // joined text.
  EXPECT_EQ(buf.Size, 1 + 2 + 600 + 2 + 1);
  auto out = buf.Emit();
  EXPECT_EQ(out->Message, "a, " + std::string(600, 'b') + ", c");
  // The joined text lives in memory of its own, not in that of the second message.
  EXPECT_NE(out->Message.data(), bytes);
  EXPECT_EQ(hist("hold_test_lines")->Get().Count, before.Count + 1);
  // The sum grows by the number of lines in the group, the count by one for the group.
  EXPECT_EQ(hist("hold_test_lines")->Get().Sum, before.Sum + 3);
  out->Ack();
  auto acked = acks.Acked();
  // Sorted because the test asks only that all three lines are acknowledged, not in which order.
  std::sort(acked.begin(), acked.end());
  EXPECT_EQ(acked, (std::vector<int>{1, 2, 3}));
}

struct IdleCase {
  std::string name;
  core::Error err;
  bool closing;
  core::Duration since;  // how long ago the group started
  bool release;
};

class FlushOnIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(FlushOnIdle, Decides) {
  const auto& c = GetParam();
  Buffer buf("", hist("hold_test_bytes"), hist("hold_test_lines"));
  // One hour past the zero time, so that even the longest `since` in the table does not go below
  // zero.
  const core::WallTime now = core::WallTime{} + 1h;
  buf.Start(std::make_unique<Event>(), now - c.since);
  Context ctx;
  ctx.Closing = c.closing;
  EXPECT_EQ(buf.FlushOnIdle(ctx, c.err, now, 1s), c.release);
}

const core::Error kOther = core::Error::Sentinel("other failure");

// The rows at 1s and 1s + 1ns pin the strict comparison with the idle time of 1s. Closing releases
// at once for no data and for waiting, but another stream's error must still outlast the wait, and
// an unrelated failure releases nothing even after an hour.
INSTANTIATE_TEST_SUITE_P(
    Errors, FlushOnIdle,
    ::testing::Values(IdleCase{"ExhaustedAtOnce", ErrExhausted, false, 0s, true},
                      IdleCase{"NoDataWithinTheWait", ErrNoData, false, 1s, false},
                      IdleCase{"NoDataPastTheWait", ErrNoData, false, 1s + 1ns, true},
                      IdleCase{"NoDataClosing", ErrNoData, true, 0s, true},
                      IdleCase{"WaitingPastTheWait", ErrWaiting, false, 2s, true},
                      IdleCase{"WaitingClosing", ErrWaiting, true, 0s, true},
                      IdleCase{"OtherStreamClosing", ErrOtherStream, true, 0s, false},
                      IdleCase{"OtherStreamPastTheWait", ErrOtherStream, true, 2s, true},
                      IdleCase{"OtherErrorNever", kOther, true, 1h, false}),
    [](const auto& info) { return info.param.name; });

}}  // namespace
}  // namespace quorvand::pipeline::pipes::hold
