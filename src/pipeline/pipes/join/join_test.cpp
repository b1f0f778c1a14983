/*
 * Exercises the join pipe in two settings. JoinTest and the suites built on it call Next by hand
 * on a scripted source, while JoinRuntime runs the pipe inside a built pipeline with a fake input
 * and output and counts acknowledgements. Event times are given relative to kT0 and wall time
 * moves through a fake clock, so the Interval and Wait rules can be tested apart. Histograms and
 * the gauge are looked up by name and shared between tests, so they are compared with a reading
 * taken earlier.
 */
#include "pipeline/pipes/join/join.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/report_limiter.h"
#include "pipeline/runtime_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::join {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckLog;
using testsupport::LogCapture;
using testing::ContextOn;
using testing::Script;

const Time kT0 = *core::text::ParseRFC3339("2024-03-05T14:30:00Z");

// The name and bounds repeat those in join.cpp, so that the lookup reaches the histogram the pipe
// writes to; a renamed metric has to be changed in both places.
core::metrics::HistogramReport linesReport() {
  return core::metrics::GetHistogramWithBuckets("pipe_join_merges_size_lines_rate", "", {2, 5, 10, 30, 100})->Get();
}
core::metrics::HistogramReport bytesReport() {
  return core::metrics::GetHistogramWithBuckets("pipe_join_merges_size_bytes_rate", "", {128, 256, 1024, 5120, 30720})
      ->Get();
}

// Lets a test compare which lines were acknowledged without depending on the order of their
// callbacks.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The base settings that tests adjust. The pattern needs a space after the date, so indented lines
// never match, and Interval (100ms of event time) is much shorter than Wait (1s of wall time).
Config dated() {
  Config c;
  c.Pattern = *core::regexpx::Compile(R"(^\d{4}-\d\d-\d\d )");
  c.Interval = 100ms;
  c.Wait = 1s;
  c.MaxSize = 102400;
  c.Separator = "\n";
  return c;
}

