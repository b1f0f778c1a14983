/*
 * Checks compiling, error wording, matching, the prefix and repeat-matching helpers of search.h,
 * and the joining of several expressions. Most tests build their expressions through one helper
 * that reports a pattern that does not compile, then compare source text or match results. The
 * joining tests compare the exact combined source, so they fix the order, grouping and skipping of
 * entries as well as what matches.
 */
#include "core/regexpx/regexpx.h"
#include "core/regexpx/search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

namespace quorvand::core::regexpx {
namespace { inline namespace QUORVAND_UNITY_ID {

// A bad pattern is recorded as a test failure and yields a null Regexp, so the test runs on.
// Callers that go on to use RE2() therefore depend on their pattern compiling.
Regexp must(std::string_view expr) {
  auto r = Compile(expr);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(Regexp());
}

TEST(RegexpTest, TextRoundTripsExactly) {
  // The empty pattern is a real expression and must not be null, though line for line its text
  // equals that of the null Regexp checked after the loop.
  for (std::string text : {"^kube-(system|public)$", "\\d+\\.log", "(?i)error", "\\Qa.b\\E", "", "\\p{Greek}+"}) {
    Regexp re;
    ASSERT_TRUE(re.UnmarshalText(text)) << text;
    EXPECT_FALSE(re.IsNull());
    EXPECT_EQ(re.MarshalText(), text);
  }
  EXPECT_EQ(Regexp().MarshalText(), "");
}

TEST(RegexpTest, CompileErrorIsReturnedAndThePreviousValueKept) {
  Regexp re;
  ASSERT_TRUE(re.UnmarshalText("abc"));
  auto r = re.UnmarshalText("(abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error parsing regexp: missing closing ): `(abc`");
  EXPECT_EQ(re.MarshalText(), "abc");

  // The same rule starting from null: a failed compile must not leave a half-set value behind.
  Regexp null_re;
  EXPECT_FALSE(null_re.UnmarshalText("a**"));
  EXPECT_TRUE(null_re.IsNull());
  EXPECT_EQ(Compile("a**").error().Message(), "error parsing regexp: invalid nested repetition operator: `**`");
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(Compile("x(?<=y)").error().Message().rfind("error parsing regexp: ", 0), 0u);  // no look-behind
  EXPECT_FALSE(Compile("(a)\\1"));  // no back-references
}

TEST(RegexpTest, FollowsRE2Semantics) {
  EXPECT_TRUE(must("\\d{3}").Match("abc123"));
  EXPECT_FALSE(must("^b$").Match("a\nb"));          // ends of the text only
  EXPECT_TRUE(must("(?m)^b$").Match("a\nb"));
  EXPECT_FALSE(must("a.b").Match("a\nb"));          // dot does not match a newline
  EXPECT_TRUE(must("\\p{Greek}").Match("x\xce\xb1y"));  // U+03B1
  EXPECT_TRUE(must("^.$").Match("\xc3\xa9"));       // one rune, two bytes
  std::string m;
  ASSERT_TRUE(RE2::PartialMatch("ab", must("(a|ab)").RE2(), &m));
  EXPECT_EQ(m, "a");  // leftmost-first, not leftmost-longest
  EXPECT_FALSE(Regexp().Match("anything"));
}

// An empty expected prefix means that nothing can be promised. In "a{2,3}b" two a's are certain
// but the third byte may be a or b, hence "aa". "abc$" expects nothing although its matches begin
// with "abc", because it also asserts something about the text after them.
TEST(RequiredPrefixTest, IsWhatEveryMatchBeginsWithAndNothingWhenTheTextAroundCouldMatter) {
  struct Case {
    std::string expr;
    std::string prefix;
  };
  const Case cases[] = {
      {R"(user=\S+)", "user="},
      {R"(id=(\d+))", "id="},
      {R"((?:user)=x)", "user=x"},
      {"abc|abd", "ab"},
      {"ab?c", "a"},        // an optional byte ends the prefix
      {"a{2,3}b", "aa"},
      {"x[^a]", "x"},       // a negated class is no assertion
      {"a[]^$]", "a"},      // nor are ^ and $ inside a class
      {R"(\$5)", "$5"},     // an escaped dollar is a byte
      {"\xc3\xa9+x", "\xc3\xa9"},  // bytes of a multi-byte rune
      {"a(?i)bc", "a"},
      // No common start.
      {R"(\d+)", ""},
      {"[ab]c", ""},
      {"a|b", ""},
      {"a|", ""},
      {"", ""},
      {".*x", ""},
      {"(?i)user=", ""},    // case folding: "USER=" matches as well
      {"(?i)k", ""},        // and so does the Kelvin sign
      // Assertions about the text around a match.
      {"^abc", ""},
      {"abc$", ""},
      {"(?m)^abc", ""},
      {R"(\babc)", ""},
      {R"(abc\B)", ""},
      {R"(\Aabc)", ""},
      {R"(abc\z)", ""},
      {R"(\Qab\E)", ""},
  };
  for (const Case& c : cases) {
    Regexp re = must(c.expr);
    EXPECT_EQ(RequiredPrefix(re.RE2()), c.prefix) << c.expr;
  }
}

TEST(RepeatMatcherTest, AnswersAsMatchOverLinesThatBeginAlikeOrNot) {
  // One matcher sees these lines in this order, so anything it carried over from an earlier line
  // would show up as a wrong answer. "2026-" followed by the shorter "2026" must flip the result
  // of ^\d{4}- from true to false.
  const std::vector<std::string> lines = {
      "2026-12-15 INFO a", "2026-12-15 INFO b", "2026-", "2026", "", "  at x.y(z)", "2027-01-01 WARN",
      "2027-01-01", "b", "xb", "xbz", "ab", "ax", "a", "\xc3\xa9t\xc3\xa9", "\xc3\xa9", "2026-12-15 INFO a",
  };
  // In "^a|b" the anchor binds only the first branch, so "xb" still matches. "^2026$" and ^\d+\b
  // depend on what follows the matched digits, and "INFO" has no anchor at all.
  for (std::string expr : {R"(^\d{4}-)", R"(^\d{4}-\d\d-\d\d)", "^", "^a*", "^a|b", R"(^\d+\b)", "^2026$",
                           R"(^\S)", "^\xc3\xa9", "INFO", R"(^(?:2026|\s+at))", "^(?i)a"}) {
    Regexp re = must(expr);
    RepeatMatcher m(re);
    for (const std::string& line : lines) EXPECT_EQ(m.Match(line), re.Match(line)) << expr << " over " << line;
  }
  RepeatMatcher none;
  EXPECT_FALSE(none.Match("anything"));
}

TEST(CompileMultiTest, JoinsSourcesInNameOrderAsGroups) {
  // Listed with b first to show that the names decide the order, not the listing.
  auto r = CompileMultiCoreRegexp({{"b", must("x")}, {"a", must("y")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "(y)|(x)");
  EXPECT_EQ(r->NumSubexp(), 2);
  std::string g1, g2;
  ASSERT_TRUE(RE2::PartialMatch("--x--", r->RE2(), &g1, &g2));
  // Group 1 belongs to "y", which took no part in the match, so it comes back empty; the filled
  // group tells which source matched.
  EXPECT_EQ(g1, "");
  EXPECT_EQ(g2, "x");

  auto plain = CompileMultiRegexp({{"b", must("x").Shared()}, {"a", must("y").Shared()}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->String(), "(y)|(x)");
}

TEST(CompileMultiTest, ClosesAnOpenQuotedLiteral) {
  // Without the added \E the joining text and "zz" would belong to the literal, and "zz" alone
  // would not match.
  auto r = CompileMultiCoreRegexp({{"a", must("\\Qa.b")}, {"b", must("zz")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "(\\Qa.b\\E)|(zz)");
  EXPECT_TRUE(r->Match("a.b"));
  EXPECT_FALSE(r->Match("axb"));
  EXPECT_TRUE(r->Match("zz"));

  // A single source needs closing too, or the literal would swallow the final parenthesis.
  auto single = CompileMultiCoreRegexp({{"a", must("\\Qa.b")}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->String(), "(\\Qa.b\\E)");

  // A closed literal and an escaped backslash before Q are left alone.
  EXPECT_FALSE(openQuote("\\Qa\\E"));
  EXPECT_FALSE(openQuote("\\\\Q"));
  EXPECT_TRUE(openQuote("x\\Q\\\\E"));  // the pair "\\" is skipped, so "E" does not close
  EXPECT_FALSE(openQuote("abc"));
}

TEST(CompileMultiTest, NothingToCombineIsNullWithoutError) {
  auto empty = CompileMultiCoreRegexp({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());

  auto nulls = CompileMultiCoreRegexp({{"a", Regexp()}, {"b", Regexp()}});
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->IsNull());

  // "" compiles to a non-null Regexp, so this entry gets past the null check and is dropped for
  // its empty source instead.
  auto empties = CompileMultiCoreRegexp({{"a", must("")}, {"b", Regexp()}});
  ASSERT_TRUE(empties);
  EXPECT_TRUE(empties->IsNull());

  auto plain = CompileMultiRegexp({{"a", nullptr}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->IsNull());

  auto skips = CompileMultiCoreRegexp({{"a", must("")}, {"b", Regexp()}, {"c", must("q")}});
  ASSERT_TRUE(skips);
  // A skipped entry must leave no empty group: "()|(q)" would match every text.
  EXPECT_EQ(skips->String(), "(q)");
}

TEST(CompileMultiTest, ACompileErrorOfTheCombinationIsReturned) {
  // Each expression compiles alone; together they pass the size limit.
  std::map<std::string, Regexp> many;
  for (int i = 0; i < 5; ++i) many["k" + std::to_string(i)] = must("\\pL{100}");
  auto r = CompileMultiCoreRegexp(many);
  ASSERT_FALSE(r);
  // The message ends without a quoted part, which is left out when RE2 gives no error argument.
  EXPECT_EQ(r.error().Message(), "error parsing regexp: expression too large");
}

}}  // namespace
}  // namespace quorvand::core::regexpx
