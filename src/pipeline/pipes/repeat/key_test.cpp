/*
 * Checks the repeat key from two sides: which timestamp `ownTimestamp` finds in a message, and
 * which events get equal or different keys. Each table case goes through both, comparing first the
 * range found and then the message part of the key from `KeyBuilder`. That part is held against
 * bytes put together here by `cutPart` or `wholePart`. The tests after the table cover stamps near
 * the turn of the year, the stamp finder's helpers, and the other parts of the key.
 */
#include "pipeline/pipes/repeat/key.h"

#include <gtest/gtest.h>

#include "core/text/text.h"
#include "pipeline/pipes/repeat/stamp.h"

namespace quorvand::pipeline::pipes::repeat {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The event time for cases that give none of their own; whether a stamp is cut depends on its
// distance from the event time.
const Time kEventTime = *core::text::ParseRFC3339("2024-03-05T14:30:00Z");

// The key of a bare event: one exemption byte, six empty texts and no
// field set come first.
constexpr size_t kBareHeader = 8;

std::string messagePart(std::string_view msg, Time t = kEventTime) {
  Event ev;
  ev.Message = msg;
  ev.Time = t;
  KeyBuilder kb;
  std::string k(kb.Key(ev));
  // Right only for an event without writer, annotations and fields, where each length ahead of the
  // message is a single zero byte.
  return k.substr(kBareHeader);
}

std::string cutPart(int64_t start, std::string_view before, std::string_view after) {
  // Mirrors the cut form of the key: a 1 byte, the start as a one-byte varint, then the text on
  // either side of the stamp.
  std::string out = "\1";
  out.push_back(static_cast<char>(start));  // every start here is below 128
  out.append(before);
  out.append(after);
  return out;
}

// The zero byte is made by count, since a string built from the literal "\0" would be empty.
std::string wholePart(std::string_view msg) { return std::string(1, '\0') + std::string(msg); }

struct StampCase {
  std::string name;
  std::string message;
  // When false, `start` and `end` are not looked at.
  bool cut;
  int64_t start = 0, end = 0;
  Time at = kEventTime;
};

class Stamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamps, CutAndKey) {
  const auto& c = GetParam();
  const Cut got = ownTimestamp(c.message, c.at);
  // Ends the case on a mismatch, as the checks below depend on this answer.
  ASSERT_EQ(got.found, c.cut);
  if (c.cut) {
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.end, c.end);
    // The expected key is cut from the case's own range, not from `got`, so it does not lean on
    // the result under test.
    const std::string_view m = c.message;
    EXPECT_EQ(messagePart(c.message, c.at),
              cutPart(c.start, m.substr(0, c.start), m.substr(static_cast<size_t>(c.end))));
  } else {
    EXPECT_EQ(messagePart(c.message, c.at), wholePart(c.message));
  }
}

// This is 14:30 in a zone five hours behind UTC. The stamp "14:30:00 -0500" is cut at this time
// but not at `kEventTime`, five hours earlier.
const Time kWest = *core::text::ParseRFC3339("2024-03-05T19:30:00Z");

