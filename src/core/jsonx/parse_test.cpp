/*
 * Checks Parse through a table of texts and ReadValue through one stream. Each row runs as its own
 * test, which expects the same value with and without the repeated out parameter; a row meant to
 * fail only has its error text searched. The stream test depends on order, as each read starts
 * where the one before stopped.
 */
#include "core/jsonx/parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

struct ParseCase {
  const char* name;
  const char* text;
  const char* want;      // the value's compact text, or "" when it fails
  const char* error;     // a part of the error, when it fails
  const char* repeated;  // the repeated member reported
};

class ParseTableTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTableTest, ValueErrorAndRepeatedMember) {
  const ParseCase& c = GetParam();
  // Starts non-empty so that a row expecting no repeat also proves that Parse clears it.
  std::string repeated = "stale";
  auto got = Parse(c.text, &repeated);
  if (*c.want == '\0') {
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // dump writes members sorted by name, so want has a before b even where the text has b first.
  EXPECT_EQ(got->dump(), c.want);
  EXPECT_EQ(repeated, c.repeated);
  // Without the out parameter the same value comes back.
  auto plain = Parse(c.text);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, *got);
}

// In FirstRepeatedWins the inner k repeats before the outer y does, so k is reported, while both
// keep their last value. In TrailingText the object fills seven columns and a space the eighth,
// which puts x at column 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTableTest,
    testing::Values(
        ParseCase{"Object", R"( {"b":1,"a":[true,null]} )", R"({"a":[true,null],"b":1})", "", ""},
        ParseCase{"Scalar", "42", "42", "", ""},
        ParseCase{"RepeatedAtTop", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", "", "a"},
        ParseCase{"FirstRepeatedWins", R"({"x":{"k":1,"k":2},"y":0,"y":1})", R"({"x":{"k":2},"y":1})", "", "k"},
        ParseCase{"SameNameInSeparateObjects", R"([{"a":1},{"a":2},{"o":{"a":3},"a":4}])",
                  R"([{"a":1},{"a":2},{"a":4,"o":{"a":3}}])", "", ""},
        ParseCase{"TrailingText", R"({"a":1} x)", "",
                  "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
                  "invalid literal",
                  ""},
        ParseCase{"Empty", "", "", "[json.exception.parse_error.101]", ""},
        ParseCase{"CutOff", R"({"a":)", "", "unexpected end of input", ""},
        ParseCase{"InvalidUTF8", "\"\xff\"", "", "invalid string", ""}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(ReadValueTest, LeavesTheStreamRightAfterEachValue) {
  std::istringstream in(R"({"create":{}} {"a":1}
[2] tail)");
  nlohmann::json v;
  ASSERT_TRUE(ReadValue(in, v).has_value());
  EXPECT_EQ(v.dump(), R"({"create":{}})");
  ASSERT_TRUE(ReadValue(in, v).has_value());
  EXPECT_EQ(v.dump(), R"({"a":1})");
  ASSERT_TRUE(ReadValue(in, v).has_value());
  EXPECT_EQ(v.dump(), "[2]");
  std::string rest;
  std::getline(in, rest);
  // The leading space shows that nothing after the closing bracket was consumed.
  EXPECT_EQ(rest, " tail");
  // getline ran to the end of the input, so this read finds no value and must fail.
  auto bad = ReadValue(in, v);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("[json.exception.parse_error.101]"), std::string::npos) << bad.error().Message();
}

}}  // namespace
}  // namespace quorvand::core::jsonx
