/*
 * Runs the budget with limits of a few KiB, so that each rule about who gets a step can be reached
 * with a handful of rooms. Blocking calls to Grow run on threads of their own, while the test
 * thread watches Waiting, Held or a counter to know when the waiter has queued, and only then
 * cancels, releases or marks an owner as stalled. Rooms are declared after their budget, so they
 * are destroyed first and can still give their bytes back to it.
 */
#include "pipeline/input/prometheus/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvand::pipeline::input::prometheus {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// 16 steps of 1 KiB; a body takes 6 at most, and a room past 2 leaves 4
// free besides what the oldest body arriving may still take.
constexpr int64_t kStep = 1024;
constexpr BodyBudget::Limits kSmall{16 * kStep, 4 * kStep, 2 * kStep, kStep, 6 * kStep};

// Polls for up to about 30 seconds (3000 times 10 ms), so a slow machine does not fail the test;
// the last call decides the result.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(BodyBudget, TakesStepsAsAskedAndGivesThemBack) {
  BodyBudget b(kSmall);
  core::Context ctx;
  BodyBudget::Room r(b, {});
  EXPECT_EQ(r.Held(), 0);
  ASSERT_TRUE(r.Grow(ctx, 1));
  EXPECT_EQ(r.Held(), kStep);
  ASSERT_TRUE(r.Grow(ctx, kStep));  // filled, not passed: no step more
  EXPECT_EQ(r.Held(), kStep);
  // 2049 bytes do not fit in two steps, so a third is taken.
  ASSERT_TRUE(r.Grow(ctx, 2 * kStep + 1));
  EXPECT_EQ(r.Held(), 3 * kStep);
  EXPECT_EQ(b.Held(), 3 * kStep);
  EXPECT_EQ(b.Holders(), 1u);
  // 1025 bytes need two steps, so only the third goes back.
  r.Keep(kStep + 1);
  EXPECT_EQ(r.Held(), 2 * kStep);
  r.Keep(0);
  EXPECT_EQ(r.Held(), 0);
  EXPECT_EQ(b.Holders(), 0u);
  ASSERT_TRUE(r.Grow(ctx, 1));
  {
    // The inner scope ends with no Release, so the five steps must come back through the
    // destructor.
    BodyBudget::Room other(b, {});
    ASSERT_TRUE(other.Grow(ctx, 5 * kStep));
    EXPECT_EQ(b.Held(), 6 * kStep);
  }
  EXPECT_EQ(b.Held(), kStep);
  r.Release();
  EXPECT_EQ(b.Held(), 0);
}

// What a room may take beside others: the oldest body arriving as much as
// is free, others leaving it room to reach the body limit, and past their
// share the reserve too.
TEST(BodyBudget, StepsLeaveRoomForTheOldestBodyAndTheReserve) {
  struct other {
    int64_t steps;
    bool filled;
  };
  struct Row {
    const char* name;
    std::vector<other> others;  // taken first the filled ones, then the rest
    int64_t held;               // steps this room holds first
    bool more;                  // whether one step more is given at once
  };
  // In steps, the free space after the one asked for is, row by row: 0, 0, -1, 13, 3, 8, 7 and 4.
  // In the first two rows the room is itself the oldest arriving, so 0 is enough. An oldest body
  // holding 2 may still take 4, which 13 covers and 3 does not. Past the share the need is 4 + 4 =
  // 8, so 8 passes and 7 waits. In the last row the oldest is past its limit of 6, and only the
  // reserve of 4 is needed.
  const std::vector<Row> rows{
      {"alone, it takes the budget's last step", {}, 15, true},
      {"beside filled bodies it is the oldest arriving", {{10, true}}, 5, true},
      {"the budget full", {{10, true}, {6, false}}, 0, false},
      {"within its share, room is left for the oldest to reach the body limit", {{2, false}}, 0, true},
      {"and waits while that room is taken", {{10, true}, {2, false}}, 0, false},
      {"past its share it leaves the reserve as well", {{2, false}}, 5, true},
      {"and waits past it", {{2, false}}, 6, false},
      {"an oldest past the body limit keeps nothing back", {{8, false}}, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BodyBudget b(kSmall);
    core::Context ctx;
    // A Room can be neither copied nor moved, and the budget keeps its address; a deque adds
    // elements at the end without moving the others.
    std::deque<BodyBudget::Room> others;
    // Filled bodies go first, since each is the oldest arriving while it grows. With the order
    // reversed in the third row, the body of 10 would stop at 6 steps beside the arriving 6 and
    // wait forever, as ctx is not cancelled.
    for (bool filled : {true, false}) {
      for (const other& o : row.others) {
        if (o.filled != filled) continue;
        others.emplace_back(b, std::weak_ptr<BodyBudget::Stallable>{});
        ASSERT_TRUE(others.back().Grow(ctx, o.steps * kStep));
        if (filled) others.back().Filled(o.steps * kStep);
      }
    }
    BodyBudget::Room r(b, {});
    for (int64_t i = 0; i < row.held; ++i) ASSERT_TRUE(r.Grow(ctx, (i + 1) * kStep));
    const int64_t before = r.Held();
    core::Context cancel = core::WithCancel(ctx);
    std::atomic<bool> got{false};
    std::thread t([&] { got = r.Grow(cancel, before + 1); });
    if (row.more) {
      t.join();
      EXPECT_TRUE(got.load());
      EXPECT_EQ(r.Held(), before + kStep);
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return b.Waiting() == 1; }));
    // Leaves some time for a step given by mistake to show up before the wait is cancelled.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    cancel.Cancel();
    t.join();
    EXPECT_FALSE(got.load());
    EXPECT_EQ(r.Held(), before);
  }
}