// Ranges are byte positions with the end exclusive: the Klog stamp starts after the I, at 1, and
// ends at 21. A stamp without a zone may be hours off, as 16:30:01 is against 14:30:00, while
// 09:30:01 UTC is refused. Epoch numbers are cut at 10, 13, 16 or 19 digits, and not under a key
// such as "created". A stamp has to begin within the first 64 bytes: at 63 it is still cut,
// although it ends at 83.
INSTANTIATE_TEST_SUITE_P(
    Table, Stamps,
    ::testing::Values(
        StampCase{"IsoZ", "2024-03-05T14:30:00.123Z GET /health 200", true, 0, 24},
        StampCase{"CommaFractionTwoHoursOff", "2024-03-05 16:30:01,457 INFO [main] started", true, 0, 23},
        StampCase{"CommaFractionZoned", "2024-03-05 16:30:01,457+02:00 INFO x", true, 0, 29},
        StampCase{"Klog", "I0305 14:29:59.998877    1 worker:123] sync done", true, 1, 21},
        StampCase{"Syslog", "Mar  5 14:30:01 host sshd[123]: Accepted", true, 0, 15},
        StampCase{"CtimeEST", "Tue Mar  5 09:30:01 EST 2024 backup ok", true, 0, 28},
        StampCase{"TimeOfDay", "14:30:02 worker 7 idle", true, 0, 8},
        StampCase{"AfterLevel", "[INFO] 2024-03-05 14:30:02 cache miss", true, 7, 26},
        StampCase{"BracketedAfterLevel", "INFO  [2024-03-05 14:30:02] cache miss", true, 7, 26},
        StampCase{"SyslogPriority", "<34>1 2024-03-05T14:30:02Z host app - - msg", true, 6, 26},
        StampCase{"AccessLog", "10.0.0.1 - - [05/Mar/2024:14:30:03 +0000] \"GET / HTTP/1.1\" 200 512", true, 14, 40},
        StampCase{"EpochSecondsWithFraction", "{\"level\":\"info\",\"ts\":1709649003.25,\"msg\":\"tick\"}", true,
                  21, 34},
        StampCase{"JsonTime", "{\"time\":\"2024-03-05T14:30:03Z\",\"msg\":\"tick\"}", true, 9, 29},
        StampCase{"KeyValueTime", "level=info time=2024-03-05T14:30:03Z msg=tick", true, 16, 36},
        StampCase{"PartOfWhatTheLineSays", "user logged in at 2024-03-05 14:30:03", false},
        StampCase{"AYearAway", "2023-03-05T14:30:00Z old line", false},
        StampCase{"FiveDaysAway", "Feb 29 14:30:00 host x", false},
        // Further edges.
        StampCase{"ZoneHoursOver14", "2024-03-05T14:30:00+25:00 x", false},
        StampCase{"SpacedZoneWithMinutesIsZoned", "2024-03-05 14:30:00 -0500 x", false},
        StampCase{"SpacedZoneWithMinutesAtItsInstant", "2024-03-05 14:30:00 -0500 x", true, 0, 25, kWest},
        StampCase{"SpacedHoursAloneIsNoZone", "2024-03-05 14:30:00 -05 x", true, 0, 19},
        StampCase{"CommaFractionOfTwoDigits", "14:30:00,45 x", true, 0, 8},
        StampCase{"CommaFractionOfFourDigits", "14:30:00,4567 x", true, 0, 8},
        StampCase{"DigitAfterTheSeconds", "14:30:00123 x", false},
        StampCase{"Beyond64Bytes", std::string(60, 'a') + " [INFO] 2024-03-05T14:30:00Z x", false},
        StampCase{"At63", "[INFO]" + std::string(56, ' ') + " 2024-03-05T14:30:00Z x", true, 63, 83},
        StampCase{"Epoch13", "{\"ts\":1709649003250,\"m\":1}", true, 6, 19},
        StampCase{"Epoch16", "{\"time\": 1709649003250123}", true, 9, 25},
        StampCase{"Epoch19", "{\"@timestamp\":1709649003250123456}", true, 14, 33},
        StampCase{"Epoch11", "{\"ts\":17096490032}", false},
        // Times nanoseconds since 1970 cannot hold are no stamps (19 digits
        // can pass what a signed 64-bit number holds).
        StampCase{"Epoch19PastInt64", "{\"time\":9888888888888808888}", false},
        StampCase{"Epoch10PastNanoseconds", "{\"ts\":9999999999}", false},
        StampCase{"Epoch12", "{\"ts\":170964900325}", false},
        StampCase{"Epoch14", "{\"ts\":17096490032501}", false},
        StampCase{"Epoch15", "{\"ts\":170964900325012}", false},
        StampCase{"Epoch17", "{\"ts\":17096490032501234}", false},
        StampCase{"Epoch18", "{\"ts\":170964900325012345}", false},
        StampCase{"Epoch20", "{\"ts\":17096490032501234567}", false},
        StampCase{"EpochWithExponent", "{\"ts\":1709649003e3}", false},
        StampCase{"NotAnEpochKey", "{\"created\":1709649003}", false},
        StampCase{"CtimeUTCIsZoned", "Tue Mar  5 14:30:01 UTC 2024 x", true, 0, 28},
        StampCase{"CtimeUTCNotAtItsOffset", "Tue Mar  5 09:30:01 UTC 2024 x", false},
        StampCase{"CtimeWithoutZone", "Tue Mar  5 14:30:01 2024 x", true, 0, 24},
        StampCase{"SlashDate", "2024/03/05 14:30:01 x", true, 0, 19},
        StampCase{"AddressPortIsNoPrefix", "10.0.0.1:8080 2024-03-05T14:30:00Z x", false},
        StampCase{"IPv6Prefix", "fe80::1 2024-03-05T14:30:00Z x", true, 8, 28},
        StampCase{"Dashes", "-- 2024-03-05T14:30:00Z x", true, 3, 23},
        StampCase{"LowercaseLevelIsNoPrefix", "info 2024-03-05T14:30:00Z x", false},
        StampCase{"YearZero", "0000-03-05T14:30:00Z x", false},
        StampCase{"ShortLine", "14:30", false},
        StampCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(Stamp, NearAcrossTheYearAndLeapDays) {
  // A syslog stamp of 31 December read on 1 January is last year's.
  const Time newYear = *core::text::ParseRFC3339("2025-01-01T00:00:10Z");
  // The stamp has no year. Taken as 2024 it lies 11 seconds before the event; taken as 2025 it
  // would be almost a year after it.
  EXPECT_TRUE(ownTimestamp("Dec 31 23:59:59 host x", newYear).found);
  // February 29 of a year that has none.
  const Time march2023 = *core::text::ParseRFC3339("2023-03-01T00:00:00Z");
  EXPECT_FALSE(ownTimestamp("Feb 29 23:59:59 host x", march2023).found);
  // Half-hour zones: 05:30 off.
  EXPECT_TRUE(ownTimestamp("2024-03-05 20:00:30 INFO x", kEventTime).found);
  // Fourteen hours and a minute off is too far.
  EXPECT_FALSE(ownTimestamp("2024-03-06 04:31:01 INFO x", kEventTime).found);
}

// These words may stand before a stamp: levels in capitals, bare, bracketed or with a colon, runs
// of dashes, a priority in angle brackets with or without a digit after it, and whole addresses.
// Lower-case words, an address with a port and an incomplete address may not, so a stamp behind
// ordinary text stays in the key.
TEST(Stamp, PrefixWords) {
  for (const char* w : {"[INFO]", "ERROR:", "(W)", "-", "---", "<34>", "<165>1", "10.0.0.1", "fe80::1",
                        "::ffff:10.0.0.1", "SEVERE"}) {
    EXPECT_TRUE(prefixWord(w)) << w;
  }
  for (const char* w : {"info", "user", "<>", "<a>", "10.0.0.1:8080", "1.2.3", ".1.2.3", "host"}) {
    EXPECT_FALSE(prefixWord(w)) << w;
  }
}

// Bit i is set when a number begins at byte i. In "a12 3" that is at 1 and 4, giving 2 + 16 = 18;
// the 2 inside "12" begins nothing. A digit at byte 64 has no bit, while a number at byte 63 gets
// the top bit even though it runs on.
TEST(Stamp, NumberStartsWithinTheFirst64Bytes) {
  EXPECT_EQ(numberStarts("a12 3"), (uint64_t{1} << 1) | (uint64_t{1} << 4));
  EXPECT_EQ(numberStarts(std::string(64, 'x') + "1"), 0u);
  EXPECT_EQ(numberStarts(std::string(63, 'x') + "12"), uint64_t{1} << 63);
}

// ---- the key ------------------------------------------------------------------------

Event base(std::string_view msg) {
  Event ev;
  ev.Message = msg;
  ev.Time = kEventTime;
  return ev;
}

std::string key(const Event& ev, bool asWritten = false) {
  // A new builder for each key, so no key can depend on an earlier one; the result is copied
  // because the view points into `kb`.
  KeyBuilder kb(asWritten);
  return std::string(kb.Key(ev));
}

TEST(Key, DiffersByWhatDecidesDelivery) {
  const Event plain = base("connection refused");
  const std::string k = key(plain);
  // Each change touches one thing. The last three give field a the text 1, the number 1 and a list
  // holding 1, which must differ from one another and not just from the plain event.
  std::vector<std::function<void(Event&)>> changes = {
      [](Event& e) { e.Annotations.Host = "h"; },      [](Event& e) { e.Annotations.Output = "o"; },
      [](Event& e) { e.Writer = "w"; },                [](Event& e) { e.ThruputExempt = true; },
      [](Event& e) { e.Annotations.Source = "s"; },    [](Event& e) { e.Annotations.Type = "t"; },
      [](Event& e) { e.Annotations.Index = "i"; },
      [](Event& e) { e.EventFields = std::make_shared<EventFields>(FieldMap{{"a", std::string("1")}}); },
      [](Event& e) { e.EventFields = std::make_shared<EventFields>(FieldMap{{"a", int64_t{1}}}); },
      [](Event& e) { e.EventFields = std::make_shared<EventFields>(FieldMap{{"a", TextList{"1"}}}); },
  };
  std::set<std::string> seen{k};
  for (auto& change : changes) {
    Event ev = base("connection refused");
    change(ev);
    // The insert fails when the key was seen before; the size printed is then the position,
    // counted from 1, of the first change that clashed.
    EXPECT_TRUE(seen.insert(key(ev)).second) << seen.size();
  }
}

TEST(Key, FileOffsetNumbersDoNotCount) {
  Event a = base("x"), b = base("x"), c = base("x");
  a.EventFields = std::make_shared<EventFields>(FieldMap{{"file_offset", int64_t{10}}, {"k", std::string("v")}});
  b.EventFields = std::make_shared<EventFields>(FieldMap{{"file_offset", int64_t{99}}, {"k", std::string("v")}});
  c.EventFields = std::make_shared<EventFields>(FieldMap{{"log.offset", uint64_t{5}}, {"k", std::string("v")}});
  EXPECT_EQ(key(a), key(b));
  // The numeric offsets are left out with their names, so each of these sets is encoded as k
  // alone.
  EXPECT_EQ(key(a), key(c));
  // As texts they take part.
  Event d = base("x");
  d.EventFields = std::make_shared<EventFields>(FieldMap{{"file_offset", std::string("10")}, {"k", std::string("v")}});
  EXPECT_NE(key(a), key(d));
}

TEST(Key, TheFieldEncoding) {
  Event ev = base("");
  ev.EventFields = std::make_shared<EventFields>(
      FieldMap{{"b", std::string("x")}, {"a", TextList{"p", "q"}}, {"c", true}});
  const std::string want = std::string("\3", 1) + "\1a" + "m\2\1p\1q" + "\1b" + "s\1x" + "\1c" + "v\4true";
  // Position 7 comes after the exemption byte and six empty texts. The set is a count of 3, then
  // the names in byte order, each followed by a kind byte and its value: m for a list with its
  // size, s for a text, v for another value written as text, so true has length 4.
  EXPECT_EQ(key(ev).substr(7, want.size()), want);
}

TEST(Key, TemplatedSourcesResolvePerEventUnlessAsWritten) {
  Event a = base("m"), b = base("m");
  for (Event* e : {&a, &b}) e->Annotations.Source = "{{app}}";
  a.BaseFields = std::make_shared<EventFields>(FieldMap{{"app", std::string("one")}});
  b.BaseFields = std::make_shared<EventFields>(FieldMap{{"app", std::string("two")}});
  EXPECT_NE(key(a), key(b));
  // Equal although the base fields differ, so those do not enter the key by themselves.
  EXPECT_EQ(key(a, true), key(b, true));
}

TEST(Key, TheTimestampIsCutSoRepeatsShareAKey) {
  Event a = base("12:00:01 connection refused"), b = base("12:00:02 connection refused");
  const Time noon = *core::text::ParseRFC3339("2024-03-05T12:00:01Z");
  a.Time = noon;
  // Each event is at the time of its own stamp, so both lose their first 8 bytes and " connection
  // refused" is left. The event time itself is not in the key.
  b.Time = noon + 1s;
  EXPECT_EQ(key(a), key(b));
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::repeat
