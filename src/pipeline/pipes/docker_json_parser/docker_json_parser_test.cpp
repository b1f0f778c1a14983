/*
 * Tests the json-file decoder on its own first, then the pipe that applies its result to events.
 * The table cases call DecodeRecord directly and compare either the decoded members or a part of
 * the error text. The processor cases pass one event through jsonParser and look at its message,
 * fields, time and error tags. The error counter and the pipe gauge outlive a single test, so
 * tests that check them read a starting value first and compare against that.
 */
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "core/text/text.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline::pipes::docker_json_parser {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Never asserts by itself: missing fields or a missing tag give an empty list, and a tag of
// another type gives a marker element, so that a comparison fails with readable text instead of a
// variant exception.
std::vector<std::string> errorTags(const Event& ev) {
  if (!ev.EventFields) return {};
  const FieldValue* v = ev.EventFields->V.get(ErrorTagField());
  if (v == nullptr) return {};
  if (auto* l = std::get_if<TextList>(v)) return *l;
  return {"<not a list>"};
}

// A running total for this pipe's series. It is not reset between tests, so callers compare a
// reading from before with one from after.
int64_t errorCount() { return PipeErrorFamily().WithLabels({kSeries})->Get().Value; }

// Dereferences the parse result unchecked, so it is fit only for literals known to be valid RFC
// 3339 times.
Time parse(std::string_view s) { return *core::text::ParseRFC3339(s); }

// ---- the decoder ----------------------------------------------------------------

struct DecodeCase {
  std::string name;
  std::string line;
  // When false, only `error` is compared and the expected members below are ignored.
  bool ok;
  std::string log, stream, time;
  std::vector<std::pair<std::string, std::string>> attrs = {};
  std::string error = {};  // a part of the error text
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) {
  const auto& c = GetParam();
  Record rec;
  // Filled beforehand so that a line without a "log" member, such as {}, also proves that
  // DecodeRecord empties the record before it decodes.
  rec.log = "left over from an earlier line";
  auto r = DecodeRecord(c.line, rec);
  // An ASSERT, because the rest reads r.error() or the record depending on the expected outcome,
  // and r.error() has no meaning on a success.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
  if (!c.ok) {
    // Only a part is matched, since the full text may also carry the offending character and its
    // offset.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    return;
  }
  EXPECT_EQ(rec.log, c.log);
  EXPECT_EQ(rec.stream, c.stream);
  EXPECT_EQ(rec.time, c.time);
  EXPECT_EQ(rec.attrs, c.attrs);
}

