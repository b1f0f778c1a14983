#include "pipeline/input/kube/client/watch_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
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

TEST_F(WatchStreamTest, ReadFailuresBackOffDoublingToSixPointFourSecondsAndADeliveredObjectResets) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  auto s = stream();
  auto sleeps = [&](core::Duration d) {
    return logs.Count("sleeping for " + core::text::FormatDuration(d) + " before retry");
  };
  // Next on its own task; the test moves the clock itself.
  auto waitOut = [&](core::Duration d) {
    std::optional<core::Result<std::any>> got;
    int seen = sleeps(d);
    std::jthread reader([&] { got = s->Next(); });
    // The line comes just before the wait (requests may wait on the clock
    // too, so the line tells which wait is the back-off).
    for (int i = 0; i < 30000 && sleeps(d) == seen; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sleeps(d), seen + 1) << logs.Text();
    EXPECT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(d - 1ms);
    EXPECT_EQ(clock_.Waiters(), 1u) << "woke before " << core::text::FormatDuration(d);
    clock_.Advance(1ms);
    reader.join();
    return word(*got);
  };
  std::vector<core::Duration> delays = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 6400ms};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(next(*s), "continue");  // the watch reopened
    }
    EXPECT_EQ(waitOut(delays[i]), "retry");
  }
  EXPECT_EQ(logs.Count("sleeping for 6.4s before retry"), 2);
  EXPECT_GE(logs.Count("error when waiting for the next item in the list for v1/Pod - . "), 8);

  api_.ClearFaults();
  api_.Apply(pod("a"));
  EXPECT_EQ(next(*s), "continue");
  EXPECT_EQ(next(*s), "a");
  ASSERT_TRUE(api_.WaitForWatches(1));
  // The next failure: the watch breaks and may not be opened again.
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  api_.CloseWatches();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the API client's own pause before it reconnects
  clock_.Advance(100ms);
  EXPECT_EQ(waitOut(100ms), "retry");
  (void)s->Close();
}

TEST_F(WatchStreamTest, CloseDuringTheBackOffEndsThatNextAndEveryLaterOne) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  api_.Script(Fault{.path = kPods, .times = -1, .status = 403});
  auto s = stream();
  std::optional<core::Result<std::any>> got;
  std::jthread reader([&] { got = s->Next(); });
  for (int i = 0; i < 30000 && logs.Count("sleeping for 100ms before retry") == 0; ++i) std::this_thread::sleep_for(1ms);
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
