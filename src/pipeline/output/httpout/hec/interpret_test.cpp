/*
 * Checks which verdict the Interpreter gives for an answer and a batch, and what the helpers
 * report about the rejected record. A table of cases feeds one parameterised test that compares
 * each verdict field and then asks the engine's own Validate whether the verdict fits the batch
 * size. Separate tests cover what the table does not hold: a transport error, the bytes of
 * redirected records and the helpers' fallbacks. The expected reasons are written out as text, so
 * changing a token in the header makes a test fail.
 */
#include "pipeline/output/httpout/hec/interpret.h"

#include <gtest/gtest.h>

#include "pipeline/output/httpout/hec/hec_testutil.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::answer;
using testing::batchOf;
using testing::batchOfIndexes;

// Events e0, e1 and so on without an index member, for the cases where the index plays no part.
std::vector<std::string> records(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(R"({"event":"e)" + std::to_string(i) + R"("})");
  return out;
}

// One row of the table: the answer, the batch it is about, the configured behavior, and then the
// verdict expected. Rows are filled by position, so a new field belongs at the end, with a
// default, or each row has to change.
struct Case {
  std::string name;
  int status;
  std::string body;
  std::shared_ptr<httpout::Batch> batch;
  IncorrectIndexBehavior behavior;
  // Expected verdict.
  httpout::Action action;
  // Number of leading records that are settled, which is also the position of the rejected record
  // in drop and redirect verdicts.
  int accepted;
  std::vector<int> drop;
  // Positions only. The rewritten bytes are checked in RedirectReplacesWithTheStrippedRecords.
  std::vector<int> replaced;
  std::string reason;
  // No row sets this, since each row has an answer; the transport class has its own test.
  httpout::RetryClass retryClass = kClassAnswer;
};

class InterpretTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterpretTest, Verdict) {
  const Case& c = GetParam();
  Interpreter in{c.behavior};
  httpout::TransitionResult v = in.Interpret(answer(c.status, c.body), *c.batch);
  EXPECT_EQ(v.Action, c.action) << httpout::String(v.Action);
  EXPECT_EQ(v.Accepted, c.accepted);
  EXPECT_EQ(v.Drop, c.drop);
  // Reduces the replacements to their positions, in order, so they can be compared with the row in
  // one step.
  std::vector<int> replaced;
  for (const auto& r : v.Replace) replaced.push_back(r.Index);
  EXPECT_EQ(replaced, c.replaced);
  EXPECT_EQ(v.Reason, c.reason);
  // The class has a meaning only for a retry, so other verdicts are not held to a value.
  if (v.Action == httpout::ActionRetry) {
    EXPECT_EQ(v.RetryClass, c.retryClass);
  }
  // Every verdict is one the engine accepts.
  auto valid = v.Validate(c.batch->WireCount());
  // The error is read only when the check fails, because the streamed part of the macro runs only
  // then.
  EXPECT_TRUE(valid.has_value()) << valid.error().Message();
}

// Short names keep the rows below readable. A constant named R does not clash with raw strings, as
// the prefix counts only when a quotation mark follows it directly.
const auto R = IncorrectIndexBehavior::RedirectToDefault;
const auto D = IncorrectIndexBehavior::Drop;
const auto T = IncorrectIndexBehavior::Retry;

