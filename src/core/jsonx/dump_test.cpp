/*
 * Compares Dump() with fixed texts and with nlohmann's own dump(), for plain and ordered values. A
 * parameterized table covers the valid values, and separate tests cover member order and invalid
 * UTF-8.
 */
#include "core/jsonx/dump.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

// The name becomes part of the test's name, so it must be unique and purely alphanumeric. The
// value is an ordered_json so that its members stay as written.
struct DumpCase {
  const char* name;
  nlohmann::ordered_json value;
  const char* want;
};

// The text written for each kind of value, checked against dump() with the
// same arguments for both value types.
class DumpTableTest : public testing::TestWithParam<DumpCase> {};

TEST_P(DumpTableTest, WritesWhatDumpWrites) {
  const DumpCase& c = GetParam();
  EXPECT_EQ(Dump(c.value), c.want);
  EXPECT_EQ(Dump(c.value), c.value.dump());
  EXPECT_EQ(Dump(c.value, InvalidUTF8::kReplace), c.want);
  // Conversion to plain json sorts the members, so the expected text may not apply and dump() on
  // the same value serves as the reference.
  const nlohmann::json plain = c.value;
  EXPECT_EQ(Dump(plain), plain.dump());
  EXPECT_EQ(Dump(plain, InvalidUTF8::kReplace),
            plain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

INSTANTIATE_TEST_SUITE_P(
    Values, DumpTableTest,
    testing::Values(
        DumpCase{"Null", nullptr, "null"}, DumpCase{"True", true, "true"},
        DumpCase{"Int64Min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        DumpCase{"Uint64Max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        DumpCase{"WholeFloat", 1.0, "1.0"}, DumpCase{"Tenth", 0.1, "0.1"}, DumpCase{"Huge", 1e300, "1e+300"},
        DumpCase{"Tiny", 5e-324, "5e-324"}, DumpCase{"NegativeZero", -0.0, "-0.0"},
        DumpCase{"NaN", std::nan(""), "null"}, DumpCase{"Infinity", HUGE_VAL, "null"},
        DumpCase{"Escapes", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f\""},
        DumpCase{"NonASCIIAsIs", "é€😀", "\"é€😀\""},
        DumpCase{"OrderKept", nlohmann::ordered_json::parse(R"({"z":1,"a":[true,{"y":null,"b":"x"}],"m":{}})"),
                 R"({"z":1,"a":[true,{"y":null,"b":"x"}],"m":{}})"},
        DumpCase{"EmptyArray", nlohmann::ordered_json::array(), "[]"}),
    [](const testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

TEST(DumpTest, PlainJSONSortsMembers) {
  EXPECT_EQ(Dump(nlohmann::json::parse(R"({"z":1,"a":2})")), R"({"a":2,"z":1})");
}

// Invalid UTF-8 throws dump()'s own error unless it is to be replaced.
TEST(DumpTest, InvalidUTF8ThrowsOrIsReplaced) {
  // The inputs are a byte never valid in UTF-8, a lead byte alone, an encoded surrogate and a
  // truncated three-byte sequence. The first literal is split because "\xffb" would be read as one
  // longer hex escape.
  for (const char* bad : {"a\xff" "b", "\xc3", "x\xed\xa0\x80y", "\xe2\x82"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    const nlohmann::json j = {{"k", bad}};
    const nlohmann::ordered_json o = {{"k", bad}};
    // EXPECT_THROW checks only the type, so the exception is caught by hand to read its id.
    try {
      Dump(j);
      ADD_FAILURE() << "no error";
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(e.id, 316);
    }
    EXPECT_THROW(Dump(o), nlohmann::ordered_json::type_error);
    const std::string replaced = Dump(j, InvalidUTF8::kReplace);
    EXPECT_EQ(replaced, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_NE(replaced.find("\xef\xbf\xbd"), std::string::npos) << replaced;
    EXPECT_EQ(Dump(o, InvalidUTF8::kReplace), replaced);
  }
  EXPECT_EQ(Dump(nlohmann::json("a\xff" "b"), InvalidUTF8::kReplace), "\"a\xef\xbf\xbd" "b\"");
}

}}  // namespace
}  // namespace quorvand::core::jsonx
