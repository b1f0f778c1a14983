/*
 * Runs GlobMatch over a table of patterns and names, expecting for each row either a yes or no
 * answer or ErrBadPattern. Rows are separate tests, so a failing one does not hide the rest.
 */
#include "pipeline/input/file/dir/glob.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

// When bad is set the pattern must be refused and match is not looked at.
struct GlobCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad;
};

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, MatchesAsAShellPatternThatNeverCrossesASlash) {
  const GlobCase& c = GetParam();
  auto m = GlobMatch(c.pattern, c.name);
  // A refused pattern has no value, so the test returns before *m is read below; the assertion
  // likewise leaves before m.error() is asked of a result that holds a value.
  if (c.bad) {
    ASSERT_FALSE(m.has_value()) << c.pattern;
    EXPECT_TRUE(core::Is(m.error(), ErrBadPattern));
    return;
  }
  ASSERT_TRUE(m.has_value()) << c.pattern << ": " << m.error().Message();
  EXPECT_EQ(*m, c.match) << c.pattern << " vs " << c.name;
}

// Rows are numbered by position in the test names, so a new one belongs at the end. "*x" on "xxx"
// shows the last chunk moving on: x fits at the first two places but leaves "xx", then "x", and
// only the third uses up the name. "zz[" on "a" fails as malformed although its first letter
// already differs, since syntax is checked before matching. "[a-b-c]" is bad because the dash
// after the range a-b would have to start a new member, which needs an escape. "?" takes "é"
// whole, though it is two bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobTest,
    ::testing::Values(GlobCase{"abc", "abc", true, false}, GlobCase{"*", "abc", true, false},
                      GlobCase{"*c", "abc", true, false}, GlobCase{"a*", "a", true, false},
                      GlobCase{"a*", "abc", true, false}, GlobCase{"a*", "ab/c", false, false},
                      GlobCase{"a*/b", "abc/b", true, false}, GlobCase{"a*/b", "a/c/b", false, false},
                      GlobCase{"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
                      GlobCase{"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
                      GlobCase{"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
                      GlobCase{"a*b?c*x", "abxbbxdbxebxczzx", true, false},
                      GlobCase{"a*b?c*x", "abxbbxdbxebxczzy", false, false},
                      GlobCase{"*.log", "app.log", true, false}, GlobCase{"*.log", ".hidden.log", true, false},
                      GlobCase{"*.log", "sub/app.log", false, false}, GlobCase{"*/*.log", "sub/app.log", true, false},
                      GlobCase{"**.log", "a.log", true, false}, GlobCase{"**.log", "x/a.log", false, false},
                      GlobCase{"?", "/", false, false}, GlobCase{"?", "é", true, false},
                      GlobCase{"ab[c]", "abc", true, false}, GlobCase{"ab[b-d]", "abc", true, false},
                      GlobCase{"ab[e-g]", "abc", false, false}, GlobCase{"ab[^c]", "abc", false, false},
                      GlobCase{"ab[^b-d]", "abe", true, false}, GlobCase{"a\\*b", "a*b", true, false},
                      GlobCase{"a\\*b", "ab", false, false}, GlobCase{"a?b", "a☺b", true, false},
                      GlobCase{"a[^a]b", "a☺b", true, false}, GlobCase{"[\\]a]", "]", true, false},
                      GlobCase{"[\\-]", "-", true, false}, GlobCase{"[x\\-]", "z", false, false},
                      GlobCase{"[", "a", false, true}, GlobCase{"[^", "a", false, true},
                      GlobCase{"[^bc", "a", false, true}, GlobCase{"a[", "a", false, true},
                      GlobCase{"a[", "x", false, true}, GlobCase{"[]a]", "]", false, true},
                      GlobCase{"[-]", "-", false, true}, GlobCase{"[x-]", "x", false, true},
                      GlobCase{"[a-b-c]", "a", false, true}, GlobCase{"\\", "a", false, true},
                      GlobCase{"*x\\", "zzz", false, true}, GlobCase{"zz[", "a", false, true},
                      GlobCase{"*x", "xxx", true, false}));

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
