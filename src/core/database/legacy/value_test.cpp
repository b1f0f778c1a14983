/*
 * Checks the typed cells of the older store purely in memory: values are built by the factories or
 * from raw bytes, read through the accessors, encoded, and decoded again from a string that acts
 * as the byte source. Expected encodings are spelled out byte by byte, which pins the big-endian
 * layout independently of the encoder. Accessor failures are compared by their complete message,
 * so a reworded message breaks the case table, while the two end-of-bytes errors are compared by
 * identity through core::Is.
 */
#include "core/database/legacy/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>

#include "tests/support/log_capture.h"

namespace quorvand::core::database::legacy {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Hands out as many bytes as asked for until the string runs out, then returns 0, which is how a
// ByteSource signals its end. at_ never passes b_.size(), so the subtraction in Read cannot wrap
// around.
class stringSource final : public ByteSource {
 public:
  explicit stringSource(std::string b) : b_(std::move(b)) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    n = std::min(n, b_.size() - at_);
    std::memcpy(dst, b_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string b_;
  std::size_t at_ = 0;
};

// Takes ints so that bytes above 0x7F can be listed without narrowing errors, and keeps zero
// bytes, at which a string built from a plain literal would stop.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ValueTest, EightByteAccessorsTakeAnyTypeOfTheRightLength) {
  const Value f = Value::Float64(1.5);
  auto i = f.AsInt64();
  ASSERT_TRUE(i);
  // The bits of 1.5: the biased exponent 1023 gives 0x3FF, and the half sets the top fraction bit,
  // giving the 8. The accessor reinterprets the bytes and does not convert the number to 1.
  EXPECT_EQ(*i, 0x3FF8000000000000LL);
  auto u = Value::Int64(-1).AsUInt64();
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, UINT64_MAX);
  auto d = Value::UInt64(0x4000000000000000ULL).AsFloat64();
  ASSERT_TRUE(d);
  // A biased exponent of 0x400 is 1024, one above the bias, with an empty fraction: 2 to the power
  // 1.
  EXPECT_EQ(*d, 2.0);
  auto i32 = Value::Float32(1.0f).AsInt32();
  ASSERT_TRUE(i32);
  EXPECT_EQ(*i32, 0x3F800000);
}

// The accessors return different Result types, so each case wraps its call in a function that
// yields only the error, which lets them share one table. name becomes part of the test's name and
// must be unique and made of characters gtest accepts there.
struct AccessorErrorCase {
  std::string name;
  Value value;
  std::function<std::optional<core::Error>(const Value&)> access;
  std::string message;
};

// Drops the value type of a Result. Success becomes nullopt, which the parameterised test then
// reports as a missing error.
template <typename R>
std::optional<core::Error> errorOf(const Result<R>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class AccessorErrorTest : public ::testing::TestWithParam<AccessorErrorCase> {};

TEST_P(AccessorErrorTest, ReportsMismatches) {
  const auto& c = GetParam();
  auto err = c.access(c.value);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), c.message);
}

