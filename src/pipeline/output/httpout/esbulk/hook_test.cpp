/*
 * Runs the hook over canned answers and checks both the verdict it returns and the warnings it
 * writes. Each test starts a LogCapture before the hook runs, builds a small batch, and calls a
 * hook made by the helper below around a real Interpreter, so the log text and the interpretation
 * are tested together. Expected lines are long pieces of the real message, counted in the captured
 * log, so a changed wording in the hook fails here.
 */
#include "pipeline/output/httpout/esbulk/hook.h"

#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "pipeline/output/httpout/esbulk/esbulk_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;

constexpr std::string_view kLogger = "quorvand/pipeline/output/elasticsearch";

// An empty `failed` turns re-routing off. With `seen` null the sink stays empty, so most tests
// also run the hook without an observer. The sink keeps the raw pointer, so the vector must
// outlive the returned hook.
interpretHook hook(std::string failed, std::vector<std::pair<std::string, BulkObservation>>* seen = nullptr) {
  ObservationSink sink;
  if (seen != nullptr) {
    sink = [seen](const std::string& stream, const BulkObservation& o) { seen->emplace_back(stream, o); };
  }
  return interpretHook(Interpreter({.FailedEventsDataStream = std::move(failed), .Now = {}}),
                       core::log::ForName(kLogger).WithPrefix("thread=0 "), sink);
}

// Of the statuses 201 and 400 only the second item failed, hence one event and the reason "r1".
// Two warnings are written and Logged still stays false; the tests of retries and resends below
// are the ones that expect it set.
TEST(InterpretHookTest, ItemFailuresPostedToTheFailedEventsStream) {
  testsupport::LogCapture logs;
  std::vector<std::pair<std::string, BulkObservation>> seen;
  auto b = batchOf({"a", "b"});
  auto v = hook("failed-x", &seen)(answer(200, itemsAnswer({201, 400})), *b);
  EXPECT_TRUE(v.Secondary);
  EXPECT_FALSE(v.Logged);
  EXPECT_EQ(logs.Count("WARN",
                       "thread=0 first error from bulk insert: item create failed with status 400 (\"r1\"); 1 events "
                       "failed to be indexed"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "thread=0 response contains errors, 1 events failed to be indexed, posting to failed-x"),
            1)
      << logs.Text();
  // One answer gives one observation, filed under the data stream of the batch and not under
  // failed-x.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "logs-a");
  EXPECT_EQ(seen[0].second.ItemFailures, 1);
}

// The same answer as above, but with no stream to re-route to: the warning must then say that the
// events are dropped.
TEST(InterpretHookTest, ItemFailuresWithoutFailedEventsStream) {
  testsupport::LogCapture logs;
  auto b = batchOf({"a", "b"});
  hook("")(answer(200, itemsAnswer({201, 400})), *b);
  EXPECT_EQ(logs.Count("WARN",
                       "thread=0 response contains errors, 1 events failed to be indexed, data stream for failed "
                       "events is not configured, those events will be dropped"),
            1)
      << logs.Text();
}

// A stream is configured, but the payload holds no document that can be read, so the Interpreter
// returns no Secondary. Neither form of the "response contains errors" line would be true then;
// only the first item error is reported.
TEST(InterpretHookTest, ConfiguredStreamButNoRebuildableRecordLogsNothingMore) {
  testsupport::LogCapture logs;
  std::vector<httpout::Record> rs(1);
  rs[0].Payload = "broken\n";
  auto b = httpout::NewBatch("logs-a", 0, std::move(rs), 0);
  hook("failed-x")(answer(200, itemsAnswer({400})), *b);
  EXPECT_EQ(logs.Count("response contains errors"), 0) << logs.Text();
  EXPECT_EQ(logs.Count("first error from bulk insert"), 1) << logs.Text();
}

// One answer that leads to a retry, with the whole warning expected for it.
struct CannotAct {
  std::string name;
  httpout::Response response;
  std::string line;
};

class CannotActTest : public ::testing::TestWithParam<CannotAct> {};

TEST_P(CannotActTest, LogsOnceAndSetsLogged) {
  testsupport::LogCapture logs;
  auto b = batchOf({"a", "b"});
  auto v = hook("failed-x")(GetParam().response, *b);
  EXPECT_TRUE(v.Logged);
  EXPECT_EQ(v.Action, httpout::ActionRetry);
  EXPECT_EQ(logs.Count("WARN", GetParam().line), 1) << logs.Text();
}

