/*
 * Checks the log lines, verdict fields and index memory that result when an interpretHook handles
 * one collector answer for one batch. Each test builds a batch, passes it with a made-up answer to
 * a hook from the fixture, then reads the captured log text and the counters of the shared
 * RejectedIndexes. A fake clock moves the memory's window forward without waiting. Tests that need
 * a probe must first reject the index, then advance the clock by the whole window, then run
 * repairAtPublish on the very record that goes into the batch.
 */
#include "pipeline/output/httpout/hec/hook.h"

#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "pipeline/output/httpout/hec/hec_testutil.h"
#include "pipeline/output/httpout/hec/probe_mark.h"
#include "pipeline/output/httpout/hec/repair.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::answer;
using testing::batchOf;
using testing::batchOfIndexes;

constexpr std::string_view kComponent = "quorvand/pipeline/output/splunk";
// Code 7 counts events from 1, so number 2 names position 1, which holds the index bad in each
// batch posted with this answer.
const std::string kCode7At2 = R"({"code":7,"invalid-event-number":2})";

class HookTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs_{std::string(kComponent), "debug"};
  core::FakeClock clock_;
  // Must stay below clock_: members are initialised in declaration order and the memory is built
  // with the clock. The window of 300 seconds appears as 5m0s in the log lines, and there is room
  // for 256 indexes.
  std::shared_ptr<RejectedIndexes> mem_ = std::make_shared<RejectedIndexes>(300s, 256, clock_);

  // Builds a new hook on each call, so tests carry state from one answer to the next through the
  // memory they pass in.
  interpretHook hook(IncorrectIndexBehavior b, std::shared_ptr<RejectedIndexes> mem) {
    return interpretHook(Interpreter{b}, core::log::ForName(kComponent).WithPrefix("output=\"splunk\" "),
                         std::move(mem));
  }
};

TEST_F(HookTest, RememberingLineWithTheWindowAndTheLossTag) {
  // Position 1 is rejected and position 3 has the same index, so the drop list is 1 and 3 and the
  // line must say events=2.
  auto b = batchOfIndexes({"a", "bad", "b", "bad"});
  auto v = hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, kCode7At2), *b);
  EXPECT_TRUE(v.Logged);
  EXPECT_EQ(v.Reason, "incorrect-index-drop");
  EXPECT_EQ(logs_.Count(
                "WARN",
                "output=\"splunk\" the HEC rejected an event's index (status=400, partition=\"p\" index=\"bad\" "
                "body=\"{\\\"code\\\":7,\\\"invalid-event-number\\\":2}\"): dropping the flagged events from the "
                "batch (acknowledged with it); remembering the index for 5m0s, its events are handled the same way "
                "as they arrive, without a failed request first, and then one event tries the index again "
                "[loss=incorrect_index events=2]"),
            1)
      << logs_.Text();
  // Both dropped events share one index, so they take one entry.
  EXPECT_EQ(mem_->size(), 1);
}

TEST_F(HookTest, NotRememberingLineWhenTheMemoryIsFull) {
  // Takes all 256 places with i0 to i255, so bad finds no room. Its events are still repaired;
  // only the remembering is given up.
  for (int i = 0; i < 256; ++i) mem_->reject("i" + std::to_string(i), 0);
  auto b = batchOfIndexes({"a", "bad"});
  hook(IncorrectIndexBehavior::RedirectToDefault, mem_)(answer(400, kCode7At2), *b);
  EXPECT_EQ(logs_.Count("; not remembering it, as 256 rejected indexes already are: its next batches pay the failed "
                        "request too"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("stripping the index so those events route to the token's default index"), 1);
}

TEST_F(HookTest, RemeberedIndexRejectedAgainByANonProbeIsDebugOnly) {
  // The index is already remembered and the clock does not move, so the record in the batch is no
  // probe. Its rejection brings no news and must not raise another warning.
  mem_->reject("bad", 0);
  auto b = batchOfIndexes({"a", "bad"});
  auto v = hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, kCode7At2), *b);
  EXPECT_TRUE(v.Logged);
  EXPECT_EQ(logs_.CountLevel("WARN"), 0) << logs_.Text();
  // The clause about remembering the index is absent, and events=1 because position 1 alone has
  // the index bad.
  EXPECT_EQ(logs_.Count("DEBUG", "output=\"splunk\" the HEC rejected an event's index (status=400, partition=\"p\" "
                                 "index=\"bad\" body=\"{\\\"code\\\":7,\\\"invalid-event-number\\\":2}\"): dropping "
                                 "the flagged events from the batch (acknowledged with it) "
                                 "[loss=incorrect_index events=1]"),
            1)
      << logs_.Text();
}