// Rows that differ in one input show where a rule turns. Bare code 5 splits 3 records but drops a
// lone one. Code 6 with number 2 resends a batch of 5 and accepts a batch of 3, as position 2 is
// its last. Code 7 with number 2 means position 1: for a, bad, b, bad, c the accepted count is 1
// and positions 1 and 3 are dropped or replaced. A missing index is retried at position 0, but at
// position 1 it accepts the record before and resends the rest without edits.
INSTANTIATE_TEST_SUITE_P(
    Answers, InterpretTest,
    ::testing::Values(
        Case{"Success", 200, R"({"text":"Success","code":0})", batchOf(records(3)), R, httpout::ActionAccept, 3, {},
             {}, ""},
        Case{"OkEmptyBody", 200, "", batchOf(records(2)), R, httpout::ActionAccept, 2, {}, {},
             "accepted-unparseable-body"},
        Case{"OkWithoutCode", 200, R"({"text":"x"})", batchOf(records(2)), R, httpout::ActionAccept, 2, {}, {},
             "accepted-without-code"},
        Case{"OkWithCode9", 200, R"({"code":9})", batchOf(records(2)), R, httpout::ActionRetry, 0, {}, {},
             "http-error"},
        Case{"TooLargeSingle", 413, "", batchOf(records(1)), R, httpout::ActionOversizedSingle, 0, {}, {},
             "too-large"},
        Case{"TooLargeMany", 413, "", batchOf(records(2)), R, httpout::ActionSplit, 0, {}, {}, "too-large"},
        Case{"Code5Many", 400, R"({"code":5})", batchOf(records(3)), R, httpout::ActionSplit, 0, {}, {}, "too-large"},
        Case{"Code5Single", 400, R"({"code":5})", batchOf(records(1)), R, httpout::ActionAccept, 0, {0}, {},
             "skip-invalid-event"},
        Case{"Code6Middle", 400, R"({"code":6,"invalid-event-number":2})", batchOf(records(5)), R,
             httpout::ActionResend, 2, {2}, {}, "skip-invalid-event"},
        Case{"Code6Last", 400, R"({"code":6,"invalid-event-number":2})", batchOf(records(3)), R,
             httpout::ActionAccept, 2, {2}, {}, "skip-invalid-event"},
        Case{"Code12", 400, R"({"code":12,"invalid-event-number":0})", batchOf(records(2)), R,
             httpout::ActionResend, 0, {0}, {}, "skip-invalid-event"},
        Case{"Code13", 400, R"({"code":13,"invalid-event-number":1})", batchOf(records(2)), R,
             httpout::ActionAccept, 1, {1}, {}, "skip-invalid-event"},
        Case{"Code15", 400, R"({"code":15,"invalid-event-number":1})", batchOf(records(3)), R,
             httpout::ActionResend, 1, {1}, {}, "skip-invalid-event"},
        // An event number past the batch: a larger batch is halved, a lone
        // record is the one meant.
        Case{"PastTheBatchSplits", 400, R"({"code":6,"invalid-event-number":9})", batchOf(records(3)), R,
             httpout::ActionSplit, 0, {}, {}, "invalid-event-number-out-of-range"},
        Case{"PastTheBatchSingle", 400, R"({"code":6,"invalid-event-number":9})", batchOf(records(1)), R,
             httpout::ActionAccept, 0, {0}, {}, "skip-invalid-event"},
        Case{"NegativeNumber", 400, R"({"code":6,"invalid-event-number":-1})", batchOf(records(3)), R,
             httpout::ActionRetry, 0, {}, {}, "negative-invalid-event-number"},
        Case{"Code7CountsFromOne", 400, R"({"code":7,"invalid-event-number":1})", batchOfIndexes({"bad", "ok"}), D,
             httpout::ActionResend, 0, {0}, {}, "incorrect-index-drop"},
        Case{"Code7Drop", 400, R"({"code":7,"invalid-event-number":2})",
             batchOfIndexes({"a", "bad", "b", "bad", "c"}), D, httpout::ActionResend, 1, {1, 3}, {},
             "incorrect-index-drop"},
        Case{"Code7DropToTheEnd", 400, R"({"code":7,"invalid-event-number":2})", batchOfIndexes({"a", "bad", "bad"}),
             D, httpout::ActionAccept, 1, {1, 2}, {}, "incorrect-index-drop"},
        Case{"Code7Redirect", 400, R"({"code":7,"invalid-event-number":2})",
             batchOfIndexes({"a", "bad", "b", "bad", "c"}), R, httpout::ActionResend, 1, {}, {1, 3},
             "incorrect-index-redirect"},
        Case{"Code7Retry", 400, R"({"code":7,"invalid-event-number":2})", batchOfIndexes({"a", "bad"}), T,
             httpout::ActionRetry, 0, {}, {}, "incorrect-index-retry"},
        Case{"Code7NoIndexFirst", 400, R"({"code":7,"invalid-event-number":1})", batchOfIndexes({"", "a"}), R,
             httpout::ActionRetry, 0, {}, {}, "incorrect-index-unrepairable"},
        Case{"Code7NoIndexLater", 400, R"({"code":7,"invalid-event-number":2})", batchOfIndexes({"a", "", "b"}), R,
             httpout::ActionResend, 1, {}, {}, "incorrect-index-unrepairable"},
        Case{"Code7UndecodableRejected", 400, R"({"code":7,"invalid-event-number":1})",
             batchOf({"{not json", R"({"event":"x"})"}), D, httpout::ActionRetry, 0, {}, {},
             "undecodable-failed-record"},
        Case{"Code7UndecodableLater", 400, R"({"code":7,"invalid-event-number":1})",
             batchOf({R"({"event":"x","index":"bad"})", "{not json"}), R, httpout::ActionRetry, 0, {}, {},
             "undecodable-record"},
        Case{"Code10", 400, R"({"code":10})", batchOf(records(2)), R, httpout::ActionRetry, 0, {}, {}, "http-error"},
        Case{"BadRequestUnparseable", 400, "oops", batchOf(records(2)), R, httpout::ActionRetry, 0, {}, {},
             "http-error"},
        Case{"Busy", 503, R"({"text":"Server is busy","code":9})", batchOf(records(2)), R, httpout::ActionRetry, 0,
             {}, {}, "http-error"},
        Case{"Forbidden", 403, R"({"text":"Invalid token","code":4})", batchOf(records(1)), R, httpout::ActionRetry,
             0, {}, {}, "http-error"}),
    [](const auto& info) { return info.param.name; });

