/*
 * Runs the list-then-watch engine against a fake API server and checks what a consumer reads from
 * Next, what the server was asked, and which warnings and metrics came out. Time is split in two:
 * the engine's back-offs and time-outs run on a fake clock that a test moves by hand, while
 * requests and log lines from other threads are polled for in real time. So a test first waits
 * until the engine sleeps on the clock, then advances it, then waits for the next request or
 * result. Later tests script raw streamed lists, and a few call the event wrapper, the envelope
 * decoder and the byte formatter directly.
 */
#include "core/kubernetes/api/smart_watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/kubernetes/api/api_testutil.h"
#include "core/kubernetes/api/envelope.h"
#include "core/kubernetes/api/list_client.h"
#include "core/metrics/exposition.h"
#include "core/text/text.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::kubeapi::FakeAPIServer;
using nlohmann::json;

std::string pod(const std::string& name) {
  return json({{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"namespace", "default"}}}}).dump();
}

// Shared set-up of the engine tests. The order of the fields matters: ctx_ is built from clock_,
// and members are destroyed in reverse, so the HTTP client goes before the clock and the fake
// server it talks to.
class SmartWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    // A new prefix for each test keeps its series apart from those of earlier tests in the same
    // process. The metrics text is read as a whole, and the tests compare exact counts.
    static int run = 0;
    cfg_.MetricsPrefix = "ksmart" + std::to_string(++run);
    m_ = newListClientMetrics(cfg_.MetricsPrefix);
    // The hook captures the shared pointer by value, so the metrics stay alive as long as the hook
    // does.
    http_ = testing::ClientFor(api_, {httpx::WithOnRequest([m = m_](const httpx::RequestInfo& i) { m->onHTTPRequest(i); })});
  }
  // Reads cfg_ when called, so a test must change its settings before this call. The client works
  // on http_ and shares m_ with the request hook above.
  std::shared_ptr<listClient> client() { return newListClientWithMetrics(*http_, cfg_, m_, clock_); }
  // Renders all metrics as text and returns the value of the one line for this series. The labels
  // must be written in the order the exposition prints them. A series that is absent gives 0, the
  // same as one that was not counted yet, which lets the polling loops start before the first
  // count.
  double metric(const std::string& series) {
    std::ostringstream out;
    EXPECT_TRUE(metrics::WritePrometheus(out));
    std::istringstream in(out.str());
    std::string line;
    // A prefix match at position 0. The space after the series makes the name and labels match
    // whole, so a longer name that begins the same is passed over.
    while (std::getline(in, line))
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return 0;
  }
  // Counts the recorded requests with watch=1, including those that were refused or have ended, so
  // the number only grows until the requests are cleared. A streamed list counts as well, since it
  // is opened as a watch.
  size_t watchOpens() {
    size_t n = 0;
    for (auto& r : api_.Requests()) n += r.Param("watch").value_or("") == "1" ? 1 : 0;
    return n;
  }
  // The next result of w when the watch task has failed: it hands the
  // failure on after its back-off, moved on here on the clock.
  Result<std::string> nextAfterBackOff(WatchResponse& w) {
    std::atomic<bool> done{false};
    std::optional<Result<std::string>> got;
    // Next blocks until the engine's back-off is over, and only this test can move the clock, so
    // the read needs a thread of its own.
    std::jthread reader([&] {
      got = w.Next();
      done = true;
    });
    // At least 30 s of real time in all. Each round moves the clock 100 ms at most, so even a 30 s
    // back-off needs only some 300 of the 30000 rounds.
    for (int i = 0; i < 30000 && !done; ++i) {
      if (clock_.Waiters() > 0) clock_.Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    // Closing the watch ends the blocked Next. Without it the join below would hang the whole test
    // run instead of failing one test.
    if (!done) {
      ADD_FAILURE() << "Next did not return";
      (void)w.Close();
    }
    reader.join();
    // After the join the reader has stored its result, so the optional holds a value here.
    return std::move(*got);
  }
  // One call of a consumer that watches again after each (a relist
  // interval), sharing backoff with its other calls.
  std::unique_ptr<WatchResponse> relistCall(listClient& lc, const std::shared_ptr<RelistBackoff>& backoff) {
    return lc.Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .RelistInterval = 5min,
                           .Backoff = backoff});
  }
  // Waits up to about 30 s of real time for the nth watch request, which the engine sends from its
  // own task. The fake clock is left alone, so a caller can prove that a reconnect needed no
  // further back-off.
  bool waitOpens(size_t n) {
    for (int i = 0; i < 30000; ++i) {
      if (watchOpens() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  FakeAPIServer api_;
  FakeClock clock_;
  Context ctx_ = WithClock(Background(), clock_);
  Config cfg_;
  std::shared_ptr<listClientMetrics> m_;
  std::unique_ptr<httpx::Client> http_;
};

TEST_F(SmartWatchTest, ListItemsArriveAsAddedEventsThenWatchEvents) {
  api_.Apply(pod("a"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .ListBoundaries = true});
  // The list boundaries come out of Next as errors, in line with the items, so a consumer must
  // tell them from a real failure by identity.
  auto start = w->Next();
  ASSERT_FALSE(start);
  EXPECT_TRUE(Is(start.error(), ErrListStarted));
  auto first = w->Next();
  ASSERT_TRUE(first) << first.error().Message();
  json ev = json::parse(*first);
  EXPECT_EQ(ev["type"], "ADDED");
  EXPECT_EQ(ev["object"]["kind"], "Pod");
  EXPECT_EQ(ev["object"]["apiVersion"], "v1");
  EXPECT_EQ(ev["object"]["metadata"]["name"], "a");
  auto done = w->Next();
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), ErrListComplete));
  ASSERT_TRUE(api_.WaitForWatches(1));
  // The wait for the watch comes first, so that the last recorded request is the watch and not the
  // list before it.
  EXPECT_EQ(api_.Requests().back().Param("allowWatchBookmarks"), "true");
  api_.SendBookmark();
  api_.SendWatchError(500, "boom");  // logged, counted, skipped; the server then ends that watch
  // The server ended that watch after the error; the engine reconnects
  // after its back-off and resumes from the last version.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The clock may move only once the engine is known to be waiting. Moved earlier, the back-off
  // would begin after the move and nothing would end it.
  clock_.Advance(100ms);
  ASSERT_TRUE(waitOpens(2));
  api_.Apply(pod("b"));
  auto next = w->Next();
  ASSERT_TRUE(next) << next.error().Message();
  // The bookmark and the 500 error were sent before this pod, so reading "b" next also proves that
  // neither was handed to the consumer.
  EXPECT_EQ(json::parse(*next)["object"]["metadata"]["name"], "b");
  EXPECT_EQ(json::parse(*next)["type"], "ADDED");
  EXPECT_EQ(metric(cfg_.MetricsPrefix + "_http_client_errors{apiVersion=\"v1\",kind=\"pod\",op=\"watch_event\",reason=\"http_5xx\"}"), 1);
  w->Close();
  // After Close the consumer sees an ordinary end of stream, not a cancellation error.
  auto end = w->Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), jsonx::ErrEOF));
}

TEST_F(SmartWatchTest, GoneEventRelists) {
  api_.Apply(pod("a"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(w->Next());
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.SendWatchError(410, "too old");
  // A relist gives "a" again as ADDED.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(100ms);
  auto again = w->Next();
  ASSERT_TRUE(again) << again.error().Message();
  // No pod was applied since the first read, so a second "a" can only come from a second list. An
  // error of another code, such as the 500 in the test above, resumes the watch without listing.
  EXPECT_EQ(json::parse(*again)["object"]["metadata"]["name"], "a");
  EXPECT_EQ(metric(cfg_.MetricsPrefix + "_http_client_errors{apiVersion=\"v1\",kind=\"pod\",op=\"watch_event\",reason=\"gone\"}"), 1);
  w->Close();
}

TEST_F(SmartWatchTest, ForbiddenOpenEndsAfterTheQueuedItems) {
  api_.Apply(pod("a"));
  // The script matches only requests with watch=1, so the list before it succeeds and its item is
  // already queued when the watch is refused.
  api_.Script({.path = "/api/v1/namespaces/default/pods", .query_contains = "watch=1", .status = 403});
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(w->Next());
  // The failure is handed on after its back-off, so that the caller's next
  // watch does not hammer the server.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(100ms);
  auto end = w->Next();
  ASSERT_FALSE(end);
  ASSERT_NE(As<httpx::ResponseError>(end.error()), nullptr);
  EXPECT_EQ(As<httpx::ResponseError>(end.error())->StatusCode, 403);
  // The failure is final: a further Next fails too and does not start the call again.
  EXPECT_FALSE(w->Next());
}

TEST_F(SmartWatchTest, BackoffDoublesAndResetsAfterAHealthyWatch) {
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(api_.WaitForWatches(1));
  size_t opens = watchOpens();
  // The clock stands still while a watch is open here, so each one lives 0 s and counts as short.
  // That is why the delay doubles on every round.
  for (Duration wait : {100ms, 200ms, 400ms, 800ms}) {
    api_.CloseWatches();
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    // Stops 1 ms short of the expected delay and then adds the last one. For 200 ms that is 199 ms
    // with no new request, then 1 ms that brings it, which pins the delay from both sides.
    clock_.Advance(wait - 1ms);
    EXPECT_EQ(watchOpens(), opens);  // not yet
    clock_.Advance(1ms);
    ASSERT_TRUE(waitOpens(++opens)) << "after " << wait.count();
    ASSERT_TRUE(api_.WaitForWatches(1));
  }
  // A watch that lived 10 s is followed by an immediate reconnect.
  clock_.Advance(10s);
  api_.CloseWatches();
  // The clock is not moved between the hang-up and this open, so the reconnect waited for nothing.
  ASSERT_TRUE(waitOpens(++opens));
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.CloseWatches();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Without the reset the next delay in the row would be 1600 ms, and an advance of 100 ms would
  // bring no request.
  clock_.Advance(100ms);  // back to the minimum
  ASSERT_TRUE(waitOpens(++opens));
  w->Close();
}

TEST_F(SmartWatchTest, FullQueueDropsWarnsAndRelists) {
  testsupport::LogCapture logs;
  cfg_.SmartWatchBufferSize = 0;  // the default 4096
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(api_.WaitForWatches(1));
  // Nobody reads during this loop, so the first 4096 events fill the queue and the 4097th is the
  // one that is dropped.
  for (int i = 0; i < 4097; ++i) api_.Apply(pod("p" + std::to_string(i)));
  const std::string series = cfg_.MetricsPrefix + "_http_client_watch_dropped_events{apiVersion=\"v1\",kind=\"pod\"}";
  // The count comes after the warning.
  for (int i = 0; i < 30000 && metric(series) == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.Count("Watch is dropping events for v1/Pod: the consumer is behind and the watch buffer hit its "
                       "event-count limit (4096 events / 32MiB). Raise [general.kubernetes]smartWatchBufferSize or "
                       "watchQueueMaxBytes, or speed up the output. Dropped 1 events in the last warning window; 1 "
                       "total since stream start"),
            1)
      << logs.Text();
  EXPECT_EQ(metric(series), 1);
  // The drop always waits its back-off, then relists.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(100ms);
  int got = 0;
  // The queue held 4096 events, so reading ten more proves that the second list ran. List items
  // wait for room, so they flow in as this loop drains the queue.
  while (got < 4096 + 10) {
    auto ev = w->Next();
    ASSERT_TRUE(ev) << ev.error().Message();
    ++got;
  }
  w->Close();
}

// One warning a minute at most; the next one tells how many drops it held back.
TEST_F(SmartWatchTest, DropWarningsComeOnceAMinuteAndCountTheirWindow) {
  testsupport::LogCapture logs;
  // With a single slot, two pods make one drop: the first fills the queue and the second finds it
  // full.
  cfg_.SmartWatchBufferSize = 1;
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(api_.WaitForWatches(1));
  const std::string series = cfg_.MetricsPrefix + "_http_client_watch_dropped_events{apiVersion=\"v1\",kind=\"pod\"}";
  // The fake time since the start, back-offs included, so that drops can be placed at absolute
  // times.
  Duration elapsed{};
  int pods = 0, drops = 0;
  // Fills the one slot and overflows it at the given time since the start.
  auto dropAt = [&](Duration at) {
    // Moves on by the difference only. For the drop at 10 s, 100 ms have already passed in the
    // back-off, so the clock moves 9.9 s.
    clock_.Advance(at - elapsed);
    elapsed = at;
    api_.Apply(pod("p" + std::to_string(++pods)));
    api_.Apply(pod("p" + std::to_string(++pods)));
    ++drops;
    for (int i = 0; i < 30000 && metric(series) < drops; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(metric(series), drops);
  };
  // After a drop the engine waits its back-off and lists again; the queued
  // event and every listed item are read before the next watch opens.
  auto relist = [&](Duration backoff) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(backoff);
    elapsed += backoff;
    // Taken before the reads, because the next watch may open as soon as the last listed item has
    // entered the queue, which can be before this loop has read it.
    size_t opens = watchOpens();
    // One event left in the slot plus every pod applied so far, as the list returns them all: 3
    // reads after the first drop, 5 after the second. With fewer reads the list would stay blocked
    // on the full queue and no watch would open.
    for (int i = 0; i < 1 + pods; ++i) ASSERT_TRUE(w->Next());
    ASSERT_TRUE(waitOpens(opens + 1));
    ASSERT_TRUE(api_.WaitForWatches(1));
  };
  const char* warning = "Watch is dropping events for v1/Pod";
  dropAt(0s);
  EXPECT_EQ(logs.Count(warning), 1) << logs.Text();
  EXPECT_EQ(logs.Count("Dropped 1 events in the last warning window; 1 total since stream start"), 1);
  relist(100ms);
  dropAt(10s);
  // Ten seconds after the first warning the drop is counted but not warned about.
  EXPECT_EQ(logs.Count(warning), 1) << logs.Text();
  // The second watch lived from 0.1 s to 10 s, just under the 10 s that reset the delay, so the
  // back-off has doubled to 200 ms.
  relist(200ms);
  dropAt(61s);
  EXPECT_EQ(logs.Count(warning), 2) << logs.Text();
  // The window holds the silent drop at 10 s and the one at 61 s that triggers the warning, which
  // makes 2. The total adds the drop at 0 s, which makes 3.
  EXPECT_EQ(logs.Count("Dropped 2 events in the last warning window; 3 total since stream start"), 1) << logs.Text();
  w->Close();
}

TEST_F(SmartWatchTest, ByteCapAdmitsOneLargeEventIntoAnEmptyQueueOnly) {
  testsupport::LogCapture logs;
  cfg_.WatchQueueMaxBytes = 100;  // every event is larger
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Apply(pod("first"));   // passes: the queue holds no bytes
  api_.Apply(pod("second"));  // dropped: the queue holds the first
  for (int i = 0; i < 30000 && logs.Count("is dropping events") == 0; ++i) std::this_thread::sleep_for(1ms);
  // The text names the limit that was hit, here the bytes and not the event count, though it
  // prints both.
  EXPECT_EQ(logs.Count("the watch buffer hit its byte limit (4096 events / 100B)"), 1) << logs.Text();
  auto ev = w->Next();
  ASSERT_TRUE(ev);
  // An event above the cap is let into an empty queue. Otherwise a single large object could not
  // be delivered at all.
  EXPECT_EQ(json::parse(*ev)["object"]["metadata"]["name"], "first");
  w->Close();
}

TEST_F(SmartWatchTest, RelistIntervalMakesOneBoundedWatch) {
  testsupport::LogCapture logs("core/kubernetes/api", "debug");
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .RelistInterval = 5min});
  ASSERT_TRUE(api_.WaitForWatches(1));
  // The engine picks the time-out within a range, so the test reads it from the request. A missing
  // parameter becomes 0 and fails the range check instead of throwing.
  int secs = std::stoi(api_.Requests().back().Param("timeoutSeconds").value_or("0"));
  // The bounds are 90 % and 100 % of the 300 s interval.
  EXPECT_GE(secs, 270);
  EXPECT_LE(secs, 300);
  // An event read proves the watch has its headers, so its open timer is off.
  api_.Apply(pod("x"));
  ASSERT_TRUE(w->Next());
  // 60 s is well short of 243 s, which is 90 % of the smallest time-out allowed here, so the
  // hang-up below is told and counted as early.
  clock_.Advance(60s);
  api_.CloseWatches();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1)) << logs.Text();
  clock_.Advance(100ms);
  auto end = w->Next();
  ASSERT_FALSE(end);
  // The call ends as a plain end of stream after its back-off, with no reconnect, since a call
  // with a relist interval makes one list and one watch.
  EXPECT_TRUE(Is(end.error(), jsonx::ErrEOF));
  std::string budget = text::FormatDuration(std::chrono::seconds(secs));
  EXPECT_EQ(logs.Count("watch for v1/Pod ended after 1m0s of a " + budget + " budget (clean hang-up)"), 1) << logs.Text();
  EXPECT_EQ(metric(cfg_.MetricsPrefix + "_http_client_errors{apiVersion=\"v1\",kind=\"pod\",op=\"watch_stream\",reason=\"early_close\"}"), 1);
  // One early hang-up is not yet a watch that keeps failing.
  EXPECT_EQ(logs.Count("keeps failing"), 0) << logs.Text();
}