TEST_F(HookTest, ProbeRejectedAgainWarnsAgain) {
  mem_->reject("bad", 0);
  // The whole window has to pass before a record with this index may go out as a probe.
  clock_.Advance(300s);
  httpout::Record probe;
  probe.Payload = R"({"event":"x","index":"bad"})";
  probe.Meta.Ack = [] {};
  // Unchanged means the record keeps its index and goes out as the probe. The ASSERT ends the test
  // otherwise, as the checks below mean nothing without one.
  ASSERT_EQ(repairAtPublish(mem_.get(), IncorrectIndexBehavior::Drop, "bad", probe), repairOutcome::Unchanged);
  std::vector<httpout::Record> recs(1);
  recs[0].Payload = R"({"event":"a","index":"ok"})";
  // Lands at position 1, the one kCode7At2 names. The record is moved in, so the batch holds the
  // one that repairAtPublish handled.
  recs.push_back(std::move(probe));
  auto b = httpout::NewBatch("p", 0, std::move(recs), 0);
  hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, kCode7At2), *b);
  EXPECT_EQ(logs_.CountLevel("WARN"), 1) << logs_.Text();
  EXPECT_EQ(logs_.Count("; remembering the index for 5m0s"), 1);
  // The answer settles the probe: none is outstanding, while the index is remembered for a further
  // window.
  EXPECT_EQ(mem_->probes(), 0);
}

TEST_F(HookTest, InfoLineWhenARememberedIndexIsIndexed) {
  mem_->reject("bad", 0);
  clock_.Advance(300s);
  httpout::Record probe;
  probe.Payload = R"({"event":"x","index":"bad"})";
  probe.Meta.Ack = [] {};
  ASSERT_EQ(repairAtPublish(mem_.get(), IncorrectIndexBehavior::Drop, "bad", probe), repairOutcome::Unchanged);
  std::vector<httpout::Record> recs(2);
  recs[0].Payload = R"({"event":"a","index":"ok"})";
  recs[1].Payload = R"({"event":"b","index":"ok"})";
  // Two records of another index come first, so the hook has to find the probe at position 2 of
  // the accepted batch.
  recs.push_back(std::move(probe));
  auto b = httpout::NewBatch("p", 0, std::move(recs), 0);
  auto v = hook(IncorrectIndexBehavior::Drop, mem_)(answer(200, R"({"text":"Success","code":0})"), *b);
  EXPECT_EQ(v.Action, httpout::ActionAccept);
  // Logged stays false although the hook writes an INFO line, because that line is about the index
  // and not about the verdict.
  EXPECT_FALSE(v.Logged);
  EXPECT_EQ(logs_.Count("INFO", "output=\"splunk\" the HEC indexed an event into index \"bad\", rejected before: its "
                                "events are sent with it again"),
            1)
      << logs_.Text();
  // One indexed probe is enough to forget the index.
  EXPECT_EQ(mem_->size(), 0);
}

TEST_F(HookTest, NoProbeOutstandingNoLookups) {
  mem_->reject("bad", 0);  // remembered, but no probe out
  auto b = batchOfIndexes({"bad"});
  hook(IncorrectIndexBehavior::Drop, mem_)(answer(200, R"({"code":0})"), *b);
  // Acceptance alone does not clear an entry, even though the batch holds a record with that
  // index; it takes an outstanding probe.
  EXPECT_EQ(mem_->size(), 1);
  EXPECT_EQ(logs_.CountLevel("INFO"), 0);
}