TEST(BodyBudget, AWaitEndsWithItsContextTakingNothing) {
  BodyBudget b(kSmall);
  core::Context root;
  BodyBudget::Room full(b, {});
  ASSERT_TRUE(full.Grow(root, 12 * kStep));
  // full is past the body limit of 6 steps, so nothing is kept back for it, and these two rooms
  // can fill the last four steps within their share.
  BodyBudget::Room small(b, {}), small2(b, {});
  ASSERT_TRUE(small.Grow(root, 2 * kStep));
  ASSERT_TRUE(small2.Grow(root, 2 * kStep));  // 16: full
  core::Context cancel = core::WithCancel(root);
  BodyBudget::Room r(b, {});
  std::atomic<int> result{-1};
  std::thread t([&] { result = r.Grow(cancel, 1) ? 1 : 0; });
  ASSERT_TRUE(waitFor([&] { return b.Waiting() == 1; }));
  cancel.Cancel();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(r.Held(), 0);
  EXPECT_EQ(b.Waiting(), 0u);
  // A context that has already ended is refused before the room joins the queue.
  EXPECT_FALSE(r.Grow(cancel, 1));
}

TEST(BodyBudget, WaitersAreServedInTheOrderTheyCame) {
  BodyBudget b(kSmall);
  core::Context ctx;
  BodyBudget::Room full(b, {});
  ASSERT_TRUE(full.Grow(ctx, 16 * kStep / 2));
  BodyBudget::Room rest(b, {});
  ASSERT_TRUE(rest.Grow(ctx, 2 * kStep));
  BodyBudget::Room rest2(b, {});
  ASSERT_TRUE(rest2.Grow(ctx, 2 * kStep));
  BodyBudget::Room rest3(b, {});
  ASSERT_TRUE(rest3.Grow(ctx, 2 * kStep));
  BodyBudget::Room rest4(b, {});
  ASSERT_TRUE(rest4.Grow(ctx, 2 * kStep));  // 16
  std::vector<int> order;
  std::mutex mu;
  BodyBudget::Room first(b, {}), second(b, {});
  std::thread a([&] {
    ASSERT_TRUE(first.Grow(ctx, 2 * kStep));
    std::lock_guard l(mu);
    order.push_back(1);
  });
  // The second thread starts only once the first is queued, which fixes the order of arrival.
  ASSERT_TRUE(waitFor([&] { return b.Waiting() == 1; }));
  std::thread c([&] {
    ASSERT_TRUE(second.Grow(ctx, 2 * kStep));
    std::lock_guard l(mu);
    order.push_back(2);
  });
  ASSERT_TRUE(waitFor([&] { return b.Waiting() == 2; }));
  // Two steps free: the first waiter's, whoever wakes first.
  rest.Release();
  ASSERT_TRUE(waitFor([&] { return first.Held() == 2 * kStep; }));
  // Gives the second waiter time to take a step out of turn, if it could.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.Held(), 0);
  rest2.Release();
  a.join();
  c.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// An owner that gives its room back when a waiter asks, once it is let.
struct stalledOwner : BodyBudget::Stallable {
  // Atomic, because the waiter's thread reads it inside GiveBackStalled while the test thread sets
  // it.
  std::atomic<bool> stalled{false};
  std::atomic<int> asked{0};
  // Optional, because the room needs a weak pointer to its owner, which exists only after
  // make_shared has returned.
  std::optional<BodyBudget::Room> room;
  bool GiveBackStalled() override {
    ++asked;
    if (!stalled.load()) return false;
    room->Release();
    return true;
  }
};

TEST(BodyBudget, AWaiterTakesTheRoomOfAStalledOwner) {
  BodyBudget b(kSmall);
  core::Context ctx;
  auto owner = std::make_shared<stalledOwner>();
  owner->room.emplace(b, owner);
  ASSERT_TRUE(owner->room->Grow(ctx, 12 * kStep));
  BodyBudget::Room other(b, {}), other2(b, {});
  ASSERT_TRUE(other.Grow(ctx, 2 * kStep));
  ASSERT_TRUE(other2.Grow(ctx, 2 * kStep));  // full
  BodyBudget::Room r(b, {});
  std::atomic<bool> done{false};
  std::thread t([&] { done = r.Grow(ctx, 3 * kStep); });
  // Asked while the waiter waits, and answered no while it is busy.
  ASSERT_TRUE(waitFor([&] { return owner->asked.load() >= 2; }));
  EXPECT_FALSE(done.load());
  // The next question frees 12 steps. The third step of r then leaves 9 free, enough for the 4
  // that the oldest body may still take plus the reserve of 4.
  owner->stalled = true;
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(owner->room->Held(), 0);
  EXPECT_EQ(r.Held(), 3 * kStep);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
