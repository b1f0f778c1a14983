#include "pipeline/input/file/reader/saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/thread_start.h"

namespace quorvand::pipeline::input::file::reader {
namespace {
namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// What the saves of a store did, in the order they ran. Shared with the
// saves, which may outlive a test that failed.
struct ran : std::enable_shared_from_this<ran> {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> order;
  std::mutex gate;  // a save that holds the saver task waits on it
  std::atomic<bool> started{false};

  std::function<void()> save(int id) {
    return [self = shared_from_this(), id] {
      std::lock_guard lock(self->mu);
      self->order.push_back(id);
      self->changed.notify_all();
    };
  }
  std::function<void()> held() {
    return [self = shared_from_this()] {
      self->started = true;
      std::lock_guard wait(self->gate);
    };
  }
  bool waitFor(size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, [&] { return order.size() >= n; });
  }
};

// Saves nobody waits for run by themselves once gathered, mixed with saves
// that are waited for, in the order they were handed over; a Flush writes
// whatever is gathered.
TEST(SaverTest, GatheredSavesRunByThemselvesInTheOrderHandedOver) {
  const auto shared = std::make_shared<ran>();
  ran& r = *shared;
  const int store = 0;
  for (int i = 0; i < 3; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  ASSERT_TRUE(r.waitFor(3, 60s)) << "gathered saves were never run";
  for (int i = 3; i < 6; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/i != 4));
  }
  ASSERT_TRUE(r.waitFor(6, 60s));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // Nothing hurries these but the flush.
  for (int i = 6; i < 9; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  ASSERT_TRUE(saver::Flush(60s));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.order.size(), 9U);
}

// A store that was never handed a save can be hurried; a store's saves
// hurried while one of them runs all run.
TEST(SaverTest, HurryingIsHarmlessAnytime) {
  const int never = 0;
  saver::Hurry(&never);
  const auto shared = std::make_shared<ran>();
  ran& r = *shared;
  const int store = 0;
  std::unique_lock held(r.gate);
  std::function<void()> first = r.held();
  ASSERT_TRUE(saver::Post(&store, first, /*leisurely=*/false));
  for (int i = 0; i < 3; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  while (!r.started) std::this_thread::sleep_for(1ms);
  saver::Hurry(&store);
  held.unlock();
  ASSERT_TRUE(r.waitFor(3, 60s));
  ASSERT_TRUE(saver::Flush(60s));
}

// Saves that join their round are written once its saves have all run,
// by one End of the round, before any save of the next round runs; a
// round takes at most 256 saves, and a Flush waits for its End too. Off
// a saver task nothing can be joined.
TEST(SaverTest, SavesThatJoinARoundAreEndedTogetherAfterItsLastSave) {
  struct log : std::enable_shared_from_this<log> {
    std::mutex mu;
    // In the order they happened: a save's id, or -1 for a round's End
    // (with the ids it ended in `ended`).
    std::vector<int> events;
    std::vector<std::vector<int>> ended;
  };
  struct tally final : saver::Round {
    explicit tally(std::shared_ptr<log> l) : l(std::move(l)) {}
    void End() override {
      std::lock_guard lock(l->mu);
      l->events.push_back(-1);
      l->ended.push_back(std::move(joined));
    }
    std::shared_ptr<log> l;
    std::vector<int> joined;
  };
  EXPECT_EQ(saver::Joined([] { return std::unique_ptr<saver::Round>(); }), nullptr);

  const auto shared = std::make_shared<log>();
  const auto gate = std::make_shared<ran>();
  const int store = 0;
  std::unique_lock held(gate->gate);
  std::function<void()> first = gate->held();
  ASSERT_TRUE(saver::Post(&store, first, /*leisurely=*/false));
  while (!gate->started) std::this_thread::sleep_for(1ms);
  constexpr int kSaves = 600;
  for (int i = 0; i < kSaves; ++i) {
    std::function<void()> s = [l = shared, i] {
      saver::Round* r = saver::Joined([l] { return std::make_unique<tally>(l); });
      ASSERT_NE(r, nullptr);
      std::lock_guard lock(l->mu);
      l->events.push_back(i);
      static_cast<tally*>(r)->joined.push_back(i);
    };
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  held.unlock();
  ASSERT_TRUE(saver::Flush(60s));

  std::lock_guard lock(shared->mu);
  ASSERT_EQ(shared->events.size(), kSaves + shared->ended.size());
  ASSERT_GE(shared->ended.size(), 3U);
  // Every save joined the round it ran in, and that round ended after it
  // and before the next round's first save.
  size_t round = 0;
  std::vector<int> since;
  int next = 0;
  for (int e : shared->events) {
    if (e >= 0) {
      EXPECT_EQ(e, next++) << "saves run in the order handed over";
      since.push_back(e);
      continue;
    }
    ASSERT_LT(round, shared->ended.size());
    EXPECT_EQ(shared->ended[round], since) << "round " << round;
    EXPECT_LE(since.size(), 256U);
    EXPECT_FALSE(since.empty());
    since.clear();
    ++round;
  }
  EXPECT_TRUE(since.empty()) << "a round's saves were never ended";
  EXPECT_EQ(next, kSaves);
}

// A save, or a round's End, that throws fails alone: the task runs the
// saves after it, the process goes on, and Flush sees them all ended.
TEST(SaverTest, ASaveOrARoundThatThrowsFailsAloneAndTheTaskGoesOn) {
  struct throwing final : saver::Round {
    void End() override { throw std::runtime_error("the round's write threw"); }
  };
  const auto shared = std::make_shared<ran>();
  ran& r = *shared;
  static const int store = 0;  // a store of its own
  std::function<void()> bad = [] { throw std::runtime_error("the save threw"); };
  ASSERT_TRUE(saver::Post(&store, bad, /*leisurely=*/false));
  std::function<void()> good = r.save(1);
  ASSERT_TRUE(saver::Post(&store, good, /*leisurely=*/false));
  ASSERT_TRUE(r.waitFor(1, 60s)) << "the save after the one that threw never ran";
  std::function<void()> joins = [] { ASSERT_NE(saver::Joined([] { return std::make_unique<throwing>(); }), nullptr); };
  ASSERT_TRUE(saver::Post(&store, joins, /*leisurely=*/false));
  std::function<void()> after = r.save(2);
  ASSERT_TRUE(saver::Post(&store, after, /*leisurely=*/false));
  ASSERT_TRUE(r.waitFor(2, 60s)) << "the save after the round that threw never ran";
  ASSERT_TRUE(saver::Flush(60s));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.order, (std::vector<int>{1, 2}));
}

// A saver task is started through the daemon's thread start: with no
// thread to be had, Post gives the save back to its caller (who writes it
// itself) instead of throwing, and a later save starts the task.
TEST(SaverTest, WithNoThreadToBeHadASaveIsGivenBack) {
  const auto shared = std::make_shared<ran>();
  ran& r = *shared;
  static const int store = 0;  // a store of its own: no task serves it yet
  {
    core::FailThreadStartsAfter none(0);
    std::function<void()> s = r.save(1);
    EXPECT_FALSE(saver::Post(&store, s, /*leisurely=*/false));
    ASSERT_TRUE(s) << "the save was not given back";
    s();
    EXPECT_GE(none.Refused(), 1);
  }
  std::function<void()> s = r.save(2);
  ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/false));
  ASSERT_TRUE(r.waitFor(2, 60s));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.order, (std::vector<int>{1, 2}));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