TEST_F(HookTest, SkipInvalidEventLineEndsWithTheLossTag) {
  // Code 6 counts from 0, so number 1 names event b and number 2, used further down, names event
  // c.
  auto b = batchOf({R"({"event":"a"})", R"({"event":"b"})", R"({"event":"c"})"});
  auto v = hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, R"({"code":6,"invalid-event-number":1})"), *b);
  EXPECT_TRUE(v.Logged);
  EXPECT_EQ(logs_.Count("WARN",
                        "output=\"splunk\" the HEC rejected an event as unprocessable (status=400, partition=\"p\" "
                        "body=\"{\\\"code\\\":6,\\\"invalid-event-number\\\":1}\"): dropping it (acknowledged with its "
                        "batch) and resending the remainder, event(truncated)=\"{\\\"event\\\":\\\"b\\\"}\" "
                        "[loss=unprocessable events=1]"),
            1)
      << logs_.Text();
  // The same batch is answered again, now with its last event rejected. Nothing is left to resend,
  // so the verdict is accept and the line words the outcome differently.
  auto last = hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, R"({"code":6,"invalid-event-number":2})"), *b);
  EXPECT_EQ(last.Action, httpout::ActionAccept);
  EXPECT_EQ(logs_.Count("— the rest of the batch was accepted, event(truncated)=\"{\\\"event\\\":\\\"c\\\"}\""), 1);
}

TEST_F(HookTest, CannotActAndOutOfRangeLines) {
  auto b = batchOf({R"({"event":"a"})", R"({"event":"b"})", R"({"event":"c"})"});
  // A negative number names no record, so dropping one would be a guess; the batch is retried
  // whole.
  auto neg = hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, R"({"code":6,"invalid-event-number":-1})"), *b);
  EXPECT_TRUE(neg.Logged);
  EXPECT_EQ(logs_.Count("WARN", "output=\"splunk\" cannot act on the HEC response (negative-invalid-event-number, "
                                "status=400, partition=\"p\" body=\"{\\\"code\\\":6,\\\"invalid-event-number\\\":-1}\"): "
                                "retrying the same batch unacknowledged until the destination answers sanely — nothing "
                                "is dropped, and a restart re-reads from the source"),
            1)
      << logs_.Text();
  // The split depends on the batch having more than one record. A lone record would be taken as
  // the one meant and dropped.
  auto split = hook(IncorrectIndexBehavior::Drop, mem_)(answer(400, R"({"code":6,"invalid-event-number":9})"), *b);
  EXPECT_EQ(split.Action, httpout::ActionSplit);
  EXPECT_TRUE(split.Logged);
  EXPECT_EQ(logs_.Count("cannot act on the HEC response (invalid-event-number-out-of-range, status=400, "
                        "partition=\"p\" body=\"{\\\"code\\\":6,\\\"invalid-event-number\\\":9}\"): the event number is "
                        "past the 3 records of the batch; splitting the batch in half so that the halves find the "
                        "event — nothing is dropped"),
            1)
      << logs_.Text();
}

TEST_F(HookTest, AcceptedWithoutCodeIsDebugOnly) {
  auto b = batchOf({R"({"event":"a"})"});
  // An empty body does not parse, while the {} below parses but has no code. Both are accepted,
  // each with its own DEBUG line.
  auto v = hook(IncorrectIndexBehavior::Drop, mem_)(answer(200, ""), *b);
  EXPECT_FALSE(v.Logged);
  EXPECT_EQ(logs_.Count("DEBUG", "output=\"splunk\" Ok response with an unparseable body — accepted (a proxy may "
                                 "have swallowed the POST)"),
            1);
  hook(IncorrectIndexBehavior::Drop, mem_)(answer(200, "{}"), *b);
  EXPECT_EQ(logs_.Count("DEBUG", "output=\"splunk\" Ok response without a HTTP Event Collector code"), 1);
  EXPECT_EQ(logs_.CountLevel("WARN"), 0);
}

TEST_F(HookTest, RetryBehaviourHasNoMemory) {
  auto b = batchOfIndexes({"a", "bad"});
  // The hook has to work with a null memory here and still log its verdict.
  auto v = hook(IncorrectIndexBehavior::Retry, nullptr)(answer(400, kCode7At2), *b);
  EXPECT_EQ(v.Action, httpout::ActionRetry);
  EXPECT_TRUE(v.Logged);
  EXPECT_EQ(logs_.Count("retrying the batch unchanged (the configured behavior)"), 1);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
