#include "core/slashpath.h"

#include <gtest/gtest.h>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(SlashPathTest, CleanAndJoin) {
  EXPECT_EQ(SlashClean(""), ".");
  EXPECT_EQ(SlashClean("/"), "/");
  EXPECT_EQ(SlashClean("/a//b/../c/"), "/a/c");
  EXPECT_EQ(SlashClean("a/.."), ".");
  EXPECT_EQ(SlashJoin({}), ".");
  EXPECT_EQ(SlashJoin({"/", "docker", "logs"}), "/docker/logs");
  EXPECT_EQ(SlashJoin({"", "/var/lib/", "", "x/"}), "/var/lib/x");
  EXPECT_EQ(SlashJoin({"root", "../../etc"}), "../etc");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core