// A watch hung up before its time once is told at debug level; the second
// time in a row it is a watch that keeps failing, and warned.
TEST_F(SmartWatchTest, OneEarlyHangUpIsNotYetAWatchThatKeepsFailing) {
  testsupport::LogCapture logs("core/kubernetes/api", "info");
  // Both calls must share this object. With one of its own, each call would see only a first
  // failure and the warning would not come.
  auto shared = std::make_shared<RelistBackoff>();
  auto lc = client();
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto w = relistCall(*lc, shared);
    ASSERT_TRUE(api_.WaitForWatches(1));
    api_.CloseWatches();
    auto end = nextAfterBackOff(*w);
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), jsonx::ErrEOF)) << end.error().Message();
    // No warning after the first call, one after the second.
    EXPECT_EQ(logs.Count("keeps failing"), call - 1) << logs.Text();
  }
  EXPECT_EQ(logs.Count("watching v1/Pod keeps failing: 2 failed lists or watches since the last warning, 2 since the "
                       "last healthy watch; the last: the API server hung up the watch after "),
            1)
      << logs.Text();
}

// A server that asks for more than the most of a Retry-After that is taken
// is told what was taken of it, in the warning of a watch that keeps failing.
TEST_F(SmartWatchTest, ARetryAfterPastItsCapIsToldAsTaken) {
  testsupport::LogCapture logs("core/kubernetes/api", "info");
  // The refusal must hold for the watches of both calls, as only the second failure in a row is
  // warned about.
  api_.Script({.path = "/api/v1/namespaces/default/pods",
               .query_contains = "watch=1",
               .times = -1,
               .status = 429,
               .headers = {{"Retry-After", "120"}}});
  auto shared = std::make_shared<RelistBackoff>();
  auto lc = client();
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto w = relistCall(*lc, shared);
    auto end = nextAfterBackOff(*w);
    ASSERT_FALSE(end);
  }
  // The delays of the back-off itself would be far shorter at the second failure, so the 30 s come
  // from the capped Retry-After, which serves as the floor of the delay.
  EXPECT_EQ(logs.Count("(the API server asked for Retry-After: 120, taken as 30s; at most 30s is taken). The next "
                       "list waits 30s"),
            1)
      << logs.Text();
}