// One pipe, one scripted source and one acknowledgement log per test. Lines are pushed with an id,
// which is the number that later shows up in acks_.Acked().
class JoinTest : public ::testing::Test {
 protected:
  void make(Config c) {
    auto p = NewPipe(std::move(c));
    ASSERT_TRUE(p) << p.error().Message();
    pipe_ = *p;
  }
  // Next, expecting an event.
  std::unique_ptr<Event> next() {
    auto r = pipe_->Next(ctx_, src_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return nullptr;
    // A success may also carry a null event, meaning nothing to deliver now; tests that expect
    // that call pipe_->Next directly.
    EXPECT_NE(*r, nullptr);
    return std::move(*r);
  }
  // Next, expecting an error; returns it.
  std::optional<core::Error> nextError() {
    auto r = pipe_->Next(ctx_, src_);
    EXPECT_FALSE(r.has_value()) << "got " << (r && *r ? (*r)->Message.str() : std::string("nothing"));
    if (r) return std::nullopt;
    return r.error();
  }
  void push(int id, std::string_view msg, Time t = kT0) { src_.Push(acks_.Line(id, msg, t)); }

  core::FakeClock clock_;
  Context ctx_ = ContextOn(clock_);
  AckLog acks_;
  Script src_;
  std::shared_ptr<pipe> pipe_;
};

TEST_F(JoinTest, DatedLineAndThreeIndentedLinesBecomeOneEventWhenTheNextRecordArrives) {
  make(dated());
  // Taken before any line is read, because other tests in the same process may already have added
  // to these histograms.
  const auto lines = linesReport();
  const auto bytes = bytesReport();
  push(1, "2024-03-05 first");
  push(2, "  at a");
  push(3, "  at b");
  push(4, "  at c");
  push(5, "2024-03-05 second");
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 first\n  at a\n  at b\n  at c");
  EXPECT_EQ(src_.Left(), 0u);  // emitted when the fifth line arrived
  // Emitting a group acknowledges nothing; the single Ack on the joined event below completes all
  // four lines.
  EXPECT_TRUE(acks_.Acked().empty());
  ev->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{1, 2, 3, 4}));
  // The emitted event's acknowledgement stream is the last line's.
  EXPECT_EQ(ev->AckID, "line-4");
  EXPECT_EQ(linesReport().Count, lines.Count + 1);
  // One observation with the value 4, the number of lines in the group; the fifth line is only
  // held at this point and adds nothing.
  EXPECT_EQ(linesReport().Sum, lines.Sum + 4);
  EXPECT_EQ(bytesReport().Sum, bytes.Sum + static_cast<double>(ev->Message.size()));

  // The fifth is held; a quiet source lets it out after the wait, unjoined
  // and unobserved.
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  // The wait has to be exceeded, not just reached, hence the extra nanosecond over the 1s of
  // dated().
  clock_.Advance(1s + 1ns);
  auto last = next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Message, "2024-03-05 second");
  EXPECT_EQ(linesReport().Count, lines.Count + 1);
  last->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(JoinTest, KeepsTheFirstEventsTimeFieldsAndAnnotations) {
  make(dated());
  auto first = acks_.Line(1, "2024-03-05 first", kT0);
  first->Annotations.Source = "src";
  first->EventFields = std::make_shared<EventFields>(FieldMap{{"k", std::string("v")}});
  src_.Push(std::move(first));
  // 50ms after the first line lies within the 100ms interval, so the line joins, and the checks
  // below can show that its later time does not replace kT0.
  push(2, "  more", kT0 + 50ms);
  src_.whenEmpty = ErrExhausted;
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 first\n  more");
  EXPECT_EQ(ev->Time, kT0);
  EXPECT_EQ(ev->Annotations.Source, "src");
  EXPECT_TRUE(ev->EventFields->V.contains("k"));
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

// The second line does not match the pattern, has the same event time and is short, so the
// differing emitter is the only thing that can end the record.
TEST_F(JoinTest, ALineOfAnotherEmitterEndsTheRecord) {
  make(dated());
  auto a = acks_.Line(1, "2024-03-05 a");
  a->Emitter = "x";
  auto b = acks_.Line(2, "  continues?");
  b->Emitter = "y";
  src_.Push(std::move(a));
  src_.Push(std::move(b));
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 a");
}

struct QuietCase {
  std::string name;
  bool gapBased;
  core::Duration secondLineAfter;  // wall time before the second line arrives
  core::Duration heldUntil;        // from the start: still held at this time
};

// Runs one scenario with the wait clock started by the first line or restarted by the last one,
// depending on gapBased.
class QuietSource : public JoinTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietSource, EmitsAfterTheWait) {
  const auto& c = GetParam();
  Config conf = dated();
  conf.GapBased = c.gapBased;
  // Far above the 1ms between the event times, so that only the wall-clock wait is under test.
  conf.Interval = 10s;
  make(conf);
  push(1, "2024-03-05 a");
  // This call takes the first line into the buffer and starts the wait clock at the test's time
  // zero.
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  clock_.Advance(c.secondLineAfter);
  push(2, "  b", kT0 + 1ms);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  // Moves on to heldUntil, counted from the start: 400ms more in the first case (1s - 600ms), 1s
  // more in the gap-based one (1600ms - 600ms).
  clock_.Advance(c.heldUntil - c.secondLineAfter);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));  // exactly the wait is not longer than it
  clock_.Advance(1ns);
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 a\n  b");
}

// Both cases send the second line at 600ms. Counted from the first line the wait is reached at 1s;
// counted from the last one it is reached at 600ms + 1s = 1600ms.
INSTANTIATE_TEST_SUITE_P(Wait, QuietSource,
                         ::testing::Values(QuietCase{"FromTheFirstLine", false, 600ms, 1s},
                                           QuietCase{"GapBasedFromTheLastLine", true, 600ms, 1600ms}),
                         [](const auto& info) { return info.param.name; });

