/*
 * Pins the output-name grammar with literal texts and the exact definitions, in order, that each
 * must give. The table runs ParseOutput on C strings, the next test goes through the optional and
 * std::string overloads, and the last two check the user-output split and the search for a bracket
 * or comma. The cases share no state.
 */
#include "pipeline/output_name.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using Defs = std::vector<OutputDefinition>;

TEST(ParseOutputTest, SplitsTextIntoDefinitions) {
  struct Case {
    const char* text;
    Defs want;
  };
  // Repeats are judged by name and index together: "splunk::a, splunk::a" gives one definition,
  // while the same name with [x] and with [y] gives two. A blank ends an index before its "]", so
  // "[ma in]" is no index and its two words come out as names of their own.
  const Case cases[] = {
      {"", {{"", ""}}},
      {"splunk", {{"splunk", ""}}},
      {"devnull", {{"devnull", ""}}},
      {"splunk::prod", {{"splunk::prod", ""}}},
      {"splunk::prod[main]", {{"splunk::prod", "main"}}},
      {"splunk::a[idx1],splunk::b", {{"splunk::a", "idx1"}, {"splunk::b", ""}}},
      {"splunk::a, splunk::a", {{"splunk::a", ""}}},
      {"splunk::a[x], splunk::a[y]", {{"splunk::a", "x"}, {"splunk::a", "y"}}},
      {"splunk:prod", {{"splunk", ""}, {"prod", ""}}},
      {"splunk::[i]", {{"splunk", ""}, {"i", ""}}},
      {"splunk::prod[ma in]", {{"splunk::prod", ""}, {"ma", ""}, {"in", ""}}},
      {" , ,", {{" , ,", ""}}},
      {",", {{",", ""}}},
      {"a[]", {{"a", ""}}},
      {"a[],a", {{"a", ""}}},
      {"splunk::a::b[i]", {{"splunk::a::b", "i"}}},
      {"splunk::user/ns/out[idx]", {{"splunk::user/ns/out", "idx"}}},
      {"splunk::x]y", {{"splunk::x]y", ""}}},
      {"a\tb\nc\rd\fe f", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}}},
      {"a\vb", {{"a\vb", ""}}},  // a vertical tab is not one of the blanks
      {"[idx]", {{"idx", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseOutput(c.text), c.want);
  }
}

TEST(ParseOutputTest, AbsentTextIsTheDefaultOutput) {
  EXPECT_EQ(ParseOutput(std::optional<std::string>()), (Defs{{"", ""}}));
  EXPECT_EQ(ParseOutput(std::optional<std::string>("splunk::a[i]")), (Defs{{"splunk::a", "i"}}));
  EXPECT_EQ(ParseOutput(std::string("x,y")), (Defs{{"x", ""}, {"y", ""}}));
}

TEST(UserOutputTest, AcceptsOnlyThreeNonEmptyParts) {
  auto ok = UserOutput("splunk::user/ns/out");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Namespace, "ns");
  EXPECT_EQ(ok->Name, "out");
  // The bad names cover a fourth part, an empty namespace, a missing or empty name, and a wrong or
  // incomplete prefix.
  for (const char* bad : {"splunk::user/ns/out/x", "splunk::user//out", "splunk::user/ns", "splunk::user/ns/",
                          "splunk::prod", "elasticsearch::user/ns/out", "splunk::user"}) {
    EXPECT_FALSE(UserOutput(bad).has_value()) << bad;
  }
}

TEST(HasAnIndexOrMoreThanOneOutputTest, LooksForBracketOrComma) {
  EXPECT_FALSE(HasAnIndexOrMoreThanOneOutput("splunk::prod"));
  EXPECT_TRUE(HasAnIndexOrMoreThanOneOutput("splunk::prod[main]"));
  EXPECT_TRUE(HasAnIndexOrMoreThanOneOutput("a,b"));
  EXPECT_FALSE(HasAnIndexOrMoreThanOneOutput(""));
}

}}  // namespace
}  // namespace quorvand::pipeline