// A watch the server keeps open past the time-out it was asked for, and a
// minute's grace, is closed by the agent, and told as what it is.
TEST_F(SmartWatchTest, AWatchKeptOpenPastItsTimeOutIsClosedAndToldAsSuch) {
  testsupport::LogCapture logs("core/kubernetes/api", "debug");
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .RelistInterval = 5min});
  ASSERT_TRUE(api_.WaitForWatches(1));
  int secs = std::stoi(api_.Requests().back().Param("timeoutSeconds").value_or("0"));
  api_.Apply(pod("x"));
  ASSERT_TRUE(w->Next());
  // The loopback server ends it only after secs of real time.
  clock_.Advance(std::chrono::seconds(secs) + 60s);
  std::string budget = text::FormatDuration(std::chrono::seconds(secs));
  const std::string told =
      "the API server did not end the watch 1m0s after its " + budget + " time-out; the agent closed it";
  // The lifetime in the message is the time-out plus the full minute, which is exactly how far the
  // clock was moved.
  const std::string backOff = "backing off 100ms before the next list of v1/Pod (the watch broke after " +
                              text::FormatDuration(std::chrono::seconds(secs) + 60s) + ": " + told + ")";
  for (int i = 0; i < 30000 && logs.Count(backOff) == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.Count(backOff), 1) << logs.Text();
  // The engine ends the watch by cancelling it, and that must not show up as the cause.
  EXPECT_EQ(logs.Count("context canceled"), 0) << logs.Text();
  // The task is still in its 100 ms back-off here, so Close has to end that wait as well.
  w->Close();
}

// A list in parts: the unfinished pods first, then the finished ones
// beside the watch.
std::string phased(const std::string& name, const std::string& phase) {
  return json({{"apiVersion", "v1"},
               {"kind", "Pod"},
               {"metadata", {{"name", name}, {"namespace", "default"}}},
               {"status", {{"phase", phase}}}})
      .dump();
}

// The comma joins conditions with "and", so the first part takes what is neither Succeeded nor
// Failed. The three parts do not overlap and together cover every phase; a phase left out would be
// missing from the list.
const std::vector<std::string> kPhaseParts = {"status.phase!=Succeeded,status.phase!=Failed", "status.phase=Succeeded",
                                              "status.phase=Failed"};

std::string nameOf(const std::string& event) { return json::parse(event)["object"]["metadata"]["name"]; }

// Reads w until ErrListComplete (true) or another end (false), the names
// of the objects read in order.
bool readListed(WatchResponse& w, std::vector<std::string>& names) {
  while (true) {
    auto ev = w.Next();
    if (ev) {
      names.push_back(nameOf(*ev));
      continue;
    }
    if (Is(ev.error(), ErrListStarted)) continue;
    return Is(ev.error(), ErrListComplete);
  }
}

TEST_F(SmartWatchTest, AListInPartsHandsOverEveryPartAndWatchesTheWhole) {
  api_.Apply(phased("run", "Running"));
  api_.Apply(phased("ok", "Succeeded"));
  api_.Apply(phased("bad", "Failed"));
  api_.Apply(phased("wait", "Pending"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .ListBoundaries = true,
                            .ListParts = kPhaseParts});
  std::vector<std::string> names;
  ASSERT_TRUE(readListed(*w, names));
  // The order is that of the parts, not of creation: "wait" was applied last but belongs to the
  // first part.
  EXPECT_EQ(names, (std::vector<std::string>{"run", "wait", "ok", "bad"}));
  // The watch is of the whole collection: a pod that finishes stays in it.
  ASSERT_TRUE(api_.WaitForWatches(1));
  // It opens once the first part is listed, beside the later parts.
  std::vector<std::string> selectors, watched;
  // Sorts the requests into lists and watches. "-" stands for a request with no field selector.
  for (const auto& r : api_.Requests())
    if (r.path == "/api/v1/namespaces/default/pods")
      (r.Param("watch") ? watched : selectors).push_back(r.Param("fieldSelector").value_or("-"));
  EXPECT_EQ(selectors, kPhaseParts);
  EXPECT_EQ(watched, (std::vector<std::string>{"-"}));
  api_.Apply(phased("run", "Succeeded"));
  auto changed = w->Next();
  ASSERT_TRUE(changed) << changed.error().Message();
  // The pod has left the selector of the first part. A watch limited to that part would report it
  // as DELETED, so MODIFIED shows that the watch covers the whole collection.
  EXPECT_EQ(json::parse(*changed)["type"], "MODIFIED");
  w->Close();
}

