#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>

// This test links the forwarder alone (no libsimdjson at link time), so the
// parser below reaches the library opened on first use. It reads a
// document the way the executable does (the DOM parser, an object's
// members, nulls, integers and booleans) and compares error codes with ==
// (printing one would name the library's message table, which the
// executable does not use).
namespace quorvand::core::lazylib {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(LazySimdjsonTest, ParsesThroughTheLibraryOpenedOnFirstUse) {
  EXPECT_NE(std::string(simdjson::get_active_implementation()->name()), "unsupported");

  simdjson::dom::parser parser;
  ASSERT_TRUE(parser.allocate(1 << 16, 256) == simdjson::SUCCESS);
  const std::string body = R"({"took":3,"errors":false,"note":null,"items":[{"create":{"status":201}}]})";
  simdjson::dom::object obj;
  ASSERT_TRUE(parser.parse(body.data(), body.size()).get_object().get(obj) == simdjson::SUCCESS);
  int64_t took = 0;
  bool errors = true;
  int nulls = 0, members = 0;
  for (const simdjson::dom::key_value_pair field : obj) {
    ++members;
    const simdjson::dom::element v = field.value;
    if (v.is_null()) ++nulls;
    if (field.key == "took") {
      EXPECT_TRUE(v.get_int64().get(took) == simdjson::SUCCESS);
    } else if (field.key == "errors") {
      EXPECT_TRUE(v.get_bool().get(errors) == simdjson::SUCCESS);
    }
  }
  EXPECT_EQ(members, 4);
  EXPECT_EQ(nulls, 1);
  EXPECT_EQ(took, 3);
  EXPECT_FALSE(errors);

  const std::string bad = R"({"took":3,"errors":tru})";
  EXPECT_FALSE(parser.parse(bad.data(), bad.size()).get_object().get(obj) == simdjson::SUCCESS);
}

}}  // namespace
}  // namespace quorvand::core::lazylib
