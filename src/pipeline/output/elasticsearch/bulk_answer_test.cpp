/*
 * Feeds small JSON bodies to readBulkAnswer and tells apart its three outcomes: a failed result
 * with a message of its own, a result marked unreadable, and an answer with a status and a reason
 * for each item. The event count passed beside the body decides whether an answer that reports
 * errors is complete.
 */
#include "pipeline/output/elasticsearch/bulk_answer.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(BulkAnswerTest, ReadsEveryItemInOrder) {
  auto r = readBulkAnswer(
      R"({"took":7,"errors":true,"items":[{"create":{"status":201}},)"
      R"({"create":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad field"}}},)"
      R"({"create":{"status":429,"error":{"reason":"busy"}}}]})",
      3);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->unreadable);
  EXPECT_EQ(r->answer.took, 7);
  EXPECT_TRUE(r->answer.errors);
  EXPECT_EQ(r->answer.statuses, (std::vector<int>{201, 400, 429}));
  // An item without an error still adds an empty reason, which keeps reasons and statuses at
  // matching positions.
  EXPECT_EQ(r->answer.reasons, (std::vector<std::string>{"", "bad field", "busy"}));
}

TEST(BulkAnswerTest, ErrorsWithTooFewItemsCannotSayWhichFailed) {
  auto r = readBulkAnswer(R"({"errors":true,"items":[{"create":{"status":400}}]})", 2);
  // The call itself fails here instead of setting the unreadable mark, so its message can give
  // both numbers: 1 item against 2 events.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bulk response reports errors but carries 1 items for 2 events");
  // Without errors the count of items is not checked.
  EXPECT_TRUE(readBulkAnswer(R"({"errors":false,"items":[]})", 2));
}

// Values a hostile or broken peer can send: none may reach an out-of-range
// conversion, and none may fail differently from "unreadable".
TEST(BulkAnswerTest, OddValuesReadAsZeroOrUnreadable) {
  struct Case {
    const char* body;
    bool unreadable;
    int status;
    int64_t took;
  } cases[] = {
      {"", true, 0, 0},
      {"[]", true, 0, 0},
      {"null", true, 0, 0},
      {"{\"items\":[{\"create\":{\"status\":1e300}}]}", false, 0, 0},
      {"{\"items\":[{\"create\":{\"status\":-5}}]}", false, 0, 0},
      {"{\"items\":[{\"create\":{\"status\":18446744073709551615}}]}", false, 0, 0},
      {"{\"items\":[{\"create\":{\"status\":\"201\"}}]}", false, 0, 0},
      {"{\"items\":[{\"create\":{\"status\":201.9}}]}", false, 201, 0},
      {"{\"took\":-1e308,\"items\":[{\"create\":[]}]}", false, 0, 0},
      {"{\"took\":9.5e18,\"items\":[7]}", false, 0, 0},
  };
  // In the table, 201.9 is cut to 201, not rounded, and 9.5e18 lies above the int64_t maximum of
  // about 9.22e18, so it reads as 0.
  for (const auto& c : cases) {
    auto r = readBulkAnswer(c.body, 1);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->unreadable, c.unreadable) << c.body;
    if (c.unreadable) continue;
    // An item of the wrong shape, such as 7 or an empty list, still takes one slot with status 0;
    // dropping it would shift the items after it onto the wrong events.
    ASSERT_EQ(r->answer.statuses.size(), 1u) << c.body;
    EXPECT_EQ(r->answer.statuses[0], c.status) << c.body;
    EXPECT_EQ(r->answer.took, c.took) << c.body;
  }
}

TEST(BulkAnswerTest, LongReasonsAreCut) {
  const std::string reason(10000, 'r');
  auto r = readBulkAnswer(
      R"({"errors":true,"items":[{"create":{"status":400,"error":{"reason":")" + reason + R"("}}}]})", 1);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->answer.reasons.size(), 1u);
  // The limit covers the kept text and the marker at its end together, well below the 10000 bytes
  // sent.
  EXPECT_LT(r->answer.reasons[0].size(), 4200u);
  EXPECT_TRUE(r->answer.reasons[0].ends_with("(truncated)"));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
