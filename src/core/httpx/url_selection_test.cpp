#include "core/httpx/url_selection.h"

#include <gtest/gtest.h>

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(ParseURLSelectionTest, KnownModesInAnyCase) {
  struct {
    const char* text;
    const char* mode;
  } cases[] = {
      {"", "random"},
      {"random", "random"},
      {"RANDOM", "random"},
      {"round-robin", "round-robin"},
      {"Round-Robin", "round-robin"},
      {"random-with-round-robin", "random-with-round-robin"},
      {"Random-With-Round-Robin", "random-with-round-robin"},
  };
  for (const auto& c : cases) {
    auto got = ParseURLSelection(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.mode) << c.text;
  }
}

TEST(ParseURLSelectionTest, UnknownModeNamesTheTextAsWrittenAndTheChoices) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"RoundRobin", R"(invalid URL selection "RoundRobin" (supported: random, round-robin, random-with-round-robin))"},
      // Blanks are not trimmed: the text must be one of the words.
      {" random", R"(invalid URL selection " random" (supported: random, round-robin, random-with-round-robin))"},
      {"first\n", R"(invalid URL selection "first\n" (supported: random, round-robin, random-with-round-robin))"},
  };
  for (const auto& c : cases) {
    auto got = ParseURLSelection(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}}  // namespace
}  // namespace quorvand::core::httpx
