#include "pipeline/input/kube/client/watch_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <iostream>
#include <thread>

#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/client.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::client {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;
namespace api = core::kubernetes::api;

const char* kPods = "/api/v1/namespaces/default/pods";

std::string pod(const std::string& name) {
  return json({{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"namespace", "default"}}}}).dump();
}

// What one Next gave, as a word: the pod's name, or "continue", "retry",
// "started", "complete", "eof", or "error: <text>".
std::string word(const core::Result<std::any>& r) {
  if (r) {
    if (const auto* raw = std::any_cast<std::string>(&*r)) return json::parse(*raw)["object"]["metadata"]["name"];
    return "object";
  }
  if (core::Is(r.error(), ErrStreamContinue)) return "continue";
  if (core::Is(r.error(), ErrStreamRetry)) return "retry";
  if (core::Is(r.error(), api::ErrListStarted)) return "started";
  if (core::Is(r.error(), api::ErrListComplete)) return "complete";
  if (core::Is(r.error(), core::jsonx::ErrEOF)) return "eof";
  return "error: " + r.error().Message();
}

class WatchStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    client_ = testing::ClientFor(api_);
  }
  std::unique_ptr<WatchStream> stream(core::Duration relist = {}, std::vector<StreamOption> opts = {},
                                      ConvertFunc convert = nullptr) {
    return NewStream(client_, "default", "Pod", "v1", {}, "", std::move(convert), relist, std::move(opts), clock_);
  }
  // Next on a task of its own; the fake clock is moved on by 100 ms whenever
  // something sleeps on it (the API client's reconnect pauses).
  std::string next(WatchStream& s) {
    std::atomic<bool> done{false};
    std::optional<core::Result<std::any>> got;
    std::jthread reader([&] {
      got = s.Next();
      done = true;
    });
    // Every step takes real time as well: moving the clock on with no pause
    // ran a request's time-out out while the loopback server was still
    // answering on a loaded machine.
    for (int i = 0; i < 30000 && !done; ++i) {
      if (clock_.Waiters() > 0) clock_.Advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
    if (!done) {
      ADD_FAILURE() << "Next did not return";
      (void)s.Close();
    }
    reader.join();
    return word(*got);
  }
  std::vector<std::string> words(WatchStream& s, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(next(s));
    return out;
  }

  FakeAPIServer api_;
  core::FakeClock clock_;
  std::shared_ptr<api::Client> client_;
};

TEST_F(WatchStreamTest, CutWatchGivesContinueTwiceThenTheRelist) {
  api_.Apply(pod("a"));
  api_.Apply(pod("b"));
  api_.Script(Fault{.path = kPods, .query_contains = "watch=1", .cut_mid_frame = true});
  auto s = stream(1h);
  // The first open says nothing; the reopened watch lists again.
  EXPECT_EQ(words(*s, 6), (std::vector<std::string>{"a", "b", "continue", "continue", "a", "b"}));
  (void)s->Close();
}

TEST_F(WatchStreamTest, ListBoundariesAroundEveryListAndRelist) {
  api_.Apply(pod("a"));
  api_.Apply(pod("b"));
  api_.Script(Fault{.path = kPods, .query_contains = "watch=1", .cut_mid_frame = true});
  auto s = stream(1h, {WithListBoundaries()});
  EXPECT_EQ(words(*s, 10), (std::vector<std::string>{"started", "a", "b", "complete", "continue", "continue", "started",
                                                     "a", "b", "complete"}));
  (void)s->Close();
}

TEST_F(WatchStreamTest, RelistAfterGoneIsMarkedOnTheSameWatch) {
  api_.Apply(pod("a"));
  auto s = stream({}, {WithListBoundaries()});
  EXPECT_EQ(words(*s, 3), (std::vector<std::string>{"started", "a", "complete"}));
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Apply(pod("c"));
  EXPECT_EQ(next(*s), "c");
  api_.Apply(pod("d"));
  EXPECT_EQ(next(*s), "d");
  // A change the watch does not see, then a compaction: the watch resumes
  // from a version older than the compaction and gets 410 Gone.
  api_.Apply(json({{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "x"}, {"namespace", "other"}}}}).dump());
  api_.Compact();
  api_.CloseWatches();
  EXPECT_EQ(words(*s, 5), (std::vector<std::string>{"started", "a", "c", "d", "complete"}));
  (void)s->Close();
}