// The watch of a call with a relist interval ends while the finished pods
// are still listed: it is opened again from where it was, and the call
// ends only once the list is complete. A later part that fails ends the
// watch at once, no ErrListComplete comes, and the call fails after its
// back-off; the next call lists every part again.
TEST_F(SmartWatchTest, ALaterPartOutlivesTheWatchOrEndsItWhenItFails) {
  api_.Apply(phased("run", "Running"));
  api_.Apply(phased("ok", "Succeeded"));
  auto backoff = std::make_shared<RelistBackoff>();
  auto lc = client();
  auto call = [&] {
    return lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .RelistInterval = 5min,
                            .ListBoundaries = true, .Backoff = backoff, .ListParts = kPhaseParts});
  };
  // Holds back the answer to the second part, so that the watch can end while the list is
  // unfinished. The selector is matched in its URL-encoded form, where "=" is %3D.
  api_.Script({.path = "/api/v1/namespaces/default/pods", .query_contains = "status.phase%3DSucceeded",
               .hold_headers = true});
  auto w = call();
  ASSERT_FALSE(w->Next());  // started
  auto run = w->Next();
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(nameOf(*run), "run");
  ASSERT_TRUE(api_.WaitForHeld(1));
  ASSERT_TRUE(api_.WaitForWatches(1));
  clock_.Advance(60s);
  api_.CloseWatches();
  // The second open comes without any move of the clock, since the first watch had lived 60 s.
  ASSERT_TRUE(waitOpens(2));
  api_.ReleaseHeld();
  std::vector<std::string> names;
  ASSERT_TRUE(readListed(*w, names));
  // "run" was read before and is not handed over again by the reopened watch or the later parts.
  EXPECT_EQ(names, (std::vector<std::string>{"ok"}));
  w->Close();
  EXPECT_FALSE(w->Next());

  api_.ClearRequests();
  api_.Script({.path = "/api/v1/namespaces/default/pods", .query_contains = "status.phase%3DFailed", .status = 500});
  w = call();
  names.clear();
  ASSERT_FALSE(w->Next());  // started
  // Reads exactly the two items that precede the failure. One more plain Next would block, because
  // the failure comes only after a back-off that needs the clock to move.
  for (int i = 0; i < 2; ++i) {
    auto ev = w->Next();
    ASSERT_TRUE(ev) << ev.error().Message();
    names.push_back(nameOf(*ev));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"run", "ok"}));
  auto end = nextAfterBackOff(*w);
  ASSERT_FALSE(end);
  ASSERT_NE(As<httpx::ResponseError>(end.error()), nullptr) << end.error().Message();
  EXPECT_EQ(As<httpx::ResponseError>(end.error())->StatusCode, 500);
  // Only the failed part counts. The first call, whose watch was hung up and reopened during its
  // list, added nothing.
  EXPECT_EQ(backoff->Failures(), 1);
  w = call();
  names.clear();
  // The last failure's delay has already passed on the clock, so this call lists at once and needs
  // no further advance.
  ASSERT_TRUE(readListed(*w, names));
  EXPECT_EQ(names, (std::vector<std::string>{"run", "ok"}));
  w->Close();
}

TEST(WrapAsAddedEventTest, ByteForByteOrFilledIn) {
  std::string full = R"({"kind":"Pod","apiVersion":"v1", "metadata":{"name":"x"}})";
  // Compared as text: an item that has both members is wrapped unchanged, down to the odd space
  // before "metadata".
  EXPECT_EQ(*wrapAsAddedEvent(full, "Pod", "v1"), R"({"type":"ADDED","object":)" + full + "}");
  json filled = json::parse(*wrapAsAddedEvent(R"({"metadata":{"name":"x"}})", "Deployment", "apps/v1"));
  EXPECT_EQ(filled["object"]["kind"], "Deployment");
  EXPECT_EQ(filled["object"]["apiVersion"], "apps/v1");
  EXPECT_EQ(filled["type"], "ADDED");
  // "null" is valid JSON but no object, so there is nothing to fill in and it is refused.
  auto null = wrapAsAddedEvent("null", "Pod", "v1");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "list item is not a JSON object");
}

TEST(EnvelopeTest, DecodesMemberByMember) {
  auto env = decodeWatchEnvelope(
      R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old","metadata":{"resourceVersion":"9"}}})");
  EXPECT_FALSE(env.err);
  EXPECT_EQ(env.type, "ERROR");
  EXPECT_EQ(env.code, 410);
  EXPECT_EQ(env.reason, "Expired");
  EXPECT_EQ(env.resourceVersion, "9");
  // A code of the wrong type sets the error, yet the members after it are still read, so the
  // resource version is not lost.
  auto partial = decodeWatchEnvelope(R"({"type":"ADDED","object":{"code":"x","metadata":{"resourceVersion":"5"}}})");
  EXPECT_TRUE(partial.err);
  EXPECT_EQ(partial.type, "ADDED");
  EXPECT_EQ(partial.resourceVersion, "5");
}

// Strings end at a quote after an even run of backslashes, wherever they
// are: in a member read, in a value skipped whole, or in a member name.
TEST(EnvelopeTest, QuotesAfterBackslashRunsEndStringsOnlyWhenEven) {
  struct row {
    const char* event;
    const char* name;
    const char* resourceVersion;
    bool err;
  };
  // One backslash before a quote keeps the string open, two are an escaped backslash and the quote
  // ends it, and three are an escaped backslash and an escaped quote. The fourth row puts braces
  // and brackets inside skipped strings, where they must not count as nesting. The last two rows
  // are cut off inside a string and must give an error.
  const row rows[] = {
      {R"({"type":"ADDED","object":{"metadata":{"name":"a\\","resourceVersion":"1"}}})", "a\\", "1", false},
      {R"({"type":"ADDED","object":{"metadata":{"name":"a\"b","resourceVersion":"2"}}})", "a\"b", "2", false},
      {R"({"type":"ADDED","object":{"metadata":{"name":"\\\"","resourceVersion":"3"}}})", "\\\"", "3", false},
      {R"({"type":"ADDED","object":{"spec":{"x":"}\"{\\","y":["]\\\"["]},"metadata":{"name":"n","resourceVersion":"4"}}})", "n", "4", false},
      {R"({"type":"ADDED","object":{"note\"":"\"","metadata":{"name":"m","resourceVersion":"5"}}})", "m", "5", false},
      {R"({"type":"ADDED","object":{"spec":{"x":"open\"}}})", "", "", true},
      {R"({"type":"ADDED","object":{"metadata":{"name":"cut\)", "", "", true},
  };
  for (const auto& r : rows) {
    auto env = decodeWatchEnvelope(r.event);
    EXPECT_EQ(env.name, r.name) << r.event;
    EXPECT_EQ(env.resourceVersion, r.resourceVersion) << r.event;
    EXPECT_EQ(env.err.has_value(), r.err) << r.event;
    // Holds for the cut rows too, as the type comes first and is read before the cut.
    EXPECT_EQ(env.type, "ADDED") << r.event;
  }
}

