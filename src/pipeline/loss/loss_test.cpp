/*
 * Compares whole tags, leading blank included, for every function of the module.
 */
#include "pipeline/loss/loss.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::loss {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(LossTagTest, EveryFormHasTheOneShape) {
  // An empty key drops the value as well, hence "ignored" does not appear. "v w" keeps its blank
  // because tag replaces nothing, while in the Input row "]" and the tab after it each become a
  // "_" of their own.
  const std::pair<std::string, const char*> cases[] = {
      {Bytes("vanished", 1234), " [loss=vanished bytes=1234]"},
      {Bytes("compressed_undelivered", -5), " [loss=compressed_undelivered bytes=-5]"},
      {Events("output_dropped", 0), " [loss=output_dropped events=0]"},
      {Events("output_dropped", INT64_MIN), " [loss=output_dropped events=-9223372036854775808]"},
      {tag("position_not_saved", "", ""), " [loss=position_not_saved]"},
      {tag("position_not_saved", "", "ignored"), " [loss=position_not_saved]"},
      {tag("r", "k", "v w"), " [loss=r k=v w]"},
      {Input("unit_unread", "pod [a]\tb\nc\rd"), " [loss=unit_unread input=pod__a__b_c_d]"},
      {Input("tail_unread", "plain"), " [loss=tail_unread input=plain]"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}}  // namespace
}  // namespace quorvand::pipeline::loss
