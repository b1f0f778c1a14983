/*
 * Checks the Interpreter alone, without the logging hook: a worked example in full, a table of
 * answers with their verdicts, and the building of failed-event records. The batches come from the
 * shared test helpers or, where a payload must be unreadable, are put together by hand. A fixed
 * clock makes the re-routed payloads comparable byte for byte.
 */
#include "pipeline/output/httpout/esbulk/interpret.h"

#include <gtest/gtest.h>

#include "core/text/text.h"
#include "pipeline/output/httpout/esbulk/esbulk_testutil.h"

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;

// The time that failed-event records are stamped with in these tests; it differs from the time
// inside the test records, so the two cannot be confused.
const core::WallTime kNow = core::text::ParseRFC3339("2024-05-06T07:09:00.25Z").value();

// Re-routing is on by default; pass an empty name to turn it off.
Interpreter interpreter(std::string failed = "failed-x") {
  return Interpreter({.FailedEventsDataStream = std::move(failed), .Now = [] { return kNow; }});
}

// Follows one rejected record all the way: took 30 becomes 0.03 seconds, record 0 is accepted, and
// record 1 is both dropped from its own stream and rebuilt for failed-x.
TEST(InterpretTest, WorkedExample) {
  auto b = batchOf({"ok", "bad"});
  auto [v, obs] = interpreter().Interpret(
      answer(200,
             R"({"took":30,"errors":true,"items":[{"create":{"status":201}},{"create":{"status":400,"error":{"reason":"failed to parse"}}}]})"),
      *b);
  EXPECT_EQ(v.Action, httpout::ActionAccept);
  EXPECT_EQ(v.Accepted, 1);
  EXPECT_EQ(v.Drop, std::vector<int>{1});
  EXPECT_EQ(v.Reason, "item-failures");
  EXPECT_TRUE(v.Validate(b->WireCount()).has_value());
  EXPECT_DOUBLE_EQ(obs.TookSeconds, 0.03);
  EXPECT_TRUE(obs.Parsed);
  EXPECT_EQ(obs.ItemFailures, 1);
  EXPECT_EQ(obs.FirstFailureStatus, 400);
  EXPECT_EQ(obs.FirstFailureReason, "failed to parse");
  ASSERT_TRUE(v.Secondary);
  EXPECT_EQ(v.Secondary->Partition, "failed-x");
  EXPECT_EQ(v.Secondary->Origin, "logs-a");
  ASSERT_EQ(v.Secondary->Records.size(), 1u);
  // The new record has its own action line and the fixed time as its timestamp. The original
  // document, with its own time, is kept whole as an escaped string in "message".
  EXPECT_EQ(v.Secondary->Records[0].Payload,
            "{\"create\":{}}\n"
            R"({"@timestamp":"2024-05-06T07:09:00.25Z","message":"{\"@timestamp\":\"2024-05-06T07:08:09.12Z\",)"
            R"(\"message\":\"bad\"}"})"
            "\n");
}

// The record is dropped with the same reason as before; only the Secondary is missing.
TEST(InterpretTest, WithoutFailedEventsStreamNoSecondary) {
  auto b = batchOf({"ok", "bad"});
  auto [v, obs] = interpreter("").Interpret(answer(200, itemsAnswer({201, 400})), *b);
  EXPECT_EQ(v.Reason, "item-failures");
  EXPECT_EQ(v.Drop, std::vector<int>{1});
  EXPECT_FALSE(v.Secondary);
}

// One row of the table below: an answer for a batch of `records` records and the verdict expected.
// `parsed` tells whether the body was read, which can be true for a retry as well.
struct Case {
  std::string name;
  int records;
  httpout::Response response;
  httpout::Action action;
  httpout::RetryClass retryClass;
  int accepted;
  std::vector<int> drop;
  std::string reason;
  bool parsed;
};

class InterpretCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterpretCaseTest, Verdict) {
  const Case& c = GetParam();
  std::vector<std::string> messages;
  for (int i = 0; i < c.records; ++i) messages.push_back("m" + std::to_string(i));
  auto b = batchOf(messages);
  auto [v, obs] = interpreter().Interpret(c.response, *b);
  // Compared through their names so that a failure prints words and not numbers.
  EXPECT_EQ(httpout::String(v.Action), httpout::String(c.action));
  EXPECT_EQ(v.RetryClass, c.retryClass);
  EXPECT_EQ(v.Accepted, c.accepted);
  EXPECT_EQ(v.Drop, c.drop);
  EXPECT_EQ(v.Reason, c.reason);
  EXPECT_EQ(obs.Parsed, c.parsed);
  // An answer that was not read must leave the observation at zero.
  if (!c.parsed) {
    EXPECT_EQ(obs.TookSeconds, 0);
    EXPECT_EQ(obs.ItemFailures, 0);
  }
  // Each verdict must also be consistent by the engine's own check for a batch of this size.
  EXPECT_TRUE(v.Validate(b->WireCount()).has_value()) << v.Validate(b->WireCount()).error().Message();
  // The Interpreter writes no log lines, so it leaves this flag to the hook.
  EXPECT_FALSE(v.Logged);
}

// The status is left unset, as no answer arrived; the error alone must decide the verdict.
httpout::Response transportFailure() {
  httpout::Response r;
  r.TransportErr = core::Error("connection refused");
  return r;
}

