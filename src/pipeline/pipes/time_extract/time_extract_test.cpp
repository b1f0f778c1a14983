/*
 * Sends single events through the time_extract processor and checks what becomes of the event's
 * time, of the field the time was read from, and of the error tag. Each table case builds a
 * configuration with config(), makes a processor from it, and lets run() push one prepared event
 * through and condense it into an Outcome. The tables tell three results apart: a converted value
 * sets the time and removes the field, a value that fails to convert keeps both and adds the tag,
 * and a value of an unsupported type changes nothing. A driven clock gives texts without a year,
 * month or day a fixed date to resolve against.
 */
#include "pipeline/pipes/time_extract/time_extract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/text/text.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::time_extract {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Unwraps the result without a check, so the argument must be a valid RFC 3339 text; it is meant
// for literals in the tables.
Time parse(std::string_view rfc3339) { return *core::text::ParseRFC3339(rfc3339); }
// A time that no successful case expects, 42 ns after the epoch. Finding it again after Process
// proves that the processor did not write the time.
constexpr Time kUntouched = Time(std::chrono::nanoseconds(42));

// Without fields, without the tag field, or with a tag field that is not a text list, the event
// counts as untagged. The tag may sit anywhere in the list, so other tags beside it do no harm.
bool tagged(const Event& ev) {
  if (!ev.EventFields) return false;
  const FieldValue* v = ev.EventFields->V.get(ErrorTagField());
  const auto* list = v ? std::get_if<TextList>(v) : nullptr;
  return list && std::find(list->begin(), list->end(), "time_extract") != list->end();
}

struct Outcome {
  Time time;
  bool fieldKept;
  bool tag;
};

// Puts the value in `field` next to a bystander field "other", which must survive whatever happens
// to the first. A `field` other than the default "ts" produces an event that lacks the field
// config() asks for.
Outcome run(PipeProcessor& p, FieldValue value, std::string field = "ts") {
  auto ev = testutil::MessageEvent("line");
  ev->Time = kUntouched;
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{field, std::move(value)}, {"other", std::string("o")}});
  p.Process(Context{}, *ev);
  EXPECT_TRUE(ev->EventFields->V.contains("other"));
  return {ev->Time, ev->EventFields->V.contains(field), tagged(*ev)};
}

// The defaults matter to the tables: an empty layout reads text as RFC 3339, and a unit of zero
// makes numbers count as seconds.
Config config(std::string layout = "", core::Duration unit = 0s) {
  Config c;
  c.Field = "ts";
  c.Layout = std::move(layout);
  c.Location = core::ini::Location::UTC();
  c.NumericUnit = unit;
  return c;
}

const Time kEpoch{};

TEST(TimeExtractTest, NumbersCountUnitsFromTheEpoch) {
  core::FakeClock clock;
  struct Case {
    std::string what;
    core::Duration unit;
    FieldValue value;
    Outcome want;
  };
  // The second column is the unit a number is multiplied by, with zero standing for one second:
  // 1.5 becomes 1500 ms, and 2.25 with a unit of 1 ms becomes 2250 us. 2^62 seconds is about
  // 4.6e27 ns, far beyond the 9.2e18 a signed 64-bit count can hold, so it must fail and not wrap.
  // The last four rows differ from the failures in the tag alone: a type that is not handled is no
  // error.
  const Case cases[] = {
      {"90 seconds", 0s, int64_t{90}, {kEpoch + 90s, false, false}},
      {"90 milliseconds", 1ms, int64_t{90}, {kEpoch + 90ms, false, false}},
      {"before the epoch", 0s, int64_t{-90}, {kEpoch - 90s, false, false}},
      {"a float", 0s, 1.5, {kEpoch + 1500ms, false, false}},
      {"a float in milliseconds", 1ms, 2.25, {kEpoch + 2250us, false, false}},
      {"2^62 seconds overflows", 0s, int64_t{1} << 62, {kUntouched, true, true}},
      {"a NaN float", 0s, std::nan(""), {kUntouched, true, true}},
      {"an infinite float", 0s, std::numeric_limits<double>::infinity(), {kUntouched, true, true}},
      {"a float past the range of times", 0s, 1e300, {kUntouched, true, true}},
      {"a boolean is left alone", 0s, true, {kUntouched, true, false}},
      {"an unsigned integer is left alone", 0s, uint64_t{90}, {kUntouched, true, false}},
      {"a list is left alone", 0s, TextList{"90"}, {kUntouched, true, false}},
      {"null is left alone", 0s, std::monostate{}, {kUntouched, true, false}},
  };
  for (const Case& c : cases) {
    // The unit is part of the configuration, so each case needs a processor of its own.
    auto p = NewProcessor(config("", c.unit), clock);
    Outcome got = run(*p, c.value);
    EXPECT_EQ(got.time, c.want.time) << c.what;
    EXPECT_EQ(got.fieldKept, c.want.fieldKept) << c.what;
    EXPECT_EQ(got.tag, c.want.tag) << c.what;
  }
}