TEST(InterpretTest, TransportErrorIsRetryClassZero) {
  httpout::Response r;
  // Status and body stay at their defaults; the error alone has to decide the verdict.
  r.TransportErr = core::Error("connection refused");
  httpout::TransitionResult v = Interpreter{}.Interpret(r, *batchOf(records(2)));
  EXPECT_EQ(v.Action, httpout::ActionRetry);
  // The one retry of this class. The other retries come from an answer and have kClassAnswer.
  EXPECT_EQ(v.RetryClass, kClassTransport);
  EXPECT_EQ(v.Reason, "transport");
}

TEST(InterpretTest, RedirectReplacesWithTheStrippedRecords) {
  // Positions 1 and 3 share the rejected index, with records of other indexes before, between and
  // after them.
  auto b = batchOfIndexes({"a", "bad", "b", "bad", "c"});
  httpout::TransitionResult v =
      Interpreter{R}.Interpret(answer(400, R"({"code":7,"invalid-event-number":2})"), *b);
  ASSERT_EQ(v.Replace.size(), 2u);
  // The index member is gone together with its comma, and the members around it keep their order
  // and bytes.
  EXPECT_EQ(v.Replace[0].Payload, R"({"event":"e1","host":"h"})");
  EXPECT_EQ(v.Replace[1].Payload, R"({"event":"e3","host":"h"})");
  // Applies the verdict as a resend would: position 0 is removed as accepted and the replacements
  // go in. Their positions 1 and 3 still refer to the original batch, not to the shortened one.
  auto next = b->WithEdits(std::vector<int>{0}, v.Replace);
  ASSERT_TRUE(next.has_value());
  // Records follow one another without a separator. Here e2 and e4 keep their index, since only
  // the rejected one is stripped.
  EXPECT_EQ((*next)->Payload(), R"({"event":"e1","host":"h"}{"event":"e2","index":"b","host":"h"})"
                                R"({"event":"e3","host":"h"}{"event":"e4","index":"c","host":"h"})");
}

TEST(InterpretTest, RejectedRecordHelpers) {
  auto b = batchOf({R"({"event":"x","index":"a"})", R"({"event":"y","index":"bad","sourcetype":"app","host":"h"})"});
  // Code 7 counts from 1, so this names position 1, the record with the index bad.
  auto r = answer(400, R"({"code":7,"invalid-event-number":2})");
  EXPECT_EQ(rejectedPosition(r, *b), 1);
  EXPECT_EQ(rejectedIndex(r, *b).index, "bad");
  // The text starts with a space, leaves out source because the record has none, and ignores host,
  // which is not among the listed names.
  EXPECT_EQ(describeIncorrectIndex(r, *b), R"( index="bad" sourcetype="app")");
  // Out of range and negative numbers point at the first record.
  EXPECT_EQ(rejectedPosition(answer(400, R"({"code":6,"invalid-event-number":9})"), *b), 0);
  EXPECT_EQ(rejectedPosition(answer(400, R"({"code":6,"invalid-event-number":-4})"), *b), 0);
  auto undecodable = batchOf({"{bad"});
  // In this batch of one, number 2 gives position 1, which is past the end. The helper falls back
  // to position 0, whose bytes do not decode.
  EXPECT_FALSE(rejectedEvent(r, *undecodable).has_value());
  // Failure to decode gives an empty text and no error, so a log line can append it in either
  // case.
  EXPECT_EQ(describeIncorrectIndex(r, *undecodable), "");
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
