/*
 * Pins the writer's output byte for byte by comparing whole strings, since its callers depend on
 * exact text and not just on equivalent JSON. The Writer tests build small documents through
 * chained calls and check separators, escaping, indentation and the error state. The AppendFloat
 * tests call the number formatter directly, with values on both sides of the switch between
 * decimal and exponent form.
 */
#include "core/jsonx/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

// The keys are deliberately out of alphabetical order, so any sorting would show. The empty
// containers in the middle check that a sibling after them still gets its comma.
TEST(WriterTest, WritesMembersInTheOrderGiven) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("z").Int(1)
      .Key("a").String("x")
      .Key("m").BeginArray().Int(1).Bool(true).Null().EndArray()
      .Key("o").BeginObject().Key("k").Bool(false).EndObject()
      .Key("e").BeginObject().EndObject()
      .Key("ea").BeginArray().EndArray()
      .EndObject();
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(out, R"({"z":1,"a":"x","m":[1,true,null],"o":{"k":false},"e":{},"ea":[]})");
}

TEST(WriterTest, EscapesHTMLByDefault) {
  std::string out;
  Writer w(out);
  w.BeginObject().Key("<k>").String("a&b\u2028").EndObject();
  EXPECT_EQ(out, R"({"\u003ck\u003e":"a\u0026b\u2028"})");
}

TEST(WriterTest, UsesTheChosenEscaping) {
  std::string minimal, standard;
  Writer(minimal, Escaping::kMinimal).String("<a>&\u2028\xff");
  Writer(standard, Escaping::kStandard).String("<a>&\u2028\xff");
  // \xff is not valid UTF-8 and becomes the replacement character: written as itself under
  // kMinimal, as an escape under kStandard. Neither of them escapes the HTML characters.
  EXPECT_EQ(minimal, "\"<a>&\u2028\ufffd\"");
  EXPECT_EQ(standard, R"("<a>&\u2028\ufffd")");
}

TEST(WriterTest, WritesTopLevelArraysAndScalars) {
  std::string out;
  Writer w(out);
  w.BeginArray().String("a").BeginArray().EndArray().BeginObject().Key("k").Raw(R"({"r":[1]})").EndObject().EndArray();
  EXPECT_EQ(out, R"(["a",[],{"k":{"r":[1]}}])");

  std::string scalar;
  // A scalar with no open container gets no separator at all.
  Writer(scalar).Uint(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(scalar, "18446744073709551615");
}

TEST(WriterTest, IndentsLikeAStandardEncoder) {
  std::string out;
  Writer w(out, Escaping::kHTMLSafe, "  ");
  w.BeginObject()
      .Key("a").Int(1)
      .Key("b").BeginArray().Int(1).Int(2).EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").BeginArray().EndArray()
      .Key("e").BeginObject().Key("f").Null().EndObject()
      .EndObject();
  // Closing brackets return to the depth of the line that opened them, empty containers stay on
  // one line, and there is no newline after the last brace.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
}

TEST(WriterTest, IndentsWithPrefix) {
  std::string out;
  Writer w(out, Escaping::kHTMLSafe, "\t", "> ");
  w.BeginArray().Int(1).EndArray();
  // The prefix begins each line after a break but not the first, where the text starts with "["
  // itself. The closing bracket is at depth 0, so it gets the prefix and no tab.
  EXPECT_EQ(out, "[\n> \t1\n> ]");
}

TEST(WriterTest, IntegersAtTheirLimits) {
  std::string out;
  Writer w(out);
  w.BeginArray()
      .Int(0)
      .Int(-1)
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(0)
      .EndArray();
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807,0]");
}

struct FloatCase {
  double v;
  const char* text;
};

TEST(AppendFloatTest, WritesLikeAStandardJSONEncoder) {
  // The rows 1e20 and 1e21, and 1e-6 and 9.99e-7, sit on either side of the two thresholds. 0.1 +
  // 0.2 needs 17 digits to read back exactly, -0.0 keeps its sign, and 5e-324 is the smallest
  // positive double.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e6, "1000000"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.23e-10, "1.23e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendFloat(out, c.v));
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(AppendFloatTest, RefusesNaNAndInfinities) {
  // One string is shared by both calls, so the final check proves that neither refusal left
  // partial text behind.
  std::string out;
  EXPECT_FALSE(AppendFloat(out, std::nan("")));
  EXPECT_FALSE(AppendFloat(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

TEST(WriterTest, ReportsUnsupportedFloat) {
  const struct {
    double v;
    const char* message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    // A valid number comes first to show that the failure is tied to the second value, and
    // EndObject() still runs normally after it.
    w.BeginObject().Key("v").Double(1.5).Key("w").Double(c.v).EndObject();
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.Error(), c.message);
  }
  // A finite value on a fresh writer leaves Ok() true.
  std::string out;
  Writer ok(out);
  ok.Double(2.5);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(out, "2.5");
}

}}  // namespace
}  // namespace quorvand::core::jsonx
