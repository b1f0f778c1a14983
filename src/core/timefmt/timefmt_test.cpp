/*
 * Pins layout-driven formatting and parsing, and the calendar and zone arithmetic beneath them, to
 * literal strings and second counts. The format tests render a moment and compare text; the parse
 * tests go the other way and compare instant, fraction and zone separately, since one instant can
 * be written in several zones. Expected instants mostly come from utcSeconds, which calls Date
 * itself, so the literal strings are what ties results to absolute dates.
 */
#include "core/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvand::core::timefmt {
namespace { inline namespace QUORVAND_UNITY_ID {

using std::chrono::nanoseconds;

// Seconds since the epoch of a UTC wall time.
int64_t utcSeconds(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0) {
  return Date(y, mo, d, h, mi, s, 0, UTC()).Unix;
}

// The reference moment itself: Mon Jan 2 15:04:05.123456789 2006 in MST.
Moment referenceMoment() {
  Moment m;
  // Unix counts UTC seconds, so the 15:04:05 wall time is stored seven hours later, as 22:04:05,
  // and the zone's offset of -25200 seconds brings it back when shown.
  m.Unix = utcSeconds(2006, 1, 2, 22, 4, 5);
  m.Nanos = 123456789;
  m.zone = Zone{-7 * 3600, "MST"};
  return m;
}

// A zone with summer time: CET (+1) before 2024-03-31T01:00Z and after
// 2024-10-27T01:00Z, CEST (+2) between.
class TestCentralEurope final : public Location {
 public:
  Zone Lookup(int64_t unix) const override {
    static const int64_t start = utcSeconds(2024, 3, 31, 1);
    static const int64_t end = utcSeconds(2024, 10, 27, 1);
    // Half-open, so the second of the change belongs to the new zone: 2024-03-31T01:00:00Z is
    // already CEST and 2024-10-27T01:00:00Z is already CET again.
    if (unix >= start && unix < end) return Zone{7200, "CEST"};
    return Zone{3600, "CET"};
  }
};

struct FormatCase {
  std::string_view layout;
  std::string_view want;
};

TEST(TimefmtFormat, EveryElementOfTheReferenceMoment) {
  // The reference moment gives back an ordinary element just as the layout spells it, so the rows
  // that differ say the most. Z forms print the numeric offset because the zone is not UTC,
  // fractions are cut and not rounded (.123456789 shows as .123456 with six zeros), and __2 pads
  // day 2 of the year to three columns. Janet and Monique stay literal although they begin with
  // the elements Jan and Mon.
  const FormatCase cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05.123456789-07:00"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Monday, 02-Jan-06 15:04:05 MST"},
      {"January 2, 2006", "January 2, 2006"},
      {"1/2/06 3:04:05 PM", "1/2/06 3:04:05 PM"},
      {"03:04 pm", "03:04 pm"},
      {"002 __2", "002   2"},
      {"Jan _2 15:04:05.000", "Jan  2 15:04:05.123"},
      {"05.000000", "05.123456"},
      {"05,000", "05,123"},
      {"05.999", "05.123"},
      {"-0700 -07 -07:00 -07:00:00 -070000", "-0700 -07 -07:00 -07:00:00 -070000"},
      {"Z0700 Z07 Z07:00 Z07:00:00 Z070000", "-0700 -07 -07:00 -07:00:00 -070000"},
      {"_2006", "_2006"},
      {"Janet Monique", "Janet Monique"},
      {"4 5", "4 5"},
      {"", ""},
      {"no elements here", "no elements here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout(c.layout).Format(referenceMoment()), c.want) << c.layout;
  }
}

TEST(TimefmtFormat, UTCAndZonesWithoutNames) {
  Time t{nanoseconds(utcSeconds(2024, 5, 1, 12) * 1000000000LL)};
  EXPECT_EQ(Format(t, UTCZone(), kRFC3339), "2024-05-01T12:00:00Z");
  EXPECT_EQ(Format(t, UTCZone(), "2006"), "2024");
  EXPECT_EQ(Format(t, UTCZone(), "-07:00 MST"), "+00:00 UTC");
  EXPECT_EQ(Format(t, Zone{3600 + 1800, ""}, "15:04 MST Z07:00"), "13:30 +0130 +01:30");
  // The minus sign covers the whole sum, -34215 seconds, so hours, minutes and seconds all lie
  // west of UTC and the sign is printed once.
  EXPECT_EQ(Format(t, Zone{-(9 * 3600 + 30 * 60 + 15), "X"}, "-07:00:00 Z070000"), "-09:30:15 -093015");
}

TEST(TimefmtFormat, FractionsTrimOnlyWithNines) {
  // 1.62 seconds after the epoch becomes Unix 1 and Nanos 620000000. Nines drop the trailing zero
  // to give .62, zeros keep the width as .620, and with a zero fraction nines drop the point as
  // well.
  Moment m = Moment::FromTime(Time{nanoseconds(1'500'000'000LL + 120'000'000LL)});
  EXPECT_EQ(Layout("05.999").Format(m), "01.62");
  EXPECT_EQ(Layout("05.000").Format(m), "01.620");
  m.Nanos = 0;
  EXPECT_EQ(Layout("05.999").Format(m), "01");
  EXPECT_EQ(Layout("05.000").Format(m), "01.000");
  EXPECT_EQ(Layout(kRFC3339Nano).Format(m), "1970-01-01T00:00:01Z");
}

TEST(TimefmtFormat, TwelveHourClockAroundMidnightAndNoon) {
  EXPECT_EQ(Layout("3:04PM").Format(Date(2024, 1, 1, 0, 30, 0, 0, UTC())), "12:30AM");
  EXPECT_EQ(Layout("3:04PM").Format(Date(2024, 1, 1, 12, 30, 0, 0, UTC())), "12:30PM");
  EXPECT_EQ(Layout("03:04pm").Format(Date(2024, 1, 1, 23, 5, 0, 0, UTC())), "11:05pm");
}

TEST(TimefmtFormat, YearsOutsideTimeStillFormat) {
  Moment m = Date(0, 1, 1, 0, 0, 0, 0, UTC());
  EXPECT_EQ(Layout("2006-01-02 06 Mon").Format(m), "0000-01-01 00 Sat");
  EXPECT_EQ(Layout(kRFC3339).Format(Date(9999, 12, 31, 23, 59, 59, 0, UTC())), "9999-12-31T23:59:59Z");
  // A Moment reaches year 0, but a 64-bit nanosecond count spans only about 292 years either side
  // of 1970, so the conversion clamps to the minimum instead of wrapping.
  EXPECT_EQ(m.ToTime(), Time::min());
}

TEST(TimefmtFormat, WeekdaysAndYearDays) {
  // 2024-02-29 was a Thursday, day 60 of a leap year.
  Moment m = Date(2024, 2, 29, 8, 0, 0, 0, UTC());
  EXPECT_EQ(Layout("Monday Mon 002 __2").Format(m), "Thursday Thu 060  60");
  // Days before the epoch give a negative day count, which a plain remainder would turn into a
  // negative weekday; four days before Thursday 1970-01-01 is a Sunday.
  EXPECT_EQ(Layout("Mon").Format(Date(1969, 12, 28, 0, 0, 0, 0, UTC())), "Sun");
}

TEST(TimefmtFormat, ShowsTheTimeInTheZoneItCarries) {
  Time t{nanoseconds(utcSeconds(2024, 12, 31, 23, 30) * 1000000000LL)};
  EXPECT_EQ(Format(t, Zone{3600, "CET"}, "2006-01-02 15:04 MST"), "2025-01-01 00:30 CET");
  EXPECT_EQ(Format(t, Zone{-3600, ""}, kRFC3339), "2024-12-31T22:30:00-01:00");
}

TEST(TimefmtParse, RFC3339WithOffsetAndFraction) {
  auto m = Parse(kRFC3339Nano, "2024-05-01T12:00:00.5+02:00");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Unix, utcSeconds(2024, 5, 1, 10));
  EXPECT_EQ(m->Nanos, 500000000);
  EXPECT_EQ(m->zone, (Zone{7200, ""}));
  auto z = Parse(kRFC3339Nano, "2024-05-01T12:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->zone, UTCZone());
  EXPECT_EQ(Layout(kRFC3339Nano).Format(*m), "2024-05-01T12:00:00.5+02:00");
}

TEST(TimefmtParse, MissingFieldsDefaultToYearZeroJanuaryFirst) {
  auto m = Parse("Jan _2 15:04:05", "Mar  7 10:20:30");
  ASSERT_TRUE(m) << m.error().Message();
  Civil c = Split(*m);
  EXPECT_EQ(c.Year, 0);
  EXPECT_EQ(c.Month, 3);
  EXPECT_EQ(c.Day, 7);
  EXPECT_EQ(c.Hour, 10);
  EXPECT_EQ(c.Second, 30);
  auto t = Parse("15:04", "08:09");
  ASSERT_TRUE(t);
  c = Split(*t);
  EXPECT_EQ(c.Year, 0);
  EXPECT_EQ(c.Month, 1);
  EXPECT_EQ(c.Day, 1);
}

TEST(TimefmtParse, WallTimeInTheLocationUnlessTheTextHasAnOffset) {
  TestCentralEurope cet;
  auto winter = ParseInLocation("2006-01-02 15:04", "2024-01-15 12:00", cet);
  ASSERT_TRUE(winter);
  // 12:00 CET is 11:00 UTC, while the July case below loses two hours: the offset must be the one
  // in force on the parsed date.
  EXPECT_EQ(winter->Unix, utcSeconds(2024, 1, 15, 11));
  EXPECT_EQ(winter->zone, (Zone{3600, "CET"}));
  auto summer = ParseInLocation("2006-01-02 15:04", "2024-07-15 12:00", cet);
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->Unix, utcSeconds(2024, 7, 15, 10));
  auto offset = ParseInLocation("2006-01-02 15:04 -0700", "2024-07-15 12:00 +0000", cet);
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->Unix, utcSeconds(2024, 7, 15, 12));
  EXPECT_EQ(offset->zone, (Zone{0, ""}));
  // An offset that is the location's own takes the location's zone name.
  auto own = ParseInLocation("2006-01-02 15:04 -0700", "2024-07-15 12:00 +0200", cet);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->zone, (Zone{7200, "CEST"}));
}

TEST(TimefmtParse, ZoneAbbreviations) {
  TestCentralEurope cet;
  auto known = ParseInLocation("2006-01-02 15:04 MST", "2024-07-01 12:00 CEST", cet);
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_EQ(known->Unix, utcSeconds(2024, 7, 1, 10));
  // Known to the location though not in force then: its own offset.
  auto other = ParseInLocation("2006-01-02 15:04 MST", "2024-07-01 12:00 CET", cet);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Unix, utcSeconds(2024, 7, 1, 11));
  auto utc = ParseInLocation("2006-01-02 15:04 MST", "2024-07-01 12:00 UTC", cet);
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->Unix, utcSeconds(2024, 7, 1, 12));
  EXPECT_EQ(utc->zone, UTCZone());
  // An unknown abbreviation is no error: the wall time is taken as UTC and the name is kept with
  // offset 0.
  auto unknown = Parse("2006-01-02 15:04 MST", "2024-07-01 12:00 XYZ");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Unix, utcSeconds(2024, 7, 1, 12));
  EXPECT_EQ(unknown->zone, (Zone{0, "XYZ"}));
  // A GMT offset is the zone the wall time was written in.
  auto gmt = Parse("2006-01-02 15:04 MST", "2024-07-01 12:00 GMT+3");
  ASSERT_TRUE(gmt);
  EXPECT_EQ(gmt->Unix, utcSeconds(2024, 7, 1, 9));
  EXPECT_EQ(gmt->zone, (Zone{3 * 3600, "GMT+3"}));
  EXPECT_EQ(Layout("15:04 MST").Format(*gmt), "12:00 GMT+3");
  // A signed number can take the abbreviation's place and becomes the zone's name; 12:00 at -05 is
  // 17:00 UTC. The +13 at the end of this test is refused.
  auto numeric = Parse("2006-01-02 15:04 MST", "2024-07-01 12:00 -05");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->Unix, utcSeconds(2024, 7, 1, 17));
  EXPECT_EQ(numeric->zone, (Zone{-5 * 3600, "-05"}));
  auto plainGMT = Parse("2006-01-02 15:04 MST", "2024-07-01 12:00 GMT");
  ASSERT_TRUE(plainGMT);
  EXPECT_EQ(plainGMT->Unix, utcSeconds(2024, 7, 1, 12));
  EXPECT_FALSE(Parse("2006-01-02 15:04 MST", "2024-07-01 12:00 +13"));
}

TEST(TimefmtParse, TwelveHourClockFractionsAndBlanks) {
  auto pm = Parse("3:04PM", "1:30PM");
  ASSERT_TRUE(pm);
  EXPECT_EQ(Split(*pm).Hour, 13);
  auto am = Parse("3:04pm", "12:05am");
  ASSERT_TRUE(am);
  EXPECT_EQ(Split(*am).Hour, 0);
  // A fraction the layout does not show is read all the same.
  auto frac = Parse("15:04:05", "10:20:30.123");
  ASSERT_TRUE(frac) << frac.error().Message();
  EXPECT_EQ(frac->Nanos, 123000000);
  auto comma = Parse("15:04:05,000", "10:20:30,250");
  ASSERT_TRUE(comma);
  EXPECT_EQ(comma->Nanos, 250000000);
  auto nines = Parse("15:04:05.999", "10:20:30");
  ASSERT_TRUE(nines);
  EXPECT_EQ(nines->Nanos, 0);
  auto many = Parse("15:04:05.9", "10:20:30.123456789");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Nanos, 123456789);
  auto blanks = Parse("Jan _2 15:04", "Feb   3 01:02");
  ASSERT_TRUE(blanks) << blanks.error().Message();
  EXPECT_EQ(Split(*blanks).Day, 3);
  auto names = Parse("Monday January 2 2006", "friday MARCH 1 2024");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(Split(*names).Month, 3);
}