// atOnce tells whether the held line comes out on the very call that meets the error, with the
// clock standing still, or only after the wait has passed.
struct ReleaseCase {
  std::string name;
  core::Error err;
  bool closing;
  bool atOnce;
};

class Release : public JoinTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(Release, ByTheSourceError) {
  const auto& c = GetParam();
  make(dated());
  push(1, "2024-03-05 a");
  src_.whenEmpty = c.err;
  ctx_.Closing = c.closing;
  if (c.atOnce) {
    auto ev = next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Message, "2024-03-05 a");
    // The error comes back on the next call.
    EXPECT_TRUE(core::Is(*nextError(), c.err));
    return;
  }
  // The error is reported while the line stays held; once the clock has passed the wait, the same
  // error lets the line out.
  EXPECT_TRUE(core::Is(*nextError(), c.err));
  clock_.Advance(1s + 1ns);
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 a");
}

// Exhaustion releases a held line whether or not the pipeline is closing. No data and waiting do
// so at once only when it is closing, and the other-stream error sits out the wait even then.
INSTANTIATE_TEST_SUITE_P(
    Errors, Release,
    ::testing::Values(ReleaseCase{"Exhausted", ErrExhausted, false, true},
                      ReleaseCase{"ClosingWithNoData", ErrNoData, true, true},
                      ReleaseCase{"ClosingWhileWaiting", ErrWaiting, true, true},
                      ReleaseCase{"NoDataOnlyAfterTheWait", ErrNoData, false, false},
                      ReleaseCase{"WaitingOnlyAfterTheWait", ErrWaiting, false, false},
                      ReleaseCase{"OtherStreamOnlyAfterTheWaitEvenWhenClosing", ErrOtherStream, true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(JoinTest, AnyOtherErrorIsPassedOnAndTheGroupStaysHeld) {
  make(dated());
  const core::Error boom = core::Error::Sentinel("disk on fire");
  push(1, "2024-03-05 a");
  src_.Fail(boom);
  push(2, "  b");
  src_.Fail(ErrExhausted);
  clock_.Advance(1h);
  EXPECT_TRUE(core::Is(*nextError(), boom));
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 a\n  b");
}

// With an empty buffer there is nothing to flush, so exhaustion reaches the caller on the first
// call.
TEST_F(JoinTest, NothingHeldPassesTheErrorOn) {
  make(dated());
  src_.whenEmpty = ErrExhausted;
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

// A script of lines with their event times and the messages expected to come out, in order. The
// interval is last and has a default, so that only a case that needs another value names it.
struct LimitCase {
  std::string name;
  bool gapBased;
  int64_t maxSize;
  std::vector<std::pair<std::string, core::Duration>> lines;  // message, event time after kT0
  std::vector<std::string> out;
  core::Duration interval = 100ms;
};

class Limits : public JoinTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, EndRecords) {
  const auto& c = GetParam();
  Config conf = dated();
  conf.GapBased = c.gapBased;
  conf.MaxSize = c.maxSize;
  conf.Interval = c.interval;
  make(conf);
  int id = 0;
  for (const auto& [msg, after] : c.lines) push(++id, msg, kT0 + after);
  src_.whenEmpty = ErrExhausted;
  std::vector<std::string> got;
  // Runs until the first error. On exhaustion the pipe emits the held group before it returns the
  // error, so the last record is collected too.
  for (;;) {
    auto r = pipe_->Next(ctx_, src_);
    if (!r) break;
    ASSERT_TRUE(*r);
    got.push_back((*r)->Message.str());
  }
  EXPECT_EQ(got, c.out);
}

// The numbers sit on either side of each limit. From the first line, 120ms is past 0 + 100ms;
// gap-based, steps of 90ms keep joining and 371 - 270 = 101ms ends the record. In the exact-size
// case 12 + 1 + 5 = 18 is not greater than 18, so the line joins. A first line is held without a
// size check, which is why one longer than MaxSize comes out whole, and why a MaxSize of zero
// yields single lines and no error.
INSTANTIATE_TEST_SUITE_P(
    Records, Limits,
    ::testing::Values(
        LimitCase{"IntervalFromTheFirstLine", false, 102400, {{"2024-03-05 a", 0ms}, {" b", 60ms}, {" c", 120ms}},
                  {"2024-03-05 a\n b", " c"}},
        LimitCase{"GapBasedKeepsJoiningLinesJustUnderTheInterval",
                  true,
                  102400,
                  {{"2024-03-05 a", 0ms}, {" b", 90ms}, {" c", 180ms}, {" d", 270ms}, {" e", 371ms}},
                  {"2024-03-05 a\n b\n c\n d", " e"}},
        LimitCase{"ZeroIntervalEndsAtTheFirstLaterTime", false, 102400,
                  {{"2024-03-05 a", 0ms}, {" same time", 0ms}, {" later", 1ms}}, {"2024-03-05 a\n same time", " later"}, 0ms},
        LimitCase{"ALineThatWouldPassTheSizeStartsTheNextRecord", false, 20,
                  {{"2024-03-05 a", 0ms}, {" 1234", 0ms}, {" 12", 0ms}, {" x", 0ms}},
                  // 12 + 1 + 5 = 18; + 1 + 3 = 22 > 20.
                  {"2024-03-05 a\n 1234", " 12\n x"}},
        LimitCase{"ExactlyTheSizeJoins", false, 18, {{"2024-03-05 a", 0ms}, {" 1234", 0ms}}, {"2024-03-05 a\n 1234"}},
        LimitCase{"ALongLineIsNotCut", false, 5, {{"2024-03-05 a long first line", 0ms}, {" b", 0ms}},
                  {"2024-03-05 a long first line", " b"}},
        LimitCase{"ZeroMaxSizeJoinsNothing", false, 0, {{"2024-03-05 a", 0ms}, {" b", 0ms}, {" c", 0ms}},
                  {"2024-03-05 a", " b", " c"}}),
    [](const auto& info) { return info.param.name; });

// A record that never ends is cut at every maxSize: each cut is said, a
// few a minute in full and the rest in one sum when the minute ends.
TEST_F(JoinTest, ACutAtMaxSizeIsWarnedAFewTimesAMinuteThenSummed) {
  LogCapture logs;
  Config conf = dated();
  // The first line with one continuation would be 12 + 1 + 8 = 21 bytes, just over the limit. Two
  // continuations make 8 + 1 + 8 = 17, and a third would bring that to 26.
  conf.MaxSize = 20;
  make(conf);
  constexpr int kCuts = 12;
  push(1, "2024-03-05 a");
  // The first line (12 bytes) takes no continuation line (9 more); after it
  // two make a group of 17 and a third would pass the size.
  for (int i = 0; i < 2 * kCuts; ++i) push(i + 2, " 1234567");
  src_.whenEmpty = ErrExhausted;
  int events = 0;
  while (auto r = pipe_->Next(ctx_, src_)) {
    ASSERT_TRUE(*r);
    EXPECT_LE((*r)->Message.size(), 20u);
    ++events;
  }
  // The 24 continuation lines form 12 pairs after the lone first line, which gives 13 events.
  // There are 12 cuts, because the last pair goes out on exhaustion and not for its size.
  EXPECT_EQ(events, kCuts + 1);
  EXPECT_EQ(logs.Count("WARN", "join: an event reached the maximum size of 20 bytes (12 bytes joined), cut there; "
                               "the rest goes out as the next event"),
            1)
      << logs.Text();
  // One of the warnings written in full was spent on the first cut, which reported 12 bytes; the
  // others all report a pair of 17.
  EXPECT_EQ(logs.Count("WARN", "join: an event reached the maximum size of 20 bytes (17 bytes joined), cut there; "
                               "the rest goes out as the next event"),
            ReportLimiter::kInFull - 1)
      << logs.Text();
  // The sum of the remaining cuts is written only once the minute is over, so the clock has to
  // move before the count below.
  clock_.Advance(1min);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} more events cut at the maximum size of 20 bytes by the join pipe "
                                           "(within 1m0s; at most 5 such warnings are written one by one in that time)",
                                           kCuts - ReportLimiter::kInFull)),
            1)
      << logs.Text();
  // Those written in full plus the one sum, so no cut is reported twice.
  EXPECT_EQ(logs.CountLevel("WARN"), ReportLimiter::kInFull + 1) << logs.Text();
}

TEST_F(JoinTest, TheTerminatorIsRemovedBeforeThePatternIsApplied) {
  Config conf = dated();
  // NewPipe refuses a separator together with a terminator, so the one set by dated() has to go
  // first.
  conf.Separator.clear();
  conf.Terminator = "\r\n";
  conf.Pattern = *core::regexpx::Compile(R"(^START$)");
  make(conf);
  push(1, "START\r\n");
  push(2, "body\n");
  // Two newlines follow START, and the whole run of terminator characters is removed before
  // matching. If just one were removed, ^START$ would find no match and this line would join the
  // record.
  push(3, "START\n\n");
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "START\r\nbody\n");  // no separator: each line keeps its own
}

TEST_F(JoinTest, DroppedEventsAreConsumedWhileHeldAndAcknowledgedWithTheGroup) {
  make(dated());
  auto lone = acks_.Line(1, "");
  lone->Drop();
  src_.Push(std::move(lone));
  push(2, "2024-03-05 a");
  auto dropped = acks_.Line(3, "");
  dropped->Drop();
  src_.Push(std::move(dropped));
  push(4, " b");
  push(5, "2024-03-05 c");
  // With nothing held a dropped event passes.
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Dropped());
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 a\n b");
  ev->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{2, 3, 4}));
}