TEST(TimeExtractTest, Texts) {
  // Wall time of the driven clock: 2026-12-13T10:00:00Z, a Sunday.
  core::FakeClock clock(std::chrono::system_clock::time_point(parse("2026-12-13T10:00:00Z").time_since_epoch()));
  // The zone is dereferenced in the table below, so a failed load has to end the test here.
  auto berlin = core::ini::Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  struct Case {
    std::string what;
    std::string layout;
    // Whether the processor takes the month and the day from the clock when the layout has none.
    bool setMonth, setDay;
    std::shared_ptr<const core::ini::Location> loc;
    std::string text;
    Outcome want;
  };
  const auto utc = core::ini::Location::UTC();
  // Missing date parts are filled so that the result does not lie ahead of the clock, which stands
  // at 10:00 on December 13. "Dec 13 11:00:00" would be an hour ahead and moves to 2025, while
  // 09:00:00 stays in 2026. With the day taken from the clock, 11:00:00 moves back one day to
  // December 12. With just the month taken from it, day 20 would be December 20 and becomes
  // November 20. In the Berlin rows noon in July is 10:00 UTC, unless the text carries its own
  // offset.
  const Case cases[] = {
      {"RFC 3339 by default", "", false, false, utc, "2026-12-13T09:59:58.5+01:00",
       {parse("2026-12-13T08:59:58.5Z"), false, false}},
      {"@unixtimestamp with a fraction", "@unixtimestamp", false, false, utc, "90.25", {kEpoch + 90250ms, false, false}},
      {"@unixtimestamp in exponent form", "@unixtimestamp", false, false, utc, "1e2", {kEpoch + 100s, false, false}},
      {"@unixtimestamp negative", "@unixtimestamp", false, false, utc, "-1.5", {kEpoch - 1500ms, false, false}},
      {"@unixtimestamp past the range of times", "@unixtimestamp", false, false, utc, "1e300", {kUntouched, true, true}},
      {"@unixtimestamp NaN", "@unixtimestamp", false, false, utc, "NaN", {kUntouched, true, true}},
      {"@unixtimestamp not a number", "@unixtimestamp", false, false, utc, "soon", {kUntouched, true, true}},
      {"@syslog reads RFC 3339", "@syslog", false, false, utc, "2026-12-01T00:00:00Z",
       {parse("2026-12-01T00:00:00Z"), false, false}},
      {"@syslog falls back to the classic form", "@syslog", false, false, utc, "Dec  3 04:05:06",
       {parse("2026-12-03T04:05:06Z"), false, false}},
      {"@syslog neither form", "@syslog", false, false, utc, "yesterday", {kUntouched, true, true}},
      {"a later time of today goes one year back", "Jan _2 15:04:05", false, false, utc, "Dec 13 11:00:00",
       {parse("2025-12-13T11:00:00Z"), false, false}},
      {"an earlier time of today stays in this year", "Jan _2 15:04:05", false, false, utc, "Dec 13 09:00:00",
       {parse("2026-12-13T09:00:00Z"), false, false}},
      {"set month and day: a later time is yesterday's", "15:04:05", true, true, utc, "11:00:00",
       {parse("2026-12-12T11:00:00Z"), false, false}},
      {"set month and day: an earlier time is today's", "15:04:05", true, true, utc, "09:30:00",
       {parse("2026-12-13T09:30:00Z"), false, false}},
      {"set month: a later day of this month goes a month back", "02 15:04", true, false, utc, "20 08:00",
       {parse("2026-11-20T08:00:00Z"), false, false}},
      {"the location places a time without offset", "2006-01-02 15:04:05", false, false, *berlin,
       "2026-07-01 12:00:00", {parse("2026-07-01T10:00:00Z"), false, false}},
      {"an offset in the text wins over the location", "2006-01-02 15:04:05 -0700", false, false, *berlin,
       "2026-07-01 12:00:00 +0000", {parse("2026-07-01T12:00:00Z"), false, false}},
      {"text that does not fit the layout", "2006-01-02", false, false, utc, "13/12/2026", {kUntouched, true, true}},
  };
  for (const Case& c : cases) {
    Config cfg = config(c.layout);
    cfg.SetMonth = c.setMonth;
    cfg.SetDay = c.setDay;
    cfg.Location = c.loc;
    auto p = NewProcessor(cfg, clock);
    // A field can hold its text directly or through a shared pointer to a constant string; both
    // forms must give the same outcome.
    for (bool shared : {false, true}) {
      FieldValue v = shared ? FieldValue(std::make_shared<const std::string>(c.text)) : FieldValue(c.text);
      Outcome got = run(*p, v);
      // Compared as formatted text, so that a mismatch prints as two readable dates.
      EXPECT_EQ(core::text::FormatRFC3339Nano(got.time), core::text::FormatRFC3339Nano(c.want.time)) << c.what;
      EXPECT_EQ(got.fieldKept, c.want.fieldKept) << c.what;
      EXPECT_EQ(got.tag, c.want.tag) << c.what;
    }
  }
}

