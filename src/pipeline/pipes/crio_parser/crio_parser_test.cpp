/*
 * Runs CRI lines through the parser and checks the message, stream field, event time, error tag,
 * error counter and debug log that result. The table gives each line a new parser, while a later
 * test keeps one parser over many times to reach its stored second. The remaining tests cover
 * shared stream texts, fields that were there before, and the gauge.
 */
#include "pipeline/pipes/crio_parser/crio_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/text/text.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline::pipes::crio_parser {
namespace { inline namespace QUORVAND_UNITY_ID {

// True only when the error tag field is a list holding exactly "crio_parser"; a second tag in the
// list gives false, so tagging a line twice would fail the tests.
bool tagged(const Event& ev) {
  if (!ev.EventFields) return false;
  const FieldValue* v = ev.EventFields->V.get(ErrorTagField());
  auto* l = v ? std::get_if<TextList>(v) : nullptr;
  return l && *l == TextList{"crio_parser"};
}

// The counter belongs to the process and keeps its value between tests, so callers compare it with
// a reading taken before.
int64_t errorCount() { return PipeErrorFamily().WithLabels({kName})->Get().Value; }
Time parse(std::string_view s) { return *core::text::ParseRFC3339(s); }
// Given to events before Process, so that a rejected line can be seen to leave the event time
// untouched.
const Time kInputTime = parse("2020-01-01T00:00:00Z");

struct CriCase {
  std::string name;
  std::string line;
  bool rejected;
  std::string message;  // the message afterwards
  std::string stream;   // "<absent>" when no field
  std::string time;     // the event time afterwards, RFC 3339
  std::string logged = {};  // a debug line expected, when any
};

class CriTable : public ::testing::TestWithParam<CriCase> {};

// The parser is new for each case and has no stored second yet, so these times all go through the
// full reading; the shortcut is left to the test with times in a row.
TEST_P(CriTable, Parses) {
  const auto& c = GetParam();
  parser p;
  const int64_t before = errorCount();
  fakes::LogCapture logs("debug");
  auto ev = fakes::NewEvent(c.line);
  ev->Time = kInputTime;
  p.Process(Context(), *ev);
  EXPECT_EQ(ev->Message, c.message);
  EXPECT_EQ(testing::FieldText(*ev, "stream"), c.stream);
  EXPECT_EQ(ev->Time, parse(c.time));
  EXPECT_EQ(tagged(*ev), c.rejected);
  EXPECT_FALSE(ev->Dropped());
  EXPECT_EQ(errorCount(), before + (c.rejected ? 1 : 0));
  // A line with too few spaces is rejected without a log line; only a time that cannot be read
  // logs one. A case with no expected text therefore demands that the parser logged nothing.
  if (c.logged.empty()) {
    EXPECT_EQ(logs.Count("crio_parser:"), 0) << logs.Text();
  } else {
    EXPECT_EQ(logs.Count(c.logged), 1) << logs.Text();
  }
}

// In the first case 16:30:00.5 at +02:00 becomes 14:30:00.5Z, and the two spaces inside "hello
// world" stay because only the first three spaces cut the line. "Pxyz" counts as a piece because
// only the first byte of the tag matters, while two spaces in a row give an empty tag, which does
// not.
INSTANTIATE_TEST_SUITE_P(
    Lines, CriTable,
    ::testing::Values(
        CriCase{"OffsetFullLine", "2024-03-05T16:30:00.5+02:00 stdout F hello  world\n", false, "hello  world\n",
                "stdout", "2024-03-05T14:30:00.5Z"},
        CriCase{"NanosecondsZ", "2024-03-05T14:30:00.123456789Z stderr F x\n", false, "x\n", "stderr",
                "2024-03-05T14:30:00.123456789Z"},
        CriCase{"PartialStripsOneNewline", "2024-03-05T14:30:00Z stdout P piece\n\n", false, "piece\n", "stdout",
                "2024-03-05T14:30:00Z"},
        CriCase{"PartialWithoutNewline", "2024-03-05T14:30:00Z stdout P piece", false, "piece", "stdout",
                "2024-03-05T14:30:00Z"},
        CriCase{"LowerCasePIsNotPartial", "2024-03-05T14:30:00Z stdout p piece\n", false, "piece\n", "stdout",
                "2024-03-05T14:30:00Z"},
        CriCase{"LongerTagStartingWithP", "2024-03-05T14:30:00Z stdout Pxyz piece\n", false, "piece", "stdout",
                "2024-03-05T14:30:00Z"},
        CriCase{"EmptyTagKeepsNewline", "2024-03-05T14:30:00Z stdout  piece\n", false, "piece\n", "stdout",
                "2024-03-05T14:30:00Z"},
        CriCase{"EmptyMessage", "2024-03-05T14:30:00Z stdout F ", false, "", "stdout", "2024-03-05T14:30:00Z"},
        CriCase{"OtherStreamUnchanged", "2024-03-05T14:30:00Z weird F m\n", false, "m\n", "weird",
                "2024-03-05T14:30:00Z"},
        CriCase{"EmptyStream", "2024-03-05T14:30:00Z  F m\n", false, "m\n", "", "2024-03-05T14:30:00Z"},
        CriCase{"LongMessageMovesInPlace",
                "2024-03-05T14:30:00Z stdout F " + std::string(1000, 'a') + " " + std::string(1000, 'b') + "\n",
                false, std::string(1000, 'a') + " " + std::string(1000, 'b') + "\n", "stdout",
                "2024-03-05T14:30:00Z"},
        // Rejected.
        CriCase{"NoThirdSpace", "2024-03-05T14:30:00Z stdout F", true, "2024-03-05T14:30:00Z stdout F", "<absent>",
                "2020-01-01T00:00:00Z"},
        CriCase{"NoSpaceAtAll", "garbage", true, "garbage", "<absent>", "2020-01-01T00:00:00Z"},
        CriCase{"EmptyLine", "", true, "", "<absent>", "2020-01-01T00:00:00Z"},
        CriCase{"FirstFieldNoTime", "hello stdout F world\n", true, "hello stdout F world\n", "<absent>",
                "2020-01-01T00:00:00Z", "crio_parser: failed to parse timestamp \"hello\": parsing time"},
        CriCase{"TimeWithoutOffset", "2024-03-05T14:30:00 stdout F world\n", true,
                "2024-03-05T14:30:00 stdout F world\n", "<absent>", "2020-01-01T00:00:00Z",
                "crio_parser: failed to parse timestamp \"2024-03-05T14:30:00\""}),
    [](const auto& info) { return info.param.name; });

// The order of the times matters. Once 10:00:00 is stored, ".1234567891234Z" takes the shortcut
// and keeps nine digits, 123456789 ns, and "+24:60" counts as 25 hours; "+25:00" and "+02:61" fall
// through to the full reading. The times of 1677 and 2262 are read in full even when repeated,
// since only years 1679 to 2260 are stored.
TEST(CriParser, TimesOfOneSecondReadAsTheFullReadingDoes) {
  // One parser over lines in a row, so that most times begin with the
  // second of the one before: each must come out as ParseRFC3339 reads it,
  // or be rejected where it fails.
  const std::string times[] = {
      "2026-12-13T10:00:00.000000001Z", "2026-12-13T10:00:00.5Z", "2026-12-13T10:00:00Z",
      "2026-12-13T10:00:00.1234567891234Z", "2026-12-13T10:00:00,25Z", "2026-12-13T10:00:00.75+02:00",
      "2026-12-13T10:00:00-05:30", "2026-12-13T10:00:00+24:60", "2026-12-13T10:00:00+25:00",
      "2026-12-13T10:00:00+02:61", "2026-12-13T10:00:00.Z", "2026-12-13T10:00:00Zx", "2026-12-13T10:00:005Z",
      "2026-12-13T10:00:00+0200", "2026-12-13T10:00:00", "2026-12-13T10:00:00.1", "2026-12-13T10:00:01.5Z",
      "2026-12-13T10:00:00.5Z", "2026-02-29T10:00:00Z", "2024-02-29T10:00:00Z", "2024-02-29T10:00:00.9-01:00",
      "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224192Z", "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775807-01:00", "2262-04-11T23:47:16.854775807-01:00",
      "2026-12-13T9:00:00Z", "2026-12-13T09:00:00Z",
  };
  // Made outside the loop because the stored second lives in the parser; a new one for each time
  // would never take the shortcut.
  parser p;
  for (const std::string& t : times) {
    auto ev = fakes::NewEvent(t + " stdout F m\n");
    ev->Time = kInputTime;
    p.Process(Context(), *ev);
    auto want = core::text::ParseRFC3339(t);
    EXPECT_EQ(tagged(*ev), !want) << t;
    EXPECT_EQ(ev->Time, want ? *want : kInputTime) << t;
  }
}

// Compares addresses, not characters: both events must point to one shared "stdout" text.
TEST(CriParser, StreamNamesAreSharedTexts) {
  parser p;
  auto a = fakes::NewEvent("2024-03-05T14:30:00Z stdout F a\n");
  auto b = fakes::NewEvent("2024-03-05T14:30:00Z stdout F b\n");
  p.Process(Context(), *a);
  p.Process(Context(), *b);
  auto* ra = std::get_if<TextRef>(a->EventFields->V.get("stream"));
  auto* rb = std::get_if<TextRef>(b->EventFields->V.get("stream"));
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->get(), rb->get());
}

// Process makes a field map only when the event has none, so a map that is already there must keep
// its entries and gain "stream".
TEST(CriParser, KeepsOtherEventFields) {
  parser p;
  auto ev = fakes::NewEvent("2024-03-05T14:30:00Z stderr F a\n");
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{"k", std::string("v")}});
  p.Process(Context(), *ev);
  EXPECT_EQ(testing::FieldText(*ev, "k"), "v");
  EXPECT_EQ(testing::FieldText(*ev, "stream"), "stderr");
}

TEST(CriParser, NameCloseAndGauge) {
  auto gauge = [] { return PipeGaugeFamily().WithLabels({kName})->Get().Value; };
  const int64_t before = gauge();
  auto pipe = NewPipe();
  EXPECT_EQ(pipe->Name(), "crio_parser");
  EXPECT_EQ(gauge(), before + 1);
  auto* closer = dynamic_cast<Closer*>(pipe.get());
  ASSERT_NE(closer, nullptr);
  ASSERT_TRUE(closer->Close());
  // The pipe is still alive here, so it is Close, not the destructor, that gave the unit back.
  EXPECT_EQ(gauge(), before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::crio_parser
