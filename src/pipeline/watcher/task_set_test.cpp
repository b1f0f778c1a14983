#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/signal.h"
#include "core/thread_name.h"
#include "pipeline/watcher/engine.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Waits (at most bound) until pred holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 30s) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms))
    if (pred()) return true;
  return pred();
}

TEST(TaskSetTest, TasksBeyondTheCapAreQueuedAndAllRun) {
  taskSet s(4);
  core::Signal gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 200; ++i) {
    s.spawn([&] {
      ++started;
      gate.Wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.queued(), 196u);
  gate.Close();
  s.joinAll();
  EXPECT_EQ(started.load(), 200);
  EXPECT_LE(s.peak(), 4u);
}

TEST(TaskSetTest, TrySpawnTakesOnlyAThreadThatIsFreeAtOnce) {
  taskSet s(2);
  core::Signal gate;
  std::atomic<int> ran{0};
  std::function<void()> hold = [&] {
    gate.Wait();
    ++ran;
  };
  std::function<void()> h1 = hold, h2 = hold, h3 = hold;
  EXPECT_TRUE(s.trySpawn(h1));
  EXPECT_TRUE(s.trySpawn(h2));
  // Both threads are busy: nothing is queued, the caller runs it itself.
  EXPECT_FALSE(s.trySpawn(h3));
  EXPECT_TRUE(h3) << "a refused task is left to the caller";
  ASSERT_TRUE(eventually([&] { return s.queued() == 0; })) << "a task was queued behind busy threads";
  gate.Close();
  ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
  // An idle thread is free again.
  ASSERT_TRUE(eventually([&] {
    std::function<void()> again = [&] { ++ran; };
    if (!s.trySpawn(again)) return false;
    return true;
  }));
  s.joinAll();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_LE(s.peak(), 2u);
}

// A set's threads bear its name, not that of the thread that started them
// (a read-pool worker, say), so that threads counted by name are counted
// by the pool they serve.
TEST(TaskSetTest, ThreadsBearTheSetsName) {
  std::string seen;
  std::thread([&] {
    core::NameThread("read-pool");
    taskSet s(1, true, 0, "watcher-close");
    core::Signal ran;
    s.spawn([&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
      ran.Close();
    });
    ran.Wait();
    s.joinAll();
  }).join();
  EXPECT_EQ(seen, "watcher-close");
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::watcher
