// Recovery of the older HEC writer from rejecting answers of the loopback
// collector: splitting too large batches, dropping lone oversized events up
// to the limit, skipping invalid events and repairing incorrect indexes.
#include <gtest/gtest.h>

#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/splunk/writer_testutil.h"
#include "tests/support/httpserver/streaming_body_server.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
using testsupport::HECFault;
namespace ht = httpout::common::testing;

// Compares two views of a delivery: posted() reads the raw requests, including refused ones, and
// arrived() reads what the collector took in. The difference between them shows what was sent
// again or lost.
class RecoveryTest : public WriterFixture {
 protected:
  // Publishes events e0.. with the given indexes ("" for none) and flushes.
  void publish(writer& w, const std::vector<std::string>& indexes) {
    for (size_t i = 0; i < indexes.size(); ++i) {
      w.Publish(pipeline::Context(), event("e" + std::to_string(i), &acks_, indexes[i]));
    }
    // The flush closes the batch, so the events of one call travel in one request. The names start
    // again at e0 with each call.
    w.Flush(pipeline::Context(), true);
  }
  void publish(writer& w, int n) { publish(w, std::vector<std::string>(static_cast<size_t>(n))); }

  // The "event" members of the records of each request, in order.
  std::vector<std::vector<std::string>> posted() {
    // Sized by the number of requests, which count from 1, so a request without records leaves an
    // empty list and does not shift the others.
    std::vector<std::vector<std::string>> out(static_cast<size_t>(hec_.RequestCount()));
    for (const auto& r : hec_.Requests()) {
      std::vector<std::string>& recs = out[static_cast<size_t>(r.number - 1)];
      size_t at = 0;
      while ((at = r.body.find(R"({"event":")", at)) != std::string::npos) {
        // Steps over the ten characters of the search text to the first character of the value.
        // This relies on "event" being the first member of a record and on values without quotes.
        at += 10;
        recs.push_back(r.body.substr(at, r.body.find('"', at) - at));
      }
    }
    return out;
  }
  std::vector<std::string> arrived() {
    std::vector<std::string> out;
    for (const auto& e : hec_.Events()) out.push_back(e.Member("event"));
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(RecoveryTest, TooLargeBatchesAreSplitAndPostedInRecordOrder) {
  // The counters keep their values between tests of one process, so the tests compare differences.
  const int64_t splits = ht::counter("splunk_post_batch_split_counter");
  WriterConfig c = config("split");
  c.GzipCompressionLevel = 6;
  // Copied before the config is moved into the writer, as the histogram is looked up by this id
  // later.
  const std::string id = c.ID;
  auto w = start(std::move(c));
  // Whatever holds more than two records is too large.
  hec_.FailRequest(1, HECFault::Status(413, R"({"text":"Content too large","code":27})"));
  hec_.FailRequest(2, HECFault::Status(413));
  // Requests 3 and 4 carry e0, e1 and e2, e3 and pass, so the half that was put aside, e4 to e7,
  // comes up as request 5.
  hec_.FailRequest(5, HECFault::Status(413));
  publish(*w, 8);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 8; }));
  EXPECT_EQ(posted(), (std::vector<V>{{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"},
                                      {"e0", "e1", "e2", "e3"},
                                      {"e0", "e1"},
                                      {"e2", "e3"},
                                      {"e4", "e5", "e6", "e7"},
                                      {"e4", "e5"},
                                      {"e6", "e7"}}));
  EXPECT_EQ(arrived(), (V{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"}));
  // The halves add up to 8: no event is counted twice, although seven requests were made.
  EXPECT_EQ(ht::histogram("splunk_post_events_count(" + id + ")").Sum, 8);
  // One split of eight events and two of four.
  EXPECT_EQ(ht::counter("splunk_post_batch_split_counter") - splits, 3);
  EXPECT_EQ(lines("WARN", "Failed to post, batch too large for the HEC (statusCode=413, reason=Content too large, "
                          "code=27), events=8, compressed="),
            1);
  EXPECT_EQ(lines("WARN", "Splitting 4 events in half and retrying."), 2);
}

TEST_F(RecoveryTest, ElevenLoneOversizedEventsDropTenThenRetryAtEveryTick) {
  WriterConfig c = config("oversized");
  c.SendEvents = 1;  // every event is a batch of its own
  auto w = start(std::move(c));
  // Ten refusals for the events that are dropped and three for the eleventh: its first post and
  // those of two ticks.
  hec_.FailNext(HECFault::Status(413), 13);
  for (int i = 0; i < 10; ++i) w->Publish(pipeline::Context(), event("big" + std::to_string(i), &acks_));
  // Dropped events are acknowledged like delivered ones; none of these ten reached the collector.
  ASSERT_TRUE(eventually([&] { return acks_.size() == 10; }));
  EXPECT_EQ(lines("ERROR", "Dropping a single event the HEC rejects as too large (statusCode=413, reason=, code=-1), "
                           "events=1, compressed="),
            10);
  EXPECT_EQ(lines("ERROR", "[loss=too_large events=1]"), 10);

  w->Publish(pipeline::Context(), event("big10", &acks_));
  // The eleventh event stays with the writer, which now waits for a tick. It has no
  // acknowledgement yet.
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 1; }));
  EXPECT_EQ(lines("WARN", "Refusing to drop more events as too large: 10 in a row were rejected alone (statusCode=413, "
                          "reason=, code=-1), events=1, compressed="),
            1);
  EXPECT_EQ(lines("WARN", "until it is raised."), 1);
  // The 12th and 13th posts are refused too, silently; the 14th goes through.
  for (int t = 1; t <= 3; ++t) {
    tick(*w);
    // The first two ticks end in another wait. The third post is accepted, so no further wait
    // follows and the eleventh acknowledgement ends the loop instead.
    ASSERT_TRUE(eventually([&] { return w->tickWaits() == static_cast<uint64_t>(t + 1) || acks_.size() == 11; }));
  }
  ASSERT_TRUE(eventually([&] { return acks_.size() == 11; }));
  // Ten dropped events with one post each, and four posts for the eleventh.
  EXPECT_EQ(w->posts(), 14u);
  EXPECT_EQ(lines("WARN", "Refusing to drop more events"), 1);
  EXPECT_EQ(lines("ERROR", "Dropping a single event"), 10);
  EXPECT_EQ(arrived(), (V{"big10"}));

  // An accepted post starts the count again: the next oversized one is dropped.
  hec_.FailNext(HECFault::Status(413));
  w->Publish(pipeline::Context(), event("big11", &acks_));
  ASSERT_TRUE(eventually([&] { return acks_.size() == 12; }));
  EXPECT_EQ(lines("ERROR", "Dropping a single event"), 11);
}

TEST_F(RecoveryTest, AnInvalidEventIsSkippedAndTheRecordsAfterItPostedAgainAtOnce) {
  WriterConfig c = config("skip");
  c.GzipCompressionLevel = 1;
  const std::string id = c.ID;
  auto w = start(std::move(c));
  // Code 6 with event number 2. This number counts from 0, so e2 is the one meant.
  hec_.FailNext(HECFault::BadEvent(6, 2));
  publish(*w, 5);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 5; }));
  EXPECT_EQ(posted(), (std::vector<V>{{"e0", "e1", "e2", "e3", "e4"}, {"e3", "e4"}}));
  EXPECT_EQ(arrived(), (V{"e0", "e1", "e3", "e4"}));
  // The rebuilt batch differs from the refused one and is posted without waiting for a tick.
  EXPECT_EQ(w->tickWaits(), 0u);
  EXPECT_EQ(lines("WARN", "invalid event number 2"), 1);
  EXPECT_EQ(lines("WARN", "Failed to post (statusCode=400, reason=Invalid data format, code=6)"), 1);
  EXPECT_EQ(lines("WARN", R"(Skipping event index=2, value={"event":"e2")"), 1);
  EXPECT_EQ(lines("WARN", "[loss=unprocessable events=1]"), 1);
  // e0 and e1 count from the refused request and e3 and e4 from the second one; the skipped event
  // is left out.
  EXPECT_EQ(ht::histogram("splunk_post_events_count(" + id + ")").Sum, 4);
}

TEST_F(RecoveryTest, AnIncorrectIndexWithDropLeavesOutEveryRecordOfThatIndex) {
  const int64_t drops = ht::counter("splunk_invalid_index_drop_event_counter");
  WriterConfig c = config("drop");
  c.IncorrectIndex = IncorrectIndexBehavior::Drop;
  auto w = start(std::move(c));
  hec_.RejectIndex("bad");
  publish(*w, V{"main", "main", "bad", "main", "bad"});
  ASSERT_TRUE(eventually([&] { return acks_.size() == 5; }));
  // e0 and e1 were taken before the refusal, e2 was named, and e4 goes with it because it has the
  // same index. Only e3 is left for the second request.
  EXPECT_EQ(posted(), (std::vector<V>{{"e0", "e1", "e2", "e3", "e4"}, {"e3"}}));
  EXPECT_EQ(arrived(), (V{"e0", "e1", "e3"}));
  // Counts refused batches and not events: it grows by one although two events are lost.
  EXPECT_EQ(ht::counter("splunk_invalid_index_drop_event_counter") - drops, 1);
  EXPECT_EQ(lines("WARN", "Failed to post (statusCode=400, reason=Incorrect index, code=7), incorrect index bad "), 1);
  EXPECT_EQ(lines("INFO", "Dropping messages in batch, that have index bad [loss=incorrect_index events=2]"), 1);
}

TEST_F(RecoveryTest, AnIncorrectIndexWithRedirectSendsItsRecordsWithoutIndex) {
  const int64_t redirects = ht::counter("splunk_invalid_index_redirect_to_default_counter");
  WriterConfig c = config("redirect");
  c.GzipCompressionLevel = 9;
  auto w = start(std::move(c));
  hec_.RejectIndex("bad");
  publish(*w, V{"main", "bad", "other", "bad"});
  ASSERT_TRUE(eventually([&] { return acks_.size() == 4; }));
  // e0 was taken in the first request. The named record e1 is sent again with the ones after it,
  // unlike with Drop.
  EXPECT_EQ(posted(), (std::vector<V>{{"e0", "e1", "e2", "e3"}, {"e1", "e2", "e3"}}));
  const auto events = hec_.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Member("index"), "main");
  EXPECT_FALSE(events[1].Has("index"));
  EXPECT_EQ(events[2].Member("index"), "other");
  EXPECT_FALSE(events[3].Has("index"));
  EXPECT_EQ(ht::counter("splunk_invalid_index_redirect_to_default_counter") - redirects, 1);
  EXPECT_EQ(lines("INFO", "Setting target index to default for messages with the index bad"), 1);
}

TEST_F(RecoveryTest, AnIncorrectIndexWithRetryWaitsForTheNextTick) {
  const int64_t retries = ht::counter("splunk_invalid_index_retry_counter");
  WriterConfig c = config("retry");
  c.IncorrectIndex = IncorrectIndexBehavior::Retry;
  auto w = start(std::move(c));
  // For this code the number counts from 1, so 1 means the only record of the batch.
  hec_.FailNext(HECFault::Status(400, R"({"text":"Incorrect index","code":7,"invalid-event-number":1})"));
  hec_.Clear();
  publish(*w, V{"bad"});
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 1; }));
  // One post so far: the batch is not sent again until a tick comes.
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(lines("INFO", "Retrying the batch bad"), 1);
  EXPECT_EQ(ht::counter("splunk_invalid_index_retry_counter") - retries, 1);
  tick(*w);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  EXPECT_EQ(w->posts(), 2u);
}

TEST_F(RecoveryTest, CodeFiveOnOneRecordSkipsItWithoutAnotherPost) {
  auto w = start(config("code5"));
  // The answer names no event number, so record 0 is taken, which is the only one here.
  hec_.FailNext(HECFault::Status(400, R"({"text":"No data","code":5})"));
  publish(*w, 1);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  // Nothing is left after the skip, and an empty batch is not posted.
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(lines("WARN", R"(Skipping event index=0, value={"event":"e0")"), 1);
}

// An answer with status 400 that gives no usable hint about a record, so the batch must be kept
// whole.
struct PlainFailure {
  std::string name;
  std::string body;
};

// RecoveryTest already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class PlainFailureTest : public RecoveryTest, public ::testing::WithParamInterface<PlainFailure> {};

TEST_P(PlainFailureTest, IsPostedAgainUnchangedAtTheNextTick) {
  auto w = start(config("plain" + GetParam().name));
  hec_.FailNext(HECFault::Status(400, GetParam().body));
  publish(*w, 2);
  ASSERT_TRUE(eventually([&] { return w->tickWaits() == 1; }));
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(lines("DEBUG", "Failed to post (statusCode=400"), 1);
  tick(*w);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 2; }));
  // Both requests hold the same records: nothing was skipped, split or counted as taken.
  EXPECT_EQ(posted(), (std::vector<V>{{"e0", "e1"}, {"e0", "e1"}}));
}

// Code 9 does not blame the content, and two of the bodies give no code at all. The negative
// number comes with code 6, which does, so there the number itself makes it a plain failure.
INSTANTIATE_TEST_SUITE_P(Answers, PlainFailureTest,
                         ::testing::Values(PlainFailure{"Code9", R"({"text":"Server is busy","code":9})"},
                                           PlainFailure{"TextOnly", R"({"text":"something"})"},
                                           PlainFailure{"NegativeNumber", R"({"code":6,"invalid-event-number":-1})"},
                                           PlainFailure{"NotJSON", "<html>bad request</html>"}),
                         [](const auto& info) { return info.param.name; });

