/*
 * Tests the database error type, the conversion of caller values into arguments, and the
 * conversion of column values into scan destinations. The destination tests share a helper that
 * runs ConvertValue into a fresh variable and hands back either that variable or the error. They
 * cover accepted and refused source kinds, the number limits, and the message for a null pointer.
 */
#include "core/database/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/database/errors.h"

namespace quorvand::core::database {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::HasSubstr;

TEST(ErrorTest, TextHasCodeAndLibraryText) {
  EXPECT_EQ(Error{5}.Text(), "5 - database is locked");
  EXPECT_EQ(Error{9}.Text(), "9 - interrupted");
  EXPECT_EQ(Error{14}.Text(), "14 - unable to open database file");
  EXPECT_EQ(MakeError(9).Message(), "9 - interrupted");
}

// In SQLite an extended code carries its primary code in the low byte: 2067 is 8 * 256 + 19 and
// 517 is 2 * 256 + 5. The match runs one way, so 19 does not match 2067.
TEST(ErrorTest, ExtendedCodeMatchesItsPrimaryCodeOnly) {
  struct Case {
    int code, target;
    bool want;
  } cases[] = {{2067, 19, true}, {19, 2067, false}, {19, 19, true}, {0, 0, true},
               {0, 19, false},   {19, 0, false},    {5, 6, false},   {517, 5, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(Error{c.code}.Is(Error{c.target}), c.want) << c.code << " is " << c.target;
    // The free function must agree with the member after the code has been turned into a
    // core::Error.
    EXPECT_EQ(Is(MakeError(c.code), Error{c.target}), c.want) << c.code << " is " << c.target;
  }
}

TEST(ErrorTest, IsLooksThroughWrapping) {
  core::Error wrapped = core::Error::WrapPrefix("migrate \"x\": ", core::Error::WrapPrefix("begin: ", MakeError(2067)));
  EXPECT_TRUE(Is(wrapped, Error{19}));
  ASSERT_NE(AsError(wrapped), nullptr);
  // Through two layers of wrapping the full extended code is still there, not just 19.
  EXPECT_EQ(AsError(wrapped)->Code, 2067);
  EXPECT_FALSE(Is(core::Error("plain"), Error{19}));
}

TEST(ArgTest, ConvertsCallerValues) {
  EXPECT_EQ(Arg(static_cast<short>(-3)).kind(), Arg::Kind::kInt64);
  EXPECT_EQ(Arg(static_cast<short>(-3)).int64(), -3);
  // Half the unsigned maximum, rounded down, is 2^63-1, the largest unsigned value that still
  // becomes an integer.
  EXPECT_EQ(Arg(std::numeric_limits<std::uint64_t>::max() / 2).kind(), Arg::Kind::kInt64);
  EXPECT_EQ(Arg(1.5f).kind(), Arg::Kind::kDouble);
  EXPECT_EQ(Arg(true).kind(), Arg::Kind::kBool);
  EXPECT_EQ(Arg(std::optional<int>()).kind(), Arg::Kind::kNull);
  EXPECT_EQ(Arg(std::optional<int>(4)).int64(), 4);
  EXPECT_EQ(Arg("abc").text(), "abc");
  EXPECT_FALSE(CheckArg(Arg(std::uint64_t{INT64_MAX})));
  // One above the limit; the refusal must quote the value itself, 2^63.
  auto err = CheckArg(Arg(std::uint64_t{INT64_MAX} + 1));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), HasSubstr("9223372036854775808"));
}

// T selects the Dest alternative through the type of &out, so each call exercises one branch of
// ConvertValue.
template <typename T>
Result<T> convert(Value v) {
  T out{};
  auto r = ConvertValue(std::move(v), Dest(&out));
  if (!r) return Fail(r.error());
  return out;
}