TEST(TimefmtParse, YearDaysAndTwoDigitYears) {
  // Day 60 less the 31 of January is 29 February, which exists only because 2024 is a leap year,
  // so the year has to be known before the day is resolved.
  auto leap = Parse("2006 002", "2024 060");
  ASSERT_TRUE(leap) << leap.error().Message();
  EXPECT_EQ(Split(*leap).Month, 2);
  EXPECT_EQ(Split(*leap).Day, 29);
  auto y69 = Parse("06", "69");
  ASSERT_TRUE(y69);
  EXPECT_EQ(Split(*y69).Year, 1969);
  auto y68 = Parse("06", "68");
  ASSERT_TRUE(y68);
  EXPECT_EQ(Split(*y68).Year, 2068);
}

struct ErrorCase {
  std::string_view layout;
  std::string_view value;
  std::string_view want;
};

TEST(TimefmtParse, ErrorsNameWhatFailed) {
  // Two message shapes are fixed here. A mismatch quotes the text, the layout, the unread rest and
  // the element it should have matched; leftover text or a value out of range gives only the text
  // and the reason. In the last row the value holds a real control byte while the expected raw
  // string spells it with four characters, so messages must escape what they quote. Day 060 of
  // 2024 is 29 February, which contradicts the March given with it.
  const ErrorCase cases[] = {
      {kRFC3339, "x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"15:04", "25:00", R"(parsing time "25:00": hour out of range)"},
      {"15:04", "10:61", R"(parsing time "10:61": minute out of range)"},
      {"2006", "2024 x", R"(parsing time "2024 x": extra text: " x")"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2006-01-02", "2024/01/02", R"(parsing time "2024/01/02" as "2006-01-02": cannot parse "/01/02" as "-")"},
      {"05.000", "30.12", R"(parsing time "30.12" as "05.000": cannot parse ".12" as ".000")"},
      {"Mon 2006", "Xyz 2024", R"(parsing time "Xyz 2024" as "Mon 2006": cannot parse "Xyz 2024" as "Mon")"},
      {"2006 002", "2023 366", R"(parsing time "2023 366": day-of-year out of range)"},
      {"2006-01 002", "2024-03 060", R"(parsing time "2024-03 060": day-of-year does not match month)"},
      {"-07:00", "+25:00", R"(parsing time "+25:00": time zone offset hour out of range)"},
      {"2006 MST", "2024 ab\x01", R"(parsing time "2024 ab\x01" as "2006 MST": cannot parse "ab\x01" as "MST")"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.layout, c.value);
    ASSERT_FALSE(m) << c.layout << " " << c.value;
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

TEST(TimefmtDate, CarriesOverflowingFields) {
  // Out-of-range fields carry into the next unit and are not refused: hour -1 on 1 March 2024 is
  // 23:00 on 29 February. Parse rejects 2023-02-29, but Date turns it into 1 March.
  EXPECT_EQ(Date(2024, 13, 1, 0, 0, 0, 0, UTC()).Unix, utcSeconds(2025, 1, 1));
  EXPECT_EQ(Date(2024, 10, 32, 0, 0, 0, 0, UTC()).Unix, utcSeconds(2024, 11, 1));
  EXPECT_EQ(Date(2024, 3, 1, -1, 0, 0, 0, UTC()).Unix, utcSeconds(2024, 2, 29, 23));
  EXPECT_EQ(Date(2023, 2, 29, 0, 0, 0, 0, UTC()).Unix, utcSeconds(2023, 3, 1));
  Moment m = Date(2024, 1, 1, 0, 0, 0, 1'500'000'000, UTC());
  EXPECT_EQ(m.Unix, utcSeconds(2024, 1, 1, 0, 0, 1));
  EXPECT_EQ(m.Nanos, 500000000);
}

TEST(TimefmtDate, ZoneChangesPickTheRightOffset) {
  TestCentralEurope cet;
  // The day summer time starts: 01:30 is still CET, 03:30 already CEST.
  EXPECT_EQ(Date(2024, 3, 31, 1, 30, 0, 0, cet).Unix, utcSeconds(2024, 3, 31, 0, 30));
  // 03:30 CEST is 01:30Z, half an hour after the change, and 01:30 CET is 00:30Z, half an hour
  // before it. Wall times from 02:00 up to 03:00 do not occur on that day.
  EXPECT_EQ(Date(2024, 3, 31, 3, 30, 0, 0, cet).Unix, utcSeconds(2024, 3, 31, 1, 30));
}

TEST(TimefmtMoment, RoundTripsThroughTime) {
  Time t{nanoseconds(-1)};
  Moment m = Moment::FromTime(t);
  // The split rounds down, so Nanos stays non-negative: -1 ns is second -1 plus 999999999 ns,
  // where truncation would give second 0 and Nanos -1.
  EXPECT_EQ(m.Unix, -1);
  EXPECT_EQ(m.Nanos, 999999999);
  EXPECT_EQ(m.ToTime(), t);
  EXPECT_EQ(Layout(kRFC3339Nano).Format(m), "1969-12-31T23:59:59.999999999Z");
}

}}  // namespace
}  // namespace quorvand::core::timefmt