TEST_F(WatchStreamTest, FailedConversionIsSkippedWithinTheSameCall) {
  api_.Apply(pod("a"));
  api_.Apply(pod("bad"));
  api_.Apply(pod("c"));
  std::atomic<int> calls{0};
  auto s = stream({}, {}, [&](const core::Context&, std::string_view ev) -> core::Result<std::any> {
    calls++;
    std::string name = json::parse(ev)["object"]["metadata"]["name"];
    if (name == "bad") return core::Fail(core::Error("cannot convert"));
    return std::any(json::parse(ev).dump());
  });
  EXPECT_EQ(next(*s), "a");
  EXPECT_EQ(next(*s), "c");
  EXPECT_EQ(calls.load(), 3);
  (void)s->Close();
}

TEST_F(WatchStreamTest, FailuresBackOffDoublingToTheConfiguredMaximumAndOnlyAHealthyWatchResets) {
  testsupport::LogCapture logs("core/kubernetes/api", "debug");
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  auto s = stream();
  auto backoffs = [&](core::Duration d) {
    return logs.Count("backing off " + core::text::FormatDuration(d) + " before the next list of v1/Pod");
  };
  // Next on its own task; the test moves the clock itself. The watch task
  // may have begun its back-off before this Next: the lines are counted.
  std::map<core::Duration, int> waited;
  auto waitOut = [&](core::Duration d) {
    std::optional<core::Result<std::any>> got;
    const int want = ++waited[d];
    std::jthread reader([&] { got = s->Next(); });
    // The line comes just before the wait (requests may wait on the clock
    // too, so the line tells which wait is the back-off).
    for (int i = 0; i < 30000 && backoffs(d) < want; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(backoffs(d), want) << logs.Text();
    EXPECT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(d - 1ms);
    EXPECT_EQ(clock_.Waiters(), 1u) << "woke before " << core::text::FormatDuration(d);
    clock_.Advance(1ms);
    reader.join();
    return word(*got);
  };
  std::vector<core::Duration> delays = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(next(*s), "continue");  // the watch reopened
    }
    EXPECT_EQ(waitOut(delays[i]), "retry");
  }
  EXPECT_EQ(backoffs(30s), 2);
  // One warning while the clock moved less than a minute... and the next
  // after it: at most one a minute.
  EXPECT_EQ(logs.Count("watching v1/Pod keeps failing"), 2) << logs.Text();

  // A list that delivers an object does not reset the back-off: the watch
  // after it breaks at once and may not be opened again.
  api_.ClearFaults();
  api_.Apply(pod("a"));
  EXPECT_EQ(next(*s), "continue");
  EXPECT_EQ(next(*s), "a");
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  api_.CloseWatches();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the API client's own pause before it reconnects
  clock_.Advance(100ms);
  EXPECT_EQ(waitOut(30s), "retry");

  // A watch that ran its healthy time does.
  api_.ClearFaults();
  EXPECT_EQ(next(*s), "continue");
  EXPECT_EQ(next(*s), "a");
  ASSERT_TRUE(api_.WaitForWatches(1));
  clock_.Advance(10s);
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  api_.CloseWatches();
  EXPECT_EQ(waitOut(100ms), "retry");
  (void)s->Close();
}

// A watch that breaks as soon as it opened is listed again under the back-off,
// however it breaks: the LISTs a minute stay a handful. The clock moves only
// while something waits on it, that is while the stream backs off.
struct BrokenWatchCase {
  const char* name;
  Fault fault;
  // First-minute LISTs at most: 0, 0.1, 0.3 ... 51.1 s, and one more when the
  // first relist after an expired resourceVersion is at once.
  int firstMinute;
};

class BrokenWatchTest : public WatchStreamTest, public ::testing::WithParamInterface<BrokenWatchCase> {};

std::string statusEvent(int code) {
  return json({{"type", "ERROR"},
               {"object",
                {{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"status", "Failure"},
                 {"message", "too old resource version: 1 (2)"},
                 {"reason", "Expired"},
                 {"code", code}}}})
             .dump() +
         "\n";
}

TEST_P(BrokenWatchTest, ListsAgainUnderOneBackOffAndWarnsAtMostOnceAMinute) {
  const auto& tc = GetParam();
  testsupport::LogCapture logs("core/kubernetes/api", "info");
  api_.Apply(pod("a"));
  api_.Script(tc.fault);
  // Watch events over 64 KiB are refused.
  core::kubernetes::api::Config cfg;
  static std::atomic<int> run{0};
  cfg.MetricsPrefix = "brokenwatch" + std::to_string(++run);
  cfg.ServerURL = api_.URL();
  cfg.BearerToken = api_.Token();
  cfg.TLS.CAPath = api_.CAFile();
  cfg.MaxResponseBytes = 64 << 10;
  auto c = core::kubernetes::api::NewInClusterClient(cfg);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = NewStream(*c, "default", "Pod", "v1", {}, "", nullptr, 1h, {WithListBoundaries()}, clock_);
  std::jthread reader([&] {
    while (true) {
      auto r = s->Next();
      if (!r && core::Is(r.error(), core::jsonx::ErrEOF)) return;
    }
  });
  // LISTs begun: pages that follow a continue token are not counted.
  auto lists = [&] {
    int n = 0;
    for (const auto& r : api_.Requests())
      if (r.path == kPods && !r.Param("watch") && !r.Param("continue")) n++;
    return n;
  };
  core::Duration driven{};
  auto drive = [&](core::Duration until) {
    for (int i = 0; i < 20000 && driven < until; ++i) {
      if (clock_.Waiters() > 0) {
        clock_.Advance(100ms);
        driven += 100ms;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  drive(60s);
  const int firstMinute = lists();
  const core::Duration firstDriven = driven;
  drive(180s);
  const int later = lists() - firstMinute;
  const core::Duration laterDriven = driven - firstDriven;
  (void)s->Close();
  reader.join();
  EXPECT_EQ(firstDriven, 60s) << "the stream did not wait";
  EXPECT_EQ(laterDriven, 120s) << "the stream did not wait";
  EXPECT_LE(firstMinute, tc.firstMinute);
  EXPECT_GE(firstMinute, 3);
  // At the 30 s maximum: two a minute, and one more for where the minute falls.
  EXPECT_LE(later, 5);
  EXPECT_GE(later, 3);
  int warnings = logs.Count("watching v1/Pod keeps failing");
  EXPECT_GE(warnings, 2) << logs.Text();
  EXPECT_LE(warnings, 4) << logs.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BrokenWatchTest,
    ::testing::Values(
        BrokenWatchCase{"GoneEvent",
                        {.path = kPods, .query_contains = "watch=1", .times = -1, .raw_body = statusEvent(410),
                         .raw_only = true},
                        12},
        BrokenWatchCase{"TruncatedJSON",
                        {.path = kPods, .query_contains = "watch=1", .times = -1,
                         .raw_body = R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":)", .raw_only = true},
                        11},
        BrokenWatchCase{"OverLongValue",
                        {.path = kPods, .query_contains = "watch=1", .times = -1,
                         .raw_body = R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":")" +
                                     std::string(100 << 10, 'a') + "\"}}}\n",
                         .raw_only = true},
                        11},
        BrokenWatchCase{"RepeatedContinueToken",
                        {.path = kPods, .query_contains = "limit=", .times = -1,
                         .raw_body = json({{"kind", "PodList"},
                                           {"apiVersion", "v1"},
                                           {"metadata", {{"resourceVersion", "7"}, {"continue", "same-token"}}},
                                           {"items", json::array()}})
                                         .dump()},
                        11}),
    [](const ::testing::TestParamInfo<BrokenWatchCase>& info) { return std::string(info.param.name); });

// A server that hands out a new continue token for ever, with a new object
// on every page: the list of the node's pods is paged slowly past the pages
// its objects could need, and is not cut for the time it takes (its memory
// bound ends it, far beyond this test); the pages a minute stay few, in the
// first minute and past the ten minutes that once ended such a list. The
// clock moves only while the stream waits.
TEST_F(WatchStreamTest, EndlessContinueTokensArePagedSlowlyAndNotCutForTheirTime) {
  testsupport::LogCapture logs("core/kubernetes/api", "info");
  const char* kAllPods = "/api/v1/pods";
  api_.Script(Fault{.path = kAllPods, .query_contains = "limit=", .times = -1, .endless_list = 1});
  auto s = NewStream(client_, "", "Pod", "v1", {{"fieldSelector", {"spec.nodeName=node-1"}}}, "", nullptr, 10min,
                     {WithListBoundaries()}, clock_);
  std::jthread reader([&] {
    while (true) {
      auto r = s->Next();
      if (!r && core::Is(r.error(), core::jsonx::ErrEOF)) return;
    }
  });
  auto pages = [&] {
    int n = 0;
    for (const auto& r : api_.Requests())
      if (r.path == kAllPods && !r.Param("watch")) n++;
    return n;
  };
  auto lists = [&] {
    int n = 0;
    for (const auto& r : api_.Requests())
      if (r.path == kAllPods && !r.Param("watch") && !r.Param("continue")) n++;
    return n;
  };
  // The clock moves a second at a time while the stream waits.
  core::Duration driven{};
  std::vector<int> pagesBy, listsBy;  // at the end of each driven minute
  for (int minute = 1; minute <= 14; ++minute) {
    for (int i = 0; i < 60000 && driven < std::chrono::minutes(minute); ++i) {
      if (clock_.Waiters() > 0) {
        clock_.Advance(1s);
        driven += 1s;
      }
      std::this_thread::sleep_for(1ms);
      // A list that is not paced pages on without the clock.
      if (i % 100 == 99 && pages() > 2000) break;
    }
    pagesBy.push_back(pages());
    listsBy.push_back(lists());
    if (pagesBy.back() > 2000) break;
  }
  (void)s->Close();
  reader.join();
  ASSERT_EQ(driven, 14min) << "the stream did not wait; " << pages() << " pages asked, " << lists() << " lists";
  // The list pages 17 at once (the objects' one page and 16 short ones),
  // then one at a time from 0.1 s doubling to 30 s: about 26 pages in the
  // first minute, 2 a minute after, and it is still the first list.
  for (size_t m = 0; m < pagesBy.size(); ++m) {
    SCOPED_TRACE(m);
    EXPECT_LE(pagesBy[m] - (m > 0 ? pagesBy[m - 1] : 0), 30);
  }
  EXPECT_EQ(listsBy.back(), 1);
  EXPECT_GE(pagesBy.back(), 17 + 9 + 2 * 12);
  std::cout << "pages by minute:";
  for (size_t m = 0; m < pagesBy.size(); ++m) std::cout << ' ' << pagesBy[m] - (m > 0 ? pagesBy[m - 1] : 0);
  std::cout << std::endl;
  EXPECT_EQ(logs.Count("goes past the 30000 objects in pages of 500 it plausibly needs"), 1) << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
}

TEST_F(WatchStreamTest, CloseDuringTheBackOffEndsThatNextAndEveryLaterOne) {
  testsupport::LogCapture logs("core/kubernetes/api", "debug");
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  auto s = stream();
  std::optional<core::Result<std::any>> got;
  std::jthread reader([&] { got = s->Next(); });
  for (int i = 0; i < 30000 && logs.Count("backing off 100ms before the next list of v1/Pod") == 0; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  std::jthread closer([&] { EXPECT_TRUE(s->Close()); });
  closer.join();
  reader.join();
  EXPECT_EQ(word(*got), "eof");
  EXPECT_EQ(word(s->Next()), "eof");
  EXPECT_EQ(word(s->Next()), "eof");
  EXPECT_TRUE(s->Close());
}

TEST_F(WatchStreamTest, CloseFromAnotherTaskEndsANextBlockedInTheWatch) {
  api_.Apply(pod("a"));
  auto s = stream();
  EXPECT_EQ(next(*s), "a");
  ASSERT_TRUE(api_.WaitForWatches(1));
  std::optional<core::Result<std::any>> got;
  std::jthread reader([&] { got = s->Next(); });
  std::this_thread::sleep_for(20ms);  // most often inside the watch's Next; either way it must end
  std::jthread closer([&] { EXPECT_TRUE(s->Close()); });
  closer.join();
  reader.join();
  EXPECT_EQ(word(*got), "eof");
  EXPECT_EQ(word(s->Next()), "eof");
}

TEST_F(WatchStreamTest, NextAfterCloseIsEndOfFileAndNothingIsSent) {
  auto s = stream();
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(word(s->Next()), "eof");
  for (const auto& r : api_.Requests()) EXPECT_EQ(r.path.find("/pods"), std::string::npos) << r.path;
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
