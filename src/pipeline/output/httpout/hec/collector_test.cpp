// The encoder's records and the interpretation's verdicts against the
// loopback collector: what the engine would post, posted over real HTTP.
#include <gtest/gtest.h>

#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/hec/collector_testutil.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/httpout/hec/interpret.h"
#include "pipeline/output/httpout/payload.h"
#include "tests/support/hec_collector/hec_collector.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

// The collector member takes the token "tok", the same one postToCollector sends, so posts from
// this fixture are authorized. gtest builds a new fixture for each test, so no test sees events or
// rejected indexes left by another.
class CollectorRoundTripTest : public ::testing::Test {
 protected:
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = "tok"}};

  // Posts the batch body as the engine's transport would.
  httpout::Response post(const httpout::Batch& b, bool gzip) {
    std::string body;
    if (gzip) {
      std::vector<std::string_view> parts;
      // The compressed body is built from the per-record wire payloads, while the plain one comes
      // from Payload(), so a test run with both settings covers both ways of reading a batch.
      for (int i = 0; i < b.WireCount(); ++i) parts.push_back(b.WireRecord(i).Payload);
      body = *httpout::Gzip(1, parts);
    } else {
      body = b.Payload();
    }
    return testing::postToCollector(hec_.Port(), body, gzip);
  }

  // Makes one record per entry of indexes, in that order, so position i in a verdict means
  // indexes[i]. The message carries quotes and the byte 0xff, which is not valid UTF-8, to
  // exercise escaping and replacement.
  std::shared_ptr<httpout::Batch> encodeBatch(const std::vector<std::string>& indexes) {
    Encoder enc;
    std::vector<httpout::Record> records;
    int i = 0;
    for (const auto& idx : indexes) {
      pipeline::Event ev;
      ev.Message = "line \"" + std::to_string(i++) + "\" \xff";
      // The sub-second part is 123456789 ns; the round-trip test expects it on the wire cut to
      // milliseconds, as 1700000000.123.
      ev.Time = pipeline::Time(std::chrono::nanoseconds(1700000000123456789));
      ev.Annotations.Index = idx;
      ev.Annotations.Host = "node-1";
      ev.EventFields = std::make_shared<pipeline::EventFields>(
          pipeline::FieldMap{{"list", pipeline::TextList{"a", "b"}}, {"n", int64_t{42}}});
      Encoded e = enc.Encode(ev);
      EXPECT_EQ(e.Outcome, EncodeOutcome::Encoded);
      records.push_back(std::move(e.Record));
    }
    return httpout::NewBatch("", 0, std::move(records), 1);
  }
};

TEST_F(CollectorRoundTripTest, EncodedRecordsArriveWithTheirMembers) {
  for (bool gzip : {false, true}) {
    hec_.Clear();
    auto b = encodeBatch({"main", "", "other"});
    httpout::Response r = post(*b, gzip);
    httpout::TransitionResult v = Interpreter{}.Interpret(r, *b);
    EXPECT_EQ(v.Action, httpout::ActionAccept);
    EXPECT_EQ(v.Accepted, 3);
    EXPECT_EQ(v.Reason, "");
    auto events = hec_.Events();
    ASSERT_EQ(events.size(), 3u);
    // The stray 0xff byte arrives as the replacement character U+FFFD.
    EXPECT_EQ(events[0].Member("event"), "line \"0\" \uFFFD");
    EXPECT_EQ(events[0].Member("index"), "main");
    // An empty index is left out of the record instead of being sent as "".
    EXPECT_FALSE(events[1].Has("index"));
    EXPECT_EQ(events[2].Member("time"), "1700000000.123");
    EXPECT_EQ(events[2].Member("host"), "node-1");
    // The integer 42 arrives as the text "42", while the list stays a JSON array.
    EXPECT_EQ(events[2].Member("fields"), R"({"list":["a","b"],"n":"42"})");
  }
}

TEST_F(CollectorRoundTripTest, RedirectedRecordsAreTakenOnTheResend) {
  hec_.RejectIndex("bad");
  auto b = encodeBatch({"main", "bad", "other", "bad"});
  httpout::Response first = post(*b, true);
  EXPECT_EQ(first.StatusCode, 400);
  httpout::TransitionResult v = Interpreter{IncorrectIndexBehavior::RedirectToDefault}.Interpret(first, *b);
  ASSERT_EQ(v.Action, httpout::ActionResend);
  // Record 0 ("main") stands before the first rejected index at position 1, so the collector has
  // already taken it.
  EXPECT_EQ(v.Accepted, 1);
  ASSERT_TRUE(v.Validate(b->WireCount()).has_value());
  // The accepted record is removed from the resend; otherwise "main" would arrive twice and the
  // count below would be five.
  std::vector<int> removal{0};
  auto next = b->WithEdits(removal, v.Replace);
  ASSERT_TRUE(next.has_value());
  httpout::Response second = post(**next, true);
  httpout::TransitionResult v2 = Interpreter{IncorrectIndexBehavior::RedirectToDefault}.Interpret(second, **next);
  EXPECT_EQ(v2.Action, httpout::ActionAccept);
  EXPECT_EQ(v2.Accepted, 3);
  auto events = hec_.Events();
  // One event comes from the first post and three from the second; the two "bad" records arrive
  // with no index member.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Member("index"), "main");
  EXPECT_FALSE(events[1].Has("index"));
  EXPECT_EQ(events[2].Member("index"), "other");
  EXPECT_FALSE(events[3].Has("index"));
}

TEST_F(CollectorRoundTripTest, DroppedRecordsNeverArrive) {
  hec_.RejectIndex("bad");
  auto b = encodeBatch({"bad", "main", "bad"});
  httpout::Response first = post(*b, false);
  httpout::TransitionResult v = Interpreter{IncorrectIndexBehavior::Drop}.Interpret(first, *b);
  ASSERT_EQ(v.Action, httpout::ActionResend);
  // Both "bad" positions are dropped in one verdict, which leaves a single record to resend.
  EXPECT_EQ(v.Drop, (std::vector<int>{0, 2}));
  auto next = b->WithEdits(v.Drop, v.Replace);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Interpreter{}.Interpret(post(**next, false), **next).Action, httpout::ActionAccept);
  auto events = hec_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Member("index"), "main");
}

TEST_F(CollectorRoundTripTest, RefusedConnectionIsATransportRetry) {
  auto b = encodeBatch({"main"});
  hec_.Refuse();
  httpout::TransitionResult v = Interpreter{}.Interpret(post(*b, false), *b);
  EXPECT_EQ(v.Action, httpout::ActionRetry);
  EXPECT_EQ(v.RetryClass, kClassTransport);
  EXPECT_EQ(v.Reason, "transport");
  // The same batch is accepted once the collector listens again, so the failed attempt did not use
  // it up.
  hec_.Resume();
  EXPECT_EQ(Interpreter{}.Interpret(post(*b, false), *b).Action, httpout::ActionAccept);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