// The same length fault reads differently depending on whether the value already has the wanted
// type: seven bytes typed int64 are "corrupted", while four bytes typed int32 "cannot convert".
// The last case shows that AsString passes on the error of the numeric decoding.
INSTANTIATE_TEST_SUITE_P(
    Accessors, AccessorErrorTest,
    ::testing::Values(
        AccessorErrorCase{"Int64FromInt32", Value::Int32(5), [](const Value& v) { return errorOf(v.AsInt64()); },
                          "cannot convert value with type int32 to int64, expected len is 8, current is 4"},
        AccessorErrorCase{"ShortInt64", Value(CellType::kInt64, std::string(7, '\0')),
                          [](const Value& v) { return errorOf(v.AsInt64()); },
                          "cell value is corrupted, len should be 8 for int64, but len is 7"},
        AccessorErrorCase{"TimeFromString", Value::String("abc"), [](const Value& v) { return errorOf(v.AsTime()); },
                          "cannot convert value with type string to time, expected len is 8, current is 3"},
        AccessorErrorCase{"LongUInt32", Value(CellType::kUInt32, std::string(8, '\0')),
                          [](const Value& v) { return errorOf(v.AsUInt32()); },
                          "cell value is corrupted, len should be 4 for uint32, but len is 8"},
        AccessorErrorCase{"Float32FromInt64", Value::Int64(1), [](const Value& v) { return errorOf(v.AsFloat32()); },
                          "cannot convert value with type int64 to float32, expected len is 4, current is 8"},
        AccessorErrorCase{"LongByte", Value(CellType::kByte, "ab"), [](const Value& v) { return errorOf(v.AsByte()); },
                          "cell value is corrupted, expected len 1 for byte, has len = 2"},
        AccessorErrorCase{"ByteFromString", Value::String("ab"), [](const Value& v) { return errorOf(v.AsByte()); },
                          "cannot convert value to byte, has more than one byte stored"},
        AccessorErrorCase{"EmptyBool", Value(CellType::kBool, ""), [](const Value& v) { return errorOf(v.AsBool()); },
                          "cell value is corrupted, expected len 1 for bool, has len = 0"},
        AccessorErrorCase{"BoolFromInt64", Value::Int64(1), [](const Value& v) { return errorOf(v.AsBool()); },
                          "cannot convert value to bool, has more than one byte stored"},
        AccessorErrorCase{"ArrayFromString", Value::String("x"), [](const Value& v) { return errorOf(v.AsArray()); },
                          "Value has a type string"},
        AccessorErrorCase{"StringOfUInt64", Value::UInt64(1), [](const Value& v) { return errorOf(v.AsString()); },
                          "cannot preset type 11 as string"},
        AccessorErrorCase{"StringOfUInt32", Value::UInt32(1), [](const Value& v) { return errorOf(v.AsString()); },
                          "cannot preset type 12 as string"},
        AccessorErrorCase{"StringOfArray", Value::Array({}), [](const Value& v) { return errorOf(v.AsString()); },
                          "cannot preset type 10 as string"},
        AccessorErrorCase{"StringOfShortInt64", Value(CellType::kInt64, "x"),
                          [](const Value& v) { return errorOf(v.AsString()); },
                          "cell value is corrupted, len should be 8 for int64, but len is 1"}),
    [](const ::testing::TestParamInfo<AccessorErrorCase>& i) { return i.param.name; });

TEST(ValueTest, TimeIsNanosecondsSinceTheEpoch) {
  // 0x3B9ACA00 is 1,000,000,000, so the cell holds exactly one second.
  const Value v(CellType::kTime, bytes({0, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x00}));
  auto t = v.AsTime();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time(1s));
  // An instant before 1970 has a negative count, here -1,500,000,000, which must survive the trip
  // through the eight bytes with its sign.
  auto before = Value::TimeValue(Time(-1500ms)).AsTime();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, Time(-1500ms));
}

TEST(ValueTest, StringsByType) {
  // Time cells are printed in the local zone, so the zone is fixed first. tzset makes the C
  // library read TZ again; the override is held by pointer so that it can be ended before the
  // second tzset.
  auto tz = std::make_unique<testsupport::ScopedEnv>("TZ", "UTC");
  ::tzset();
  struct Case {
    Value v;
    std::string text;
  };
  // Byte 200 must print unsigned rather than as -56, a bool byte of 7 counts as true, and the
  // fraction of 1500 ms loses its trailing zeros to become ".5".
  const Case cases[] = {
      {Value::Nil(), ""},
      {Value::Bytes(bytes({0, 'a'})), bytes({0, 'a'})},
      {Value::String("abc"), "abc"},
      {Value::Byte(200), "200"},
      {Value::Int64(-5), "-5"},
      {Value::Int32(-3), "-3"},
      {Value::Float64(1.5), "1.500000"},
      {Value::Float32(0.25f), "0.250000"},
      {Value::Float64(-1.0 / 0.0), "-Inf"},
      {Value::Bool(true), "true"},
      {Value(CellType::kBool, bytes({7})), "true"},
      {Value::Bool(false), "false"},
      {Value::TimeValue(Time(1s)), "1970-01-01 00:00:01 +0000 UTC"},
      {Value::TimeValue(Time(1500ms)), "1970-01-01 00:00:01.5 +0000 UTC"},
  };
  for (const Case& c : cases) {
    auto s = c.v.AsString();
    ASSERT_TRUE(s) << CellTypeName(c.v.Type()) << ": " << s.error().Message();
    EXPECT_EQ(*s, c.text) << CellTypeName(c.v.Type());
  }
  // The override has to end before the tzset that follows, since tzset takes TZ as it stands at
  // the moment of the call.
  tz.reset();
  ::tzset();
}