TEST(TimeExtractTest, DebugLinesNameTheConfiguredLayout) {
  // The lines under test are written at debug level, so the capture has to be opened at that
  // level.
  testsupport::LogCapture logs("quorvand/pipeline/pipes", "debug");
  core::FakeClock clock;
  auto syslog = NewProcessor(config("@syslog"), clock);
  run(*syslog, std::string("yesterday"));
  // The expected text stops after the colon, which leaves the wording of the parser's reason open.
  // The layout must appear as configured, "@syslog", although two forms are tried behind it.
  EXPECT_EQ(logs.Count("failed to parse time \"yesterday\" with layout \"@syslog\": "), 1) << logs.Text();
  auto unix = NewProcessor(config("@unixtimestamp"), clock);
  run(*unix, std::string("soon"));
  EXPECT_EQ(logs.Count("DEBUG", "failed to parse unix timestamp \"soon\": strconv.ParseFloat: parsing \"soon\": "
                                "invalid syntax"),
            1)
      << logs.Text();
  // This text does parse as a number and fails later, on the range of times; it must still be
  // reported as a unix timestamp failure.
  run(*unix, std::string("1e300"));
  EXPECT_EQ(logs.Count("failed to parse unix timestamp \"1e300\": "), 1) << logs.Text();
}

// A missing field is no error: the time stays and no tag is added. An event without a field map
// must also not be given one.
TEST(TimeExtractTest, MissingFieldAndNoFieldsDoNothing) {
  core::FakeClock clock;
  auto p = NewProcessor(config(), clock);
  auto bare = testutil::MessageEvent("x");
  bare->Time = kUntouched;
  p->Process(Context{}, *bare);
  EXPECT_EQ(bare->Time, kUntouched);
  EXPECT_FALSE(bare->EventFields);
  Outcome other = run(*p, std::string("2026-12-13T10:00:00Z"), "elsewhere");
  EXPECT_EQ(other.time, kUntouched);
  EXPECT_FALSE(other.tag);
}

TEST(TimeExtractTest, NameAndGauge) {
  // The gauge is shared by all processors of this label in the process, so the test compares with
  // the value found at the start and not with zero.
  auto gauge = PipeGaugeFamily().WithLabels({"time_extract"});
  int64_t before = gauge->Get().Value;
  auto p = NewProcessor(config());
  EXPECT_EQ(p->Name(), "time_extract");
  EXPECT_EQ(gauge->Get().Value, before + 1);
  // Close belongs to a second interface, Closer, which the returned processor pointer does not
  // expose; hence the cast.
  ASSERT_TRUE(dynamic_cast<Closer*>(p.get())->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::time_extract
