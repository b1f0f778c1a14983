/*
 * Feeds a partial pipe scripted pieces and checks which events come out, in what order and with
 * which acknowledgements. Each test pushes events into the script source first and then calls the
 * pipe step by step. Two times are kept apart: the event time given to push decides the interval,
 * while the fake clock moved by Advance decides the wait.
 */
#include "pipeline/pipes/partial/partial.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text/text.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/report_limiter.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::partial {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckLog;
using testsupport::LogCapture;
using testing::ContextOn;
using testing::Script;

const Time kT0 = *core::text::ParseRFC3339("2024-03-05T14:30:00Z");

// The histogram adds up over all tests of the process, so a test takes a report before its calls
// and compares the growth.
core::metrics::HistogramReport linesReport() {
  return core::metrics::GetHistogramWithBuckets("pipe_partial_merges_size_lines_rate", "", {2, 5, 10, 30, 100})
      ->Get();
}
core::metrics::HistogramReport bytesReport() {
  return core::metrics::GetHistogramWithBuckets("pipe_partial_merges_size_bytes_rate", "",
                                                {128, 256, 1024, 5120, 30720})
      ->Get();
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class PartialTest : public ::testing::Test {
 protected:
  // Returns null after a recorded failure, so callers need ASSERT_TRUE before they read the event.
  std::unique_ptr<Event> next() {
    auto r = pipe_.Next(ctx_, src_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return nullptr;
    EXPECT_NE(*r, nullptr);
    return std::move(*r);
  }
  std::optional<core::Error> nextError() {
    auto r = pipe_.Next(ctx_, src_);
    EXPECT_FALSE(r.has_value()) << "got " << (r && *r ? (*r)->Message.str() : std::string("nothing"));
    if (r) return std::nullopt;
    return r.error();
  }
  void push(int id, std::string_view msg, Time t = kT0) { src_.Push(acks_.Line(id, msg, t)); }

  core::FakeClock clock_;
  Context ctx_ = ContextOn(clock_);
  AckLog acks_;
  Script src_;
  // Interval 100 ms, wait 1 s, at most 1000 bytes; a piece at kT0 + 101ms is thus just too late
  // for a group begun at kT0.
  pipe pipe_{100ms, 1s, 1000};
};

TEST_F(PartialTest, ThreePiecesBecomeOneEvent) {
  const auto lines = linesReport();
  const auto bytes = bytesReport();
  push(1, "abc");
  push(2, "def");
  push(3, "ghi\n");
  push(4, "next\n");
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "abcdefghi\n");
  EXPECT_EQ(src_.Left(), 1u);  // the completing piece ends the group at once
  EXPECT_EQ(linesReport().Count, lines.Count + 1);
  // The sum grows by the number of pieces; the byte sum grows by the joined length, nine letters
  // and the newline.
  EXPECT_EQ(linesReport().Sum, lines.Sum + 3);
  EXPECT_EQ(bytesReport().Sum, bytes.Sum + 10);
  ev->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{1, 2, 3}));
}

TEST_F(PartialTest, ACompleteLinePassesUnchangedAndUnobserved) {
  const auto lines = linesReport();
  push(1, "whole\n");
  // With nothing held, an empty message passes as a complete event although it has no newline.
  push(2, "");
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "whole\n");
  auto empty = next();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Message, "");
  EXPECT_EQ(linesReport().Count, lines.Count);
}

TEST_F(PartialTest, ALateCompleteLineComesOutAfterTheHeldPiece) {
  push(1, "piece");
  push(2, "late whole\n", kT0 + 101ms);
  auto held = next();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Message, "piece");
  // One call pulled both events: it had to read the late line to learn that the held piece was
  // finished.
  EXPECT_EQ(src_.calls, 2);
  auto late = next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Message, "late whole\n");
  EXPECT_EQ(src_.calls, 2);  // from the pending slot, without pulling
}

TEST_F(PartialTest, ALatePieceStartsTheNextGroup) {
  push(1, "a");
  push(2, "b", kT0 + 101ms);
  // 49 ms after b, which began this group; the 150 ms since a no longer count.
  push(3, "c\n", kT0 + 150ms);
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "a");
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Message, "bc\n");
}

