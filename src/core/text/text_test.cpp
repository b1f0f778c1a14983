/*
 * Pins the exact output and error text of the duration, quoting, float, time and list functions.
 * Most tests walk a table of inputs and expected results and print the input on a mismatch, so a
 * new case is usually one more row. Parsers and formatters are also run against each other in
 * round trips. Rows sit mainly at the edges: where the unit or notation changes, at the ends of
 * the int64 nanosecond range, and at malformed UTF-8. The tests share constants and small row
 * types but no mutable state, so their order does not matter.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvand::core::text {
namespace { inline namespace QUORVAND_UNITY_ID {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMaxNs, so it shows whether negative values are handled without
// negating a signed number.
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

// ---- FormatDuration -----------------------------------------------------

struct DurationText {
  // Used in both directions: text is the expected output for FormatDuration and the input for
  // ParseDuration.
  int64_t ns;
  const char* text;
};

TEST(FormatDurationTest, WritesCompactUnitForm) {
  // Neighbouring rows straddle the unit changes: 999 and 1000 nanoseconds, 999999999 and one
  // second. 8m0.000000001s checks that zeros inside a fraction stay while those at its end go. The
  // last two rows use the longest texts the type can produce.
  const DurationText cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'100, "1.1µs"},
      {350'000, "350µs"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {45'000'000'000, "45s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {600'000'000'000, "10m0s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'200'000'000'000, "2h0m0s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {86'400'000'000'000, "24h0m0s"},
      {-1, "-1ns"},
      {-1'500'000'000, "-1.5s"},
      {-90'000'000'000, "-1m30s"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(FormatDurationTest, AppendsToExistingText) {
  std::string out = "took ";
  // The prefix must survive, since the function fills its own buffer from the back and then
  // appends.
  AppendDuration(out, milliseconds(250));
  EXPECT_EQ(out, "took 250ms");
}

// ---- ParseDuration ------------------------------------------------------

TEST(ParseDurationTest, ReadsValidForms) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if the whole part
  // passes through floating point. 10.5s4m shows that units may come in any order: 10.5 + 240
  // seconds. The rows at kMaxNs and kMinNs reach the limit as one number, through a fraction and
  // as a sum of terms, because these are checked at different places.
  const DurationText cases[] = {
      {0, "0"},
      {0, "-0"},
      {0, "+0"},
      {0, "0s"},
      {5'000'000'000, "5s"},
      {30'000'000'000, "30s"},
      {1'478'000'000'000, "1478s"},
      {-5'000'000'000, "-5s"},
      {5'000'000'000, "+5s"},
      {-0, "-0s"},
      {5'000'000'000, "5.0s"},
      {5'600'000'000, "5.6s"},
      {5'000'000'000, "5.s"},
      {500'000'000, ".5s"},
      {1'004'000'000, "1.004s"},
      {1'004'000'000, "1.0040s"},
      {100'001'000'000, "100.00100s"},
      {10, "10ns"},
      {11'000, "11us"},
      {12'000, "12\u00b5s"},
      {12'000, "12\u03bcs"},
      {13'000'000, "13ms"},
      {900'000'000'000, "15m"},
      {57'600'000'000'000, "16h"},
      {5'400'000'000'000, "1.5h"},
      {-5'400'000'000'000, "-1.5h"},
      {12'600'000'000'000, "3h30m"},
      {250'500'000'000, "10.5s4m"},
      {-123'400'000'000, "-2m3.4s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {3'723'004'005'006, "1h2m3s4ms5us6ns"},
      {140'954'425'000'000, "39h9m14.425s"},
      {52'763'797'000, "52763797000ns"},
      {1'200'000'000'000, "0.3333333333333333333h"},
      {9'007'199'254'740'993, "9007199254740993ns"},
      {kMaxNs, "9223372036854775807ns"},
      {kMaxNs, "9223372036854775.807us"},
      {kMaxNs, "9223372036s854ms775us807ns"},
      {kMinNs, "-9223372036854775808ns"},
      {kMinNs, "-9223372036854775.808us"},
      {kMinNs, "-9223372036s854ms775us808ns"},
      {kMinNs, "-2562047h47m16.854775808s"},
      {360'000'000'000, "0.100000000000000000000h"},
      {2'988'372'539'827, "0.830103483285477580700h"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // ASSERT ends the test here, because reading the count of a failed result in the next line
    // would be undefined. The message with error() is built only on failure.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(ParseDurationTest, RoundTripsFormattedDurations) {
  // kMinNs survives only if the parser accepts a magnitude of 2^63 behind a minus sign. The 1100
  // and 350000 rows check that the micro sign the formatter writes is one the parser knows.
  const int64_t values[] = {1, 1'100, 350'000, 250'000'000, 1'500'000'000, 90'000'000'000,
                            7'200'000'000'000, -1'500'000'000, kMaxNs, kMinNs};
  for (int64_t v : values) {
    auto d = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(d.has_value()) << v;
    EXPECT_EQ(d->count(), v);
  }
}

// Holds the whole message, so a change of wording or quoting fails the test too.
struct DurationError {
  const char* text;
  const char* message;
};

TEST(ParseDurationTest, RejectsInvalidInputWithMessages) {
  // The range rows fail at different checks: 9223372036854775808ns passes the digit loop and is
  // refused for lacking a minus sign, 9223372036854775810ns stops in the loop, and 3000000h stops
  // when the unit is applied. Literals such as "\xff" "ff" are split because a hex escape would
  // otherwise swallow the letters after it.
  const DurationError cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.message) << c.text;
  }
}

// ---- Quote --------------------------------------------------------------

struct QuoteCase {
  // A std::string rather than a pointer, so that a row can hold a NUL byte, which would end a C
  // string early.
  std::string in;
  const char* out;
};

TEST(QuoteTest, EscapesLikePercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a b", R"("a b")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"'", R"("'")"},
      {"/var/log/app.log", R"("/var/log/app.log")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\x80", R"("\xc0\x80")"},           // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {std::string("\x00", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\u263a", "\"\u263a\""},
      {"日本語", "\"日本語\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"e\u0301", "\"e\u0301\""},              // combining mark is printable
      {"\U0001F600", "\"\U0001F600\""},        // emoji (symbol)
      {"\ufffd", "\"\ufffd\""},                // a real U+FFFD stays
      {"\u0085", R"("\u0085")"},               // C1 control
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},  // spaces other than U+0020
      {"\u200b", R"("\u200b")"},               // format character
      {"\ufeff", R"("\ufeff")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u0378", R"("\u0378")"},               // unassigned
      {"\ue000", R"("\ue000")"},               // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},       // language tag (format)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

TEST(QuoteTest, AppendQuotedAddsToExistingText) {
  std::string out = "file ";
  AppendQuoted(out, "a\"b");
  EXPECT_EQ(out, R"(file "a\"b")");
}

TEST(QuoteTest, QuoteRunesCutsAfterNRunes) {
  const struct {
    std::string in;
    size_t n;
    const char* out;
  } cases[] = {
      {"hello", 3, R"("hel")"},
      {"hello", 0, R"("")"},
      {"hello", 10, R"("hello")"},
      {"h\u00e9llo", 2, "\"h\u00e9\""},
      {"日本語", 1, "\"日\""},
      {"a\xff" "b", 2, R"("a\xff")"},
      {"\n\n\n", 2, R"("\n\n")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteRunes(c.in, c.n), c.out) << c.in << " " << c.n;
  }
}

TEST(DecodeRuneTest, DecodesValidAndRejectsInvalidSequences) {
  // The trailing x in the second row must not be consumed. C1 BF, E0 80 AF and F0 8F BF BF are
  // overlong, ED BF BF is a surrogate, and F0 9F 98 lacks its last byte. The final row is a
  // genuine U+FFFD, which only its width of 3 sets apart from the failures.
  const struct {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xff", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x80\xaf", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

// ---- Floats -------------------------------------------------------------

struct FloatCase {
  double v;
  const char* text;
};

TEST(FormatFloatTest, WritesShortestPercentV) {
  // 999999 against 1e6 and 0.0001 against 0.00001 mark both switches between plain and exponent
  // form. 0.1 + 0.2 needs 17 digits to read back exactly, and 5e-324 and 1.7976931348623157e308
  // are the smallest and largest positive doubles.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {100, "100"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345678, "1.2345678e+07"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {1.5e-7, "1.5e-07"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.text) << c.text;
    // Both functions share the table because they must agree on each row.
    EXPECT_EQ(FormatFloatG(c.v), c.text) << c.text;
  }
}

TEST(FormatFloatTest, FixedFormKeepsShortestDigits) {
  // 1e21 has a single significant digit, so its 21 zeros come from padding, while 1.5e-7 needs six
  // zeros between the point and the 15.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1e6, "1000000"},
      {123.456, "123.456"},
      {1.5e-7, "0.00000015"},
      {1e21, "1000000000000000000000"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatFixed(c.v), c.text) << c.text;
  }
}

TEST(FormatFloatTest, ExponentFormHasSignAndTwoDigits) {
  // Zero must get exponent +00, and 1e100 shows that the two digits are a minimum, not a fixed
  // width.
  const FloatCase cases[] = {
      {0, "0e+00"}, {1, "1e+00"},    {123, "1.23e+02"}, {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}, {-2.5e-5, "-2.5e-05"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v, 'e');
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// ---- RFC 3339 -----------------------------------------------------------

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  using namespace std::chrono;
  // The date is converted to nanoseconds before the rest is added, so it has to lie within about
  // 1677 to 2262; the rows beyond that use Time::min() and Time::max(). ns may be negative, which
  // gives an instant just before the stated second.
  return time_point_cast<nanoseconds>(sys_days{year{y} / month{mo} / day{d}}) + hours(h) + minutes(mi) +
         seconds(s) + nanoseconds(ns);
}

TEST(RFC3339Test, FormatsWithTrimmedNanoseconds) {
  // Fractions are cut, not rounded: .999999999 still prints as second 05 in the plain form. 23:30
  // with offset 3600 moves to the next day, and one nanosecond before 1970 must borrow a second
  // instead of printing a negative fraction.
  const struct {
    Time t;
    int offset;
    const char* nano;
    const char* plain;
  } cases[] = {
      {At(2006, 1, 2, 15, 4, 5), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(2006, 1, 2, 15, 4, 5, 999'999'999), 0, "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05Z"},
      {At(2006, 1, 2, 15, 4, 5, 500'000'000), 0, "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
      {At(2006, 1, 2, 15, 4, 5, 120'000'000), 0, "2006-01-02T15:04:05.12Z", "2006-01-02T15:04:05Z"},
      {At(2006, 1, 2, 15, 4, 5, 1), 0, "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
      {At(2006, 1, 2, 15, 4, 5), 7200, "2006-01-02T17:04:05+02:00", "2006-01-02T17:04:05+02:00"},
      {At(2006, 1, 2, 15, 4, 5), -25200, "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05-07:00"},
      {At(2006, 1, 2, 15, 4, 5), 19800, "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05+05:30"},
      {At(2006, 1, 2, 23, 30, 0), 3600, "2006-01-03T00:30:00+01:00", "2006-01-03T00:30:00+01:00"},
      {At(1970, 1, 1, 0, 0, 0, -1), 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {At(2024, 2, 29, 12, 0, 0), 0, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.plain);
  }
}

TEST(RFC3339Test, ParsesFractionsAndOffsets) {
  // The written offset is taken off to get the instant: 00:04:05+01:00 on 2 January is 23:04:05
  // UTC on 1 January. A tenth fraction digit is dropped, a comma may replace the point, and the
  // hour may have one digit.
  const struct {
    const char* text;
    Time t;
    int offset;
  } cases[] = {
      {"2006-01-02T15:04:05Z", At(2006, 1, 2, 15, 4, 5), 0},
      {"2006-01-02T15:04:05.123456789Z", At(2006, 1, 2, 15, 4, 5, 123'456'789), 0},
      {"2006-01-02T15:04:05.5Z", At(2006, 1, 2, 15, 4, 5, 500'000'000), 0},
      {"2006-01-02T15:04:05.1234567891Z", At(2006, 1, 2, 15, 4, 5, 123'456'789), 0},
      {"2006-01-02T15:04:05,25Z", At(2006, 1, 2, 15, 4, 5, 250'000'000), 0},
      {"2006-01-02T15:04:05+07:00", At(2006, 1, 2, 8, 4, 5), 25200},
      {"2006-01-02T15:04:05-07:30", At(2006, 1, 2, 22, 34, 5), -27000},
      {"2006-01-02T00:04:05+01:00", At(2006, 1, 1, 23, 4, 5), 3600},
      {"2006-01-02T15:04:05.25-00:00", At(2006, 1, 2, 15, 4, 5, 250'000'000), 0},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0), 0},
      {"2006-01-02T5:04:05Z", At(2006, 1, 2, 5, 4, 5), 0},
      {"0001-01-01T00:00:00Z", Time::min(), 0},
      {"9999-12-31T23:59:59Z", Time::max(), 0},
  };
  for (const auto& c : cases) {
    auto z = ParseRFC3339Zoned(c.text);
    ASSERT_TRUE(z.has_value()) << c.text << ": " << z.error().Message();
    EXPECT_EQ(z->time, c.t) << c.text;
    EXPECT_EQ(z->offset_seconds, c.offset) << c.text;
    // The plain parser must give the same instant as the zoned one, differing only in that the
    // offset is not returned.
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.t);
  }
}

TEST(RFC3339Test, RoundTripsFormattedTimes) {
  const Time times[] = {At(2026, 10, 21, 8, 9, 10, 123'000'000), At(1999, 12, 31, 23, 59, 59, 1),
                        At(2000, 1, 1, 0, 0, 0)};
  for (Time t : times) {
    // Offsets are whole minutes, as the text has no field for seconds; 20700 is +05:45. The
    // instant must come back the same under each of them.
    for (int offset : {0, 3600, -18000, 20700}) {
      auto z = ParseRFC3339Zoned(FormatRFC3339Nano(t, offset));
      ASSERT_TRUE(z.has_value());
      EXPECT_EQ(z->time, t);
      EXPECT_EQ(z->offset_seconds, offset);
    }
  }
}

TEST(RFC3339Test, SaturatedTimesFormatWithoutOverflow) {
  // Parsing saturates at the ends of the range; printing what came back must
  // stay well-defined, whatever the offset.
  auto early = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early.has_value());
  // Time::min() is -9223372036854775808 nanoseconds. Rounding down turns the remainder -854775808
  // into 145224192 and lowers the second by one, which is the fraction expected here.
  EXPECT_EQ(FormatRFC3339Nano(*early), "1677-09-21T00:12:43.145224192Z");
  // An hour added to Time::max() as nanoseconds would overflow; as seconds it merely crosses
  // midnight, from 23:47:16 to 00:47:16. The next line does the same at the lower end.
  EXPECT_EQ(FormatRFC3339(Time::max(), 3600), "2262-04-12T00:47:16+01:00");
  EXPECT_EQ(FormatRFC3339(Time::min(), -3600), "1677-09-20T23:12:43-01:00");
}

TEST(RFC3339Test, ReportsWhatCannotBeParsed) {
  // The text after "cannot parse" is what was left when reading stopped, so each row also fixes
  // where that happens. +0700 fails as a zone because the colon is required. Range errors and
  // extra text leave out the layout, and 29 February is refused for 2023, which is not a leap
  // year.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006/01/02T15:04:05Z",
       R"(parsing time "2006/01/02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/02T15:04:05Z" as "-")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-01T00:00:00Z", R"(parsing time "2006-13-01T00:00:00Z": month out of range)"},
      {"2006-00-01T00:00:00Z", R"(parsing time "2006-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-04-31T00:00:00Z", R"(parsing time "2006-04-31T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
  };
  for (const auto& c : cases) {
    // ParseRFC3339 hands on the zoned parser's error unchanged, so this table covers both.
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.message);
  }
}

// ---- Lists --------------------------------------------------------------

TEST(FormatListTest, JoinsWithBlanksInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  // A blank inside an item looks the same as a separator, since items are not quoted.
  EXPECT_EQ(FormatList({"x y", "z"}), "[x y z]");
  // Two empty items still get their separator, which tells them apart from the empty list.
  EXPECT_EQ(FormatList({"", ""}), "[ ]");
}

}}  // namespace
}  // namespace quorvand::core::text