// Some rows differ in one detail only. EmptyMalformed and EmptyCutTruncated have the same empty
// body, and the cut-off flag alone changes the reason. ErrorsFalseAcceptedWhole has an item with
// status 400, yet "errors" is false and the count fits, so both records are accepted without a
// look at the items. In AllRejected the 409 counts as refused for good, unlike 429.
// RetryableIndexedAfterFailuresAreDropped begins with a 503, so no leading run is accepted and the
// indexed records 1 and 3 are dropped from the resend.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, InterpretCaseTest,
    ::testing::Values(
        Case{"Transport", 2, transportFailure(), httpout::ActionRetry, 0, 0, {}, "transport", false},
        Case{"TooLargeTwoRecordsSplit", 2, answer(413, ""), httpout::ActionSplit, 0, 0, {}, "too-large", false},
        Case{"TooLargeOneRecordOversized", 1, answer(413, ""), httpout::ActionOversizedSingle, 1, 0, {}, "too-large",
             false},
        Case{"ServerError", 2, answer(503, "busy"), httpout::ActionRetry, 1, 0, {}, "http-status", false},
        Case{"Unauthorized", 2, answer(401, ""), httpout::ActionRetry, 1, 0, {}, "http-status", false},
        // An answer that does not account for every record proves nothing
        // was indexed.
        Case{"NullProvesNothing", 2, answer(200, "null"), httpout::ActionRetry, 1, 0, {}, "items-mismatch", true},
        Case{"EmptyObjectProvesNothing", 2, answer(200, "{}"), httpout::ActionRetry, 1, 0, {}, "items-mismatch",
             true},
        Case{"ErrorsFalseOneItemShort", 2, answer(200, R"({"took":1,"errors":false,"items":[{"create":{"status":201}}]})"),
             httpout::ActionRetry, 1, 0, {}, "items-mismatch", true},
        Case{"ErrorsFalseNoItems", 2, answer(200, R"({"took":1,"errors":false})"), httpout::ActionRetry, 1, 0, {},
             "items-mismatch", true},
        Case{"EmptyMalformed", 2, answer(200, ""), httpout::ActionRetry, 1, 0, {}, "malformed-response", false},
        Case{"EmptyCutTruncated", 2, answer(200, "", true), httpout::ActionRetry, 1, 0, {}, "truncated-response",
             false},
        Case{"CutBodyTruncated", 2, answer(200, R"({"took":1,"errors":true,"items":[{"cr)", true),
             httpout::ActionRetry, 1, 0, {}, "truncated-response", false},
        Case{"ErrorsFalseAcceptedWhole", 2, answer(200, R"({"took":1,"errors":false,"items":[{"create":{"status":201}},{"create":{"status":400}}]})"),
             httpout::ActionAccept, 0, 2, {}, "", true},
        Case{"OneItemShort", 2, answer(200, itemsAnswer({400})), httpout::ActionRetry, 1, 0, {}, "items-mismatch",
             true},
        Case{"AllRejected", 2, answer(200, itemsAnswer({400, 409})), httpout::ActionAccept, 0, 0, {0, 1},
             "item-failures", true},
        // Refused for now: resent without what was indexed, or retried.
        Case{"RetryableResendWithoutIndexed", 3, answer(200, itemsAnswer({201, 429, 400})), httpout::ActionResend, 1,
             1, {}, "items-retryable", true},
        Case{"RetryableIndexedAfterFailuresAreDropped", 4, answer(200, itemsAnswer({503, 201, 400, 201})),
             httpout::ActionResend, 1, 0, {1, 3}, "items-retryable", true},
        Case{"RetryableNoneIndexedRetries", 2, answer(200, itemsAnswer({429, 400})), httpout::ActionRetry, 1, 0, {},
             "items-retryable", true},
        Case{"ServerErrorItemsRetry", 2, answer(200, itemsAnswer({500, 502})), httpout::ActionRetry, 1, 0, {},
             "items-retryable", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Both refusals count, and the first status is the first by position: 429, although 503 follows.
// No Secondary is built, since the whole failed part is posted again.
TEST(InterpretTest, RetryableObservation) {
  auto b = batchOf({"a", "b", "c"});
  auto [v, obs] = interpreter().Interpret(answer(200, itemsAnswer({201, 429, 503})), *b);
  EXPECT_EQ(obs.Retryable, 2);
  EXPECT_EQ(obs.FirstRetryableStatus, 429);
  EXPECT_FALSE(v.Secondary);
}

// Records 1 and 2 are named as failed, and record 0 must not appear although it reads well. Record
// 1 has a sound action line but a document that breaks off, so it is left out and only "c"
// remains. When record 1 is the only one named, the result is null.
TEST(DeriveSecondaryTest, LeavesOutRecordsThatDoNotParse) {
  std::vector<httpout::Record> rs(3);
  rs[0].Payload = record("a");
  rs[1].Payload = "{\"create\":{}}\n{\"message\":";
  rs[2].Payload = record("c");
  auto b = httpout::NewBatch("logs-a", 0, std::move(rs), 0);
  std::vector<int> failed{1, 2};
  auto sec = interpreter().deriveSecondary(*b, failed);
  ASSERT_TRUE(sec);
  ASSERT_EQ(sec->Records.size(), 1u);
  // The quotes are searched for in escaped form because the document sits inside a JSON string.
  EXPECT_NE(sec->Records[0].Payload.find("\\\"message\\\":\\\"c\\\""), std::string::npos);
  std::vector<int> broken{1};
  EXPECT_FALSE(interpreter().deriveSecondary(*b, broken));
}

// The broken record is still dropped and the reason stays the same: failing to rebuild a record
// for re-routing does not hold up the rest of the batch.
TEST(InterpretTest, FailedRecordsThatDoNotParseLeaveNoSecondary) {
  std::vector<httpout::Record> rs(2);
  rs[0].Payload = record("a");
  rs[1].Payload = "not json\n";
  auto b = httpout::NewBatch("logs-a", 0, std::move(rs), 0);
  auto [v, obs] = interpreter().Interpret(answer(200, itemsAnswer({201, 400})), *b);
  EXPECT_EQ(v.Reason, "item-failures");
  EXPECT_EQ(v.Drop, std::vector<int>{1});
  EXPECT_FALSE(v.Secondary);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk
