#include "core/channel.h"
#include "core/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

struct CapacityCase {
  size_t asked;
  size_t effective;
};

class ChannelCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ChannelCapacityTest, HoldsExactlyItsCapacity) {
  Channel<int> ch(GetParam().asked);
  EXPECT_EQ(ch.Capacity(), GetParam().effective);
  for (size_t i = 0; i < GetParam().effective; ++i) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
  EXPECT_FALSE(ch.TrySend(-1));
  EXPECT_EQ(ch.Size(), GetParam().effective);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelCapacityTest,
                         ::testing::Values(CapacityCase{0, 1}, CapacityCase{1, 1}, CapacityCase{5, 5},
                                           CapacityCase{4096, 4096}));

TEST(ChannelTest, DeliversInOrder) {
  Channel<std::string> ch(3);
  EXPECT_TRUE(ch.Send("a"));
  const std::string b = "b";
  EXPECT_TRUE(ch.Send(b));
  EXPECT_TRUE(ch.TrySend("c"));
  EXPECT_EQ(*ch.Receive(), "a");
  EXPECT_EQ(*ch.TryReceive(), "b");
  EXPECT_EQ(*ch.Receive(Background()), "c");
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, ClosedChannelDrainsThenReportsClosed) {
  Channel<int> ch(4);
  ch.Send(1);
  ch.Send(2);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.Send(Background(), 3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.Receive(Background()).has_value());
}

TEST(ChannelTest, MoveOnlyValuesAreLeftWithTheCallerWhenASendFails) {
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_TRUE(ch.Send(std::move(a)));
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(ch.TrySend(std::move(b)));  // full
  ASSERT_NE(b, nullptr);
  Context ended = WithCancel(Background());
  ended.Cancel();
  EXPECT_FALSE(ch.Send(ended, std::move(b)));
  ASSERT_NE(b, nullptr);
  ch.Close();
  EXPECT_FALSE(ch.Send(std::move(b)));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, 2);
  std::optional<std::unique_ptr<int>> got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 1);
}

TEST(ChannelTest, BlockedSenderGivesUpOnCloseWithItsValue) {
  Channel<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(1));
  auto v = std::make_unique<int>(2);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(std::move(v)) ? 1 : 0; });
  // The sender blocks: the channel is full. Closing releases it.
  std::this_thread::sleep_for(5ms);
  ch.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(**ch.Receive(), 1);
  EXPECT_FALSE(ch.Receive().has_value());
}

TEST(ChannelTest, BlockedReceiverWakesOnSendAndOnClose) {
  Channel<int> ch(1);
  std::optional<int> first, second;
  std::thread receiver([&] {
    first = ch.Receive();
    second = ch.Receive();
  });
  ch.Send(7);
  ch.Close();
  receiver.join();
  EXPECT_EQ(first, 7);
  EXPECT_FALSE(second.has_value());
}

TEST(ChannelTest, ReceiveWithContextGivesUpWhenCancelled) {
  FakeClock clock;
  Channel<int> ch(1);
  Context ctx = WithCancel(WithClock(Background(), clock));
  std::atomic<int> state{0};
  std::thread receiver([&] {
    auto v = ch.Receive(ctx);
    state = v ? 2 : 1;
  });
  std::this_thread::sleep_for(2ms);
  ctx.Cancel();
  receiver.join();
  EXPECT_EQ(state.load(), 1);
  EXPECT_FALSE(ch.Closed());
  // An ended context returns at once even when a value is queued; the value stays.
  ch.Send(5);
  EXPECT_FALSE(ch.Receive(ctx).has_value());
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChannelTest, ReceiveWithDeadlineOnAFakeClock) {
  FakeClock clock;
  Channel<int> ch(1);
  Context ctx = WithTimeout(WithClock(Background(), clock), 3s);
  std::atomic<int> state{0};
  std::thread receiver([&] { state = ch.Receive(ctx) ? 2 : 1; });
  clock.Advance(3s);
  receiver.join();
  EXPECT_EQ(state.load(), 1);
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ChannelTest, SendWithContextGivesUpWhenCancelledAndKeepsTheValue) {
  Channel<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(1));
  Context ctx = WithCancel(Background());
  auto v = std::make_unique<int>(2);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(ctx, std::move(v)) ? 1 : 0; });
  std::this_thread::sleep_for(2ms);
  ctx.Cancel();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(ch.Size(), 1u);
}

// Many producers and consumers: every value arrives exactly once.
TEST(ChannelConcurrencyTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 8, kConsumers = 8, kPerProducer = 10000;
  Channel<int> ch(16);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int v = p * kPerProducer + i;
        if (i % 3 == 0) {
          while (!ch.TrySend(v)) std::this_thread::yield();
        } else if (i % 3 == 1) {
          ASSERT_TRUE(ch.Send(Background(), v));
        } else {
          ASSERT_TRUE(ch.Send(v));
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        std::optional<int> v = c % 2 ? ch.Receive() : ch.Receive(Background());
        if (!v) return;
        seen[*v].fetch_add(1);
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

// Consumers that give up part-way (their context is cancelled) leave what
// they did not take in the channel: nothing is lost, and the remaining
// consumers keep going (a cancelled waiter passes its wake-up on).
TEST(ChannelConcurrencyTest, CancelledConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  Channel<int> ch(8);
  std::atomic<long> received_sum{0};
  std::atomic<long> received{0};
  Context quitters = WithCancel(Background());
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i));
    });
  }
  for (int c = 0; c < 6; ++c) {
    consumers.emplace_back([&, c] {
      const Context ctx = c < 3 ? quitters : Background();
      while (std::optional<int> v = ch.Receive(ctx)) {
        received_sum.fetch_add(*v);
        received.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  quitters.Cancel();
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  long rest = 0;
  while (auto v = ch.TryReceive()) rest += *v;
  const long want = static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2;
  EXPECT_EQ(received_sum.load() + rest, want);
}

// A receiver whose context ends just as a value arrives must not swallow the
// wake-up meant for another receiver.
TEST(ChannelConcurrencyTest, CancelledReceiverPassesTheWakeUpOn) {
  for (int round = 0; round < 100; ++round) {
    Channel<int> ch(1);
    Context quitter = WithCancel(Background());
    Signal got;
    std::optional<int> a_got;
    std::thread a([&] { a_got = ch.Receive(quitter); });
    std::thread b([&, got]() mutable {
      if (ch.Receive() == 1) got.Close();
    });
    std::this_thread::sleep_for(200us);  // let both block (not required)
    std::thread canceller([&] { quitter.Cancel(); });
    ch.Send(1);
    canceller.join();
    a.join();
    if (a_got) {
      // The value arrived before the cancel: fine, it was taken.
      ch.Close();
      b.join();
      continue;
    }
    if (!got.WaitFor(10s)) {
      ch.Close();
      b.join();
      FAIL() << "round " << round << ": the value stayed queued while a receiver slept";
    }
    b.join();
  }
}

// Senders with contexts cancelled while the channel is full keep their
// values; everything sent successfully is received exactly once.
TEST(ChannelConcurrencyTest, CancelRacingWithBlockedSendsNeverDropsAValue) {
  for (int round = 0; round < 50; ++round) {
    Channel<int> ch(2);
    Context ctx = WithCancel(Background());
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int i = 1; i <= 200; ++i) {
          if (!ch.Send(ctx, i)) return;
          sent.fetch_add(i);
        }
      });
    }
    long got = 0;
    for (int i = 0; i < 100; ++i) got += *ch.Receive();
    ctx.Cancel();
    for (auto& t : senders) t.join();
    ch.Close();
    while (auto v = ch.Receive()) got += *v;
    ASSERT_EQ(got, sent.load()) << "round " << round;
  }
}

// A full channel of `capacity` (values 0 .. capacity - 1) with one sender
// blocked on it sending `capacity`; `sent` closes once that send returned.
// Closing the channel on the way out releases a sender still blocked.
struct blockedSender {
  blockedSender(size_t capacity, size_t mark) : ch(capacity, mark) {
    for (size_t i = 0; i < capacity; ++i) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
    sender = std::thread([this, capacity] {
      ch.Send(static_cast<int>(capacity));
      sent.Close();
    });
    // Bounded wait until the sender blocks, so that what a test takes
    // afterwards meets a waiting sender.
    for (int i = 0; i < 100000 && ch.BlockedSenders() == 0; ++i) std::this_thread::sleep_for(100us);
    EXPECT_EQ(ch.BlockedSenders(), 1u);
  }
  ~blockedSender() {
    ch.Close();
    sender.join();
  }
  Channel<int> ch;
  Signal sent;
  std::thread sender;
};

// With a resume mark, a sender blocked on a full channel sleeps through the
// values taken above the mark and goes on once the queue drained to it.
TEST(ChannelTest, BlockedSenderResumesAtTheMark) {
  blockedSender b(8, 4);
  // Three values taken: room, but above the mark.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.ch.Receive(), i);
  EXPECT_FALSE(b.sent.WaitFor(20ms)) << "the sender was woken above the mark";
  EXPECT_EQ(b.ch.Receive(), 3);  // 4 queued: the mark
  EXPECT_TRUE(b.sent.WaitFor(10s));
  // A send that finds room never waits for the mark.
  EXPECT_TRUE(b.ch.TrySend(9));
  for (int i = 4; i <= 9; ++i) EXPECT_EQ(b.ch.Receive(), i);
}

// Marks at or above capacity - 1 wake at the first value taken, as the plain
// channel does; a mark of 0 waits for an empty queue.
TEST(ChannelTest, ResumeMarksAtTheEdges) {
  for (size_t mark : {size_t{3}, size_t{100}}) {
    blockedSender b(4, mark);
    EXPECT_EQ(b.ch.Receive(), 0);
    EXPECT_TRUE(b.sent.WaitFor(10s)) << "mark " << mark;
  }
  blockedSender b(2, 0);
  EXPECT_EQ(b.ch.Receive(), 0);
  EXPECT_FALSE(b.sent.WaitFor(20ms));
  EXPECT_EQ(b.ch.Receive(), 1);
  EXPECT_TRUE(b.sent.WaitFor(10s));
  EXPECT_EQ(b.ch.Receive(), 2);
}

// Several senders on a channel with a mark: every value arrives once and
// each sender's values in its order, whatever the interleaving; cancelled
// and closed waits release their senders.
TEST(ChannelConcurrencyTest, ResumeMarkLosesNoValueAndKeepsEachSendersOrder) {
  for (int round = 0; round < 20; ++round) {
    Channel<std::pair<int, int>> ch(16, 8);
    Context ctx = WithCancel(Background());
    std::vector<std::thread> senders;
    std::vector<std::atomic<int>> sent(4);
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 2000; ++i) {
          if (!ch.Send(ctx, {s, i})) return;
          sent[s].store(i + 1);
        }
      });
    }
    std::vector<int> next(4, 0);
    int taken = 0;
    while (taken < 8000) {
      if (round % 2 == 1 && taken == 1000) ctx.Cancel();
      auto v = round % 2 == 1 && taken >= 1000 ? ch.TryReceive() : ch.Receive();
      if (!v) break;
      ASSERT_EQ(v->second, next[v->first]) << "round " << round;
      ++next[v->first];
      ++taken;
    }
    for (auto& t : senders) t.join();
    ch.Close();
    while (auto v = ch.Receive()) {
      ASSERT_EQ(v->second, next[v->first]);
      ++next[v->first];
    }
    for (int s = 0; s < 4; ++s) EXPECT_EQ(next[s], sent[s].load()) << "round " << round << " sender " << s;
  }
}

// ReceiveAll takes what is queued in order, appending to what the caller
// still holds, wakes every blocked sender at once, and reports a closed
// channel only once it is drained.
TEST(ChannelTest, ReceiveAllTakesEverythingQueuedInOrder) {
  blockedSender b(4, 0);
  std::deque<int> got;
  ASSERT_TRUE(b.ch.ReceiveAll(got));
  EXPECT_EQ(got, (std::deque<int>{0, 1, 2, 3}));
  EXPECT_TRUE(b.sent.WaitFor(10s)) << "the blocked sender was not woken";
  EXPECT_TRUE(b.ch.TrySend(5));
  ASSERT_TRUE(b.ch.ReceiveAll(got));
  EXPECT_EQ(got, (std::deque<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(b.ch.TrySend(6));
  b.ch.Close();
  got.clear();
  ASSERT_TRUE(b.ch.ReceiveAll(got));
  EXPECT_EQ(got, (std::deque<int>{6}));
  EXPECT_FALSE(b.ch.ReceiveAll(got));
  EXPECT_EQ(got, (std::deque<int>{6}));
}

TEST(ChannelTest, ReceiveAllWaitsForAValueOrTheClose) {
  Channel<int> ch(2);
  std::deque<int> got;
  std::atomic<bool> more{true};
  std::thread taker([&] {
    while (ch.ReceiveAll(got)) {
    }
    more = false;
  });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ch.Send(i));
  ch.Close();
  taker.join();
  EXPECT_FALSE(more.load());
  std::deque<int> want(10);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

// Senders blocked on a full channel with a mark against one consumer that
// takes everything at once: every value arrives once, each sender's in its
// order.
TEST(ChannelConcurrencyTest, ReceiveAllLosesNoValueAndKeepsEachSendersOrder) {
  for (int round = 0; round < 8; ++round) {
    Channel<std::pair<int, int>> ch(16, round % 2 == 0 ? 8 : 15);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send({s, i}));
      });
    }
    std::vector<int> next(4, 0);
    std::deque<std::pair<int, int>> taken;
    int n = 0;
    while (n < 4000 && ch.ReceiveAll(taken)) {
      for (const auto& [s, i] : taken) {
        ASSERT_EQ(i, next[s]) << "round " << round;
        ++next[s];
        ++n;
      }
      taken.clear();
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(n, 4000);
    EXPECT_EQ(ch.Size(), 0u);
  }
}

// ---- TrySend with a room signal ----

// A full channel turns a sender away with a signal, leaving the value with
// it; the senders turned away share that signal until a take closes it, and
// a retry that finds the channel full again gets a fresh one.
TEST(ChannelRoomTest, AFullChannelHandsBackASignalThatTheNextTakeCloses) {
  Channel<std::unique_ptr<int>> ch(2);
  Signal untouched;
  Signal room = untouched;
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(0), room));
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1), room));
  EXPECT_TRUE(room.SameAs(untouched)) << "a send that found room leaves the signal alone";

  auto v = std::make_unique<int>(2);
  ASSERT_FALSE(ch.TrySend(std::move(v), room));
  ASSERT_NE(v, nullptr) << "the value stays with the sender";
  EXPECT_FALSE(room.Closed());
  Signal second;
  ASSERT_FALSE(ch.TrySend(std::move(v), second));
  EXPECT_TRUE(second.SameAs(room)) << "senders turned away meanwhile share one signal";

  EXPECT_EQ(*ch.TryReceive().value(), 0);
  EXPECT_TRUE(room.Closed());
  ASSERT_TRUE(ch.TrySend(std::move(v), room));
  EXPECT_EQ(v, nullptr);

  Signal again;
  auto w = std::make_unique<int>(3);
  ASSERT_FALSE(ch.TrySend(std::move(w), again));
  EXPECT_FALSE(again.Closed()) << "full again: a new signal, not the closed one";
  EXPECT_FALSE(again.SameAs(room));
  EXPECT_EQ(ch.Size(), 2u);
}

// Every way of taking closes the signal once the queue is at or below the
// resume mark (without a mark: at the first value taken), and not before,
// as a blocked sender would be woken.
struct roomTakeCase {
  std::string name;
  size_t capacity;
  size_t mark;
  // Takes one value (or, for ReceiveAll, all of them); returns how many.
  std::function<size_t(Channel<int>&)> take;
};

class ChannelRoomTakeTest : public ::testing::TestWithParam<roomTakeCase> {};

TEST_P(ChannelRoomTakeTest, TheSignalClosesWhereABlockedSenderWouldBeWoken) {
  const roomTakeCase& c = GetParam();
  Channel<int> ch(c.capacity, c.mark);
  for (size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(ch.TrySend(static_cast<int>(i)));
  Signal room;
  ASSERT_FALSE(ch.TrySend(-1, room));
  const size_t wake = std::min(c.mark, c.capacity - 1);
  while (ch.Size() > 0) {
    const size_t before = ch.Size();
    ASSERT_GT(c.take(ch), 0u);
    EXPECT_EQ(room.Closed(), ch.Size() <= wake) << c.name << ": " << before << " queued before the take";
    if (room.Closed()) break;
  }
  EXPECT_TRUE(room.Closed());
}

INSTANTIATE_TEST_SUITE_P(
    Takes, ChannelRoomTakeTest,
    ::testing::Values(
        roomTakeCase{"Receive", 4, 100, [](Channel<int>& ch) { return ch.Receive() ? size_t{1} : 0; }},
        roomTakeCase{"ReceiveAtTheMark", 8, 4, [](Channel<int>& ch) { return ch.Receive() ? size_t{1} : 0; }},
        roomTakeCase{"ReceiveWithContextAtTheMark", 8, 4,
                     [](Channel<int>& ch) { return ch.Receive(WithCancel(Background())) ? size_t{1} : 0; }},
        roomTakeCase{"TryReceiveAtTheMark", 8, 4, [](Channel<int>& ch) { return ch.TryReceive() ? size_t{1} : 0; }},
        roomTakeCase{"TryReceiveAtAnEmptyQueue", 4, 0,
                     [](Channel<int>& ch) { return ch.TryReceive() ? size_t{1} : 0; }},
        roomTakeCase{"ReceiveAllAtTheMark", 8, 4,
                     [](Channel<int>& ch) {
                       std::deque<int> all;
                       return ch.ReceiveAll(all) ? all.size() : 0;
                     }}),
    [](const ::testing::TestParamInfo<roomTakeCase>& i) { return i.param.name; });

// A receive that gives up on its ended context takes nothing, and so frees
// no room.
TEST(ChannelRoomTest, AReceiveThatGivesUpLeavesTheSignalOpen) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(0));
  Signal room;
  ASSERT_FALSE(ch.TrySend(1, room));
  Context ended = WithCancel(Background());
  ended.Cancel();
  EXPECT_FALSE(ch.Receive(ended).has_value());
  EXPECT_FALSE(room.Closed());
  EXPECT_EQ(ch.Receive(), 0);
  EXPECT_TRUE(room.Closed());
}

// Closing the channel closes the signal of the senders it turned away, so
// none waits for room that will never come; on a closed channel the signal
// comes back closed.
TEST(ChannelRoomTest, CloseClosesTheSignalAndAClosedChannelHandsBackAClosedOne) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(0));
  Signal room;
  ASSERT_FALSE(ch.TrySend(1, room));
  EXPECT_FALSE(room.Closed());
  int callbacks = 0;
  Registration r = room.OnClose([&] { ++callbacks; });
  ch.Close();
  EXPECT_TRUE(room.Closed());
  EXPECT_EQ(callbacks, 1);

  Channel<int> empty(4);
  empty.Close();
  Signal late;
  EXPECT_FALSE(empty.TrySend(2, late));
  EXPECT_TRUE(late.Closed());
  EXPECT_EQ(empty.Size(), 0u);
}

// Many senders that never block, each retrying once its signal closes,
// against one receiver: every value arrives once and each sender's in its
// order, with and without a resume mark and whichever way the receiver
// takes. A wake-up lost between a failed send and a take would leave a
// sender waiting for a signal nobody closes, and the receiver waiting for
// its values: the bounded waits fail the test instead of hanging.
TEST(ChannelRoomConcurrencyTest, ManyParkedSendersAndAReceiverLoseAndReorderNothing) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  for (int round = 0; round < 12; ++round) {
    const size_t mark = round % 3 == 0 ? 15 : round % 3 == 1 ? 8 : 0;
    Channel<std::pair<int, int>> ch(16, mark);
    std::atomic<int> parked{0};
    std::atomic<bool> stuck{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          std::pair<int, int> v{s, i};
          Signal room;
          while (!ch.TrySend(std::move(v), room)) {
            if (ch.Closed()) return;
            parked.fetch_add(1, std::memory_order_relaxed);
            if (!room.WaitFor(30s)) {
              // Ends the receiver's wait as well.
              stuck = true;
              ch.Close();
              return;
            }
          }
        }
      });
    }
    std::vector<int> next(kSenders, 0);
    int taken = 0;
    std::deque<std::pair<int, int>> all;
    while (taken < kSenders * kEach && !stuck.load()) {
      all.clear();
      if (round % 2 == 0) {
        auto v = ch.Receive();
        if (!v) break;
        all.push_back(*v);
      } else if (!ch.ReceiveAll(all)) {
        break;
      }
      for (const auto& [s, i] : all) {
        ASSERT_EQ(i, next[s]) << "round " << round << " sender " << s;
        ++next[s];
        ++taken;
      }
    }
    for (auto& t : senders) t.join();
    ASSERT_FALSE(stuck.load()) << "round " << round << ": a sender's signal never closed";
    EXPECT_EQ(taken, kSenders * kEach) << "round " << round;
    EXPECT_GT(parked.load(), 0) << "round " << round << ": no sender was ever turned away";
  }
}

// Senders parked on a full channel when it closes all wake, and find it
// closed with their value still in hand.
TEST(ChannelRoomConcurrencyTest, CloseWakesEveryParkedSender) {
  Channel<int> ch(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.TrySend(i));
  constexpr int kSenders = 16;
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      int v = 100 + s;
      Signal room;
      for (;;) {
        if (ch.TrySend(std::move(v), room)) return;
        if (ch.Closed()) break;
        waiting.fetch_add(1);
        if (!room.WaitFor(30s)) return;
      }
      EXPECT_EQ(v, 100 + s);
      woken.fetch_add(1);
    });
  }
  for (int i = 0; i < 100000 && waiting.load() < kSenders; ++i) std::this_thread::sleep_for(100us);
  ASSERT_EQ(waiting.load(), kSenders);
  ch.Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(woken.load(), kSenders);
  EXPECT_EQ(ch.Size(), 4u);
}

}}  // namespace
}  // namespace quorvand::core
