/*
 * Checks the round-robin builder against recording outputs. Each test keeps its own typed pointers
 * to the recorders and gives the builder the same objects as plain outputs, so calls made through
 * a built output can be read back from the recorder's counters. Since Build answers a fresh
 * wrapper each time, threads are compared by the address inside the wrapper.
 */
#include "pipeline/output/threads.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "pipeline/output/testing/fakes.h"

namespace quorvand::pipeline::output {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::NewEvent;
using testing::RecordingOutput;

std::vector<std::shared_ptr<RecordingOutput>> threadsNamed(int n) {
  std::vector<std::shared_ptr<RecordingOutput>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<RecordingOutput>("thread" + std::to_string(i)));
  return out;
}

// The iterator pair converts each pointer to the base type; both lists share ownership of the same
// recorders.
std::vector<std::shared_ptr<pipeline::Output>> asOutputs(const std::vector<std::shared_ptr<RecordingOutput>>& in) {
  return {in.begin(), in.end()};
}

// The thread a built output stands for.
pipeline::Output* threadOf(const std::shared_ptr<pipeline::Output>& built) {
  // A null answer means the output was not wrapped in a nopCloser, which makes the address
  // comparisons fail.
  auto* n = dynamic_cast<nopCloser*>(built.get());
  return n == nullptr ? nullptr : n->Wrapped().get();
}

TEST(ThreadsBuilderTest, HandsThreadsOutInRotationStartingWithTheSecond) {
  auto threads = threadsNamed(3);
  auto b = NewThreadsBuilder("splunk", asOutputs(threads));
  std::vector<pipeline::Output*> got;
  // Four builds over three threads show the wrap: indexes 1, 2, 0 and then 1 again.
  for (int i = 0; i < 4; ++i) got.push_back(threadOf(*b->Build()));
  EXPECT_EQ(got, (std::vector<pipeline::Output*>{threads[1].get(), threads[2].get(), threads[0].get(),
                                                 threads[1].get()}));
  EXPECT_EQ(b->Name(), "splunk");
}

TEST(ThreadsBuilderTest, OneThreadIsAlwaysHandedOut) {
  auto threads = threadsNamed(1);
  auto b = NewThreadsBuilder("splunk", asOutputs(threads));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(threadOf(*b->Build()), threads[0].get());
}

TEST(ThreadsBuilderTest, ABuilderWithoutThreadsFailsToBuild) {
  auto b = NewThreadsBuilder("splunk", {});
  auto built = b->Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "output splunk has no threads");
}

// Eight tasks with 100 builds each make 800 builds; because the index moves under a lock, four
// threads get exactly 200 each, whatever the interleaving.
TEST(ThreadsBuilderTest, ConcurrentBuildsShareTheThreadsEvenly) {
  auto threads = threadsNamed(4);
  auto b = NewThreadsBuilder("splunk", asOutputs(threads));
  std::mutex mu;
  std::map<pipeline::Output*, int> counts;
  std::vector<std::thread> builders;
  for (int t = 0; t < 8; ++t) {
    builders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto* th = threadOf(*b->Build());
        // Taken after Build, so the lock guards only the map and the builds themselves can still
        // overlap.
        std::lock_guard lock(mu);
        counts[th]++;
      }
    });
  }
  for (auto& t : builders) t.join();
  ASSERT_EQ(counts.size(), 4u);
  for (auto& [th, n] : counts) EXPECT_EQ(n, 200);
}

TEST(ThreadsBuilderTest, HandedThreadPassesCallsThroughButCannotBeClosed) {
  auto threads = threadsNamed(1);
  auto b = NewThreadsBuilder("splunk", asOutputs(threads));
  auto out = *b->Build();
  EXPECT_EQ(dynamic_cast<Closer*>(out.get()), nullptr);
  EXPECT_EQ(out->Name(), "thread0");
  Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(out->Initialize(ctx));
  std::atomic<int> acks{0};
  out->Publish(ctx, NewEvent("hello", &acks));
  out->Flush(ctx, true);
  EXPECT_EQ(threads[0]->Published(), 1);
  EXPECT_EQ(threads[0]->Flushes(), 1);
  EXPECT_EQ(threads[0]->Initialized(), 1);
  // The recorder acknowledges on publish by default, so the event's callback has already run here.
  EXPECT_EQ(acks.load(), 1);
  EXPECT_EQ(threads[0]->Closes(), 0);
}

TEST(ThreadsBuilderTest, CloseClosesEveryThreadAndStopsAtTheFirstFailure) {
  auto threads = threadsNamed(3);
  auto b = NewThreadsBuilder("splunk", asOutputs(threads));
  ASSERT_TRUE(b->Close());
  for (auto& t : threads) EXPECT_EQ(t->Closes(), 1);

  auto failing = threadsNamed(3);
  // The middle thread fails, so the counts 1, 1, 0 show both the list order and the early stop.
  failing[1]->closeError = core::Error("thread 1 would not close");
  auto fb = NewThreadsBuilder("splunk", asOutputs(failing));
  auto r = fb->Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "thread 1 would not close");
  EXPECT_EQ(failing[0]->Closes(), 1);
  EXPECT_EQ(failing[1]->Closes(), 1);
  EXPECT_EQ(failing[2]->Closes(), 0);
}

}}  // namespace
}  // namespace quorvand::pipeline::output
