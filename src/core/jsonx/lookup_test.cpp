/*
 * Checks the member search and the folding comparison beneath it. Where names differ only in case,
 * the members hold distinct values, so the value found tells which one was chosen. The last test
 * runs pairs of strings through EqualFold directly.
 */
#include "core/jsonx/lookup.h"

#include <gtest/gtest.h>

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(FindMemberTest, PrefersExactMatch) {
  auto obj = nlohmann::json::parse(R"({"name":1,"Name":2,"NAME":3})");
  ASSERT_NE(FindMember(obj, "Name"), nullptr);
  EXPECT_EQ(*FindMember(obj, "Name"), 2);
  EXPECT_EQ(*FindMember(obj, "name"), 1);
  EXPECT_EQ(*FindMember(obj, "NAME"), 3);
}

TEST(FindMemberTest, FallsBackToFirstCaseInsensitiveMatchInIterationOrder) {
  auto ordered = nlohmann::ordered_json::parse(R"({"other":0,"nAme":1,"NAME":2})");
  ASSERT_NE(FindMember(ordered, "Name"), nullptr);
  EXPECT_EQ(*FindMember(ordered, "Name"), 1);

  // The plain json type iterates its members sorted by name.
  auto sorted = nlohmann::json::parse(R"({"nAme":1,"NAME":2})");
  // N (0x4E) sorts before n (0x6E), so NAME is visited first here although nAme comes first in the
  // text.
  EXPECT_EQ(*FindMember(sorted, "Name"), 2);
}

TEST(FindMemberTest, ReturnsNullWhenAbsentOrNotAnObject) {
  auto obj = nlohmann::json::parse(R"({"a":1})");
  EXPECT_EQ(FindMember(obj, "b"), nullptr);
  // The first letter matches, then the leftover a of the longer name makes the comparison fail.
  EXPECT_EQ(FindMember(obj, "aa"), nullptr);
  EXPECT_EQ(FindMember(obj, ""), nullptr);
  auto arr = nlohmann::json::parse("[1,2]");
  EXPECT_EQ(FindMember(arr, "a"), nullptr);
  nlohmann::json null_value;
  EXPECT_EQ(FindMember(null_value, "a"), nullptr);
}

TEST(FindMemberTest, LetsTheMemberBeChanged) {
  auto obj = nlohmann::json::parse(R"({"Count":1})");
  nlohmann::json* m = FindMember(obj, "count");
  ASSERT_NE(m, nullptr);
  *m = 5;
  EXPECT_EQ(obj["Count"], 5);
  // Through a const reference Json is deduced as const, so the same template returns a pointer to
  // const.
  const nlohmann::json& cobj = obj;
  const nlohmann::json* cm = FindMember(cobj, "COUNT");
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(*cm, 5);
}

TEST(EqualFoldTest, FoldsUnicodeSimpleCases) {
  // The pair @ and ` is 0x40 and 0x60, as far apart as A and a, but lies outside the letters and
  // so must not fold.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"dataPath", "DATAPATH", true},
      {"\u00c4pfel", "\u00e4PFEL", true},        // Ä / ä
      {"\u212a", "k", true},                      // Kelvin sign
      {"\u03a3", "\u03c2", true},                 // Σ / ς
      {"stra\u00dfe", "STRASSE", false},          // no full folding
      {"\xff", "\xfe", true},                     // both invalid: U+FFFD
      {"a\xff", "A\ufffd", true},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}}  // namespace
}  // namespace quorvand::core::jsonx