// The surrogate case decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in
// UTF-8. Some expected texts are split into two literals because a C++ \x escape takes in every
// hex digit that follows, so "\xBD" directly before "A" would read as one longer escape.
// "BadNumber" fails after the value, not inside it: 0 is a whole number and the 1 behind it is the
// surprise. "DeepNesting" opens 20000 arrays, past the decoder's limit of 10000.
INSTANTIATE_TEST_SUITE_P(
    Record, DecodeTable,
    ::testing::Values(
        DecodeCase{"Full", R"({"log":"hello\n","stream":"stdout","time":"2024-03-05T14:30:00.123456789Z"})", true,
                   "hello\n", "stdout", "2024-03-05T14:30:00.123456789Z"},
        DecodeCase{"Empty", "{}", true, "", "", ""},
        DecodeCase{"Blanks", " \t{ \"log\" : \"a\" , \"stream\":\"x\" }\r\n", true, "a", "x", ""},
        DecodeCase{"LogTwiceLaterWins", R"({"log":"first","log":"second"})", true, "second", "", ""},
        DecodeCase{"NamesAreExact", R"({"Log":"x","STREAM":"y","log":"z"})", true, "z", "", ""},
        DecodeCase{"NullLeavesEmpty", R"({"log":null,"stream":null,"time":null,"attrs":null})", true, "", "",
                   ""},
        DecodeCase{"Escapes", R"({"log":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac"})", true,
                   "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC", "", ""},
        DecodeCase{"SurrogatePair", R"({"log":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80", "", ""},
        DecodeCase{"LoneHighSurrogate", R"({"log":"\ud83dx"})", true, "\xEF\xBF\xBDx", "", ""},
        DecodeCase{"HighThenNonLow", R"({"log":"\ud83d\u0041"})", true, "\xEF\xBF\xBD" "A", "", ""},
        DecodeCase{"LoneLowSurrogate", R"({"log":"\ude00"})", true, "\xEF\xBF\xBD", "", ""},
        DecodeCase{"InvalidUTF8EachByte", "{\"log\":\"a\xFF\xFE" "b\xC3\"}", true,
                   "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", ""},
        DecodeCase{"ValidUTF8Kept", "{\"log\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}", true,
                   "\xE2\x82\xAC\xF0\x9F\x98\x80", "", ""},
        DecodeCase{"EncodedSurrogateIsInvalid", "{\"log\":\"\xED\xA0\x80\"}", true,
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "", ""},
        DecodeCase{"Attrs", R"({"log":"m","attrs":{"tag":"web","stream":"over"}})", true, "m", "", "",
                   {{"tag", "web"}, {"stream", "over"}}},
        DecodeCase{"AttrDuplicateLaterWins", R"({"attrs":{"a":"1","b":"2","a":"3"}})", true, "", "", "",
                   {{"a", "3"}, {"b", "2"}}},
        DecodeCase{"AttrNull", R"({"attrs":{"a":null}})", true, "", "", "", {{"a", ""}}},
        DecodeCase{"LaterAttrsReplace", R"({"attrs":{"a":"1"},"attrs":{"b":"2"}})", true, "", "", "",
                   {{"b", "2"}}},
        DecodeCase{"OtherMembersSkipped",
                   R"({"x":[1,-2.5e+3,true,false,null,{"y":[]},"s\u0041"],"log":"k","z":{}})", true, "k", "", ""},
        // Failures.
        DecodeCase{"EmptyLine", "", false, "", "", "", {}, "unexpected end of JSON input"},
        DecodeCase{"PlainText", "hello world", false, "", "", "", {}, "invalid character 'h'"},
        DecodeCase{"Truncated", R"({"log":"abc)", false, "", "", "", {}, "unexpected end of JSON input"},
        DecodeCase{"TrailingText", R"({"log":"a"} x)", false, "", "", "", {}, "after top-level value"},
        DecodeCase{"TwoObjects", R"({"log":"a"}{"log":"b"})", false, "", "", "", {}, "after top-level value"},
        DecodeCase{"LogIsNumber", R"({"log":12})", false, "", "", "", {}, "member \"log\" is a number"},
        DecodeCase{"TimeIsObject", R"({"time":{}})", false, "", "", "", {}, "member \"time\" is a object"},
        DecodeCase{"AttrIsNumber", R"({"attrs":{"a":1}})", false, "", "", "", {}, "attribute \"a\" is a number"},
        DecodeCase{"AttrsIsArray", R"({"attrs":["a"]})", false, "", "", "", {}, "member \"attrs\" is a array"},
        DecodeCase{"TopLevelArray", R"(["log"])", false, "", "", "", {}, "cannot decode a JSON array"},
        DecodeCase{"ControlCharInString", "{\"log\":\"a\x01\"}", false, "", "", "", {}, "in string literal"},
        DecodeCase{"BadEscape", R"({"log":"\x"})", false, "", "", "", {}, "in string escape code"},
        DecodeCase{"ShortUnicodeEscape", R"({"log":"\u12"})", false, "", "", "", {}, "hexadecimal"},
        DecodeCase{"BadNumber", R"({"x":01})", false, "", "", "", {}, "after object key:value pair"},
        DecodeCase{"BadLiteral", R"({"x":nul})", false, "", "", "", {}, "in literal null"},
        DecodeCase{"MissingColon", R"({"log" "a"})", false, "", "", "", {}, "after object key"},
        DecodeCase{"TrailingComma", R"({"log":"a",})", false, "", "", "", {}, "beginning of object key"},
        DecodeCase{"TypeErrorThenSyntaxError", R"({"log":1,"x":})", false, "", "", "", {},
                   "looking for beginning of value"},
        DecodeCase{"DeepNesting", "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}", false,
                   "", "", "", {}, "exceeded max depth"}),
    [](const auto& info) { return info.param.name; });

