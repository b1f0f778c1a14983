/*
 * Runs the typed readers over parsed documents, first with values that fit and then with values of
 * the wrong kind or range. The first test checks the outputs after all reads; the second collects
 * the readers' results in a table and compares each whole error message.
 */
#include <gtest/gtest.h>

#include "core/jsonx/member.h"
#include "core/jsonx/parse.h"

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(MemberTest, ReadsTypedMembersInAnyCase) {
  auto doc = *Parse(R"({"Name":"a","PID":7,"big":4294967296,"on":true,"labels":{"k":"v","n":null},"gone":null})");
  // gone starts as "kept" because the document holds null for it, and null must leave the output
  // unchanged.
  std::string name = "x", gone = "kept";
  int32_t pid = 0;
  int64_t big = 0;
  bool on = false;
  std::map<std::string, std::string> labels;
  ASSERT_TRUE(ReadString(doc, "name", name));
  ASSERT_TRUE(ReadString(doc, "gone", gone));
  ASSERT_TRUE(ReadInt32(doc, "Pid", pid));
  ASSERT_TRUE(ReadInt64(doc, "Big", big));
  ASSERT_TRUE(ReadBool(doc, "On", on));
  ASSERT_TRUE(ReadStringMap(doc, "Labels", labels));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(gone, "kept");
  EXPECT_EQ(pid, 7);
  EXPECT_EQ(big, 4294967296);
  EXPECT_TRUE(on);
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
  auto absent = ReadObject(doc, "nothing");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);
}

// Drops the pointer and keeps the error, so that ReadObject's outcome fits the table's
// Result<void> field.
Result<void> asVoid(const Result<const nlohmann::json*>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST(MemberTest, AValueOfAnotherKindNamesTheMember) {
  auto doc = *Parse(R"({"s":1,"i":"1","big":4294967296,"frac":1.5,"b":"true","o":[],"m":{"k":1}})");
  std::string s;
  int32_t i = 0;
  bool b = false;
  std::map<std::string, std::string> m;
  struct Case {
    Result<void> got;
    std::string want;
  };
  // The readers run while this table is built. The member big is 4294967296, above the int32 limit
  // of 2147483647, so it fails on range although it is an integer.
  std::vector<Case> cases = {
      {ReadString(doc, "s", s), "json: cannot unmarshal number into the member s of type string"},
      {ReadInt32(doc, "i", i), "json: cannot unmarshal string into the member i of type int32"},
      {ReadInt32(doc, "big", i), "json: cannot unmarshal number into the member big of type int32"},
      {ReadInt32(doc, "frac", i), "json: cannot unmarshal number into the member frac of type int32"},
      {ReadBool(doc, "b", b), "json: cannot unmarshal string into the member b of type bool"},
      {asVoid(ReadObject(doc, "o")), "json: cannot unmarshal array into the member o of type object"},
      {ReadStringMap(doc, "m", m), "json: cannot unmarshal number into the member m of type map of strings"},
  };
  for (const auto& c : cases) {
    // Stops the test before error() is asked of a success.
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace
}  // namespace quorvand::core::jsonx