// A null event without an error follows the same idle rule as ErrNoData: the first call returns
// null and keeps the line, and after 2s, more than the 1s wait, the next call emits it.
TEST_F(JoinTest, ASourceWithNothingAndNoErrorCountsAsNoData) {
  make(dated());
  push(1, "2024-03-05 a");
  src_.Nothing();
  auto r = pipe_->Next(ctx_, src_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  clock_.Advance(2s);
  src_.Nothing();
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message, "2024-03-05 a");
}

TEST_F(JoinTest, ALargeGroupReleasesItsLineListAndTheNextStillWorks) {
  Config conf = dated();
  conf.Interval = 1h;
  make(conf);
  push(0, "2024-03-05 big");
  for (int i = 1; i <= 300; ++i) push(i, " l");
  push(301, "2024-03-05 small");
  push(302, " m");
  src_.whenEmpty = ErrExhausted;
  auto big = next();
  ASSERT_TRUE(big);
  // The first line has 14 bytes, and each of the 300 others adds a separator and two characters;
  // the total of 914 stays far below MaxSize.
  EXPECT_EQ(big->Message.size(), 14u + 300 * 3);
  auto small = next();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Message, "2024-03-05 small\n m");
}

// A case with an empty error expects the build to succeed.
struct BuildCase {
  std::string name;
  bool pattern;
  std::string separator, terminator;
  std::string error;  // empty: builds
};

class Build : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Build, ChecksTheSettings) {
  const auto& c = GetParam();
  Config conf;
  if (c.pattern) conf.Pattern = *core::regexpx::Compile("^x");
  conf.Separator = c.separator;
  conf.Terminator = c.terminator;
  // The settings are checked in Build, not in NewPipeBuilder, so the builder itself is made even
  // from settings that are refused here.
  auto p = NewPipeBuilder(conf)->Build();
  if (c.error.empty()) {
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->Name(), "join");
  } else {
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Build,
    ::testing::Values(BuildCase{"NoPattern", false, "", "", "join: event pattern is required"},
                      BuildCase{"Both", true, "\n", "\r\n", "join: separator and terminator are mutually exclusive"},
                      BuildCase{"Separator", true, "\n", "", ""}, BuildCase{"Terminator", true, "", "\r\n", ""},
                      BuildCase{"Neither", true, "", "", ""}),
    [](const auto& info) { return info.param.name; });