// ItemsMismatch answers one item for a batch of two. MalformedEmpty has no body to show, so its
// line closes right after the data stream. Truncated passes true for the cut-off flag, and its
// status 202 shows that the other 2xx codes reach the parser too.
INSTANTIATE_TEST_SUITE_P(
    Reasons, CannotActTest,
    ::testing::Values(
        CannotAct{"ItemsMismatch", answer(200, itemsAnswer({400})),
                  "thread=0 cannot act on the bulk response (items-mismatch, status=200, data_stream=\"logs-a\" "
                  "body=\"{\\\"took\\\":12,\\\"errors\\\":true,\\\"items\\\":[{\\\"create\\\":{\\\"status\\\":400,"
                  "\\\"error\\\":{\\\"type\\\":\\\"t\\\",\\\"reason\\\":\\\"r0\\\"}}}]}\"): retrying the same batch "
                  "unacknowledged until the destination answers sanely — nothing is dropped; records the broken "
                  "rounds did index will duplicate"},
        CannotAct{"MalformedEmpty", answer(200, ""),
                  "thread=0 cannot act on the bulk response (malformed-response, status=200, data_stream=\"logs-a\"): "
                  "retrying the same batch unacknowledged until the destination answers sanely — nothing is "
                  "dropped; records the broken rounds did index will duplicate"},
        CannotAct{"Truncated", answer(202, "{\"took\":", true),
                  "thread=0 cannot act on the bulk response (truncated-response, status=202, data_stream=\"logs-a\" "
                  "body=\"{\\\"took\\\":\"): retrying the same batch unacknowledged until the destination answers "
                  "sanely — nothing is dropped; records the broken rounds did index will duplicate"}),
    [](const ::testing::TestParamInfo<CannotAct>& i) { return i.param.name; });

// A 2xx that accounts for fewer records than the batch held (a proxy's
// "{}") is retried, and a stream of them logs one line, not one per post.
TEST(InterpretHookTest, AnswersWithoutEveryItemAreRetriedWithOneWarning) {
  testsupport::LogCapture logs;
  auto b = batchOf({"a", "b"});
  // One hook serves all three answers because the warning limit lives in the hook's shared state.
  // A new hook in each round would start a new limit and log three lines.
  interpretHook h = hook("failed-x");
  for (const std::string body : {"{}", R"({"took":1,"errors":false,"items":[{"create":{"status":201}}]})", "null"}) {
    auto v = h(answer(200, body), *b);
    EXPECT_EQ(v.Action, httpout::ActionRetry) << body;
    EXPECT_EQ(v.Reason, "items-mismatch") << body;
    // Logged is set in the second and third rounds as well, although their lines are held back.
    EXPECT_TRUE(v.Logged);
  }
  EXPECT_EQ(logs.Count("cannot act on the bulk response (items-mismatch, status=200"), 1) << logs.Text();
}

// With 201, 429 and 400, one item is refused for now and one is indexed, so the other two go out
// again, the 400 included. With 503, 503 and 400 nothing was indexed, so there is nothing to leave
// out and the verdict is a plain retry.
TEST(InterpretHookTest, RetryableItemsWarnWithCountAndFirstStatus) {
  testsupport::LogCapture logs;
  auto b = batchOf({"a", "b", "c"});
  auto v = hook("failed-x")(answer(200, itemsAnswer({201, 429, 400})), *b);
  EXPECT_TRUE(v.Logged);
  EXPECT_EQ(v.Action, httpout::ActionResend);
  EXPECT_EQ(logs.Count("WARN",
                       "thread=0 1 events were refused for now (first item status 429, data_stream=\"logs-a\"): "
                       "posting the 2 events that were not indexed again, without the 1 that were — nothing is "
                       "acknowledged or re-routed until indexed"),
            1)
      << logs.Text();
  auto r = hook("failed-x")(answer(200, itemsAnswer({503, 503, 400})), *b);
  EXPECT_EQ(r.Action, httpout::ActionRetry);
  EXPECT_EQ(logs.Count("WARN",
                       "thread=0 2 events were refused for now (first item status 503, data_stream=\"logs-a\") and "
                       "none was indexed: retrying the same batch with backoff"),
            1)
      << logs.Text();
}

TEST(InterpretHookTest, AcceptedAnswerLogsNothing) {
  testsupport::LogCapture logs;
  auto b = batchOf({"a"});
  auto v = hook("failed-x")(answer(200, itemsAnswer({201})), *b);
  EXPECT_EQ(v.Action, httpout::ActionAccept);
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk
