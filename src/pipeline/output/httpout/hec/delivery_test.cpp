// The interpretation hook driving the engine's delivery of a batch tree
// against the loopback collector: every verdict is one the engine acts on,
// and what the collector indexed is what the verdicts say.
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/log/logger.h"
#include "pipeline/output/httpout/deliver_tree.h"
#include "pipeline/output/httpout/hec/collector_testutil.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/httpout/hec/hook.h"
#include "pipeline/output/httpout/hec/repair.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

class DeliveryTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs_{"quorvand/pipeline/output/splunk", "debug"};
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = "tok"}};
  core::FakeClock clock_;
  std::shared_ptr<RejectedIndexes> mem_ = std::make_shared<RejectedIndexes>(300s, 256, clock_);
  httpout::oversizedStreak streak_{0, 10};
  int verdicts_ = 0;

  httpout::deliverySpec spec(IncorrectIndexBehavior behavior) {
    httpout::deliverySpec s;
    s.transport = [port = hec_.Port()](const core::Context&, const httpout::Batch& b, std::string_view body) {
      return testing::postToCollector(port, body, b.State().gzipLevel != 0);
    };
    s.hooks.interpret = interpretHook(Interpreter{behavior}, core::log::ForName("quorvand/pipeline/output/splunk"),
                                      behavior == IncorrectIndexBehavior::Retry ? nullptr : mem_);
    s.hooks.onVerdict = [this](const httpout::TransitionResult&) { ++verdicts_; };
    s.backoff.base = 1ms;
    s.backoff.cap = 1ms;
    s.streak = &streak_;
    s.failureWarnThreshold = 2;
    return s;
  }

  std::shared_ptr<httpout::Batch> batch(const std::vector<std::string>& indexes, int* acks) {
    Encoder enc;
    std::vector<httpout::Record> records;
    int i = 0;
    for (const auto& idx : indexes) {
      pipeline::Event ev;
      ev.Message = "line " + std::to_string(i++);
      ev.Annotations.Index = idx;
      ev.AckID = "src";
      ev.SetAckClosure([acks] { ++*acks; });
      Encoded e = enc.Encode(ev);
      // What the output's publish does before the engine sees the record.
      repairAtPublish(mem_.get(), IncorrectIndexBehavior::RedirectToDefault, idx, e.Record);
      records.push_back(std::move(e.Record));
    }
    return httpout::NewBatch("", 0, std::move(records), 6);
  }
};

TEST_F(DeliveryTest, RedirectOfARejectedIndexDeliversTheTree) {
  hec_.RejectIndex("bad");
  int acks = 0;
  auto root = batch({"main", "bad", "other", "bad", "main"}, &acks);
  httpout::DeliveryOutcome out = httpout::deliverTree(core::Background(), root, spec(IncorrectIndexBehavior::RedirectToDefault));
  EXPECT_EQ(out.Status, httpout::StatusDelivered);
  EXPECT_EQ(out.Posted, 5);
  EXPECT_EQ(out.Retries, 1);
  auto events = hec_.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_FALSE(events[1].Has("index"));
  EXPECT_FALSE(events[3].Has("index"));
  EXPECT_EQ(events[4].Member("index"), "main");
  EXPECT_EQ(logs_.Count("; remembering the index for 5m0s"), 1) << logs_.Text();
  EXPECT_EQ(logs_.Count("cannot make progress"), 0);

  // The next batch's records of that index are repaired at publish: one
  // request, no failure.
  const int before = hec_.RequestCount();
  auto next = batch({"bad", "main"}, &acks);
  out = httpout::deliverTree(core::Background(), next, spec(IncorrectIndexBehavior::RedirectToDefault));
  EXPECT_EQ(out.Status, httpout::StatusDelivered);
  EXPECT_EQ(out.Retries, 0);
  EXPECT_EQ(hec_.RequestCount(), before + 1);
  for (const auto& cb : next->Callbacks()) cb();
  EXPECT_GT(acks, 0);
}

TEST_F(DeliveryTest, SkippedLastEventEndsTheTree) {
  int acks = 0;
  auto root = batch({"main", "other", "main"}, &acks);
  // The collector indexes the first two records and refuses the third.
  hec_.FailNext(testsupport::HECFault::BadEvent(6, 2));
  httpout::DeliveryOutcome out = httpout::deliverTree(core::Background(), root, spec(IncorrectIndexBehavior::Drop));
  EXPECT_EQ(out.Status, httpout::StatusDelivered);
  EXPECT_EQ(out.Posted, 2);
  EXPECT_EQ(out.Dropped, 1);
  EXPECT_EQ(hec_.RequestCount(), 1);
  EXPECT_EQ(logs_.Count("[loss=unprocessable events=1]"), 1) << logs_.Text();
  EXPECT_EQ(hec_.EventCount(), 2);
}

TEST_F(DeliveryTest, EventNumberPastTheBatchSplitsUntilFound) {
  int acks = 0;
  auto root = batch({"a", "b", "c", "d"}, &acks);
  hec_.FailNext(testsupport::HECFault::BadEvent(6, 9));
  httpout::DeliveryOutcome out = httpout::deliverTree(core::Background(), root, spec(IncorrectIndexBehavior::Drop));
  EXPECT_EQ(out.Status, httpout::StatusDelivered);
  EXPECT_EQ(out.Posted, 4);
  EXPECT_EQ(out.Dropped, 0);
  // Nothing is dropped: the halves send every record again (this collector
  // took all four with its odd answer, so they arrive twice).
  EXPECT_EQ(hec_.EventCount(), 8);
  EXPECT_EQ(logs_.Count("splitting the batch in half so that the halves find the event"), 1) << logs_.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
