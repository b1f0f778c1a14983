#include "core/countdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

// Parts that end at once, on the task that begins them, and parts that end
// later on tasks of their own: `then` runs once, after the last of all,
// where that one ended, and sees what every part did.
TEST(CountdownTest, ThenRunsOnceAfterTheLastPartWhereverItEnds) {
  constexpr int kParts = 64;
  for (int round = 0; round < 20; ++round) {
    std::vector<int> did(kParts, 0);
    std::atomic<int> thens{0};
    int seen = -1;
    auto cd = std::make_shared<Countdown>(1, [&] {
      thens.fetch_add(1);
      seen = 0;
      for (int v : did) seen += v;
    });
    std::vector<std::jthread> later;
    int lasts = 0;
    for (int i = 0; i < kParts; ++i) {
      cd->Add();
      if (i % 2 == 0) {
        did[i] = 1;
        if (cd->Done()) ++lasts;  // ended at once: never the last, the beginner holds a part
        continue;
      }
      later.emplace_back([&, i] {
        did[i] = 1;
        cd->Done();
      });
    }
    EXPECT_EQ(lasts, 0);
    cd->Done();
    later.clear();
    EXPECT_EQ(thens.load(), 1);
    EXPECT_EQ(seen, kParts) << "then ran before every part had ended";
    EXPECT_EQ(cd->Left(), 0u);
  }
}

TEST(CountdownTest, WithoutThenTheLastPartIsTold) {
  Countdown cd(3);
  EXPECT_FALSE(cd.Done());
  cd.Add(2);
  EXPECT_FALSE(cd.Done());
  EXPECT_FALSE(cd.Done());
  EXPECT_FALSE(cd.Done());
  EXPECT_TRUE(cd.Done());
}

// `then` may drop the last reference to the countdown.
TEST(CountdownTest, ThenMayLetTheCountdownGo) {
  bool ran = false;
  auto holder = std::make_shared<std::shared_ptr<Countdown>>();
  *holder = std::make_shared<Countdown>(1, [holder, &ran] {
    ran = true;
    holder->reset();
  });
  std::weak_ptr<Countdown> weak = *holder;
  Countdown* cd = holder->get();
  holder.reset();
  EXPECT_TRUE(cd->Done());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(weak.expired());
}

}}  // namespace
}  // namespace quorvand::core
