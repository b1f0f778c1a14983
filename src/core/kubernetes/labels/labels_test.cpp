/*
 * Checks the selector parser, printer and matcher mostly through two tables. ParseTest compares
 * the printed form of accepted text, or the exact error message of refused text; MatchTest parses
 * a selector and applies it to a label set. Plain tests cover what the tables do not show: the
 * stored requirements, the cause inside a wrapped error, and an operator that parsing does not
 * produce.
 */
#include "core/kubernetes/labels/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvand::core::kubernetes::labels {
namespace { inline namespace QUORVAND_UNITY_ID {

// The message tails shared by many rows. Whole messages are compared, so these must follow the
// wording in validateKey and validateValue to the letter.
const std::string kKeyName =
    "the name must be at most 63 alphanumerics, '-', '_' or '.', beginning and ending with an alphanumeric";
const std::string kValue = "at most 63 alphanumerics, '-', '_' or '.', beginning and ending with an alphanumeric";
const std::string kPrefix = "the prefix must be a lowercase DNS subdomain of at most 253 characters";

struct ParseCase {
  std::string text;
  std::string printed;  // when it parses
  std::string error;    // when it does not
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, PrintsOrFailsWithItsMessage) {
  const auto& c = GetParam();
  auto sel = Parse(c.text);
  // An empty error marks a row that must parse, so a row with its message left out by mistake is
  // checked against printed instead. For failing rows printed is ignored.
  if (c.error.empty()) {
    ASSERT_TRUE(sel) << sel.error().Message();
    EXPECT_EQ(sel->String(), c.printed);
  } else {
    ASSERT_FALSE(sel) << sel->String();
    EXPECT_EQ(sel.error().Message(), c.error);
  }
}

// Builds keys and values of an exact length, for rows on both sides of a limit: 63 and 64 for
// names and values, 253 and 254 for prefixes.
std::string n(size_t count, char c = 'a') { return std::string(count, c); }

// Accepted rows show the normal form: spaces go, "==" turns into "=", and "x in ( )" prints as "x
// in ()" because its one empty value joins to nothing. Refused rows also pin down which check
// speaks first. "rank>-1" fails as a label value before the integer test sees it, "a exists" shows
// that the stored operator name is not selector syntax, and "a=b" followed by a form feed fails on
// the character check although trailing blanks are otherwise trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    testing::Values(
        ParseCase{"", "", ""}, ParseCase{"   ", "", ""},
        ParseCase{"tier == web, env in ( a , b )", "tier=web,env in (a,b)", ""},
        ParseCase{"tier==web", "tier=web", ""}, ParseCase{"x in ()", "x in ()", ""},
        ParseCase{"x in ( )", "x in ()", ""}, ParseCase{"a in (a,,b)", "a in (a,,b)", ""},
        ParseCase{"rank>3", "rank>3", ""}, ParseCase{"rank<3", "rank<3", ""},
        ParseCase{"a notin(b)", "a notin (b)", ""}, ParseCase{"a in(b)", "a in (b)", ""},
        ParseCase{"!a", "!a", ""}, ParseCase{"! a", "!a", ""}, ParseCase{"a", "a", ""},
        ParseCase{"  a  ", "a", ""}, ParseCase{"a in (x),b!=y", "a in (x),b!=y", ""},
        ParseCase{"a\t=\r\nb", "a=b", ""}, ParseCase{"v=1.2.3", "v=1.2.3", ""},
        ParseCase{"example.com/app=x", "example.com/app=x", ""},
        ParseCase{"a,", "", "label selector \"a,\": empty requirement"},
        ParseCase{",a", "", "label selector \",a\": empty requirement"},
        ParseCase{"a,,b", "", "label selector \"a,,b\": empty requirement"},
        ParseCase{"a in (b,(c))", "", "label selector \"a in (b,(c))\": nested parentheses"},
        ParseCase{"a in (b", "", "label selector \"a in (b\": unbalanced parentheses"},
        ParseCase{"a)", "", "label selector \"a)\": unbalanced parentheses"},
        ParseCase{"rank>abc", "", "label selector \"rank>abc\": \"rank>abc\" compares with an integer, got \"abc\""},
        ParseCase{"rank>-1", "", "label selector \"rank>-1\": invalid label value \"-1\": " + kValue},
        ParseCase{"rank>=1", "", "label selector \"rank>=1\": invalid label value \"=1\": " + kValue},
        ParseCase{"a!b", "",
                  "label selector \"a!b\": unsupported operator in \"a!b\" (use =, ==, !=, >, <, in, notin, or a "
                  "bare key)"},
        ParseCase{"!=x", "", "label selector \"!=x\": invalid label key \"=x\": " + kKeyName},
        ParseCase{"a b", "", "label selector \"a b\": unsupported requirement \"a b\""},
        ParseCase{"a exists", "", "label selector \"a exists\": unsupported requirement \"a exists\""},
        ParseCase{"a inx (b)", "", "label selector \"a inx (b)\": \"a inx (b)\" needs a parenthesized value set"},
        ParseCase{"a in b", "", "label selector \"a in b\": \"a in b\" needs a parenthesized value set"},
        ParseCase{"My.prefix/app=x", "", "label selector \"My.prefix/app=x\": invalid label key \"My.prefix/app\": " + kPrefix},
        ParseCase{"a..b/app=x", "", "label selector \"a..b/app=x\": invalid label key \"a..b/app\": " + kPrefix},
        ParseCase{"a/=x", "", "label selector \"a/=x\": invalid label key \"a/\": " + kKeyName},
        ParseCase{"a/b/c=x", "", "label selector \"a/b/c=x\": invalid label key \"a/b/c\": " + kKeyName},
        ParseCase{"a=b-", "", "label selector \"a=b-\": invalid label value \"b-\": " + kValue},
        ParseCase{"a=b_", "", "label selector \"a=b_\": invalid label value \"b_\": " + kValue},
        ParseCase{"a=b.", "", "label selector \"a=b.\": invalid label value \"b.\": " + kValue},
        ParseCase{"a=\x01", "", "label selector \"a=\\x01\": invalid label value \"\\x01\": " + kValue},
        ParseCase{n(63) + "=" + n(63, 'b'), n(63) + "=" + n(63, 'b'), ""},
        ParseCase{n(64) + "=x", "", "label selector \"" + n(64) + "=x\": invalid label key \"" + n(64) + "\": " + kKeyName},
        ParseCase{"x=" + n(64, 'b'), "", "label selector \"x=" + n(64, 'b') + "\": invalid label value \"" + n(64, 'b') + "\": " + kValue},
        ParseCase{n(253) + "/k=v", n(253) + "/k=v", ""},
        ParseCase{n(254) + "/k=v", "", "label selector \"" + n(254) + "/k=v\": invalid label key \"" + n(254) + "/k\": " + kPrefix},
        ParseCase{"a=\xc3\xa9", "", "label selector \"a=é\": only ASCII, with space, tab, CR or LF between tokens"},
        ParseCase{" \v ", "", "label selector \" \\v \": only ASCII, with space, tab, CR or LF between tokens"},
        ParseCase{"a=b\f", "", "label selector \"a=b\\f\": only ASCII, with space, tab, CR or LF between tokens"},
        // Reading order: parentheses over the whole text come before any term.
        ParseCase{"BAD KEY,(", "", "label selector \"BAD KEY,(\": unbalanced parentheses"}));