// A number past the batch is not taken as the first record: the batch is
// halved until the collector names the event inside one.
TEST_F(RecoveryTest, AnInvalidEventNumberPastTheBatchSplitsIt) {
  auto w = start(config("pastend"));
  hec_.FailNext(HECFault::Status(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":9})"));
  publish(*w, 4);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 4; }));
  // The number 9 cannot fit four events, so they are halved. Both halves pass, and no event is
  // lost.
  EXPECT_EQ(posted(), (std::vector<V>{{"e0", "e1", "e2", "e3"}, {"e0", "e1"}, {"e2", "e3"}}));
  EXPECT_EQ(lines("WARN", "Failed to post, invalid event number 9 is past the 4 events of the batch"), 1);
}

TEST_F(RecoveryTest, AnInvalidEventNumberPastALoneRecordIsThatRecord) {
  auto w = start(config("pastone"));
  // The number is past the end here too, but with a single record there is no doubt which one is
  // meant, so it is treated as number 0.
  hec_.FailNext(HECFault::Status(400, R"({"text":"Invalid data format","code":6,"invalid-event-number":3})"));
  publish(*w, 1);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  EXPECT_EQ(w->posts(), 1u);
  EXPECT_EQ(lines("WARN", "Skipping event index=0"), 1);
}


// A 200 that proves nothing (a proxy's maintenance page) is taken as
// accepted, as peers that speak HEC answer oddly, but counted and told once
// a minute with its status, content type and the start of its body.
TEST_F(RecoveryTest, OkAnswersThatProveNothingAreAcceptedCountedAndToldOnceAMinute) {
  const int64_t before = ht::counter("splunk_unproven_ok_response_counter");
  auto w = start(config("unproven"));
  // The padding makes the page longer than the 200 characters that the warning quotes, so the cut
  // is tested as well.
  const std::string page =
      "<!DOCTYPE html><html><head><title>Down for maintenance</title></head><body>" + std::string(300, '.') +
      "</body></html>";
  HECFault maintenance = HECFault::Status(200, page);
  maintenance.headers = {{"Content-Type", "text/html"}};
  for (int i = 1; i <= 3; ++i) hec_.FailRequest(i, maintenance);
  publish(*w, 1);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  publish(*w, 1);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 2; }));
  EXPECT_EQ(hec_.RequestCount(), 2);
  // The events are acknowledged although the collector kept none of them.
  EXPECT_TRUE(arrived().empty());
  EXPECT_EQ(ht::counter("splunk_unproven_ok_response_counter") - before, 2);
  const std::string told = "Ok response that proves nothing (status=200, contentType=\"text/html\" body=\"" +
                           page.substr(0, 200) + "\"): accepted";
  // Two such answers but one warning: the second falls within the same minute and is only counted.
  EXPECT_EQ(lines("WARN", "Ok response that proves nothing"), 1) << logs_.Text();
  EXPECT_EQ(lines("WARN", told), 1) << logs_.Text();

  // Moves the fixture's clock past the minute, so the third answer is told again, together with
  // the one kept back in between.
  clock_.Advance(61s);
  publish(*w, 1);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 3; }));
  EXPECT_EQ(lines("WARN", "Ok response that proves nothing"), 2) << logs_.Text();
  EXPECT_EQ(lines("WARN", "(1 more such answers since the last warning)"), 1) << logs_.Text();
  EXPECT_EQ(ht::counter("splunk_unproven_ok_response_counter") - before, 3);
}

// A 200 with a gigabyte of body: accepted and told as above, after reading
// only the start of it; the answer is not read to its end.
TEST_F(RecoveryTest, AGigabyteOkAnswerIsNotReadToItsEnd) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  testsupport::StreamingBodyServer srv(testsupport::Framing::kLength, kGiB);
  auto client = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(srv.URL()).value()),
                                  core::httpx::WithURLAsBase()});
  ASSERT_TRUE(client);
  WriterConfig c = config("gigabyte");
  // Points the writer at the streaming server in place of the collector, so the test looks at
  // acknowledgements and the log and not at arrived events.
  c.Client = std::shared_ptr<core::httpx::Client>(std::move(*client));
  auto w = start(std::move(c));
  publish(*w, 1);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  // The server can send more than the writer reads, as the socket buffers fill up. So the bound is
  // 64 MiB, far above the part that is read and far below the full GiB.
  EXPECT_LT(srv.Sent(), uint64_t{64} << 20);
  // The text quotes the first 200 bytes of the pattern and adds that the body went on beyond the
  // length of a HEC answer.
  EXPECT_EQ(lines("WARN", "Ok response that proves nothing (status=200, contentType=\"text/plain\" body=\"" +
                              std::string(testsupport::PatternAt(0, 200)) + "\", longer than a HEC answer): accepted"),
            1)
      << logs_.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