TEST(FormatBytesTest, LargestWholeUnit) {
  EXPECT_EQ(formatBytes(33554432), "32MiB");
  // 1536 is one and a half KiB, so no larger unit divides it and it stays in bytes.
  EXPECT_EQ(formatBytes(1536), "1536B");
  EXPECT_EQ(formatBytes(2048), "2KiB");
  EXPECT_EQ(formatBytes(int64_t{1} << 30), "1GiB");
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

// One watch event as a line of JSON. An empty rv or endAnnotation leaves that member out, and the
// annotation's text is passed on as given, so a test can send a wrong spelling.
std::string frame(const std::string& type, const std::string& name, const std::string& rv = "",
                  const std::string& endAnnotation = "") {
  json obj = {{"kind", "Pod"}, {"apiVersion", "v1"}, {"metadata", {{"name", name}}}};
  if (!rv.empty()) obj["metadata"]["resourceVersion"] = rv;
  if (!endAnnotation.empty()) obj["metadata"]["annotations"] = {{"k8s.io/initial-events-end", endAnnotation}};
  return json({{"type", type}, {"object", obj}}).dump() + "\n";
}

// Switches streamed lists on. The setting is made after the base set-up and still counts, because
// the list client is built later, in each test.
class StreamedListTest : public SmartWatchTest {
 protected:
  void SetUp() override {
    SmartWatchTest::SetUp();
    cfg_.WatchList = true;
  }
  // Answers only requests that ask for initial events with this body. Paged lists and plain
  // watches still go to the fake server's own store.
  void streamBody(const std::string& body) {
    api_.Script({.path = "/api/v1/namespaces/default/pods", .query_contains = "sendInitialEvents=true", .raw_body = body,
                 .raw_only = true});
  }
  // Reads up to n names and stops at the first error, so a stream that ends early shows up as a
  // shorter vector.
  std::vector<std::string> names(WatchResponse& w, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto ev = w.Next();
      if (!ev) break;
      out.push_back(json::parse(*ev)["object"]["metadata"]["name"]);
    }
    return out;
  }
};