TEST_F(PartialTest, TheIntervalIsMeasuredFromTheFirstPiece) {
  push(1, "a");
  push(2, "b", kT0 + 60ms);
  // Only 60 ms after b but 120 ms after a, so it misses the group.
  push(3, "c\n", kT0 + 120ms);
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "ab");
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Message, "c\n");
}

TEST_F(PartialTest, MaxSizeEndsTheGroup) {
  pipe small(100ms, 1s, 5);
  push(1, "abc");
  push(2, "de");   // 5: fits
  push(3, "f\n");  // 7: does not
  auto r = small.Next(ctx_, src_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Message, "abcde");
  r = small.Next(ctx_, src_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Message, "f\n");
}

// A line that never ends is cut at every maxSize: each cut is said, a few a
// minute in full and the rest in one sum when the minute ends.
TEST_F(PartialTest, ACutAtMaxSizeIsWarnedAFewTimesAMinuteThenSummed) {
  LogCapture logs;
  constexpr int kCuts = 9;
  pipe small(100ms, 1s, 10);
  // Twenty pieces of 5 bytes make ten events. Nine end because the next piece would pass the
  // limit; the tenth is let out by exhaustion and is not a cut.
  for (int i = 0; i < 2 * (kCuts + 1); ++i) push(i + 1, "12345");
  src_.whenEmpty = ErrExhausted;
  int events = 0;
  while (auto r = small.Next(ctx_, src_)) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Message, "1234512345");
    ++events;
  }
  EXPECT_EQ(events, kCuts + 1);
  EXPECT_EQ(logs.Count("WARN", "partial: an event reached the maximum size of 10 bytes (10 bytes joined), cut there; "
                               "the rest goes out as the next event"),
            ReportLimiter::kInFull)
      << logs.Text();
  // No call to Next follows: moving the clock alone brings out the sum, which covers 9 - 5 = 4
  // cuts.
  clock_.Advance(1min);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} more events cut at the maximum size of 10 bytes by the partial pipe "
                                           "(within 1m0s; at most 5 such warnings are written one by one in that time)",
                                           kCuts - ReportLimiter::kInFull)),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), ReportLimiter::kInFull + 1) << logs.Text();
}

TEST_F(PartialTest, AnEmptyPieceDoesNotCompleteTheGroup) {
  push(1, "a");
  // Inside a group the empty message is just another piece, and the group stays open.
  push(2, "");
  push(3, "b\n");
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "ab\n");
}

TEST_F(PartialTest, ADroppedEventWhileHeldIsConsumedAndAcknowledgedWithTheGroup) {
  push(1, "a");
  auto dropped = acks_.Line(2, "");
  dropped->Drop();
  src_.Push(std::move(dropped));
  push(3, "b\n");
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "ab\n");
  ev->Ack();
  // Event 2 added no text, yet its acknowledgement travels with the group.
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{1, 2, 3}));
}

TEST_F(PartialTest, AQuietSourceLetsTheHeldPieceOutAfterTheWaitFromTheFirstPiece) {
  push(1, "a");
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  clock_.Advance(600ms);
  push(2, "b");
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  // Now exactly 1 s since a: the wait must be exceeded, not just reached, so one more nanosecond
  // releases the group. Measured from b, only 400 ms would have passed.
  clock_.Advance(400ms);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  clock_.Advance(1ns);
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "ab");
}

TEST_F(PartialTest, ExhaustionReleasesAtOnceAndOtherStreamNever) {
  push(1, "a");
  src_.whenEmpty = ErrOtherStream;
  ctx_.Closing = true;
  // Even with Closing set, this error passes through and the piece stays held for a later call.
  EXPECT_TRUE(core::Is(*nextError(), ErrOtherStream));
  src_.whenEmpty = ErrExhausted;
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "a");
  // The release used up the first exhaustion, so the source is asked again and the error comes out
  // now.
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

TEST(PartialBuilder, BuildsAndCountsItsPipes) {
  auto gauge = [] { return PipeGaugeFamily().WithLabels({"partial"})->Get().Value; };
  const int64_t before = gauge();
  auto p = NewPipeBuilder(1s, 1s, 100)->Build();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "partial");
  EXPECT_EQ(gauge(), before + 1);
  ASSERT_TRUE(dynamic_cast<Closer&>(**p).Close());
  // A second Close must succeed and leave the gauge alone.
  ASSERT_TRUE(dynamic_cast<Closer&>(**p).Close());
  EXPECT_EQ(gauge(), before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::partial
