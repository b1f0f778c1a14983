/*
 * Checks the weighted outputs and their builder with a clock the tests set by hand. Counting
 * happens on another task, so the tests publish, poll until the expected weight shows up, and only
 * then move the clock or build again. Moving it earlier could put bytes into the wrong second.
 * Recording outputs stand behind the weighted ones and show which events and closes got through.
 */
#include "pipeline/output/weighted/weighted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pipeline/output/testing/fakes.h"
#include "pipeline/output/threads.h"

namespace quorvand::pipeline::output::weighted {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::NewEvent;
using testing::RecordingOutput;

// A clock in whole seconds that the test sets.
struct Seconds {
  std::atomic<int64_t> now{1000};
  TimeFunc func() {
    // The function keeps a pointer to this object, so the clock is declared before the output in
    // each test and outlives its counting task.
    return [this] { return now.load(); };
  }
};

// Waits (bounded) until the counting task has brought the weight to `want`.
bool waitWeight(WeightedOutput& o, int64_t want) {
  // The deadline uses the steady clock, independent of the test's own clock, which stands still
  // while polling.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (o.Weight() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void publishBytes(pipeline::Output& o, size_t n) {
  o.Publish(Context(), NewEvent(std::string(n, 'x')));
}

// For this builder the wrapped pointer is the weighted output, not the recorder behind it, so
// tests compare it with entries of Outputs().
pipeline::Output* threadOf(const std::shared_ptr<pipeline::Output>& built) {
  auto* n = dynamic_cast<nopCloser*>(built.get());
  return n == nullptr ? nullptr : n->Wrapped().get();
}

TEST(WeightedOutputTest, CountsMessageBytesAndPassesEventsOn) {
  Seconds t;
  auto inner = std::make_shared<RecordingOutput>("t0");
  auto o = NewWeightedOutput(inner, t.func());
  EXPECT_EQ(o->Name(), "t0");
  std::atomic<int> acks{0};
  o->Publish(Context(), NewEvent("12345", &acks));
  auto fieldsOnly = NewEvent("");
  fieldsOnly->EventFields = std::make_shared<EventFields>(FieldMap{{"a", std::string(100, 'y')}});
  o->Publish(Context(), std::move(fieldsOnly));
  // Only the five message bytes count: the second event has an empty message, and its 100-byte
  // field adds nothing.
  EXPECT_TRUE(waitWeight(*o, 5));
  EXPECT_EQ(inner->Published(), 2);
  EXPECT_EQ(acks.load(), 1);
}

// Second 100 falls in bucket 40 and second 130 in bucket 10. At 159 the seconds 131 to 159 clear
// buckets 11 to 39, so both weights remain, 7 + 3 = 10. At 160 bucket 40 is cleared too and 3 is
// left; at 190 bucket 10 goes as well.
TEST(WeightedOutputTest, AWeightCountsForTheSixtySecondsFromItsSecond) {
  Seconds t;
  auto o = NewWeightedOutput(std::make_shared<RecordingOutput>("t0"), t.func());
  t.now = 100;
  publishBytes(*o, 7);
  ASSERT_TRUE(waitWeight(*o, 7));
  t.now = 130;
  publishBytes(*o, 3);
  ASSERT_TRUE(waitWeight(*o, 10));
  t.now = 159;
  EXPECT_EQ(o->Weight(), 10);
  t.now = 160;
  EXPECT_EQ(o->Weight(), 3);
  t.now = 190;
  EXPECT_EQ(o->Weight(), 0);
}

TEST(WeightedOutputTest, AThreadIdleForAMinuteWeighsNothing) {
  Seconds t;
  auto o = NewWeightedOutput(std::make_shared<RecordingOutput>("t0"), t.func());
  publishBytes(*o, 500);
  ASSERT_TRUE(waitWeight(*o, 500));
  // A gap of 61 seconds exceeds the window, so this takes the path that empties all buckets at
  // once.
  t.now += 61;
  EXPECT_EQ(o->Weight(), 0);
}

TEST(WeightedOutputTest, AClockThatGoesBackClearsNothing) {
  Seconds t;
  auto o = NewWeightedOutput(std::make_shared<RecordingOutput>("t0"), t.func());
  publishBytes(*o, 4);
  ASSERT_TRUE(waitWeight(*o, 4));
  // With the clock at 995 and the last weight at 1000, the clearing loop has no seconds to visit
  // and the sum stays 4.
  t.now -= 5;
  EXPECT_EQ(o->Weight(), 4);
}

TEST(WeightedOutputTest, WeightsBeyondTheQueueAreNotCounted) {
  // The counting task is held inside its first time reading, so the queue
  // of 60 fills up behind it.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  std::atomic<bool> held{false};
  std::atomic<bool> counting{true};
  TimeFunc gated = [&]() -> int64_t {
    if (counting.load()) {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    return 1000;
  };
  auto o = NewWeightedOutput(std::make_shared<RecordingOutput>("t0"), gated);
  publishBytes(*o, 1);
  {
    std::unique_lock lock(mu);
    // Once the clock is being read, the first weight has left the queue, so all 60 places are free
    // for the events that follow.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.load(); }));
  }
  // Of these 70 weights 60 fit and 10 are dropped, giving 61 with the one already taken.
  // Publishing does not block although the counting task is held.
  for (int i = 0; i < 70; ++i) publishBytes(*o, 1);
  {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  counting = false;
  EXPECT_TRUE(waitWeight(*o, 1 + static_cast<int64_t>(kWeightQueue)));
}

TEST(WeightedBuilderTest, BuildsTheLightestThreadWithTiesToTheEarliest) {
  Seconds t;
  auto t0 = std::make_shared<RecordingOutput>("t0");
  auto t1 = std::make_shared<RecordingOutput>("t1");
  auto b = NewWeightedThreadsBuilder("splunk", {t0, t1}, t.func());
  EXPECT_EQ(b->Name(), "splunk");
  auto& w0 = *b->Outputs()[0];
  auto& w1 = *b->Outputs()[1];

  EXPECT_EQ(threadOf(*b->Build()), &w0);  // both weigh nothing
  publishBytes(w0, 10000);
  publishBytes(w1, 2000);
  ASSERT_TRUE(waitWeight(w0, 10000));
  ASSERT_TRUE(waitWeight(w1, 2000));
  EXPECT_EQ(threadOf(*b->Build()), &w1);
  // This brings the second thread to 2000 + 8000 = 10000, level with the first, so the next build
  // must go back to the first.
  publishBytes(w1, 8000);
  ASSERT_TRUE(waitWeight(w1, 10000));
  EXPECT_EQ(threadOf(*b->Build()), &w0);
}

TEST(WeightedBuilderTest, OneThreadIsAlwaysBuilt) {
  auto b = NewWeightedThreadsBuilder("splunk", {std::make_shared<RecordingOutput>("t0")});
  auto* only = b->Outputs()[0].get();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(threadOf(*b->Build()), only);
}

TEST(WeightedBuilderTest, ClosingAPipelineOutputLeavesTheThreadOpenClosingTheBuilderClosesAll) {
  Seconds t;
  auto t0 = std::make_shared<RecordingOutput>("t0");
  auto t1 = std::make_shared<RecordingOutput>("t1");
  auto b = NewWeightedThreadsBuilder("splunk", {t0, t1}, t.func());
  auto built = *b->Build();
  EXPECT_EQ(dynamic_cast<Closer*>(built.get()), nullptr);
  built->Publish(Context(), NewEvent("abc"));
  // The weight has to be counted before Close, which stops the counting task; otherwise the final
  // check for 3 would depend on timing.
  ASSERT_TRUE(waitWeight(*b->Outputs()[0], 3));

  ASSERT_TRUE(b->Close());
  EXPECT_EQ(t0->Closes(), 1);
  EXPECT_EQ(t1->Closes(), 1);
  // The counting task has stopped: a later weight is never counted.
  b->Outputs()[0]->Publish(Context(), NewEvent("defgh"));
  EXPECT_EQ(b->Outputs()[0]->Weight(), 3);
}

// The default wall clock is enough here, as no weight is read.
TEST(WeightedBuilderTest, CloseStopsAtTheFirstFailingThread) {
  auto t0 = std::make_shared<RecordingOutput>("t0");
  auto t1 = std::make_shared<RecordingOutput>("t1");
  auto t2 = std::make_shared<RecordingOutput>("t2");
  t1->closeError = core::Error("t1 stuck");
  auto b = NewWeightedThreadsBuilder("splunk", {t0, t1, t2});
  auto r = b->Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "t1 stuck");
  EXPECT_EQ(t0->Closes(), 1);
  EXPECT_EQ(t2->Closes(), 0);
}

TEST(WeightedBuilderTest, ABuilderWithoutThreadsFailsToBuild) {
  auto b = NewWeightedThreadsBuilder("splunk", {});
  EXPECT_FALSE(b->Build());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::weighted