// ---- the processor ----------------------------------------------------------------

struct ParserFixture : ::testing::Test {
  // Gives the event a time of its own before processing, so a test can tell a time taken from the
  // record from one that was left alone.
  std::unique_ptr<Event> run(std::string_view line, Time inputTime = parse("2020-01-01T00:00:00Z")) {
    auto ev = fakes::NewEvent(line);
    ev->Time = inputTime;
    parser.Process(Context(), *ev);
    return ev;
  }
  // GoogleTest builds a new fixture for each test, so no parser is shared between tests.
  jsonParser parser;
};

TEST_F(ParserFixture, NanosecondTimeWithZ) {
  auto ev = run(R"({"log":"hello world\n","stream":"stdout","time":"2024-03-05T14:30:00.123456789Z"})");
  EXPECT_EQ(ev->Message, "hello world\n");
  EXPECT_EQ(testing::FieldText(*ev, "stream"), "stdout");
  // The fraction is added with chrono arithmetic instead of being parsed, so the expected value
  // does not depend on how ParseRFC3339 treats nine digits.
  EXPECT_EQ(ev->Time.time_since_epoch(), parse("2024-03-05T14:30:00Z").time_since_epoch() + 123456789ns);
  EXPECT_TRUE(errorTags(*ev).empty());
}

TEST_F(ParserFixture, OffsetTimeIsTheSameInstant) {
  auto ev = run(R"({"log":"x","stream":"stderr","time":"2024-03-05T16:30:00+02:00"})");
  // 16:30 at two hours ahead of UTC is 14:30 UTC; the comparison is between instants, not between
  // written forms.
  EXPECT_EQ(ev->Time, parse("2024-03-05T14:30:00Z"));
  EXPECT_EQ(testing::FieldText(*ev, "stream"), "stderr");
}

TEST_F(ParserFixture, PieceKeepsNoNewline) {
  auto ev = run(R"({"log":"a piece of a long line","stream":"stdout","time":"2024-03-05T14:30:00Z"})");
  // Docker ends a complete line with a newline inside "log", so its absence is what marks a piece;
  // adding one here would make the two look alike.
  EXPECT_EQ(ev->Message, "a piece of a long line");
}

TEST_F(ParserFixture, AttrNamedStreamReplacesStream) {
  auto ev = run(
      R"({"log":"m\n","stream":"stdout","attrs":{"stream":"custom","tag":"web"},"time":"2024-03-05T14:30:00Z"})");
  // Both the "stream" member and an attribute of that name are present; the attribute's value must
  // be the one left on the event.
  EXPECT_EQ(testing::FieldText(*ev, "stream"), "custom");
  EXPECT_EQ(testing::FieldText(*ev, "tag"), "web");
}

TEST_F(ParserFixture, LogTwiceTakesTheSecond) {
  auto ev = run(R"({"log":"one\n","log":"two\n","stream":"stdout","time":"2024-03-05T14:30:00Z"})");
  EXPECT_EQ(ev->Message, "two\n");
}

TEST_F(ParserFixture, PlainTextForwardedTaggedAndCounted) {
  // Must be read before run, which is where the failure is counted.
  const int64_t before = errorCount();
  // Has to exist before the event is processed, and at debug level, to catch the line checked at
  // the end.
  fakes::LogCapture logs("debug");
  auto ev = run("plain text written into the log\n");
  // A line that does not decode still goes on: the message and the input time stay as they were,
  // and the error tag is the only trace on the event.
  EXPECT_EQ(ev->Message, "plain text written into the log\n");
  EXPECT_EQ(ev->Time, parse("2020-01-01T00:00:00Z"));
  EXPECT_EQ(errorTags(*ev), std::vector<std::string>{"docker_json_parser"});
  EXPECT_EQ(testing::FieldText(*ev, "stream"), "<absent>");
  EXPECT_FALSE(ev->Dropped());
  EXPECT_EQ(errorCount(), before + 1);
  EXPECT_EQ(logs.Count("docker_json_parser: failed to decode record: invalid character 'p'"), 1) << logs.Text();
}

struct TimeFailureCase {
  std::string name;
  std::string line;
  std::string logged;  // the quoted time in the debug line
};