TEST(ValueTest, CellTypeNames) {
  EXPECT_EQ(CellTypeName(CellType::kNil), "nil");
  EXPECT_EQ(CellTypeName(CellType::kFloat32), "float32");
  EXPECT_EQ(CellTypeName(CellType::kUInt32), "uint32");
  // 13 is the first byte past kMaxCellType. The enum has a fixed underlying type, so holding such
  // a value is well defined.
  EXPECT_EQ(CellTypeName(static_cast<CellType>(13)), "CellType(13)");
}

TEST(ValueTest, CellsEncodeAndDecodeBackToBack) {
  // One value of each type in the order of the type bytes, so an index here equals the type byte;
  // the array is at 10, which the end of the test relies on.
  const std::vector<Value> values = {
      Value::Nil(),       Value::Bytes("b"), Value::Byte(1),      Value::String("héllo"), Value::Int64(-9),
      Value::Float64(2),  Value::TimeValue(Time(5ns)), Value::Bool(true), Value::Int32(7), Value::Float32(3),
      Value::Array({Value::UInt64(1), Value::Array({Value::String("nested")})}), Value::UInt64(UINT64_MAX),
      Value::UInt32(9)};
  std::string all;
  for (const Value& v : values) all += v.Encode();
  EXPECT_EQ(Value::String("ab").Encode(), bytes({3, 0, 0, 0, 2, 'a', 'b'}));
  EXPECT_EQ(Value::Int64(1).Encode(), bytes({4, 0, 0, 0, 0, 0, 0, 0, 1}));

  // Decoding everything from one stream shows that each cell consumes exactly its own bytes. One
  // byte too many or too few would make the next read start at a wrong type byte.
  stringSource src(all);
  for (const Value& want : values) {
    auto got = ReadCell(src);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // The source is exhausted exactly between two cells, which must be told apart from an end inside
  // a cell.
  auto end = ReadCell(src);
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), ErrEndOfCells));

  auto nested = values[10].AsArray();
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 2u);
  auto inner = (*nested)[1].AsArray();
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)[0], Value::String("nested"));
}

TEST(ValueTest, ReadCellRefusesDamage) {
  {
    stringSource src(bytes({13}));
    auto r = ReadCell(src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid cell type");
  }
  // The cuts fall in the length prefix, in a string that promises five bytes and has one, and in
  // an int64 with three of its eight bytes.
  for (const std::string& cut : {bytes({3, 0, 0}), bytes({3, 0, 0, 0, 5, 'a'}), bytes({4, 1, 2, 3})}) {
    stringSource src(cut);
    auto r = ReadCell(src);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrUnexpectedEOF)) << r.error().Message();
  }
  // The constructor accepts the damaged contents; the fault shows only when AsArray decodes the
  // inner cell, which claims nine bytes and has one.
  auto arr = Value(CellType::kArray, bytes({3, 0, 0, 0, 9, 'x'})).AsArray();
  ASSERT_FALSE(arr);
  EXPECT_TRUE(core::Is(arr.error(), ErrUnexpectedEOF));
}

TEST(ValueTest, VariableLengthIsLimitedTo64MiB) {
  // The length bytes 04 00 00 00 are 4 * 2^24 = 67108864, the largest length accepted.
  std::string max = bytes({3, 0x04, 0, 0, 0});  // 67108864
  max.append(kMaxValueLength, 'z');
  stringSource ok(std::move(max));
  auto r = ReadCell(ok);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Raw().size(), kMaxValueLength);

  // One above the limit, with a single value byte behind it. The length error must win over
  // ErrUnexpectedEOF, so the limit has to be checked before the value is read.
  stringSource over(bytes({3, 0x04, 0, 0, 1, 'z'}));
  auto bad = ReadCell(over);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cell value length 67108865 for the type string is above the maximum supported length 67108864, file is "
            "corrupted");
}

}}  // namespace
}  // namespace quorvand::core::database::legacy
