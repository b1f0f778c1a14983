/*
 * Checks cleaning, joining and the one-element rule on fixed texts.
 */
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
  // Before cleaning, the joined text is "/var/lib//x/".
  EXPECT_EQ(SlashJoin({"", "/var/lib/", "", "x/"}), "/var/lib/x");
  // Joining does not confine the result to its first part: in "root/../../etc" one ".." cancels
  // "root" and the other stays.
  EXPECT_EQ(SlashJoin({"root", "../../etc"}), "../etc");
}

TEST(SlashPathTest, PlainPathElementIsOneElementOfAPath) {
  for (std::string_view ok : {"app", "a.b", "..x", "x..", "...", "-", "ns_name_0a1b"}) EXPECT_TRUE(PlainPathElement(ok)) << ok;
  // The text with a NUL is given its length, 3, because a view made from the bare literal would
  // end at the NUL and read as the plain name "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("../x/app"), std::string_view("/abs/app"), std::string_view("a/b"),
                               std::string_view("app/"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(PlainPathElement(bad)) << bad;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core