TEST(ConvertValueTest, IntegerDestinations) {
  EXPECT_EQ(convert<std::int64_t>(Value(std::int64_t{-7})).value(), -7);
  EXPECT_EQ(convert<std::int64_t>(Value(std::string("42"))).value(), 42);
  EXPECT_FALSE(convert<std::int64_t>(Value(std::string("4x"))));
  // A double is refused, not rounded or cut off.
  EXPECT_FALSE(convert<std::int64_t>(Value(2.5)));
  auto null = convert<std::int64_t>(Value());
  ASSERT_FALSE(null);
  // The message must name both the source kind and the destination kind.
  EXPECT_THAT(null.error().Message(), HasSubstr("null"));
  EXPECT_THAT(null.error().Message(), HasSubstr("int64"));
  EXPECT_EQ(convert<int>(Value(std::int64_t{5})).value(), 5);
  EXPECT_FALSE(convert<int>(Value(std::int64_t{1} << 40)));
  EXPECT_EQ(convert<std::uint64_t>(Value(std::int64_t{5})).value(), 5u);
  EXPECT_FALSE(convert<std::uint64_t>(Value(std::int64_t{-1})));
  // The largest uint64 can arrive only as text, since a column integer ends at 2^63-1.
  EXPECT_EQ(convert<std::uint64_t>(Value(std::string("18446744073709551615"))).value(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ConvertValueTest, DoubleAndTextDestinations) {
  EXPECT_EQ(convert<double>(Value(2.5)).value(), 2.5);
  EXPECT_EQ(convert<double>(Value(std::int64_t{3})).value(), 3.0);
  EXPECT_EQ(convert<double>(Value(std::string("1e3"))).value(), 1000.0);
  EXPECT_FALSE(convert<double>(Value(Bytes{1})));
  EXPECT_EQ(convert<std::string>(Value(std::string("t"))).value(), "t");
  EXPECT_EQ(convert<std::string>(Value(Bytes{'h', 'i'})).value(), "hi");
  EXPECT_EQ(convert<std::string>(Value(std::int64_t{-12})).value(), "-12");
  // Doubles are written in their shortest general form, which switches to an exponent here.
  EXPECT_EQ(convert<std::string>(Value(1e6)).value(), "1e+06");
  EXPECT_EQ(convert<std::string>(Value(0.5)).value(), "0.5");
  EXPECT_FALSE(convert<std::string>(Value()));
  // A time has no conversion to text, even though times are stored as text.
  EXPECT_FALSE(convert<std::string>(Value(ZonedTime{})));
}

TEST(ConvertValueTest, BytesTakeNullAsEmpty) {
  // Null succeeds and gives an empty vector, unlike for the plain text destination.
  EXPECT_EQ(convert<Bytes>(Value()).value(), Bytes{});
  EXPECT_EQ(convert<Bytes>(Value(Bytes{1, 2})).value(), (Bytes{1, 2}));
  EXPECT_EQ(convert<Bytes>(Value(std::string("ab"))).value(), (Bytes{'a', 'b'}));
  EXPECT_FALSE(convert<Bytes>(Value(std::int64_t{1})));
}

TEST(ConvertValueTest, TimeOnlyFromTime) {
  ZonedTime z{TimePoint{std::chrono::seconds{10}}, 3600};
  EXPECT_EQ(convert<ZonedTime>(Value(z)).value(), z);
  // The same instant comes back without its offset of 3600 seconds.
  EXPECT_EQ(convert<TimePoint>(Value(z)).value(), z.time);
  // A text that looks like a date is still not parsed during conversion.
  EXPECT_FALSE(convert<TimePoint>(Value(std::string("2024-01-02"))));
  EXPECT_FALSE(convert<TimePoint>(Value(std::int64_t{0})));
  EXPECT_FALSE(convert<TimePoint>(Value()));
}

TEST(ConvertValueTest, NullableDestinationsTakeNull) {
  auto n = convert<std::optional<std::int64_t>>(Value());
  // Tests the outer Result; the check after it looks at the inner optional. Success and null are
  // separate answers.
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value());
  EXPECT_EQ(convert<std::optional<std::int64_t>>(Value(std::int64_t{3})).value(), 3);
  auto t = convert<std::optional<std::string>>(Value());
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(convert<std::optional<std::string>>(Value(std::string("x"))).value(), "x");
}

TEST(ConvertValueTest, NullPointerDestinationFails) {
  std::int64_t* nowhere = nullptr;
  // The value would fit an int64, so the failure can come only from the pointer.
  auto r = ConvertValue(Value(std::int64_t{1}), Dest(nowhere));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "destination pointer is nil");
  TimePoint* noTime = nullptr;
  r = ConvertValue(Value(ZonedTime{}), Dest(noTime));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "destination pointer is nil");
}

}}  // namespace
}  // namespace quorvand::core::database
