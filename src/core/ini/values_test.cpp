/*
 * Drives the INI value readers and the time-zone class with tables of texts paired with the value
 * or error message expected. A row runs through one reader; the has_value() check comes before the
 * result or the error is read, because only one of the two is present. Messages are compared in
 * full where the wording matters and by substring elsewhere. The zone tests load names from the
 * host's time-zone database, so they need one installed, while the tzif() helper builds small
 * binary zone files in memory for cases that real files do not offer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "core/ini/location.h"
#include "core/ini/values.h"

namespace quorvand::core::ini {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ParseBoolTest, AcceptsExactlyTheBooleanWords) {
  // Whole words are matched, not prefixes: "o" begins both "on" and "off" and "tru" begins "true",
  // yet neither is accepted. White space is trimmed at the ends only, so "yes please" fails while
  // "\tFALSE\n" reads as false.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"1", true},     {"t", true},      {"y", true},     {"on", true},    {"yes", true},    {"true", true},
      {" YES ", true}, {"True", true},   {"T", true},     {"0", false},    {"f", false},     {"n", false},
      {"no", false},   {"off", false},   {"false", false}, {"Off", false}, {"\tFALSE\n", false},
      {"2", std::nullopt}, {"enabled", std::nullopt}, {"", std::nullopt}, {"tru", std::nullopt},
      {"yes please", std::nullopt}, {"-1", std::nullopt}, {"o", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseBool(text), want) << '"' << text << '"';
}

TEST(ParseBoolTest, ValueReaderNamesTheTextAsReceived) {
  auto b = detail::ParseBoolValue("maybe");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "\"maybe\" is not a boolean: use true or false");
  // ParseBool trims its input, but the error must quote the untrimmed text, so the blanks around
  // the word have to survive into the message.
  auto blank = detail::ParseBoolValue(" maybe ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "\" maybe \" is not a boolean: use true or false");
}

TEST(ParseSizeTest, ReadsDigitsAndUnitSuffixes) {
  // Only the spelling with a small prefix letter and a capital B is decimal: "8kB" is 8 * 1000 =
  // 8000, while "8kb", "8KB" and "8k" are 8 * 1024 = 8192. "16383P" is 16383 * 2^50, the largest
  // whole count of that unit below 2^64. "007kB" shows that leading zeros do not switch the digits
  // to octal.
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0},
      {"0", 0},
      {"16384", 16384},
      {"8b", 8},
      {"8B", 8},
      {"8KiB", 8192},
      {"8kB", 8000},
      {"8kb", 8192},
      {"8k", 8192},
      {"8K", 8192},
      {"8Kb", 8192},
      {"8KB", 8192},
      {"1mB", 1000000},
      {"1MB", 1048576},
      {"1m", 1048576},
      {"1mb", 1048576},
      {"1Mb", 1048576},
      {"1MiB", 1048576},
      {"2gB", 2000000000},
      {"2GiB", 2147483648},
      {"2g", 2147483648},
      {"3tB", 3000000000000},
      {"3T", 3298534883328},
      {"1pB", 1000000000000000},
      {"1PiB", 1125899906842624},
      {"1pb", 1125899906842624},
      {"16383P", 16383ull << 50},
      {"18446744073709551615", 18446744073709551615ull},
      {"007kB", 7000},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseSize(text);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

// The refused spellings cover a fraction, a sign, blanks on either side or inside, a missing
// number, wrong case ("8kib") and text after a valid suffix ("8kB8"). The message must quote the
// complete input, not just the part that failed to match.
TEST(ParseSizeTest, RefusesOtherSpellingsWithTheWholeText) {
  for (std::string text : {"1.5MB", "8 KiB", "8KIB", "8kib", "-1", "MB", " 8", "8KiB ", "+8", "8Ki", "8bb",
                           "8kB8"}) {
    auto got = ParseSize(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), "could not parse " + text + " as size");
  }
}

// Comparison and arithmetic work through the implicit conversion to uint64_t, and printing goes
// through the fmt::formatter specialization in the header. A default-constructed Size must be
// zero, not indeterminate.
TEST(SizeTest, BehavesAsAByteCount) {
  Size s = 8192;
  EXPECT_EQ(s, 8192u);
  EXPECT_LT(s, Size(8193));
  EXPECT_EQ(s.Bytes() * 2, 16384u);
  EXPECT_EQ(fmt::format("{} bytes", s), "8192 bytes");
  EXPECT_EQ(Size(), 0u);
}

TEST(ParseSizeTest, OverflowIsAnError) {
  // 16384 is 2^14 and the unit is 2^50, so the product is exactly 2^64, one more than uint64_t can
  // hold.
  auto p = ParseSize("16384P");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "could not parse 16384P as size: value overflows uint64");
  // Here the digits fit, being the largest uint64_t, and only the multiplication by 1000
  // overflows.
  auto k = ParseSize("18446744073709551615kB");
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Message(), "could not parse 18446744073709551615kB as size: value overflows uint64");

  // These digits are 2^64 and overflow before any unit applies, so the error is the number
  // reader's range error instead of the product message above. The same holds with a suffix, as in
  // the next case.
  auto digits = ParseSize("18446744073709551616");
  ASSERT_FALSE(digits.has_value());
  EXPECT_THAT(digits.error().Message(), HasSubstr("value out of range"));
  EXPECT_THAT(digits.error().Message(), HasSubstr("18446744073709551616"));
  auto digits_unit = ParseSize("99999999999999999999MB");
  ASSERT_FALSE(digits_unit.has_value());
  EXPECT_THAT(digits_unit.error().Message(), HasSubstr("value out of range"));
}

// One row for ParseSigned. An empty want means the text must be refused, and only then is error
// looked at.
struct SignedCase {
  std::string text;
  int bits;
  std::optional<int64_t> want;
  std::string error;  // part of the message when want is empty
};

TEST(IntegerTest, SignedRowsReadDecimalFirstThenBasePrefixes) {
  // "017" is 17 because the decimal reading succeeds first. "0_17" fails as decimal on the
  // underscore, is read again with prefixes, and becomes octal 15; "0_8" takes the same path and
  // fails because 8 is no octal digit, although "08" is 8. The 32-bit limits are lopsided:
  // 0x80000000 is 2147483648, one above the maximum, but its negative is exactly the minimum. A
  // range failure is final, so the message still names the decimal text.
  const SignedCase cases[] = {
      {"42", 64, 42, ""},
      {"+42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"0x1F", 64, 31, ""},
      {"0X1f", 64, 31, ""},
      {"0b101", 64, 5, ""},
      {"0B101", 64, 5, ""},
      {"0o17", 64, 15, ""},
      {"0O17", 64, 15, ""},
      {"017", 64, 17, ""},
      {"010", 64, 10, ""},
      {"0_17", 64, 15, ""},
      {"1_000", 64, 1000, ""},
      {"0x_1F", 64, 31, ""},
      {"-0x10", 64, -16, ""},
      {"0", 64, 0, ""},
      {"-0", 64, 0, ""},
      {"9223372036854775807", 64, 9223372036854775807, ""},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), ""},
      {"3000000000", 64, 3000000000, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648, ""},
      {"-0x80000000", 32, -2147483648, ""},
      {"3000000000", 32, std::nullopt, "strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {"0x80000000", 32, std::nullopt, "strconv.ParseInt: parsing \"0x80000000\": value out of range"},
      {"9223372036854775808", 64, std::nullopt, "value out of range"},
      {"0x8000000000000000", 64, std::nullopt, "value out of range"},
      {"abc", 64, std::nullopt, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 64, std::nullopt, "invalid syntax"},
      {"1_", 64, std::nullopt, "invalid syntax"},
      {"_1", 64, std::nullopt, "invalid syntax"},
      {"1__0", 64, std::nullopt, "invalid syntax"},
      {"08", 64, 8, ""},
      {"0_8", 64, std::nullopt, "invalid syntax"},
      {"0x", 64, std::nullopt, "invalid syntax"},
      {" 1", 64, std::nullopt, "invalid syntax"},
      {"1.0", 64, std::nullopt, "invalid syntax"},
      {"--1", 64, std::nullopt, "invalid syntax"},
  };
  for (const auto& tc : cases) {
    auto got = detail::ParseSigned(tc.text, tc.bits);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << tc.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *tc.want) << tc.text;
    } else {
      // The value is streamed only if the reader wrongly accepted the text, so dereferencing got
      // here never touches an empty result.
      ASSERT_FALSE(got.has_value()) << tc.text << " gave " << *got;
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.error)) << tc.text;
    }
  }
}

struct UnsignedCase {
  std::string text;
  int bits;
  std::optional<uint64_t> want;
  std::string error;
};

TEST(IntegerTest, UnsignedRowsTakeNoSign) {
  // A sign is a syntax error even where the value would be representable, as in "+1" and "-0".
  // 3000000000 fits 32 unsigned bits, although the signed table refuses it at that width;
  // 4294967296 is 2^32, the first value too large.
  const UnsignedCase cases[] = {
      {"42", 64, 42, ""},
      {"0x1F", 64, 31, ""},
      {"017", 64, 17, ""},
      {"0o17", 64, 15, ""},
      {"1_000", 64, 1000, ""},
      {"18446744073709551615", 64, 18446744073709551615ull, ""},
      {"0xFFFFFFFFFFFFFFFF", 64, 18446744073709551615ull, ""},
      {"4294967295", 32, 4294967295u, ""},
      {"3000000000", 32, 3000000000u, ""},
      {"4294967296", 32, std::nullopt, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"18446744073709551616", 64, std::nullopt, "value out of range"},
      {"-1", 64, std::nullopt, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 64, std::nullopt, "invalid syntax"},
      {"-0", 64, std::nullopt, "invalid syntax"},
      {"x", 64, std::nullopt, "invalid syntax"},
  };
  for (const auto& tc : cases) {
    auto got = detail::ParseUnsigned(tc.text, tc.bits);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << tc.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *tc.want) << tc.text;
    } else {
      ASSERT_FALSE(got.has_value()) << tc.text << " gave " << *got;
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.error)) << tc.text;
    }
  }
}

TEST(FloatTest, ReadsFiniteDecimalAndHexadecimalNumbers) {
  // "0x1.8p1" is 1.5 * 2 = 3, and "-0x1P-1" is -1 * 1/2 = -0.5: the hexadecimal exponent is a
  // power of two. Underflow is no error, so "1e-400" gives 0, whereas overflow is refused in the
  // next test. The last row is the largest finite double and must not be taken for an overflow.
  const std::pair<std::string, double> cases[] = {
      {"1e3", 1000},      {"1.5", 1.5},       {"-2.25", -2.25},  {"+3", 3},         {".5", 0.5},
      {"5.", 5},          {"1E-2", 0.01},     {"0", 0},          {"1_000.5", 1000.5}, {"0x1p4", 16},
      {"0x1.8p1", 3},     {"-0x1P-1", -0.5},  {"1e-400", 0},     {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& [text, want] : cases) {
    auto got = detail::ParseFloat64(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    // EXPECT_DOUBLE_EQ tolerates a difference of up to four units in the last place, so this does
    // not demand a bit-exact result.
    EXPECT_DOUBLE_EQ(*got, want) << text;
  }
}

TEST(FloatTest, RefusesNonFiniteAndMalformedNumbers) {
  // Three kinds of failure are kept apart. Words that spell NaN or infinity are understood and
  // then refused as not finite; numbers too large for a double, such as "1e400", are range errors;
  // the rest is bad syntax. "+nan" falls in the last group although "+infinity" falls in the
  // first, and "0x1.8" does too because a hexadecimal float needs a "p" exponent.
  const std::pair<std::string, std::string> cases[] = {
      {"NaN", "parsing \"NaN\": not a finite number"},
      {"nan", "parsing \"nan\": not a finite number"},
      {"inf", "parsing \"inf\": not a finite number"},
      {"-Inf", "parsing \"-Inf\": not a finite number"},
      {"+infinity", "parsing \"+infinity\": not a finite number"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", "value out of range"},
      {"0x1p2000", "value out of range"},
      {"", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"1e", "invalid syntax"},
      {"1.5x", "invalid syntax"},
      {"0x1.8", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1_", "invalid syntax"},
      {"+nan", "invalid syntax"},
      {".", "invalid syntax"},
      {"-", "invalid syntax"},
  };
  for (const auto& [text, want] : cases) {
    auto got = detail::ParseFloat64(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_THAT(got.error().Message(), HasSubstr(want)) << text;
  }
}

TEST(DurationTest, ReadsUnitsAndRefusesMissingOrUnknownUnits) {
  // Three spellings of the same length: 1m30s is 60 + 30 seconds and 1.5m is 1.5 * 60, both 90 s.
  for (std::string text : {"90s", "1m30s", "1.5m"}) {
    auto d = detail::ParseDurationValue(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, 90s) << text;
  }
  EXPECT_EQ(*detail::ParseDurationValue("300ms"), 300ms);
  EXPECT_EQ(*detail::ParseDurationValue("-2m"), -2min);
  // Zero is the one number accepted without a unit; "5" in the list below is refused.
  EXPECT_EQ(*detail::ParseDurationValue("0"), 0s);
  EXPECT_EQ(*detail::ParseDurationValue("1h30m"), 90min);
  for (std::string text : {"5", "5d", "1 s", "s"}) {
    auto d = detail::ParseDurationValue(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_THAT(d.error().Message(), HasSubstr(text)) << text;
  }
}

TEST(RegexTest, CompilesLeftmostFirstExpressions) {
  auto re = detail::ParseRegex("(a|ab)(c|bcd)");
  ASSERT_TRUE(re.has_value()) << re.error().Message();
  ASSERT_NE(*re, nullptr);
  std::string first, second;
  // At "abcd" the first group tries "a" before "ab". The rest, "bcd", does not start with "c", so
  // the second group takes its other alternative and the captures are "a" and "bcd".
  ASSERT_TRUE(RE2::PartialMatch("abcd", **re, &first, &second));
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, "bcd");

  auto ci = detail::ParseRegex("(?i)^error$");
  ASSERT_TRUE(ci.has_value());
  EXPECT_TRUE(RE2::PartialMatch("ERROR", **ci));
  EXPECT_FALSE(RE2::PartialMatch("x\nerror", **ci));  // "^" anchors the text, not a line
  auto classes = detail::ParseRegex(R"(\d+\pL)");
  ASSERT_TRUE(classes.has_value());
  // "é" takes two bytes in UTF-8 but must match \pL as one letter, so this also shows that pattern
  // and text are read as UTF-8 and not byte by byte.
  EXPECT_TRUE(RE2::PartialMatch("12é", **classes));
}

TEST(RegexTest, SyntaxErrorNamesTheOffendingPart) {
  auto open = detail::ParseRegex("(abc");
  ASSERT_FALSE(open.has_value());
  EXPECT_THAT(open.error().Message(), HasSubstr("(abc"));
  // RE2 has no backreferences, and none of the lookahead tried below either, since it matches
  // without backtracking. Such patterns have to fail when compiled, not when first used.
  auto back = detail::ParseRegex(R"((a)\1)");
  ASSERT_FALSE(back.has_value());
  EXPECT_THAT(back.error().Message(), HasSubstr("\\1"));
  auto look = detail::ParseRegex("a(?=b)");
  EXPECT_FALSE(look.has_value());
}

// Builds a time point from UTC calendar fields, independent of the host's zone. Hours and minutes
// are simply added to midnight of the date.
std::chrono::sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

TEST(LocationTest, UTCAndEmptyNameGiveUTC) {
  // The empty name is an alias: the loaded zone reports "UTC" as its name, not the text it was
  // asked for.
  for (std::string name : {"", "UTC"}) {
    auto loc = Location::Load(name);
    ASSERT_TRUE(loc.has_value()) << name;
    EXPECT_EQ((*loc)->Name(), "UTC");
    auto z = (*loc)->Lookup(utc(2024, 7, 1));
    EXPECT_EQ(z.offset, 0);
    EXPECT_EQ(z.abbrev, "UTC");
  }
}

TEST(LocationTest, LocalIsTheHostZone) {
  auto loc = Location::Load("Local");
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ((*loc)->Name(), "Local");
  // Compares the two handles and not the zones' contents, so loading "Local" has to yield the same
  // object as Local().
  EXPECT_EQ(*loc, Location::Local());
}

// One lookup: the instant is in UTC and offset is in seconds east of UTC, so New York's winter
// time, five hours behind, is -18000.
struct ZoneCase {
  std::string name;
  std::chrono::sys_seconds at;
  int offset;
  std::string abbrev;
  bool dst;
};

TEST(LocationTest, ZonesGiveTheOffsetInForce) {
  // Pairs of rows one minute apart pin down the switch: at 00:59 UTC the old offset holds and at
  // 01:00 the new one does. Sydney has daylight saving in January, which checks rules whose summer
  // period runs across the new year. Kolkata's 19800 is 5.5 * 3600, an offset that is not a whole
  // number of hours.
  const ZoneCase cases[] = {
      {"Europe/Berlin", utc(2024, 1, 15), 3600, "CET", false},
      {"Europe/Berlin", utc(2024, 7, 15), 7200, "CEST", true},
      // The switch on 2024-03-31 happens at 01:00 UTC.
      {"Europe/Berlin", utc(2024, 3, 31, 0, 59), 3600, "CET", false},
      {"Europe/Berlin", utc(2024, 3, 31, 1, 0), 7200, "CEST", true},
      {"America/New_York", utc(2024, 1, 15), -18000, "EST", false},
      {"America/New_York", utc(2024, 7, 15), -14400, "EDT", true},
      {"Asia/Kolkata", utc(2024, 7, 15), 19800, "IST", false},
      {"Australia/Sydney", utc(2024, 1, 15), 39600, "AEDT", true},
      {"Australia/Sydney", utc(2024, 7, 15), 36000, "AEST", false},
      // Past the files' last transitions the POSIX rule decides.
      {"Europe/Berlin", utc(2100, 7, 1), 7200, "CEST", true},
      {"Europe/Berlin", utc(2100, 12, 1), 3600, "CET", false},
      // 2100-03-28 is the last Sunday of March; the switch is at 01:00 UTC.
      {"Europe/Berlin", utc(2100, 3, 28, 0, 59), 3600, "CET", false},
      {"Europe/Berlin", utc(2100, 3, 28, 1, 0), 7200, "CEST", true},
      // 2100-10-31 is the last Sunday of October; back at 01:00 UTC.
      {"Europe/Berlin", utc(2100, 10, 31, 0, 59), 7200, "CEST", true},
      {"Europe/Berlin", utc(2100, 10, 31, 1, 0), 3600, "CET", false},
      {"Australia/Sydney", utc(2100, 1, 15), 39600, "AEDT", true},
      {"Australia/Sydney", utc(2100, 7, 15), 36000, "AEST", false},
      {"America/New_York", utc(2100, 7, 15), -14400, "EDT", true},
      {"America/New_York", utc(2100, 12, 15), -18000, "EST", false},
  };
  for (const auto& tc : cases) {
    auto loc = Location::Load(tc.name);
    ASSERT_TRUE(loc.has_value()) << tc.name << ": " << loc.error().Message();
    EXPECT_EQ((*loc)->Name(), tc.name);
    auto z = (*loc)->Lookup(tc.at);
    EXPECT_EQ(z.offset, tc.offset) << tc.name << " " << tc.at.time_since_epoch().count();
    EXPECT_EQ(z.abbrev, tc.abbrev) << tc.name << " " << tc.at.time_since_epoch().count();
    EXPECT_EQ(z.dst, tc.dst) << tc.name << " " << tc.at.time_since_epoch().count();
  }
}

TEST(LocationTest, UnknownAndEscapingNamesAreErrors) {
  auto unknown = Location::Load("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().Message(), HasSubstr("Mars/Olympus_Mons"));
  // Absolute names and names with ".." would lead out of the zone directory, even when the ".."
  // comes after a valid first part as in the third one. They must be refused with the name in the
  // message.
  for (std::string name : {"../../../etc/passwd", "/etc/localtime", "Europe/../../../etc/hostname", ".."}) {
    auto bad = Location::Load(name);
    ASSERT_FALSE(bad.has_value()) << name;
    EXPECT_THAT(bad.error().Message(), HasSubstr(name));
  }
  // A directory and a file that is no TZif file are no zones.
  EXPECT_FALSE(Location::Load("Europe").has_value());
  EXPECT_FALSE(Location::Load("zone1970.tab").has_value());
}

// Builds a version 2 TZif file with the given transitions and footer.
std::string tzif(const std::vector<std::pair<int64_t, uint8_t>>& transitions,
                 const std::vector<std::tuple<int32_t, bool, std::string>>& types, const std::string& footer) {
  // TZif numbers are big-endian, so the loop emits the highest byte first. Negative offsets arrive
  // converted to unsigned, which keeps their two's complement bits.
  auto be32 = [](std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Version 2 data holds transition times in 8 bytes, where version 1 uses 4.
  auto be64 = [](std::string& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string chars;
  std::vector<uint8_t> idx;
  // Abbreviations are stored back to back, each ended by a NUL, and a type refers to its own by
  // start offset. For "LMT", "DST" and "STD" the offsets are 0, 4 and 8. An offset is a single
  // byte, so the text must stay short.
  for (const auto& t : types) {
    idx.push_back(static_cast<uint8_t>(chars.size()));
    chars += std::get<2>(t);
    chars.push_back('\0');
  }
  // A header is 44 bytes: 5 for magic and version, 15 reserved, and six 4-byte counts. The first
  // three counts (UT indicators, standard indicators, leap seconds) are zero here, so the blocks
  // carry no such data.
  auto header = [&](std::string& out, uint32_t timecnt, uint32_t typecnt, uint32_t charcnt) {
    out += "TZif2";
    out.append(15, '\0');
    be32(out, 0);
    be32(out, 0);
    be32(out, 0);
    be32(out, timecnt);
    be32(out, typecnt);
    be32(out, charcnt);
  };
  std::string out;
  // An empty version 1 block with one type, as newer tools write it.
  header(out, 0, 1, 1);
  // Six zero bytes are the single type record and the NUL after them is its empty abbreviation.
  // They must match the counts 0, 1, 1 just written, because a reader uses those counts to find
  // the second header, at byte 44 + 7 = 51.
  out.append(6, '\0');
  out.push_back('\0');
  header(out, static_cast<uint32_t>(transitions.size()), static_cast<uint32_t>(types.size()),
         static_cast<uint32_t>(chars.size()));
  // The times form one array and the type indexes a second one after it, so two passes are needed;
  // writing pairs would break the layout.
  for (const auto& [t, i] : transitions) be64(out, static_cast<uint64_t>(t));
  for (const auto& [t, i] : transitions) out.push_back(static_cast<char>(i));
  for (size_t i = 0; i < types.size(); ++i) {
    // A type record takes 6 bytes: a 4-byte offset, a daylight-saving flag and the start of the
    // abbreviation.
    be32(out, static_cast<uint32_t>(std::get<0>(types[i])));
    out.push_back(std::get<1>(types[i]) ? 1 : 0);
    out.push_back(static_cast<char>(idx[i]));
  }
  out += chars;
  // The footer sits between two newlines. An empty one leaves just the newlines, which means there
  // is no rule for later times.
  out += "\n" + footer + "\n";
  return out;
}

TEST(LocationTest, SlimFilesFollowTheirRuleAlone) {
  // No transitions at all: everything comes from the footer.
  auto loc = Location::FromTZif("Test/Slim", tzif({}, {{3600, false, "CET"}}, "CET-1CEST,M3.5.0,M10.5.0/3"));
  ASSERT_TRUE(loc.has_value()) << loc.error().Message();
  EXPECT_EQ((*loc)->Lookup(utc(2030, 7, 1)).abbrev, "CEST");
  EXPECT_EQ((*loc)->Lookup(utc(2030, 1, 1)).abbrev, "CET");

  // Angle brackets allow digits and signs in an abbreviation. The "3" after them means three hours
  // west, hence -10800.
  auto fixed = Location::FromTZif("Test/Fixed", tzif({}, {{-10800, false, "-03"}}, "<-03>3"));
  ASSERT_TRUE(fixed.has_value());
  auto z = (*fixed)->Lookup(utc(2030, 7, 1));
  EXPECT_EQ(z.offset, -10800);
  EXPECT_EQ(z.abbrev, "-03");

  // Julian-day rule with explicit DST offset and times.
  auto julian = Location::FromTZif("Test/Julian", tzif({}, {{0, false, "AAA"}}, "AAA0BBB-2,J60/1,J300/1"));
  ASSERT_TRUE(julian.has_value());
  EXPECT_EQ((*julian)->Lookup(utc(2031, 2, 28, 12)).offset, 0);
  EXPECT_EQ((*julian)->Lookup(utc(2031, 3, 2, 12)).offset, 7200);
  EXPECT_EQ((*julian)->Lookup(utc(2031, 12, 1)).offset, 0);
}

TEST(LocationTest, TimesBeforeTheFirstTransitionUseTheFirstType) {
  // Type 0 is deliberately not the target of the first transition: that one switches to type 2,
  // "STD", at 1000. A lookup at 0 must therefore give "LMT". A transition counts from its own
  // second on, so 1000 is already "STD" and 1999 still is.
  auto loc = Location::FromTZif(
      "Test/Early",
      tzif({{1000, 2}, {2000, 1}}, {{600, false, "LMT"}, {7200, true, "DST"}, {3600, false, "STD"}}, ""));
  ASSERT_TRUE(loc.has_value()) << loc.error().Message();
  auto at = [&](int64_t s) { return (*loc)->Lookup(std::chrono::sys_seconds{std::chrono::seconds{s}}); };
  EXPECT_EQ(at(0).abbrev, "LMT");
  EXPECT_EQ(at(0).offset, 600);
  EXPECT_EQ(at(1000).abbrev, "STD");
  EXPECT_EQ(at(1999).abbrev, "STD");
  EXPECT_EQ(at(2000).abbrev, "DST");
  // Without a rule the last type stays in force.
  EXPECT_EQ(at(1'000'000'000).abbrev, "DST");
}

TEST(LocationTest, MalformedFilesAreErrors) {
  std::string good = tzif({{1000, 0}}, {{3600, false, "STD"}}, "STD-1");
  // The intact file has to load first; otherwise the refusals below could come from the helper's
  // output and not from the damage.
  ASSERT_TRUE(Location::FromTZif("ok", good).has_value());
  // The file is 121 bytes long. The cuts leave nothing, the magic without its version, the first
  // header without its data (44), part of the second header (60, as it starts at 51), and a type
  // record short of its last byte (109, as it ends at 110).
  for (size_t cut : {size_t{0}, size_t{4}, size_t{44}, size_t{60}, good.size() - 12}) {
    EXPECT_FALSE(Location::FromTZif("cut", good.substr(0, cut)).has_value()) << cut;
  }
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_FALSE(Location::FromTZif("magic", bad_magic).has_value());
  // A transition pointing at a type that does not exist.
  std::string bad_index = tzif({{1000, 5}}, {{3600, false, "STD"}}, "");
  EXPECT_FALSE(Location::FromTZif("index", bad_index).has_value());
}

TEST(LocationTest, LoadFromReadsAnotherDirectory) {
  // Tokyo keeps no daylight saving time, so nine hours holds at any time of the year. With a
  // directory that does not exist the same name must fail and not fall back to the default
  // database.
  auto loc = Location::LoadFrom("/usr/share/zoneinfo", "Asia/Tokyo");
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ((*loc)->Lookup(utc(2024, 1, 1)).offset, 9 * 3600);
  EXPECT_FALSE(Location::LoadFrom("/nonexistent", "Asia/Tokyo").has_value());
}

}}  // namespace
}  // namespace quorvand::core::ini
