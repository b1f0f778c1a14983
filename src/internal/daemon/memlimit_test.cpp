/*
 * Checks the cgroup search, the limit-file parser, the 95 % rule, controller matching and the
 * operator's override. The search cases build a small cgroup tree in a temporary directory and
 * pass its membership file and root to cgroupMemoryLimit, so the host's own cgroups do not affect
 * the result. The override test instead works on process-wide state: the environment, the log and
 * the stored limit.
 */
#include "internal/daemon/memlimit.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::TempDir;

// An empty limit means the search must find nothing; file is then not compared.
struct LimitCase {
  const char* name;
  std::string membership;
  std::map<std::string, std::string> files;  // below the cgroup root
  std::optional<int64_t> limit;
  std::string file;  // below the cgroup root
};

TEST(MemoryLimitTest, FindsTheTightestLimitOfTheHierarchy) {
  // Several cases pin down a choice between two files: the smaller value wins at whatever depth, a
  // tie goes to the deeper group, and the unified hierarchy beats v1 even when its limit is larger
  // (300 against 100).
  const LimitCase cases[] = {
      {"V2RootMax", "0::/\n", {{"memory.max", "max\n"}}, std::nullopt, ""},
      {"V2Nested", "0::/a/b\n", {{"a/b/memory.max", "2147483648\n"}, {"a/memory.max", "1073741824\n"}}, 1073741824,
       "a/memory.max"},
      {"V2TieReportsDeeper", "0::/a\n", {{"a/memory.max", "500"}, {"memory.max", "500"}}, 500, "a/memory.max"},
      {"V1MissingPathWalksToRoot", "4:memory:/gone/deeper\n", {{"memory/memory.limit_in_bytes", "200\n"}}, 200,
       "memory/memory.limit_in_bytes"},
      {"V1UnlimitedIgnored", "4:cpu,memory:/\n", {{"memory/memory.limit_in_bytes", "9223372036854771712"}},
       std::nullopt, ""},
      {"V2WinsOverV1WhateverTheOrder", "0::/\n4:memory:/\n",
       {{"memory.max", "300"}, {"memory/memory.limit_in_bytes", "100"}}, 300, "memory.max"},
      {"V2WinsWhenSecond", "4:memory:/\n0::/\n", {{"memory.max", "300"}, {"memory/memory.limit_in_bytes", "100"}},
       300, "memory.max"},
      {"ControllerMustMatchExactly", "4:memoryx:/\n", {{"memory/memory.limit_in_bytes", "100"}}, std::nullopt, ""},
      {"MalformedAndZero", "0::/a\n", {{"a/memory.max", "12x"}, {"memory.max", "0"}}, std::nullopt, ""},
      {"LinesWithoutTwoColonsSkipped", "garbage\n0::/\n", {{"memory.max", "4096"}}, 4096, "memory.max"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's limit files from being found by the next.
    TempDir dir;
    auto root = dir.path() / "cg";
    std::filesystem::create_directories(root);
    auto membership = dir.Write("cgroup", c.membership);
    for (const auto& [rel, content] : c.files) dir.Write("cg/" + rel, content);
    auto got = cgroupMemoryLimit(membership.string(), root.string());
    // An assertion rather than an expectation, because the lines below dereference both optionals.
    // The first mismatch therefore ends the whole table.
    ASSERT_EQ(got.has_value(), c.limit.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->limit, *c.limit) << c.name;
    // Compares the exact string, so this also holds joinPath to its normalised form without
    // doubled slashes.
    EXPECT_EQ(got->file, (root / c.file).string()) << c.name;
  }
}

TEST(MemoryLimitTest, UnreadableMembershipFindsNothing) {
  EXPECT_FALSE(cgroupMemoryLimit("/nonexistent/cgroup", "/sys/fs/cgroup").has_value());
}

TEST(MemoryLimitTest, LimitFileBounds) {
  TempDir dir;
  // 1152921504606846975 is 2^60-1, the largest value accepted; the next number up is already
  // refused.
  struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"1", 1}, {" 99 \n", 99}, {"1152921504606846975", 1152921504606846975},
               {"1152921504606846976", std::nullopt}, {"-5", std::nullopt}, {"max", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    auto f = dir.Write("limit", c.text);
    EXPECT_EQ(readCgroupLimit(f.string()), c.want) << c.text;
  }
}

TEST(MemoryLimitTest, SoftLimitIsNinetyFivePercentAfterTruncation) {
  EXPECT_EQ(softLimitFor(200), 190);
  // 150 / 100 truncates to 1 before the multiplication, hence 95 and not 142.
  EXPECT_EQ(softLimitFor(150), 95);
  EXPECT_EQ(softLimitFor(99), 0);
}

TEST(MemoryLimitTest, HasControllerMatchesWholeElements) {
  EXPECT_TRUE(hasController("cpu,memory", "memory"));
  EXPECT_TRUE(hasController("memory", "memory"));
  // A prefix or substring search would accept "memory2". The empty list below counts as one empty
  // element, which does not equal the name.
  EXPECT_FALSE(hasController("memory2,cpu", "memory"));
  EXPECT_FALSE(hasController("", "memory"));
}

TEST(MemoryLimitTest, OperatorSettingDisablesTheSearch) {
  testsupport::ScopedEnv env(kMemoryLimitEnv, "12345");
  testsupport::LogCapture cap(std::map<std::string, std::string>{{"", "debug"}});
  // Cleared first so that the 12345 checked below can only come from configureMemoryLimit. The
  // capture runs at debug level because the counted message is logged there.
  SetSoftMemoryLimit(0);
  configureMemoryLimit();
  EXPECT_EQ(SoftMemoryLimit(), 12345);
  EXPECT_EQ(cap.Count("cgroup is not consulted"), 1);
}

}}  // namespace
}  // namespace quorvand::internal::daemon