// The pipe counts in the gauge from its construction. The second Close also succeeds and must not
// subtract again, or the reading would end up below where it began.
TEST(JoinGauge, OnePerPipeUntilClosedOnce) {
  auto gauge = [] { return PipeGaugeFamily().WithLabels({"join"})->Get().Value; };
  const int64_t before = gauge();
  auto p = NewPipe(dated());
  ASSERT_TRUE(p);
  EXPECT_EQ(gauge(), before + 1);
  ASSERT_TRUE((*p)->Close());
  ASSERT_TRUE((*p)->Close());
  EXPECT_EQ(gauge(), before);
}

// ---- in the real pipeline runtime ---------------------------------------------------

class JoinRuntime : public ::testing::Test {
 protected:
  std::unique_ptr<Pipeline> build() {
    auto join = NewPipe(dated());
    EXPECT_TRUE(join);
    auto p = PipelineBuilder("join").SetInput(in_).AddPipe(*join).SetOutput(out_).WithClock(clock_).Build();
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }
  // Distinct acknowledgement streams, so that every line's callback is
  // kept and counted.
  void push(std::string_view msg) { in_->PushAcked(msg, "file-" + std::to_string(++n_)); }

  core::FakeClock clock_;
  std::shared_ptr<fakes::AckingInput> in_ = std::make_shared<fakes::AckingInput>();
  std::shared_ptr<fakes::FakeOutput> out_ = std::make_shared<fakes::FakeOutput>();
  int n_ = 0;
};

TEST_F(JoinRuntime, EveryLineIsAcknowledgedOnceAndOnlyAfterDelivery) {
  // With acknowledgements held back by the output, the test can see a record published while the
  // input still counts none of its lines.
  out_->SetMode(fakes::FakeOutput::Mode::kHold);
  push("2024-03-05 a");
  push("  a1");
  push("  a2");
  push("  a3");
  push("2024-03-05 b");
  push("  b1");
  auto p = build();
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_EQ(in_->Acked(), 0);
  out_->AckHeld();
  // All four lines of the first record complete together; the two lines of the second are still
  // held in the pipe.
  EXPECT_EQ(in_->Acked(), 4);
  // The quiet source lets the second record out after the wait.
  ASSERT_TRUE(fakes::Drive(clock_, [&] { return out_->Published() == 2; }));
  EXPECT_EQ(in_->Acked(), 4);
  out_->AckHeld();
  EXPECT_EQ(in_->Acked(), 6);
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"2024-03-05 a\n  a1\n  a2\n  a3", "2024-03-05 b\n  b1"}));
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(in_->Acked(), in_->Made());
}

TEST_F(JoinRuntime, ADrainWithAGroupHeldDeliversAndAcknowledgesIt) {
  push("2024-03-05 a");
  push("  a1");
  push("2024-03-05 b");
  push("  b1");
  auto p = build();
  ASSERT_TRUE(out_->WaitPublished(1));
  // Draining blocks its caller, so it runs on its own thread while this one drives the fake clock
  // until the drain is done.
  auto drain = std::async(std::launch::async, [&] { return p->DrainAndClose(); });
  ASSERT_TRUE(fakes::Drive(clock_, [&] { return drain.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"2024-03-05 a\n  a1", "2024-03-05 b\n  b1"}));
  // Two lines from the record already published and two from the group that was held when the
  // drain began.
  EXPECT_EQ(in_->Acked(), 4);
  EXPECT_TRUE(in_->IsFullyAcked());
}

TEST_F(JoinRuntime, AHeldGroupIsNotAcknowledgedWhenThePipelineClosesWithoutDelivering) {
  push("2024-03-05 a");
  push("  a1");
  push("2024-03-05 b");
  auto p = build();
  ASSERT_TRUE(out_->WaitPublished(1));
  ASSERT_TRUE(p->Close());
  // "b" may or may not have gone out with the close; what did not go out
  // was not acknowledged.
  EXPECT_EQ(in_->Acked(), out_->Published() == 1 ? 2 : 3);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::join