class TimeFailures : public ::testing::TestWithParam<TimeFailureCase> {};

// Here the JSON decodes and only its time does not parse, so the failure is partial: message,
// stream and attributes come from the record while the event keeps the time it came with. It still
// counts as one error and adds one tag.
TEST_P(TimeFailures, MessageAndFieldsAppliedTimeKept) {
  const auto& c = GetParam();
  jsonParser parser;
  const int64_t before = errorCount();
  fakes::LogCapture logs("debug");
  auto ev = fakes::NewEvent(c.line);
  const Time input = parse("2020-01-01T00:00:00Z");
  ev->Time = input;
  parser.Process(Context(), *ev);
  EXPECT_EQ(ev->Message, "m\n");
  EXPECT_EQ(testing::FieldText(*ev, "stream"), "stderr");
  EXPECT_EQ(testing::FieldText(*ev, "k"), "v");
  EXPECT_EQ(ev->Time, input);
  EXPECT_EQ(errorTags(*ev), std::vector<std::string>{"docker_json_parser"});
  EXPECT_EQ(errorCount(), before + 1);
  EXPECT_EQ(logs.Count("docker_json_parser: failed to parse time " + c.logged + ": parsing time"), 1)
      << logs.Text();
}

// A missing "time" and an empty one both leave the decoded text empty, so both cases expect the
// same quoted empty string in the log.
INSTANTIATE_TEST_SUITE_P(
    Record, TimeFailures,
    ::testing::Values(TimeFailureCase{"Missing", R"({"log":"m\n","stream":"stderr","attrs":{"k":"v"}})", "\"\""},
                      TimeFailureCase{"Empty", R"({"log":"m\n","stream":"stderr","attrs":{"k":"v"},"time":""})",
                                      "\"\""},
                      TimeFailureCase{"NoOffset",
                                      R"({"log":"m\n","stream":"stderr","attrs":{"k":"v"},"time":"2024-03-05T14:30:00"})",
                                      "\"2024-03-05T14:30:00\""},
                      TimeFailureCase{"NotATime",
                                      R"({"log":"m\n","stream":"stderr","attrs":{"k":"v"},"time":"yesterday"})",
                                      "\"yesterday\""}),
    [](const auto& info) { return info.param.name; });

TEST(JsonParser, NameCloseAndGauge) {
  auto gauge = [] { return PipeGaugeFamily().WithLabels({kSeries})->Get().Value; };
  const int64_t before = gauge();
  // Construction alone raises the gauge; no event has to be processed for the pipe to count as
  // open.
  auto p = std::make_shared<jsonParser>();
  EXPECT_EQ(p->Name(), "docker_json_parser");
  EXPECT_EQ(gauge(), before + 1);
  ASSERT_TRUE(p->Close());
  // The second Close must succeed without lowering the gauge again, which the comparison with
  // `before` would show as a value one too low.
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(gauge(), before);
}

TEST(JsonParser, PipeStreamPassesDroppedEventsUntouched) {
  auto pipe = NewPipe();
  fakes::FakeInput input;
  // The text is not JSON on purpose: had the pipe parsed the dropped event, it would carry an
  // error tag.
  auto dropped = fakes::NewEvent("not json");
  dropped->Drop();
  input.Push(std::move(dropped));
  input.Push(fakes::NewEvent(R"({"log":"x\n","time":"2024-03-05T14:30:00Z"})"));
  auto first = pipe->Next(Context(), input);
  // Two checks in one: the result holds no error, and the event pointer inside it is not null.
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->Dropped());
  EXPECT_TRUE(errorTags(**first).empty());
  auto second = pipe->Next(Context(), input);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Message, "x\n");
  // The two pushed events are used up, so the input's end must come through the pipe as an
  // ErrNoData error, not as an empty event.
  auto third = pipe->Next(Context(), input);
  ASSERT_FALSE(third);
  EXPECT_TRUE(core::Is(third.error(), ErrNoData));
  // Close is reached by casting to Closer; a pipe that did not implement it would give a null
  // pointer here.
  ASSERT_TRUE(std::dynamic_pointer_cast<Closer>(pipe)->Close());
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::docker_json_parser
