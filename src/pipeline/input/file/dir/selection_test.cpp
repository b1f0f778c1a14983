#include "pipeline/input/file/dir/selection.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pipeline/input/file/dir/glob.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

Pattern re(const std::string& s) { return std::make_shared<const re2::RE2>(s); }

TEST(SelectionTest, LeadingSlashIsDroppedAndTwoComponentsMakeItRecursive) {
  selector s = compile(Selection{.Root = "/r", .Glob = "/logs/*.log", .MaxDepth = 16});
  EXPECT_EQ(s.glob, "logs/*.log");
  EXPECT_EQ(s.globList, (std::vector<std::string>{"logs", "*.log"}));
  EXPECT_TRUE(s.recursive);
  EXPECT_TRUE(s.selects("/r/logs/a.log"));
  EXPECT_FALSE(s.selects("/r/other/a.log"));
  EXPECT_FALSE(s.selects("/r/a.log"));
}

TEST(SelectionTest, DoubleSlashGivesNoEmptyComponentAndRootIsKeptAsGiven) {
  selector s = compile(Selection{.Root = "/r/./x/", .Glob = "a//b"});
  EXPECT_EQ(s.globList, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.root, "/r/./x/");
}

struct SelectsCase {
  const char* name;
  Selection sel;
  const char* path;
  bool selected;
};

class SelectsTest : public ::testing::TestWithParam<SelectsCase> {};

TEST_P(SelectsTest, AnswersLikeAWalkWould) {
  const auto& c = GetParam();
  EXPECT_EQ(c.sel.Selector().Selects(c.path), c.selected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectsTest,
    ::testing::Values(
        SelectsCase{"OneComponentGlobInRoot", {.Root = "/r", .Glob = "*.log", .Recursive = true, .MaxDepth = 16},
                    "/r/a.log", true},
        SelectsCase{"OneComponentGlobNotInSubdirEvenRecursive",
                    {.Root = "/r", .Glob = "*.log", .Recursive = true, .MaxDepth = 16},
                    "/r/sub/a.log",
                    false},
        SelectsCase{"TwoComponentGlobDepthZero", {.Root = "/r", .Glob = "*/*.log", .MaxDepth = 0}, "/r/sub/a.log",
                    false},
        SelectsCase{"TwoComponentGlobDepthOne", {.Root = "/r", .Glob = "*/*.log", .MaxDepth = 1}, "/r/sub/a.log", true},
        SelectsCase{"TwoComponentGlobTwoDeep", {.Root = "/r", .Glob = "*/*.log", .MaxDepth = 16}, "/r/a/b/c.log",
                    false},
        SelectsCase{"NotRecursiveRefusesSubdir", {.Root = "/r", .Glob = "", .MaxDepth = 16}, "/r/sub/a.log", false},
        SelectsCase{"EmptyGlobPicksAll", {.Root = "/r", .Glob = "", .MaxDepth = 16}, "/r/anything", true},
        SelectsCase{"MatchWithSlashIsRecursive", {.Root = "/r", .Match = re("sub/.*\\.log$"), .MaxDepth = 16},
                    "/r/x/sub/a.log", true},
        SelectsCase{"MatchMakesGlobIrrelevant",
                    {.Root = "/r", .Glob = "*.txt", .Match = re("\\.log$"), .MaxDepth = 16},
                    "/r/a.log",
                    true},
        SelectsCase{"MatchWithoutSlashIsNotRecursive", {.Root = "/r", .Match = re("\\.log$"), .MaxDepth = 16},
                    "/r/sub/a.log", false},
        SelectsCase{"ExcludeWinsOverMatch",
                    {.Root = "/r", .Match = re("\\.log$"), .Exclude = re("^debug"), .MaxDepth = 16},
                    "/r/debug.log",
                    false},
        SelectsCase{"EmptyPatternsCountAsNone",
                    {.Root = "/r", .Glob = "*.log", .Match = re(""), .Exclude = re(""), .MaxDepth = 16},
                    "/r/a.log",
                    true},
        SelectsCase{"RootItself", {.Root = "/r", .MaxDepth = 16}, "/r", false},
        SelectsCase{"RootWithSlash", {.Root = "/r", .MaxDepth = 16}, "/r/", false},
        SelectsCase{"OutsideRoot", {.Root = "/r", .MaxDepth = 16}, "/other/a.log", false},
        SelectsCase{"EscapesByDots", {.Root = "/r", .MaxDepth = 16}, "/r/../x.log", false},
        SelectsCase{"RelativeAgainstAbsolute", {.Root = "r", .MaxDepth = 16}, "/r/a.log", false},
        SelectsCase{"MalformedGlobIsNo", {.Root = "/r", .Glob = "[a", .MaxDepth = 16}, "/r/a", false},
        SelectsCase{"StarMatchesDotNames", {.Root = "/r", .Glob = "*", .MaxDepth = 16}, "/r/.hidden", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectionTest, OffGlobGivesReasons) {
  selector s = compile(Selection{.Root = "/r", .Glob = "a*/[x/*.log"});
  EXPECT_EQ(s.offGlob({"ab"}, 1), "");
  EXPECT_EQ(s.offGlob({"b"}, 1), "\"a*\" does not match \"b\"");
  EXPECT_EQ(s.offGlob({"ab", "x"}, 2), "\"[x\" does not match \"x\". syntax error in pattern");
  EXPECT_EQ(s.offGlob({"ab", "x", "y", "z"}, 4), "deeper than the glob \"a*/[x/*.log\"");
  selector m = compile(Selection{.Root = "/r", .Glob = "a", .Match = re("x")});
  EXPECT_TRUE(m.globList.empty());
  EXPECT_EQ(m.offGlob({"q", "r", "s"}, 3), "");
}

TEST(SelectionTest, PicksReportsAMalformedGlob) {
  selector s = compile(Selection{.Root = "/r", .Glob = "a[", .MaxDepth = 16});
  auto p = s.picks("a");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(core::Is(p.error(), ErrBadPattern));
}

TEST(RelPathTest, BehavesLikeALexicalRelativePath) {
  EXPECT_EQ(*RelPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*RelPath("/a/b", "/a/b"), ".");
  EXPECT_EQ(*RelPath("/a/b/", "/a/b/./c"), "c");
  EXPECT_EQ(*RelPath("/a/b", "/a/c"), "../c");
  EXPECT_EQ(*RelPath("/a/b", "/"), "../..");
  EXPECT_EQ(*RelPath("/", "/x"), "x");
  EXPECT_EQ(*RelPath("a", "a/b"), "b");
  EXPECT_EQ(*RelPath(".", "b"), "b");
  EXPECT_FALSE(RelPath("/a", "b").has_value());
  EXPECT_FALSE(RelPath("../a", "b").has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
