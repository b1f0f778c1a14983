/*
 * Checks the merge rules on records that mix set and empty fields, and that the receiver keeps its
 * values.
 */
#include "pipeline/annotations.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(EventAnnotationsTest, OverrideTakesEveryFieldSetInTheOther) {
  EventAnnotations mine{"src", "type", "idx", "host", "out"};
  EventAnnotations other{"", "t2", "", "h2", ""};
  // Only Type and Host are set in the other record, so just those two change; its empty texts
  // erase nothing.
  EXPECT_EQ(mine.Override(other), (EventAnnotations{"src", "t2", "idx", "h2", "out"}));
  EXPECT_EQ(mine, (EventAnnotations{"src", "type", "idx", "host", "out"}));  // receiver unchanged
  EXPECT_EQ(mine.Override(EventAnnotations{}), mine);
}

TEST(EventAnnotationsTest, OverrideNotSetOnlyFillsGaps) {
  EventAnnotations mine{"src", "", "idx", "", ""};
  EventAnnotations other{"s2", "t2", "", "h2", "o2"};
  // Source is set on both sides and stays "src", while the empty Type, Host and Output are filled.
  EXPECT_EQ(mine.OverrideNotSet(other), (EventAnnotations{"src", "t2", "idx", "h2", "o2"}));
  EXPECT_EQ(mine.Index, "idx");
}

TEST(EventAnnotationsTest, WithSourceReplacesOnlyTheSource) {
  EventAnnotations mine{"src", "type", "idx", "host", "out"};
  EXPECT_EQ(mine.WithSource("new"), (EventAnnotations{"new", "type", "idx", "host", "out"}));
  // An empty source is stored as given rather than ignored as unset.
  EXPECT_EQ(mine.WithSource(""), (EventAnnotations{"", "type", "idx", "host", "out"}));
  EXPECT_EQ(mine.Source, "src");
}

}}  // namespace
}  // namespace quorvand::pipeline