TEST_F(StreamedListTest, InitialEventsEndAtTheAnnotatedBookmark) {
  // The bookmark at 900 lacks the annotation and must not end the list, so "c" after it still
  // belongs to the initial events.
  streamBody(frame("ADDED", "a") + frame("ADDED", "b") + frame("BOOKMARK", "", "900") + frame("ADDED", "c") +
             frame("BOOKMARK", "", "12345", "true"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  EXPECT_EQ(names(*w, 3), (std::vector<std::string>{"a", "b", "c"}));
  // The stream went on as the watch and ended; the next watch resumes at 12345.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(100ms);
  // The streamed list was the first open, so the plain watch that follows it is the second.
  ASSERT_TRUE(waitOpens(2));
  auto last = api_.Requests().back();
  EXPECT_EQ(last.Param("resourceVersion"), "12345");
  EXPECT_EQ(last.Param("sendInitialEvents"), std::nullopt);
  size_t lists = 0;
  for (auto& r : api_.Requests()) lists += r.path == "/api/v1/namespaces/default/pods" && !r.Param("watch") ? 1 : 0;
  // The stream delivered the whole list, so no paged list was made at all.
  EXPECT_EQ(lists, 0u);
  w->Close();
}

TEST_F(StreamedListTest, RefusalHoldsStreamedListsOffForAnHour) {
  testsupport::LogCapture logs;
  api_.Script({.path = "/api/v1/namespaces/default/pods", .query_contains = "sendInitialEvents=true", .status = 422});
  api_.Apply(pod("a"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  EXPECT_EQ(names(*w, 1), std::vector<std::string>{"a"});  // from the paged LIST
  EXPECT_EQ(logs.Count("the API server refused a streamed list for v1/Pod, using paged LISTs for it for the next 1h0m0s. "), 1)
      << logs.Text();
  EXPECT_FALSE(lc->watchList()->enabled("v1", "pod"));
  w->Close();
}

TEST_F(StreamedListTest, CapitalTrueDoesNotEndTheInitialEvents) {
  streamBody(frame("ADDED", "a") + frame("BOOKMARK", "", "77", "True"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  EXPECT_EQ(names(*w, 1), std::vector<std::string>{"a"});
  // An object was already handed over when the stream ended, so the call fails instead of
  // switching to a paged list halfway.
  auto end = nextAfterBackOff(*w);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message().rfind("streamed list failed after 1 objects; the retry will use a paged LIST: "
                                        "streamed list ended before its initial-events-end bookmark",
                                        0),
            0u)
      << end.error().Message();
  EXPECT_FALSE(lc->watchList()->enabled("v1", "Pod"));  // held off a minute
}

TEST_F(StreamedListTest, ModifiedFirstIsUnsupportedAndFallsBack) {
  testsupport::LogCapture logs;
  streamBody(frame("MODIFIED", "x"));
  api_.Apply(pod("a"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  // "x" is not delivered. No object had been handed over yet, so the same call could fall back to
  // a paged list, which finds "a" in the server's store.
  EXPECT_EQ(names(*w, 1), std::vector<std::string>{"a"});
  EXPECT_EQ(logs.Count("the API server sent a MODIFIED event for v1/Pod before the end of the streamed list's initial "
                       "events, using paged LISTs for it for the next 1h0m0s"),
            1);
  EXPECT_EQ(metric(cfg_.MetricsPrefix + "_http_client_errors{apiVersion=\"v1\",kind=\"pod\",op=\"list_stream\",reason=\"unsupported\"}"), 1);
  w->Close();
}

// The counterpart of the test above: the same kind of event after a first object fails the call,
// where before any object it leads to a paged list.
TEST_F(StreamedListTest, ModifiedAfterAnObjectEndsTheTask) {
  streamBody(frame("ADDED", "a") + frame("MODIFIED", "a"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  EXPECT_EQ(names(*w, 1), std::vector<std::string>{"a"});
  auto end = nextAfterBackOff(*w);
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().Message().find("streamed list failed after 1 objects"), std::string::npos);
  EXPECT_NE(end.error().Message().find("MODIFIED event before the initial-events-end bookmark"), std::string::npos);
}


TEST_F(StreamedListTest, ObjectsWithStatusLikeMembersOfOtherTypesAreDelivered) {
  // An object's own top-level code, reason, message or kind may be of any
  // type: only ERROR events are read as a Status.
  json odd = {{"type", "ADDED"},
              {"object",
               {{"kind", "Pod"},
                {"apiVersion", "v1"},
                {"code", "E42"},
                {"reason", {{"why", 1}}},
                {"message", 7},
                {"metadata", {{"name", "odd"}, {"resourceVersion", "5"}}}}}};
  json kindless = {{"type", "ADDED"}, {"object", {{"kind", 3}, {"metadata", {{"name", "kindless"}}}}}};
  streamBody(frame("ADDED", "a") + odd.dump() + "\n" + kindless.dump() + "\n" + frame("ADDED", "b") +
             frame("BOOKMARK", "", "90", "true"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  EXPECT_EQ(names(*w, 4), (std::vector<std::string>{"a", "odd", "kindless", "b"}));
  // Still enabled, so none of the odd objects was taken for a broken stream, which would have held
  // streamed lists off.
  EXPECT_TRUE(lc->watchList()->enabled("v1", "Pod"));
  w->Close();
}

TEST_F(StreamedListTest, MalformedErrorAndBookmarkEventsAreNamed) {
  // Each body has one member of the wrong type: a text as the code, a list as the annotations, a
  // number as the uid. The message must name the kind of event that was malformed.
  for (auto [body, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"ERROR","object":{"kind":"Status","code":"x"}})", "streamed list sent a malformed ERROR: "},
           {R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"3","annotations":[1]}}})",
            "streamed list sent a malformed bookmark: "},
           {R"({"type":"ADDED","object":{"metadata":{"uid":7}}})", "streamed list sent a malformed event: "}}) {
    SCOPED_TRACE(body);
    // Drops the script of the previous round, so that only the new body can answer.
    api_.ClearFaults();
    testsupport::LogCapture logs;
    streamBody(frame("ADDED", "a") + body + "\n");
    // A new client each round, because a failed stream holds streamed lists off in the client that
    // saw it, and the next round would then use a paged list.
    auto lc = client();
    auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
    EXPECT_EQ(names(*w, 1), std::vector<std::string>{"a"});
    auto end = nextAfterBackOff(*w);
    ASSERT_FALSE(end);
    EXPECT_NE(end.error().Message().find(text), std::string::npos) << end.error().Message();
  }
}

TEST_F(SmartWatchTest, CloseFromAnotherTaskEndsABlockedNext) {
  api_.Apply(pod("a"));
  auto lc = client();
  auto w = lc->Watch(ctx_, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
  ASSERT_TRUE(w->Next());
  ASSERT_TRUE(api_.WaitForWatches(1));
  std::optional<Result<std::string>> got;
  std::jthread reader([&] { got = w->Next(); });  // blocks: nothing more to read
  // Whichever thread comes first, the reader must get the end of the stream: Close wakes a Next
  // that is waiting, and a Next that starts later finds the watch closed.
  std::jthread closer([&] { EXPECT_TRUE(w->Close()); });
  closer.join();
  reader.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Is(got->error(), jsonx::ErrEOF)) << got->error().Message();
  // Both threads use w, so it is released only after they are joined, and the client only after
  // the watch.
  w.reset();
  lc.reset();
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
