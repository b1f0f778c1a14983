#include "pipeline/input/kube/client/shared_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/input/kube/client/intern.h"

namespace quorvand::pipeline::input::kube::client {
namespace {

using Map = std::map<std::string, std::string>;

TEST(SharedPoolTest, EqualValuesShareOneCopyWhileHeld) {
  SharedPool<std::string> pool;
  auto a = pool.Get(std::string_view("shop"));
  auto b = pool.Get(std::string("sh") + "op");
  auto c = pool.Get(std::string_view("web"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(*a, "shop");
  EXPECT_EQ(pool.Size(), 2u);
  a.reset();
  EXPECT_EQ(pool.Size(), 2u) << "b still holds the copy";
  b.reset();
  EXPECT_EQ(pool.Size(), 1u);
  // A value asked for again after it left is a new copy, and equal.
  auto d = pool.Get(std::string_view("shop"));
  EXPECT_EQ(*d, "shop");
  EXPECT_EQ(pool.Size(), 2u);
}

// Threads take and let go of the same few values at once, so that a copy's
// release often races a Get of an equal value: holders of one value at
// one time share its copy, and once all let go the pool is empty.
TEST(SharedPoolTest, ReleasesRacingGetsLeaveNoEntry) {
  SharedPool<Map> pool;
  std::atomic<int> mismatches{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; i++) {
        const Map m{{"app", "web-" + std::to_string((i + t) % 3)}};
        auto x = pool.Get(m);
        auto y = pool.Get(m);
        if (x.get() != y.get() || *x != m) mismatches++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(pool.Size(), 0u);
}

// The labels of pods that come and go, each with one of its own (a
// StatefulSet's pod name, a Job's uid): once the pods' records are gone,
// nothing of theirs stays in the pool, however many there were.
TEST(InternMapTest, MapsOfGonePodsLeaveThePool) {
  const size_t before = internedMaps();
  std::vector<SharedStringMap> held;
  for (int i = 0; i < 3000; i++)
    held.push_back(InternMap(Map{{"app", "db"}, {"statefulset.kubernetes.io/pod-name", "db-" + std::to_string(i)}}));
  auto shared = InternMap(Map{{"app", "db"}});
  EXPECT_EQ(InternMap(Map{{"app", "db"}}).get(), shared.get());
  EXPECT_EQ(internedMaps(), before + 3001);
  held.clear();
  EXPECT_EQ(internedMaps(), before + 1);
  shared.reset();
  EXPECT_EQ(internedMaps(), before);
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