TEST(ParseTest, WrapsTheTermErrorAsItsCause) {
  auto sel = Parse("a,");
  // The full message already contains the term's text, so the inner error is looked up separately
  // here: it must remain reachable as the single cause, without the "label selector" prefix.
  ASSERT_FALSE(sel);
  ASSERT_EQ(sel.error().Causes().size(), 1u);
  EXPECT_EQ(sel.error().Causes()[0].Message(), "empty requirement");
}

TEST(ParseTest, StoresOperatorsAndValuesAsWritten) {
  auto sel = Parse("tier==web, x in (), a in (b,,b), !c, d");
  ASSERT_TRUE(sel);
  // Compares the fields directly, which the printed form cannot replace: "x in ()" would print the
  // same with no values as with one empty value. The repeated "b" and the empty entry between must
  // survive in order. The bare key is stored as "exists", with no values.
  EXPECT_EQ(sel->Requirements, (std::vector<Requirement>{{"tier", "=", {"web"}},
                                                         {"x", "in", {""}},
                                                         {"a", "in", {"b", "", "b"}},
                                                         {"c", "!", {}},
                                                         {"d", "exists", {}}}));
}

struct MatchCase {
  std::string selector;
  LabelSet labels;
  bool want;
};

class MatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, Matches) {
  const auto& c = GetParam();
  auto sel = Parse(c.selector);
  // A selector that does not parse stops the row here, so a typing slip in the table is not
  // mistaken for a failed match.
  ASSERT_TRUE(sel) << sel.error().Message();
  EXPECT_EQ(sel->Matches(c.labels), c.want);
}

// "rank>3" against "10" tells integer from text comparison, since "10" sorts before "3" as text.
// The label "-7" satisfies "rank<3": label values go straight to parseInt, without the rules that
// forbid a leading "-" in a selector. An absent key fails "in", "=" and the comparisons but passes
// "!=" and "notin". A label with an empty value still counts as present, so it satisfies "a" and
// fails "!a". Values are compared with case.
INSTANTIATE_TEST_SUITE_P(Table, MatchTest,
                         testing::Values(MatchCase{"", {}, true}, MatchCase{"", {{"a", "b"}}, true},
                                         MatchCase{"x in ()", {{"x", ""}}, true},
                                         MatchCase{"x in ()", {{"x", "y"}}, false}, MatchCase{"x in ()", {}, false},
                                         MatchCase{"rank>3", {{"rank", "10"}}, true},
                                         MatchCase{"rank>3", {{"rank", "3"}}, false},
                                         MatchCase{"rank>3", {{"rank", "abc"}}, false},
                                         MatchCase{"rank>3", {}, false},
                                         MatchCase{"rank<3", {{"rank", "-7"}}, true},
                                         MatchCase{"a!=b", {}, true}, MatchCase{"a notin (b)", {}, true},
                                         MatchCase{"a!=b", {{"a", "b"}}, false},
                                         MatchCase{"a notin (b,c)", {{"a", "d"}}, true},
                                         MatchCase{"a in (x),b!=y", {{"a", "x"}, {"b", "z"}}, true},
                                         MatchCase{"a in (x),b!=y", {{"a", "x"}, {"b", "y"}}, false},
                                         MatchCase{"a", {{"a", ""}}, true}, MatchCase{"!a", {{"a", ""}}, false},
                                         MatchCase{"!a", {{"b", ""}}, true}, MatchCase{"a=b", {{"a", "B"}}, false}));

TEST(RequirementTest, AnOperatorBuiltByHandNeverMatches) {
  // Parse would have stored "=" here. With "==" left in place, Matches finds no branch for it and
  // returns false even though the label fits, and String falls through to its last line and prints
  // the key alone.
  Requirement r{"a", "==", {"b"}};
  EXPECT_FALSE(r.Matches({{"a", "b"}}));
  EXPECT_EQ(r.String(), "a");
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::labels
