#include "pipeline/output/httpout/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <cctype>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "core/metrics/metrics.h"
#include "core/thread_start.h"
#include "pipeline/ack_run.h"
#include "pipeline/output/httpout/httpout_testutil.h"
#include "pipeline/output/httpout/engine_impl.h"
#include "pipeline/publish_group.h"
#include "pipeline/stop.h"
#include "tests/support/driven_clock.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

constexpr const char* kLogger = "quorvand/pipeline/output/httpout";

// Polls cond (real time, generous bound) for what other threads do.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 30000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(EngineConfigTest, ZeroConfigurationTakesTheDefaults) {
  EngineConfig c;
  applyDefaults(c);
  EXPECT_EQ(c.Frequency, 5s);
  EXPECT_EQ(c.QueueSize, 1024);
  EXPECT_EQ(c.BackoffCap, 30s);
  EXPECT_EQ(c.OversizedBudget, 10);
  EXPECT_EQ(c.IdleSweep, 150s);
  EXPECT_EQ(c.ConfirmWindow, 1);
  EXPECT_EQ(c.MemoryBudget, 0);
  EXPECT_EQ(c.RawBatchSize, 0);
  EXPECT_EQ(c.MaxEvents, 0);
  EXPECT_EQ(c.MaxPartitions, 0);
  EXPECT_EQ(c.MaxActivePartitions, 0);
  EXPECT_EQ(c.Name, "");
  ASSERT_TRUE(c.Log.has_value());
  EXPECT_EQ(c.Log->Name(), kLogger);

  EngineConfig f;
  f.Frequency = 2s;
  applyDefaults(f);
  EXPECT_EQ(f.IdleSweep, 60s);
}

TEST(EngineConfigTest, ANameGetsOneBlankAndPrefixesThePackageLogger) {
  EngineConfig c;
  c.Name = "hec";
  applyDefaults(c);
  EXPECT_EQ(c.Name, "hec ");
  LogCapture logs(kLogger, "debug");
  c.Log->Warn().Printf("x");
  EXPECT_EQ(logs.Count("WARN", "hec x"), 1);
  EngineConfig d;
  d.Name = "es ";
  applyDefaults(d);
  EXPECT_EQ(d.Name, "es ");
}

namespace {
std::vector<Record> withRecords(size_t n) {
  std::vector<Record> v;
  v.reserve(n);
  return v;
}
}  // namespace

TEST(RecordSpareTest, KeepsVectorsOnlyWhileThePartitionHoldsAtMostFour) {
  // The open vector, the sealed ones not yet handed back and the kept
  // ones count together.
  recordSpare spare;
  for (int i = 0; i < 4; ++i) spare.sealing();
  spare.put(withRecords(100));  // open + three sealed besides it: freed
  std::vector<Record> out;
  spare.take(out);
  EXPECT_EQ(out.capacity(), 0u);
  spare.put(withRecords(100));  // open + two sealed + this one: kept
  spare.put(withRecords(150));  // open + one sealed + the kept one + this: kept
  spare.put(withRecords(50));   // two kept already, both larger: freed
  spare.take(out);
  EXPECT_EQ(out.capacity(), 150u);  // the largest first
  std::vector<Record> next;
  spare.take(next);
  EXPECT_EQ(next.capacity(), 100u);
  std::vector<Record> none;
  spare.take(none);
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(RecordSpareTest, KeepsTwoAtMostAndALargerOneReplacesTheSmallest) {
  recordSpare spare;
  for (int i = 0; i < 3; ++i) spare.sealing();
  spare.awaitingTake();  // no open vector: room for three
  spare.put(withRecords(100));
  spare.put(withRecords(200));
  spare.put(withRecords(300));  // two kept already: replaces the 100
  std::vector<Record> a;
  std::vector<Record> b;
  std::vector<Record> c;
  spare.take(a);
  spare.take(b);
  spare.take(c);
  EXPECT_EQ(a.capacity(), 300u);
  EXPECT_EQ(b.capacity(), 200u);
  EXPECT_EQ(c.capacity(), 0u);
}

TEST(RecordSpareTest, KeepsTheVectorHandedBackWhileTheBatcherWaitsWithoutAnOpenOne) {
  // A batcher that sealed its batch and waits for a delivery before it
  // takes the next vector holds none meanwhile: the vector handed back
  // beside three sealed ones is the fourth alive, and the one it then takes.
  recordSpare spare;
  for (int i = 0; i < 4; ++i) spare.sealing();
  spare.awaitingTake();
  spare.put(withRecords(100));
  std::vector<Record> out;
  spare.take(out);
  EXPECT_EQ(out.capacity(), 100u);
  // Once it took one, the bound counts its open vector again.
  for (int i = 0; i < 2; ++i) spare.sealing();
  spare.put(withRecords(200));
  std::vector<Record> next;
  spare.take(next);
  EXPECT_EQ(next.capacity(), 0u);
  // Nor is anything kept once the partition cuts no more batches.
  spare.sealing();
  spare.awaitingTake();
  spare.drop();
  spare.put(withRecords(300));
  std::vector<Record> none;
  spare.take(none);
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(RecordSpareTest, SwapInMovesTheOpenRecordsIntoAKeptVectorLargeEnough) {
  recordSpare spare;
  std::vector<Record> open;
  open.reserve(64);
  for (int i = 0; i < 3; ++i) {
    Record& r = open.emplace_back();
    r.Payload = "payload of record " + std::to_string(i) + " held on the heap";
    r.Meta.AckID = "id" + std::to_string(i);
  }
  const char* heap = open[0].Payload.data();
  // Nothing kept: the open vector stays.
  EXPECT_FALSE(spare.swapIn(open, 10));
  spare.sealing();
  spare.put(withRecords(8));
  // Too small for the longest batch so far (10 records).
  EXPECT_FALSE(spare.swapIn(open, 10));
  EXPECT_EQ(open.capacity(), 64u);
  spare.sealing();
  spare.put(withRecords(32));
  ASSERT_TRUE(spare.swapIn(open, 10));
  EXPECT_EQ(open.capacity(), 32u);
  ASSERT_EQ(open.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(open[i].Payload, "payload of record " + std::to_string(i) + " held on the heap");
    EXPECT_EQ(open[i].Meta.AckID, "id" + std::to_string(i));
  }
  // The payload moved, not copied.
  EXPECT_EQ(open[0].Payload.data(), heap);
  // The smaller one is still kept.
  std::vector<Record> left;
  spare.take(left);
  EXPECT_EQ(left.capacity(), 8u);
}

// Staged items carry their record's acknowledgement identity and payload
// whatever the identity's length: empty, held in the string itself (each
// length takes its own copy), held on the heap though short, and long; the
// queue grows its buffer as items come, and a record's identity is left
// empty once staged, as after a move.
TEST(StagingQueueTest, ItemsKeepTheirAckIDOfEveryLengthAcrossTheBufferGrowing) {
  lightMutex mu;
  std::atomic<int64_t> counted{0};
  stagingQueue q(128, counted, mu);
  std::vector<std::string> want;
  for (size_t n = 0; n <= 40; ++n) {
    for (bool onHeap : {false, true}) {
      std::string id;
      for (size_t i = 0; i < n; ++i) id.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
      Record r;
      if (onHeap) r.Meta.AckID.reserve(64);
      r.Meta.AckID = id;
      r.Payload = "payload " + std::to_string(want.size());
      ASSERT_EQ(q.tryPush(r, false), stagingQueue::pushResult::kPushed);
      EXPECT_TRUE(r.Meta.AckID.empty()) << "length " << n << (onHeap ? " on the heap" : "");
      want.push_back(id);
    }
  }
  std::vector<stagedRecord> out;
  ASSERT_TRUE(q.takeAll(nullptr, out));
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < out.size(); ++i) {
    Record r;
    out[i].moveInto(r);
    EXPECT_EQ(r.Meta.AckID, want[i]) << "item " << i;
    EXPECT_EQ(r.Meta.AckID.size(), want[i].size());
    EXPECT_EQ(r.Meta.AckID.c_str()[r.Meta.AckID.size()], '\0');
    EXPECT_EQ(r.Payload, "payload " + std::to_string(i));
  }
  EXPECT_EQ(counted.load(), static_cast<int64_t>(want.size()));
}

// A taker polling for an hour is woken only by what cannot wait: a flush
// marker, a poke, a queue about to fill up (three quarters of it staged),
// or the close; fewer plain items are left for its own look.
struct pollingTakeCase {
  const char* name;
  int items;  // plain items staged while the taker polls
  bool flush;
  bool poke;
  bool close;
  bool wakes;
  size_t taken;  // items the woken take returns (flush marker included)
};

class StagingQueuePollTest : public ::testing::TestWithParam<pollingTakeCase> {};

TEST_P(StagingQueuePollTest, OnlyAFlushAPokeAFillingQueueOrTheCloseWakeAPollingTaker) {
  const pollingTakeCase& c = GetParam();
  lightMutex mu;
  std::atomic<int64_t> counted{0};
  stagingQueue q(8, counted, mu);
  std::vector<stagedRecord> out;
  std::atomic<bool> returned{false};
  std::jthread taker([&] {
    // Asking for the whole queue, so that no case is decided by a count
    // the taker asked for; what is staged before it polls counts alike.
    q.takeAll(nullptr, out, 8, 0, std::chrono::hours(1));
    returned.store(true);
  });
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < c.items; ++i) {
    Record r;
    r.Payload = "item " + std::to_string(i);
    ASSERT_EQ(q.tryPush(r, false), stagingQueue::pushResult::kPushed);
  }
  if (c.flush) {
    Record r;
    ASSERT_EQ(q.tryPush(r, true), stagingQueue::pushResult::kPushed);
  }
  if (c.poke) q.poke();
  if (c.close) q.close();
  if (c.wakes) {
    ASSERT_TRUE(eventually([&] { return returned.load(); })) << c.name;
    EXPECT_EQ(out.size(), c.taken) << c.name;
    return;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << c.name << ": woken before its poll ended";
  q.close();  // ends the take
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(out.size(), static_cast<size_t>(c.items)) << "the close drains what is staged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagingQueuePollTest,
    ::testing::Values(pollingTakeCase{"one item", 1, false, false, false, false, 0},
                      pollingTakeCase{"five of eight", 5, false, false, false, false, 0},
                      pollingTakeCase{"six of eight", 6, false, false, false, true, 6},
                      pollingTakeCase{"a flush marker", 1, true, false, false, true, 2},
                      pollingTakeCase{"a poke", 0, false, true, false, true, 0},
                      pollingTakeCase{"the close", 2, false, false, true, true, 2}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(ByteBudgetTest, Floors) {
  EXPECT_EQ(byteBudget(1000, 0, nullptr).floor(), 125);
  EXPECT_EQ(byteBudget(1000, 400, nullptr).floor(), 500);
  EXPECT_EQ(byteBudget(64 << 20, 4 << 20, nullptr).floor(), 8 << 20);
}

TEST(ByteBudgetTest, APartitionStopsAtItsFairShareWhileASecondTakesItsOwn) {
  core::Signal closing;
  int64_t used = 0;
  byteBudget b(64 << 20, 0, [&](int64_t u) { used = u; });
  budgetAccount one, two;
  int64_t taken = 0;
  while (one.used + 1280 <= 33554432) {
    ASSERT_TRUE(b.acquire(core::Background(), closing, one, 1280));
    ++taken;
  }
  EXPECT_EQ(taken, 26214);
  EXPECT_EQ(used, 26214 * 1280);
  // The next charge waits.
  core::Context wctx = core::WithCancel(core::Background());
  std::atomic<int> got{-1};
  std::jthread waiter([&] { got = b.acquire(wctx, closing, one, 1280) ? 1 : 0; });
  // Meanwhile a second partition takes records up to its own share.
  int64_t second = 0;
  const int64_t share2 = (int64_t{64} << 20) / 3;
  while (two.used + 1280 <= share2) {
    ASSERT_TRUE(b.acquire(core::Background(), closing, two, 1280));
    ++second;
  }
  EXPECT_EQ(second, share2 / 1280);
  EXPECT_EQ(got.load(), -1) << "the first partition still waits";
  b.release(two, 1280 * second);
  b.release(one, 1280 * 10);
  waiter.join();
  EXPECT_EQ(got.load(), 1) << "a return woke it and it fits again";
}

TEST(ByteBudgetTest, ARecordLargerThanTheBudgetPassesIntoAnEmptyOneAndIsReturnedWhole) {
  core::Signal closing;
  byteBudget b(64 << 20, 0, nullptr);
  budgetAccount small, big;
  ASSERT_TRUE(b.acquire(core::Background(), closing, small, 1000));
  std::atomic<bool> passed{false};
  std::jthread waiter([&] { passed = b.acquire(core::Background(), closing, big, int64_t{100} << 20); });
  EXPECT_FALSE(passed.load());
  b.release(small, 1000);
  waiter.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(b.avail(), (int64_t{64} << 20) - (int64_t{100} << 20));
  b.release(big, int64_t{100} << 20);
  EXPECT_EQ(b.avail(), int64_t{64} << 20);
  EXPECT_EQ(b.holders(), 0);
}

TEST(ByteBudgetTest, ClosingEndsAWaitingTake) {
  core::Signal closing;
  byteBudget b(1000, 0, nullptr);
  budgetAccount a, c;
  ASSERT_TRUE(b.acquire(core::Background(), closing, a, 900));
  std::atomic<int> got{-1};
  std::jthread waiter([&] { got = b.acquire(core::Background(), closing, c, 500) ? 1 : 0; });
  closing.Close();
  waiter.join();
  EXPECT_EQ(got.load(), 0);
}

// Records what a short take asks before it waits.
struct recordingRelief final : budgetRelief {
  void relieve(int64_t need, bool ownShare) override {
    std::lock_guard lock(mu);
    asks.emplace_back(need, ownShare);
  }
  std::vector<std::pair<int64_t, bool>> taken() {
    std::lock_guard lock(mu);
    return asks;
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, bool>> asks;
};

TEST(ByteBudgetTest, AShortTakeSaysWhatItNeedsBeforeItWaits) {
  byteBudget b(1000, 0, nullptr);  // floor 125
  core::Signal closing;
  budgetAccount one, two, three;
  recordingRelief relief;
  ASSERT_TRUE(b.acquire(core::Background(), closing, one, 400, &relief));
  ASSERT_TRUE(b.acquire(core::Background(), closing, two, 300, &relief));
  EXPECT_TRUE(relief.taken().empty()) << "a take that fits asks nothing";

  // Share: max(1000 / (2 + 1), 125) = 333 < 400 + 100: the account's own
  // bytes must go out.
  core::Context own = core::WithCancel(core::Background());
  std::jthread ownWaiter([&] { EXPECT_FALSE(b.acquire(own, closing, one, 100, &relief)); });
  ASSERT_TRUE(eventually([&] { return !relief.taken().empty(); }));
  EXPECT_EQ(relief.taken()[0], (std::pair<int64_t, bool>{167, true}));
  own.Cancel();
  ownWaiter.join();

  // 300 left, 500 asked by an account holding nothing: the budget is short
  // by 200.
  core::Context whole = core::WithCancel(core::Background());
  std::jthread wholeWaiter([&] { EXPECT_FALSE(b.acquire(whole, closing, three, 500, &relief)); });
  ASSERT_TRUE(eventually([&] { return relief.taken().size() == 2; }));
  EXPECT_EQ(relief.taken()[1], (std::pair<int64_t, bool>{200, false}));
  whole.Cancel();
  wholeWaiter.join();

  // A take that leaves less than a quarter free asks once, without waiting,
  // until bytes come back.
  ASSERT_TRUE(b.acquire(core::Background(), closing, three, 100, &relief));
  ASSERT_EQ(relief.taken().size(), 3u);
  EXPECT_EQ(relief.taken()[2], (std::pair<int64_t, bool>{50, false}));
  ASSERT_TRUE(b.acquire(core::Background(), closing, three, 10, &relief));
  EXPECT_EQ(relief.taken().size(), 3u);
  b.release(three, 10);
  ASSERT_TRUE(b.acquire(core::Background(), closing, three, 10, &relief));
  ASSERT_EQ(relief.taken().size(), 4u);
  EXPECT_EQ(relief.taken()[3], (std::pair<int64_t, bool>{60, false}));
}

struct prefixCase {
  std::string prefix;
  std::string want;
};

class LogPrefixTest : public ::testing::TestWithParam<prefixCase> {};

TEST_P(LogPrefixTest, RelabelsALeadingOutputToken) { EXPECT_EQ(LogPrefix("b", GetParam().prefix), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Prefixes, LogPrefixTest,
                         ::testing::Values(prefixCase{"output=\"a\" thread=1 ", "output=\"b\" thread=1 "},
                                           prefixCase{"output=a thread=1 ", "output=\"b\" thread=1 "},
                                           prefixCase{"thread=1 ", "output=\"b\" thread=1 "},
                                           prefixCase{"", "output=\"b\" "},
                                           prefixCase{"output=\"a\"", "output=\"b\" output=\"a\""}));

// An engine on a driven clock with a transport that records posts, accepts
// by default and can be held.
class EngineTest : public ::testing::Test {
 public:
  EngineTest() : ctx_(core::WithClock(core::Background(), clock_)) {}
  ~EngineTest() override {
    gate_.Close();
    if (engine_) engine_->Close();
  }

  // An engine whose one partition "A" has a full staging queue of one
  // record behind a post held at the gate, and nothing else on the clock
  // but the sweeper's ticker; answers the partition.
  std::shared_ptr<partition> fillQueueOfA() {
    EngineConfig c;
    c.QueueSize = 1;
    c.MaxEvents = 1;
    holdPartition_ = "A";
    make(c);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(publish(rec("A", "f")));
    auto p = engine_->internals().find("A");
    // The batcher arms an age timer as it opens each batch and drops it as
    // it seals: only the sweeper's ticker is left once the third batch
    // waits. Counted earlier, that timer would pass for the flush's
    // deadline.
    EXPECT_TRUE(eventually(
        [&] { return p->staged.load() == 1 && posted_.load() == 1 && clock_.PendingTimers() == 1; }));
    return p;
  }

  void make(EngineConfig conf) {
    Hooks h;
    h.Interpret = [this](const Response& r, const Batch& b) {
      TransitionResult v;
      if (r.StatusCode == 503) {
        v.Action = ActionRetry;
        v.Reason = "busy";
        return v;
      }
      v.Accepted = b.WireCount();
      return v;
    };
    h.OnOutcome = [this](const Batch& b, const DeliveryOutcome& o) {
      std::lock_guard lock(mu_);
      outcomes_.push_back({b.WireCount(), b.CohortCount(), o.Status});
    };
    h.OnFailingPartitions = [this](int64_t n) { failing_ = n; };
    h.OnBudgetUsed = [this](int64_t n) { budgetUsed_.store(n); };
    if (confirm_) h.Confirm = confirm_;
    if (onRefused_) h.OnRefused = onRefused_;
    engine_ = NewEngine(ctx_, std::move(conf), [this](const core::Context&, const Batch& b, std::string_view body) {
      {
        std::lock_guard lock(mu_);
        posts_.push_back({b.Partition(), std::string(body), b.WireCount()});
      }
      posted_.fetch_add(1);
      if (b.Partition() == holdPartition_) gate_.Wait();
      Response r;
      r.StatusCode = status_.load();
      return r;
    }, h);
  }

  Record rec(std::string partition, std::string payload, std::string source = "", std::string ackID = "") {
    Record r;
    r.Payload = std::move(payload);
    r.Meta.Partition = std::move(partition);
    r.Meta.Source = std::move(source);
    r.Meta.AckID = ackID.empty() ? "id" + std::to_string(next_++) : ackID;
    const std::string name = r.Meta.AckID;
    r.Meta.Ack = [this, name] {
      std::lock_guard lock(mu_);
      acked_.push_back(name);
    };
    return r;
  }
  bool publish(Record r) { return engine_->Publish(ctx_, std::move(r)); }

  std::vector<std::string> acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  struct post {
    std::string partition;
    std::string body;
    int records;
  };
  std::vector<post> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  struct outcome {
    int wire;
    int cohorts;
    DeliveryStatus status;
  };
  std::vector<outcome> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  core::FakeClock clock_;
  core::Context ctx_;
  std::unique_ptr<Engine> engine_;
  std::function<ConfirmWait(const Response&, const Batch&)> confirm_;
  std::function<void(Record&)> onRefused_;
  std::mutex mu_;
  std::vector<post> posts_;
  std::vector<outcome> outcomes_;
  std::vector<std::string> acked_;
  std::atomic<int> posted_{0};
  std::atomic<int64_t> budgetUsed_{-1};  // as OnBudgetUsed told it last
  std::atomic<int> status_{200};
  std::string holdPartition_ = "\x01none";  // its posts wait for gate_
  std::atomic<int64_t> failing_{0};
  core::Signal gate_;
  std::atomic<int> next_{0};
};

TEST_F(EngineTest, MaxEventsCutsAtThreeRecordsWithPayloadCohortsNotCounted) {
  EngineConfig c;
  c.MaxEvents = 3;
  make(c);
  for (const char* p : {"a", "b", "", "c", "d", "", "e", "f"}) ASSERT_TRUE(publish(rec("k", p)));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));
  auto o = outcomes();
  EXPECT_EQ(o[0].wire, 3);
  EXPECT_EQ(o[0].cohorts, 1);
  EXPECT_EQ(o[1].wire, 3);
  EXPECT_EQ(o[1].cohorts, 1);
  EXPECT_EQ(posts()[0].body, "abc");
}

TEST_F(EngineTest, RawBatchSizeCutsAfterTheRecordThatReachesIt) {
  EngineConfig c;
  c.RawBatchSize = 1000;
  make(c);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish(rec("k", std::string(400, static_cast<char>('a' + i)))));
  ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
  EXPECT_EQ(posts()[0].records, 3);
  EXPECT_EQ(posts()[0].body.size(), 1200u);
}

// A delivered batch's callbacks run inside one acknowledgement run of the
// sender, so that the sources they reach record them together; none is
// left open on the sender, nor opened on the publisher.
TEST_F(EngineTest, ABatchsCallbacksRunInsideOneAcknowledgementRun) {
  EngineConfig c;
  c.MaxEvents = 3;
  make(c);
  std::atomic<int> calls{0};
  std::atomic<int> inRun{0};
  for (int i = 0; i < 6; ++i) {
    Record r = rec("k", "x");
    r.Meta.Ack = [&] {
      if (pipeline::AckRun::Open()) inRun.fetch_add(1);
      calls.fetch_add(1);
    };
    ASSERT_TRUE(publish(std::move(r)));
    EXPECT_FALSE(pipeline::AckRun::Open());
  }
  ASSERT_TRUE(eventually([&] { return calls.load() == 6; }));
  EXPECT_EQ(inRun.load(), 6);
}

TEST_F(EngineTest, ALoneRecordIsSentAfterFrequency) {
  EngineConfig c;
  c.Frequency = 5s;
  make(c);
  ASSERT_TRUE(publish(rec("k", "alone")));
  ASSERT_TRUE(eventually([&] { return clock_.PendingTimers() >= 2 && engine_->internals().find("k") &&
                                      engine_->internals().find("k")->openCount.load() == 1; }));
  clock_.Advance(4s);
  EXPECT_EQ(posted_.load(), 0);
  clock_.Advance(1s);
  ASSERT_TRUE(eventually([&] { return acked().size() == 1; }));
  EXPECT_EQ(posts()[0].body, "alone");
}

// The engine's own tasks, woken for every group of records and every
// batch, must not preempt the publishers that woke them: each runs under
// the batch policy, which never preempts on waking.
TEST_F(EngineTest, TheBatcherSenderAndCompleterRunUnderTheBatchPolicy) {
  make(EngineConfig{});
  ASSERT_TRUE(publish(rec("k", "one")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 1; }));
  std::map<std::string, std::vector<int>> policies;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    const int tid = std::stoi(task.path().filename().string());
    policies[name].push_back(sched_getscheduler(tid));
  }
  for (const char* name : {"http-batcher", "http-sender", "http-completer"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(policies[name].size(), 1u);
    EXPECT_EQ(policies[name][0], SCHED_BATCH);
  }
}

// Under a tasks limit a new partition gets the threads there are: its
// sender and batcher are started first, and with those two alone it
// delivers (the sender completing each delivery itself). With fewer it
// does not start, and its publishers wait until a later start finds them.
TEST_F(EngineTest, ANewPartitionDeliversWithTheThreadsItGets) {
  struct row {
    int starts;
    bool startsLimited;  // delivers while the limit holds
  };
  for (const row r : {row{0, false}, row{1, false}, row{2, true}}) {
    SCOPED_TRACE(r.starts);
    const std::string key = "k" + std::to_string(r.starts);
    make(EngineConfig{});
    std::optional<core::FailThreadStartsAfter> limit(std::in_place, r.starts);
    auto published = std::async(std::launch::async, [&] { return publish(rec(key, "one")); });
    // A start that found no thread is tried again after a back-off on the
    // engine's clock.
    auto publishedBy = [&](core::Duration upTo) {
      for (core::Duration d{}; d < upTo; d += 250ms) {
        if (published.wait_for(10ms) == std::future_status::ready) return true;
        clock_.Advance(250ms);
      }
      return published.wait_for(0ms) == std::future_status::ready;
    };
    if (!r.startsLimited) {
      EXPECT_FALSE(publishedBy(30s));
      EXPECT_GE(limit->Refused(), 1);
      limit.reset();
    }
    const bool inTime = publishedBy(600s);
    EXPECT_TRUE(inTime) << "no start gave the partition its sender and batcher";
    if (!inTime) {
      // Let the publish through, so that the test ends.
      limit.reset();
      ASSERT_TRUE(publishedBy(600s));
    }
    EXPECT_TRUE(published.get());
    engine_->Flush(ctx_, false);
    ASSERT_TRUE(eventually([&] { return acked().size() == 1; }));
    EXPECT_EQ(posts().back().body, "one");
    if (limit) {
      EXPECT_EQ(limit->Refused(), 1) << "the completer's start alone was refused";
    }
    limit.reset();
    engine_->Close();
    engine_.reset();
    std::lock_guard lock(mu_);
    acked_.clear();
  }
}

TEST_F(EngineTest, AFlushMarkerCutsAnOpenBatchAndChangesNothingWithoutOne) {
  make(EngineConfig{});
  ASSERT_TRUE(publish(rec("k", "one")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 1; }));
  auto p = engine_->internals().find("k");
  ASSERT_TRUE(eventually([&] { return p->staged.load() == 0 && p->quiescent(); }));
  engine_->Flush(ctx_, false);  // no open batch
  ASSERT_TRUE(eventually([&] { return p->staged.load() == 0; }));
  clock_.Advance(10s);  // the discarded tick of the first batch's timer
  ASSERT_TRUE(publish(rec("k", "two")));
  engine_->Flush(ctx_, true);
  ASSERT_TRUE(eventually([&] { return acked().size() == 2; }));
  EXPECT_EQ(posts().size(), 2u) << "no empty batch was sent";
  EXPECT_EQ(outcomes().size(), 2u);
}

TEST_F(EngineTest, CohortRecordsOfOneRunFoldIntoOne) {
  EngineConfig c;
  c.MemoryBudget = 1 << 20;
  make(c);
  const auto t1 = core::WallTime(std::chrono::seconds(100));
  const auto t2 = core::WallTime(std::chrono::seconds(200));
  Record a = rec("k", "", "S", "file");
  a.Meta.Time = t2;
  a.Meta.Ack = [this] {
    std::lock_guard lock(mu_);
    acked_.push_back("first");
  };
  Record b = rec("k", "", "S", "file");
  b.Meta.Time = t1;
  b.Meta.Ack = [this] {
    std::lock_guard lock(mu_);
    acked_.push_back("second");
  };
  ASSERT_TRUE(publish(std::move(a)));
  ASSERT_TRUE(publish(std::move(b)));
  ASSERT_TRUE(publish(rec("k", "", "T", "other")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  EXPECT_EQ(outcomes()[0].cohorts, 2) << "the two cohorts of one run became one";
  EXPECT_EQ(outcomes()[0].wire, 0);
  ASSERT_TRUE(eventually([&] { return acked().size() == 2; }));
  EXPECT_EQ(acked(), (std::vector<std::string>{"second", "other"}));
  EXPECT_TRUE(posts().empty()) << "a batch of cohorts only is released without a request";
  EXPECT_TRUE(eventually([&] { return engine_->internals().budget->avail() == (1 << 20); }));
}

TEST_F(EngineTest, CohortRecordsOfDifferentRunsStayTwo) {
  make(EngineConfig{});
  ASSERT_TRUE(publish(rec("k", "", "S", "file")));
  ASSERT_TRUE(publish(rec("j", "x", "S", "file")));  // another partition: a new run of S
  ASSERT_TRUE(publish(rec("k", "", "S", "file")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));
  int cohorts = 0;
  for (auto& o : outcomes()) cohorts += o.cohorts;
  EXPECT_EQ(cohorts, 2);
}

// Records that pile up while the sender is held reach the batcher as one
// large group, which is then cut into batches (by count, or whole by a
// flush): batches keep their records in that group, or move a few out of
// it, and each must still carry its own records intact and in order once
// the batches cut before it, and what they held, are gone.
// What the engine keeps of a record on its way into a batch (the payload,
// the identity, the callback, the time, the raw size and the place in the
// acknowledgement order) must all arrive; the batch's readers see them.
TEST_F(EngineTest, ABatchsRecordsCarryWhatTheirPublishersGave) {
  struct seen {
    std::vector<std::string> payloads;
    std::vector<std::string> ids;
    int64_t rawBytes = 0;
    core::WallTime minTime{};
  };
  std::mutex mu;
  std::optional<seen> got;
  std::vector<std::string> calls;
  Hooks h;
  h.Interpret = [](const Response&, const Batch& b) {
    TransitionResult v;
    v.Accepted = b.WireCount();
    return v;
  };
  h.OnOutcome = [&](const Batch& b, const DeliveryOutcome&) {
    seen s;
    for (int i = 0; i < b.WireCount(); ++i) {
      s.payloads.push_back(b.WireRecord(i).Payload);
      s.ids.push_back(b.WireRecord(i).Meta.AckID);
    }
    s.rawBytes = b.RawBytes();
    s.minTime = b.MinTime();
    std::lock_guard lock(mu);
    got = s;
  };
  auto engine = NewEngine(ctx_, EngineConfig{}, [](const core::Context&, const Batch&, std::string_view) {
    Response r;
    r.StatusCode = 200;
    return r;
  }, h);
  const std::vector<std::pair<std::string, int64_t>> given = {{"aa", 7}, {"bbb", 11}, {"c", 13}};
  for (size_t i = 0; i < given.size(); ++i) {
    Record r;
    r.Payload = given[i].first;
    r.Meta.Partition = "k";
    r.Meta.Source = "file";
    r.Meta.AckID = "id" + std::to_string(i);
    r.Meta.RawBytes = given[i].second;
    r.Meta.Time = core::WallTime(std::chrono::seconds(300 - 100 * static_cast<int>(i == 1)));
    r.Meta.Ack = [&, i] {
      std::lock_guard lock(mu);
      calls.push_back("id" + std::to_string(i));
    };
    ASSERT_TRUE(engine->Publish(ctx_, std::move(r)));
  }
  engine->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return calls.size() == given.size();
  }));
  std::lock_guard lock(mu);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payloads, (std::vector<std::string>{"aa", "bbb", "c"}));
  EXPECT_EQ(got->ids, (std::vector<std::string>{"id0", "id1", "id2"}));
  EXPECT_EQ(got->rawBytes, 31);
  EXPECT_EQ(got->minTime, core::WallTime(std::chrono::seconds(200)));
  EXPECT_EQ(calls, (std::vector<std::string>{"id0", "id1", "id2"})) << "in the source's order";
}

struct groupCutCase {
  const char* name;
  int maxEvents;
  int cohortEvery;  // every n-th record carries no payload (0: none)
  bool foldCohorts;  // cohorts share one identity and run, so they fold
};

class EngineGroupCutTest : public EngineTest, public ::testing::WithParamInterface<groupCutCase> {};

TEST_P(EngineGroupCutTest, BatchesCutFromOneGroupCarryEveryRecordInOrder) {
  const groupCutCase& tc = GetParam();
  EngineConfig c;
  c.MaxEvents = tc.maxEvents;
  c.QueueSize = 1024;
  holdPartition_ = "k";
  make(c);
  std::string want;
  std::vector<std::string> wantAcks;
  int n = 0;
  auto one = [&] {
    const int i = n++;
    const bool cohort = tc.cohortEvery > 0 && i % tc.cohortEvery == tc.cohortEvery - 1;
    Record r = cohort && tc.foldCohorts ? rec("k", "", "S", "same") : rec("k", cohort ? "" : fmt::format("r{};", i), "S");
    want += r.Payload;
    if (!(cohort && tc.foldCohorts)) wantAcks.push_back(r.Meta.AckID);
    ASSERT_TRUE(publish(std::move(r)));
  };
  // Three small batches: one posted (held), one ready, one the batcher waits
  // to hand over; everything after them stays staged.
  for (int b = 0; b < 3; ++b) {
    one();
    engine_->Flush(ctx_, false);
  }
  ASSERT_TRUE(eventually([&] { return engine_->internals().find("k")->readyCount.load() == 2; }));
  for (int i = 0; i < 900; ++i) one();
  gate_.Close();
  engine_->Flush(ctx_, true);
  ASSERT_TRUE(eventually([&] {
    std::string got;
    for (const post& p : posts()) got += p.body;
    return got.size() >= want.size();
  }));
  std::string got;
  for (const post& p : posts()) {
    got += p.body;
    if (tc.maxEvents > 0) {
      EXPECT_LE(p.records, tc.maxEvents);
    }
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(eventually([&] { return acked().size() >= wantAcks.size(); }));
  std::vector<std::string> gotAcks;
  for (const std::string& id : acked()) {
    if (id.starts_with("id")) gotAcks.push_back(id);
  }
  EXPECT_EQ(gotAcks, wantAcks);
}

INSTANTIATE_TEST_SUITE_P(Cuts, EngineGroupCutTest,
                         ::testing::Values(groupCutCase{"FewPerBatch", 3, 0, false},
                                           groupCutCase{"MostOfAGroupPerBatch", 600, 0, false},
                                           groupCutCase{"WholeGroupByFlush", 0, 0, false},
                                           groupCutCase{"CohortsBetween", 400, 4, false},
                                           groupCutCase{"FoldedCohortsBetween", 400, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AConfirmWindowKeepsFourInFlightAndReleasesInCutOrder) {
  std::mutex cmu;
  std::map<uint64_t, core::Signal> confirmations;
  std::atomic<int> waiting{0};
  confirm_ = [&](const Response&, const Batch& b) -> ConfirmWait {
    core::Signal s;
    {
      std::lock_guard lock(cmu);
      confirmations[b.Seq()] = s;
    }
    return [s, &waiting](const core::Context&, const core::Signal& closing) {
      waiting.fetch_add(1);
      core::WaitAny({s, closing}, core::Background());
      waiting.fetch_sub(1);
      return Confirmed;
    };
  };
  EngineConfig c;
  c.MaxEvents = 1;
  c.ConfirmWindow = 4;
  make(c);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(publish(rec("k", "r" + std::to_string(i))));
  ASSERT_TRUE(eventually([&] { return waiting.load() == 4; }));
  auto p = engine_->internals().find("k");
  EXPECT_EQ(posted_.load(), 4) << "the fifth waits for a slot";
  auto confirm = [&](uint64_t seq) {
    std::lock_guard lock(cmu);
    confirmations.at(seq).Close();
  };
  confirm(2);
  confirm(1);
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));
  EXPECT_TRUE(acked().empty()) << "batch 0 is not confirmed yet";
  EXPECT_EQ(posted_.load(), 4) << "slots come back in cut order";
  confirm(0);
  ASSERT_TRUE(eventually([&] { return acked().size() == 3; }));
  EXPECT_EQ(acked(), (std::vector<std::string>{"id0", "id1", "id2"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(cmu);
    return confirmations.size() == 6;
  }));
  for (uint64_t s = 3; s < 6; ++s) confirm(s);
  ASSERT_TRUE(eventually([&] { return acked().size() == 6; }));
  EXPECT_EQ(acked(), (std::vector<std::string>{"id0", "id1", "id2", "id3", "id4", "id5"}));
}

TEST_F(EngineTest, ClosingDuringARetryAbandonsThatBatchAndEveryLaterOne) {
  EngineConfig c;
  c.MaxEvents = 1;
  make(c);
  status_ = 503;
  ASSERT_TRUE(publish(rec("k", "first")));
  ASSERT_TRUE(eventually([&] { return posted_.load() == 1; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the back-off
  ASSERT_TRUE(publish(rec("k", "second")));
  ASSERT_TRUE(publish(rec("k", "third")));
  EXPECT_EQ(failing_.load(), 1);
  auto p = engine_->internals().find("k");
  ASSERT_TRUE(engine_->Close());
  EXPECT_TRUE(p->done.Closed());
  EXPECT_EQ(posted_.load(), 1) << "later batches were abandoned without a request";
  auto o = outcomes();
  ASSERT_EQ(o.size(), 3u);
  for (auto& x : o) EXPECT_EQ(x.status, StatusAbandoned);
  EXPECT_TRUE(acked().empty());
  EXPECT_EQ(failing_.load(), 1);
  EXPECT_TRUE(p->failing.load());
}

// A peer that takes the request and never answers: the close waits its
// grace (on the engine's clock), then cancels the request, so the batch is
// abandoned (never acknowledged) and the close returns, telling what it left
// undelivered in one line and its counters. At the process's stop the grace
// ends with the stop's deadline, which the closes before it (the watchers')
// may have used up: the waits of a stop do not add up.
TEST(EngineCloseTest, ARequestNobodyAnswersIsCancelledAfterTheGraceAndCounted) {
  struct closeCase {
    const char* name;
    core::Duration grace;
    std::optional<core::Duration> stopIn;
    // When the close gives up, on the engine's clock.
    core::Duration givesUp;
  };
  for (const closeCase& cc : {closeCase{"its own grace", 3s, std::nullopt, 3s},
                              closeCase{"at a stop", 30s, 1s, 1s}}) {
    SCOPED_TRACE(cc.name);
    core::FakeClock clock;
    core::Context ctx = core::WithClock(core::Background(), clock);
    struct stopScope {
      ~stopScope() { pipeline::EndStop(); }
    } endsStop;
    if (cc.stopIn) pipeline::BeginStop(clock.Now() + *cc.stopIn);
    LogCapture logs(kLogger, "info");
    std::atomic<int> onTheWire{0};
    std::atomic<int> acked{0};
    std::atomic<int> abandoned{0};
    EngineConfig c;
    c.OutputName = "never-answers";
    c.MaxEvents = 2;
    c.CloseGrace = cc.grace;
    Hooks h;
    h.Interpret = [](const Response& r, const Batch& b) {
      TransitionResult v;
      if (r.TransportErr) {
        v.Action = ActionRetry;
        v.Reason = "transport";
        return v;
      }
      v.Accepted = b.WireCount();
      return v;
    };
    h.OnOutcome = [&](const Batch&, const DeliveryOutcome& o) {
      if (o.Status == StatusAbandoned) abandoned.fetch_add(1);
    };
    auto engine = NewEngine(ctx, c, [&](const core::Context& tctx, const Batch&, std::string_view) {
      onTheWire.fetch_add(1);
      tctx.Wait();  // as a request whose answer never comes, until cancelled
      Response r;
      r.TransportErr = tctx.Err().value_or(core::Error("cancelled"));
      return r;
    }, h);
    for (int i = 0; i < 2; ++i) {
      Record r;
      r.Payload = "x";
      r.Meta.AckID = "id" + std::to_string(i);
      r.Meta.Source = "s";
      r.Meta.Ack = [&] { acked.fetch_add(1); };
      ASSERT_TRUE(engine->Publish(ctx, std::move(r)));
    }
    ASSERT_TRUE(eventually([&] { return onTheWire.load() == 1; }));
    std::atomic<bool> closed{false};
    const size_t waitingBefore = clock.Waiters();
    std::thread closer([&] {
      engine->Close();
      closed.store(true);
    });
    // The grace counts from when the close reads the clock: the clock stays
    // until the close waits out its grace on it.
    EXPECT_TRUE(clock.BlockUntilWaiters(waitingBefore + 1));
    // The clock moves until the close gives up on the request, and no
    // further than a step past the time it must give up by.
    const core::SteadyTime start = clock.Steady();
    EXPECT_TRUE(testsupport::EndsWithoutMoreClock(clock, [&] { return closed.load(); }, start + cc.givesUp + 100ms,
                                                  100ms));
    ASSERT_TRUE(eventually([&] {
      if (!closed.load()) clock.Advance(100ms);
      return closed.load();
    }));
    closer.join();
    EXPECT_GE(clock.Steady() - start, cc.givesUp);
    EXPECT_EQ(acked.load(), 0);
    EXPECT_EQ(abandoned.load(), 1);
    EXPECT_EQ(logs.Count("INFO",
                         "closed with 1 batches (2 events) undelivered: they stay unacknowledged; sources that still "
                         "hold them read them again after a restart, and sources that are gone tell what they lose "
                         "with their loss tag"),
              1)
        << logs.Text();
    EXPECT_GE(core::metrics::GetCounter("http_output_abandoned_events(output=never-answers )", "")->Get().Value, 2);
  }
}

TEST_F(EngineTest, CloseTwiceAndPublishAfterClose) {
  make(EngineConfig{});
  ASSERT_TRUE(publish(rec("k", "x")));
  ASSERT_TRUE(engine_->Close());
  EXPECT_EQ(acked().size(), 1u) << "the open batch was sealed and delivered at close";
  ASSERT_TRUE(engine_->Close());
  bool ran = false;
  Record r = rec("k", "y");
  r.Meta.Ack = [&] { ran = true; };
  EXPECT_FALSE(publish(std::move(r)));
  EXPECT_FALSE(ran);
  engine_->Flush(ctx_, true);
}

TEST_F(EngineTest, IdlePartitionsRetireButNeverTheEmptyKeys) {
  LogCapture logs(kLogger, "debug");
  EngineConfig c;
  c.Frequency = 1s;
  c.IdleSweep = 10s;
  make(c);
  ASSERT_TRUE(publish(rec("", "a")));
  ASSERT_TRUE(publish(rec("x", "b")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return engine_->internals().find("x")->quiescent(); }));
  // Retired between one and two sweeps after its last activity.
  for (int i = 0; i < 2 && engine_->internals().partitionCount() > 1; ++i) {
    clock_.Advance(10s);
    eventually([&] { return engine_->internals().partitionCount() == 1; });
  }
  ASSERT_EQ(engine_->internals().partitionCount(), 1u);
  EXPECT_NE(engine_->internals().find(""), nullptr);
  EXPECT_TRUE(eventually([&] { return logs.Count("DEBUG", "retired idle partition \"x\"") == 1; }));
  // A retired key gets a new partition, though this thread published into
  // the retired one last; the record is delivered from there.
  ASSERT_TRUE(publish(rec("x", "c")));
  EXPECT_EQ(engine_->internals().partitionCount(), 2u);
  engine_->Flush(ctx_, false);
  EXPECT_TRUE(eventually([&] { return acked().size() == 3; }));
}

TEST_F(EngineTest, DeliveredRecordsAreFreedByTheTimeCloseReturns) {
  EngineConfig c;
  c.MaxEvents = 7;
  make(c);
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 50; ++i) {
    Record r = rec("k", "p" + std::to_string(i));
    r.Meta.Ack = [token, inner = std::move(r.Meta.Ack)] { inner(); };
    ASSERT_TRUE(publish(std::move(r)));
  }
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 50; }));
  engine_->Close();
  EXPECT_EQ(token.use_count(), 1) << "a delivered record's callback outlived Close";
}

TEST_F(EngineTest, ARetiringPartitionSendsThePublisherOnAndAClosingOneRefuses) {
  make(EngineConfig{});
  ASSERT_TRUE(publish(rec("k", "x")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 1; }));
  auto p = engine_->internals().find("k");
  ASSERT_TRUE(eventually([&] { return p->quiescent(); }));
  ASSERT_TRUE(p->beginSweepIfQuiescent());
  EXPECT_FALSE(p->beginSweepIfQuiescent()) << "already refusing";
  stagingItem item{rec("k", "y"), false};
  auto [admitted, retry] = p->admit(ctx_, item, engine_->internals().closingCh, true);
  EXPECT_FALSE(admitted);
  EXPECT_TRUE(retry);
  EXPECT_EQ(item.record.Payload, "y") << "a refused item stays with the caller";
  core::Signal closed;
  closed.Close();
  auto [admitted2, retry2] = p->admit(ctx_, item, closed, true);
  EXPECT_FALSE(admitted2);
  EXPECT_FALSE(retry2);
}

TEST_F(EngineTest, TheCapMakesANewKeyWaitUntilARetirementWithOneWarning) {
  LogCapture logs(kLogger, "debug");
  EngineConfig c;
  c.MaxPartitions = 2;
  c.Frequency = 1s;
  c.IdleSweep = 10s;
  make(c);
  ASSERT_TRUE(publish(rec("a", "1")));
  ASSERT_TRUE(publish(rec("b", "2")));
  std::atomic<int> third{-1}, fourth{-1};
  std::jthread t3([&] { third = publish(rec("c", "3")) ? 1 : 0; });
  std::jthread t4([&] { fourth = publish(rec("d", "4")) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return logs.Count("partition cap reached") == 1; }));
  EXPECT_EQ(third.load(), -1);
  // "a" and "b" deliver, go idle and retire; the waiting keys get theirs.
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 2; }));
  for (int i = 0; i < 4 && (third.load() < 0 || fourth.load() < 0); ++i) {
    clock_.Advance(10s);
    eventually([&] { return third.load() >= 0 && fourth.load() >= 0; });
  }
  t3.join();
  t4.join();
  EXPECT_EQ(third.load(), 1);
  EXPECT_EQ(fourth.load(), 1);
  EXPECT_EQ(logs.Count("WARN",
                       "partition cap reached (2 live): publishes for new keys backpressure until idle partitions "
                       "retire — check the index/datastream template for unbounded cardinality (creating \"c\")") +
                logs.Count("WARN",
                           "partition cap reached (2 live): publishes for new keys backpressure until idle "
                           "partitions retire — check the index/datastream template for unbounded cardinality "
                           "(creating \"d\")"),
            1);
}

// A publisher that waits (at the cap, for budget, for room) when the engine
// closes: Publish gives false and runs what its withdrawal released.
struct waitCase {
  std::string name;
  std::function<void(EngineTest*, EngineConfig&)> configure;
  std::function<void(EngineTest*)> fill;  // makes the next publish of "A" wait
};

class EngineCloseWhileWaitingTest : public EngineTest, public ::testing::WithParamInterface<waitCase> {};

TEST_P(EngineCloseWhileWaitingTest, PublishGivesFalseAndRunsTheReleasedCallbacks) {
  EngineConfig c;
  GetParam().configure(this, c);
  make(c);
  GetParam().fill(this);
  std::atomic<int> waited{-1};
  std::jthread w([&] { waited = publish(rec("A", std::string(300, 'w'), "S", "waiting")) ? 1 : 0; });
  // On a failed assertion the waiting publisher must still end.
  struct unblock {
    EngineTest* t;
    ~unblock() {
      t->gate_.Close();
      t->engine_->internals().closingCh.Close();
    }
  } guard{this};
  ASSERT_TRUE(eventually([&] { return engine_->internals().acks.runCount("S") == 1; }));
  // A later record of the same source goes elsewhere and is delivered; its
  // callback waits behind the waiting record.
  ASSERT_TRUE(publish(rec("B", "later", "S", "later")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] {
    for (auto& p : posts()) {
      if (p.body.find("later") != std::string::npos) return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waited.load(), -1);
  for (auto& a : acked()) EXPECT_NE(a, "later");
  std::jthread closer([&] { engine_->Close(); });
  w.join();
  EXPECT_EQ(waited.load(), 0);
  gate_.Close();
  closer.join();
  auto a = acked();
  EXPECT_NE(std::find(a.begin(), a.end(), "later"), a.end()) << "released by the withdrawal";
  EXPECT_EQ(std::find(a.begin(), a.end(), "waiting"), a.end());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, EngineCloseWhileWaitingTest,
    ::testing::Values(
        waitCase{"AtTheCap",
                 [](EngineTest*, EngineConfig& c) { c.MaxPartitions = 2; },
                 [](EngineTest* t) {
                   EXPECT_TRUE(t->engine_->Publish(t->ctx_, t->rec("x", "held")));
                   EXPECT_TRUE(t->engine_->Publish(t->ctx_, t->rec("B", "first of B")));
                 }},
        waitCase{"ForBudget",
                 [](EngineTest* t, EngineConfig& c) {
                   c.MemoryBudget = 1000;
                   c.MaxEvents = 1;
                   t->holdPartition_ = "A";  // keeps A's bytes in the budget
                 },
                 [](EngineTest* t) {
                   EXPECT_TRUE(t->engine_->Publish(t->ctx_, t->rec("A", std::string(344, 'h'))));
                 }},
        waitCase{"ForRoom",
                 [](EngineTest* t, EngineConfig& c) {
                   c.QueueSize = 1;
                   c.MaxEvents = 1;
                   t->holdPartition_ = "A";
                 },
                 [](EngineTest* t) {
                   // One batch in the transport, one ready, one in the
                   // batcher's hands, one staged: the queue is full.
                   for (int i = 0; i < 4; ++i) EXPECT_TRUE(t->engine_->Publish(t->ctx_, t->rec("A", "f")));
                   auto p = t->engine_->internals().find("A");
                   EXPECT_TRUE(eventually([&] { return p->staged.load() == 1 && t->posted_.load() == 1; }));
                 }}),
    [](const auto& info) { return info.param.name; });

// Flushes the engine, waits until every source's callbacks ran (each
// callback appends its record's number to its source's list in `seen`,
// under mu), closes the engine and checks that each source's list holds
// every number once: in publish order when ordered is set.
template <typename Key>
void expectEachSourceOnce(Engine& engine, std::mutex& mu, std::map<Key, std::vector<int>>& seen, int sources,
                          int perSource, bool ordered) {
  engine.Flush(core::Background(), true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& [k, v] : seen) n += v.size();
    return n == static_cast<size_t>(sources) * static_cast<size_t>(perSource);
  }));
  engine.Close();
  std::lock_guard lock(mu);
  for (auto& [k, v] : seen) {
    if (!ordered) std::sort(v.begin(), v.end());
    ASSERT_EQ(v.size(), static_cast<size_t>(perSource)) << k;
    for (int i = 0; i < perSource; ++i) ASSERT_EQ(v[static_cast<size_t>(i)], i) << k;
  }
}

// Publish groups: records held back on the publishing task and admitted
// together as the group ends, in the order they were published.
class EngineGroupTest : public EngineTest {
 public:
  void makeGrouped(EngineConfig c = {}) {
    onRefused_ = [this](Record& r) {
      std::lock_guard lock(mu_);
      refused_.push_back(r.Meta.Partition);
      refusedAcks_.push_back(std::move(r.Meta.Ack));
    };
    make(c);
  }
  // Records of source S admitted into the acknowledgement order so far.
  int64_t admitted(const std::string& source) { return engine_->internals().acks.runCount(source); }
  std::string bodies() {
    std::string all;
    for (auto& p : posts()) all += p.body;
    return all;
  }

  std::vector<std::string> refused_;
  std::vector<AckFn> refusedAcks_;
};

TEST_F(EngineGroupTest, RecordsHeldInAGroupAreAdmittedInOrderAsItEnds) {
  EngineConfig c;
  c.MaxEvents = 4;
  makeGrouped(c);
  pipeline::BeginPublishGroup();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(publish(rec(i % 3 == 0 ? "b" : "a", fmt::format("<{}>", i), "S", fmt::format("r{}", i))));
  // Held on this task: nothing is in the order yet.
  EXPECT_EQ(admitted("S"), 0);
  EXPECT_EQ(engine_->internals().partitionCount(), 0u);
  pipeline::EndPublishGroup();
  EXPECT_GT(admitted("S"), 0);
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 10; }));
  // The callbacks of one source run in its order, across both partitions.
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("r{}", i));
  EXPECT_EQ(acked(), want);
  // Each partition's posts carry its records in publish order.
  std::string a, b;
  for (auto& p : posts()) (p.partition == "a" ? a : b) += p.body;
  EXPECT_EQ(b, "<0><3><6><9>");
  EXPECT_EQ(a, "<1><2><4><5><7><8>");
  EXPECT_TRUE(refused_.empty());
}

TEST_F(EngineGroupTest, ALongGroupIsAdmittedInPiecesBeforeItEnds) {
  makeGrouped();
  pipeline::BeginPublishGroup();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(publish(rec("", fmt::format("<{}>", i), "S")));
  // At most a piece is held at a time.
  EXPECT_GE(admitted("S"), 1);
  auto p = engine_->internals().find("");
  ASSERT_TRUE(p);
  EXPECT_TRUE(eventually([&] { return p->staged.load() + p->openCount.load() >= 136; }));
  pipeline::EndPublishGroup();
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 200; }));
  std::string want;
  for (int i = 0; i < 200; ++i) want += fmt::format("<{}>", i);
  EXPECT_EQ(bodies(), want);
}

TEST_F(EngineGroupTest, AFlushOrACloseOnTheTaskAdmitsWhatItHeldFirst) {
  makeGrouped();
  pipeline::BeginPublishGroup();
  ASSERT_TRUE(publish(rec("", "<1>", "S")));
  ASSERT_TRUE(publish(rec("", "<2>", "S")));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return bodies() == "<1><2>"; }));
  ASSERT_TRUE(publish(rec("", "<3>", "S")));
  // Another context waits differently: what was held under the first is
  // admitted before the record is held.
  core::Context other = core::WithCancel(ctx_);
  ASSERT_TRUE(engine_->Publish(other, rec("", "<4>", "S")));
  auto p = engine_->internals().find("");
  ASSERT_TRUE(p);
  EXPECT_TRUE(eventually([&] { return p->staged.load() + p->openCount.load() == 1; }));
  engine_->Close();
  pipeline::EndPublishGroup();
  EXPECT_EQ(bodies(), "<1><2><3><4>");
  EXPECT_EQ(acked().size(), 4u);
  EXPECT_TRUE(refused_.empty());
}

TEST_F(EngineGroupTest, HeldRecordsAClosedEngineDoesNotTakeAreRefusedWithTheirCallbacks) {
  makeGrouped();
  ASSERT_TRUE(publish(rec("", "<0>", "S", "before")));
  pipeline::BeginPublishGroup();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(publish(rec(i == 2 ? "x" : "", fmt::format("<{}>", i), "S", fmt::format("r{}", i))));
  // Closed by another task: this one's held records are not admitted.
  std::thread([&] { engine_->Close(); }).join();
  pipeline::EndPublishGroup();
  std::vector<std::string> refused;
  std::vector<AckFn> callbacks;
  {
    std::lock_guard lock(mu_);
    refused = refused_;
    callbacks = std::move(refusedAcks_);
  }
  // In publish order, each with its partition key.
  EXPECT_EQ(refused, (std::vector<std::string>{"", "x", ""}));
  EXPECT_EQ(acked(), std::vector<std::string>{"before"});
  // Handed over unrun: calling them runs those records' callbacks.
  ASSERT_EQ(callbacks.size(), 3u);
  for (AckFn& f : callbacks) f();
  EXPECT_EQ(acked(), (std::vector<std::string>{"before", "r1", "r2", "r3"}));
}

TEST_F(EngineGroupTest, WithoutTheRefusalHookAGroupHoldsNothing) {
  make(EngineConfig{});
  pipeline::BeginPublishGroup();
  ASSERT_TRUE(publish(rec("", "<1>", "S")));
  EXPECT_EQ(admitted("S"), 1);
  pipeline::EndPublishGroup();
}

// Tasks publish in groups, as read loops do, into an engine whose transport
// is stuck: once every task waits at the budget, what they hold outside it
// comes to at most the held run's byte cap and the record each waits with,
// however many records a group may hold. Once the transport heals every
// callback runs once, each source's in its order.
TEST_F(EngineGroupTest, TasksWaitingAtTheBudgetHoldLittleOutsideItAndEveryRecordArrivesInOrderOnceItHeals) {
  EngineConfig c;
  c.MemoryBudget = 512 << 10;
  c.MaxEvents = 16;
  holdPartition_ = "";
  makeGrouped(c);
  constexpr int kTasks = 6;
  constexpr int kPerTask = 300;
  constexpr int64_t kPayload = 6000;
  constexpr int64_t kCharge = kPayload + kRecordCharge;
  std::mutex seenMu;
  std::map<int, std::vector<int>> seen;
  std::atomic<int64_t> given{0};
  std::array<std::atomic<bool>, kTasks> inPublish{};
  std::vector<std::jthread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) {
        if (i % 64 == 0) pipeline::BeginPublishGroup();
        Record r;
        r.Payload = std::string(kPayload, static_cast<char>('a' + t));
        r.Meta.Source = "src" + std::to_string(t);
        r.Meta.AckID = r.Meta.Source + ":" + std::to_string(i);
        r.Meta.Ack = [&, t, i] {
          std::lock_guard lock(seenMu);
          seen[t].push_back(i);
        };
        given.fetch_add(kCharge);
        inPublish[static_cast<size_t>(t)].store(true);
        EXPECT_TRUE(engine_->Publish(ctx_, std::move(r)));
        inPublish[static_cast<size_t>(t)].store(false);
        if (i % 64 == 63 || i == kPerTask - 1) pipeline::EndPublishGroup();
      }
    });
  }
  // Every task waits in its publish, and nothing moves any more.
  int64_t last = -1;
  ASSERT_TRUE(eventually([&] {
    bool all = true;
    for (auto& in : inPublish) all = all && in.load();
    const int64_t now = given.load();
    const bool still = all && now == last;
    last = now;
    return still;
  }));
  const int64_t charged = c.MemoryBudget - engine_->internals().budget->avail();
  const int64_t outside = given.load() - charged;
  EXPECT_LE(outside, kTasks * (kMaxHeldBytes + kCharge)) << "charged " << charged << " of " << given.load();
  EXPECT_TRUE(acked().empty());

  gate_.Close();
  tasks.clear();
  expectEachSourceOnce(*engine_, seenMu, seen, kTasks, kPerTask, true);
  EXPECT_TRUE(refused_.empty());
}

// Publishes records r<from>, r<from+1>, ... of source S, 1000 bytes each,
// in one group.
void publishGroup(EngineTest& t, const core::Context& ctx, int from, int count) {
  pipeline::BeginPublishGroup();
  for (int k = 0; k < count; ++k) {
    EXPECT_TRUE(t.engine_->Publish(ctx, t.rec("", std::string(1000, 'x'), "S", fmt::format("r{}", from + k))));
  }
  pipeline::EndPublishGroup();
}

// Publishes groups of 64 such records until the engine parks one: the
// number published.
int publishUntilParked(EngineTest& t, const core::Context& ctx) {
  int n = 0;
  while (!pipeline::HasParked() && n < 100000) {
    publishGroup(t, ctx, n, 64);
    n += 64;
  }
  return n;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("r{}", i));
  return out;
}

// A task that must not wait (a turn of the read pool) never blocks in the
// engine: what finds no room is parked on the task, later records join it
// rather than overtake it, and once there is room again it is handed on in
// the order it was published.
TEST_F(EngineGroupTest, ATaskThatMustNotWaitParksWhatFindsNoRoomAndHandsItOnInOrderOnceThereIs) {
  EngineConfig c;
  c.MemoryBudget = 64 << 10;
  c.MaxEvents = 4;
  holdPartition_ = "";
  makeGrouped(c);
  std::vector<pipeline::Parked> parked;
  int published = 0;
  {
    pipeline::NoWaitScope noWait;
    published = publishUntilParked(*this, ctx_);
    ASSERT_TRUE(pipeline::HasParked()) << "the budget filled up";
    // Published after the park: joins it.
    publishGroup(*this, ctx_, published, 3);
    published += 3;
    parked = pipeline::TakeParked();
  }
  EXPECT_FALSE(pipeline::HasParked());
  ASSERT_GE(parked.size(), 2u);
  EXPECT_FALSE(parked[0].wake.Closed());
  core::Signal wake;
  EXPECT_FALSE(parked[0].records->TryHandOn(wake)) << "still no room";
  EXPECT_TRUE(acked().empty());

  gate_.Close();
  for (pipeline::Parked& p : parked) {
    while (!p.records->TryHandOn(wake)) ASSERT_TRUE(wake.WaitFor(30s));
  }
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == static_cast<size_t>(published); }));
  EXPECT_EQ(acked(), numbered(0, published));
  EXPECT_TRUE(refused_.empty());
}

// Parked records handed on under a context that ended, or never handed on,
// are refused with their callbacks unrun: their source reads them again.
TEST_F(EngineGroupTest, ParkedRecordsHandedOnAfterTheirContextEndedOrNeverAreRefused) {
  EngineConfig c;
  c.MemoryBudget = 64 << 10;
  c.MaxEvents = 4;
  holdPartition_ = "";
  makeGrouped(c);
  core::Context pctx = core::WithCancel(ctx_);
  std::vector<pipeline::Parked> parked;
  int published = 0;
  {
    pipeline::NoWaitScope noWait;
    published = publishUntilParked(*this, pctx);
    publishGroup(*this, pctx, published, 64);
    published += 64;
    parked = pipeline::TakeParked();
  }
  ASSERT_GE(parked.size(), 2u);
  pctx.Cancel();
  parked[0].records->HandOn();
  const size_t refusedFirst = [&] {
    std::lock_guard lock(mu_);
    return refused_.size();
  }();
  EXPECT_GT(refusedFirst, 0u);
  parked.clear();
  size_t refused = 0;
  {
    std::lock_guard lock(mu_);
    refused = refused_.size();
  }
  EXPECT_GT(refused, refusedFirst) << "dropped unhanded: refused too";
  gate_.Close();
  engine_->Flush(ctx_, false);
  const size_t taken = static_cast<size_t>(published) - refused;
  ASSERT_TRUE(eventually([&] { return acked().size() == taken; }));
  // What was taken before the park arrives; nothing after it.
  EXPECT_EQ(acked(), numbered(0, static_cast<int>(taken)));
  EXPECT_TRUE(eventually([&] { return engine_->internals().budget->avail() == c.MemoryBudget; }));
}

TEST(GrownBatchCapacityTest, GrowsTowardTheCutFromTheMeanRecord) {
  constexpr int64_t kMiB = 1 << 20;
  struct tc {
    const char* name;
    size_t capacity;
    int64_t wireCount, wireBytes, rawBatchSize, maxEvents;
    size_t want;
  };
  const tc cases[] = {
      {"empty doubles to one", 0, 0, 0, 4 * kMiB, 0, 1},
      {"small doubles", 100, 100, 38000, 4 * kMiB, 0, 200},
      {"past a few thousand by an eighth when nothing is on the wire", 5000, 0, 0, 4 * kMiB, 0, 5625},
      {"no cut configured", 5000, 5000, 1900000, 0, 0, 5625},
      {"toward the size cut, at most eightfold", 256, 256, 97280, 4 * kMiB, 0, 2048},
      {"to the size cut and an eighth", 2048, 2048, 778240, 4 * kMiB, 0, 12417},
      {"the count cut when nearer", 512, 512, 194560, 4 * kMiB, 1000, 1125},
      {"records off the wire count toward the count cut", 512, 256, 97280, 4 * kMiB, 1000, 2250},
      {"never less than the usual growth", 4096, 4096, 4096 * 1000, 4100 * 1000, 0, 4612},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(grownBatchCapacity(c.capacity, c.wireCount, c.wireBytes, c.rawBatchSize, c.maxEvents), c.want) << c.name;
  }
}

TEST(GrownBatchCapacityTest, AFirstBatchOfFourMiBGrowsInFewSteps) {
  // Records of 380 bytes up to the 4 MiB size cut (11,038 records): growing
  // by an eighth from 4,096 took nine moves past the first thousand.
  constexpr int64_t kRaw = 4 << 20;
  size_t capacity = 0;
  int movesPast1024 = 0;
  int64_t bytes = 0, count = 0;
  while (bytes < kRaw) {
    if (static_cast<size_t>(count) == capacity) {
      if (capacity >= 1024) ++movesPast1024;
      capacity = grownBatchCapacity(capacity, count, bytes, kRaw, 0);
    }
    ++count;
    bytes += 380;
  }
  EXPECT_LE(movesPast1024, 1);
  // Not far past what the batch holds.
  EXPECT_LE(capacity, static_cast<size_t>(count) + static_cast<size_t>(count) / 8 + 1);
}

TEST(EngineGroupConcurrencyTest, GroupedSourcesOnSeveralTasksAreEachAcknowledgedInOrder) {
  std::mutex mu;
  std::map<int, std::vector<int>> seen;
  Hooks h;
  h.Interpret = [](const Response&, const Batch& b) {
    TransitionResult v;
    v.Accepted = b.WireCount();
    return v;
  };
  h.OnRefused = [](Record&) { ADD_FAILURE() << "refused"; };
  EngineConfig c;
  c.MaxEvents = 50;
  c.QueueSize = 32;
  c.MemoryBudget = 32 << 10;
  c.Frequency = 1ms;
  auto engine = NewEngine(core::Background(), c,
                          [](const core::Context&, const Batch&, std::string_view) {
                            Response r;
                            r.StatusCode = 200;
                            return r;
                          },
                          h);
  constexpr int kSources = 4;
  constexpr int kPerSource = 3000;
  {
    std::vector<std::jthread> publishers;
    for (int s = 0; s < kSources; ++s) {
      publishers.emplace_back([&, s] {
        core::Context ctx = core::WithCancel(core::Background());
        for (int i = 0; i < kPerSource; ++i) {
          if (i % 37 == 0) pipeline::BeginPublishGroup();
          Record r;
          r.Payload = "payload " + std::to_string(i);
          r.Meta.Source = "src" + std::to_string(s);
          r.Meta.AckID = r.Meta.Source + ":" + std::to_string(i);
          r.Meta.Ack = [&, s, i] {
            std::lock_guard lock(mu);
            seen[s].push_back(i);
          };
          ASSERT_TRUE(engine->Publish(ctx, std::move(r)));
          if (i % 37 == 36 || i == kPerSource - 1) pipeline::EndPublishGroup();
        }
      });
    }
  }
  // One partition: each source's callbacks run in its order.
  expectEachSourceOnce(*engine, mu, seen, kSources, kPerSource, true);
}

TEST_F(EngineTest, CallbacksStillRunningHoldBackNeitherTheNextPostsNorTheOrder) {
  EngineConfig c;
  c.MaxEvents = 1;
  make(c);
  core::Signal slow;
  // Closed however the test ends, so that the engine can close.
  struct opener {
    core::Signal s;
    ~opener() { s.Close(); }
  } open{slow};
  Record first = rec("k", "a");
  first.Meta.Ack = [this, slow] {
    slow.Wait();
    std::lock_guard lock(mu_);
    acked_.push_back("id0");
  };
  ASSERT_TRUE(publish(std::move(first)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish(rec("k", "b")));
  // The first batch's callback holds its completion; the next two batches
  // are posted meanwhile. The fourth record stays staged: three batches
  // are cut and not completed, as many as a sender completing each batch
  // itself would hold (the one completing, one ready, one sealed).
  ASSERT_TRUE(eventually([&] { return posted_.load() == 3; })) << posted_.load() << " posted";
  auto p = engine_->internals().find("k");
  ASSERT_TRUE(eventually([&] { return p->staged.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(posted_.load(), 3);
  EXPECT_TRUE(acked().empty()) << "later batches' callbacks wait for the first one's";
  EXPECT_EQ(p->readyCount.load() + p->inFlight.load(), 3);
  EXPECT_EQ(p->staged.load(), 1);
  slow.Close();
  ASSERT_TRUE(eventually([&] { return acked().size() == 4; }));
  EXPECT_EQ(acked(), (std::vector<std::string>{"id0", "id1", "id2", "id3"}));
  EXPECT_EQ(posted_.load(), 4);
}

TEST_F(EngineTest, FlushWithWaitReturnsAfterTwoSecondsWhenEveryQueueStaysFull) {
  fillQueueOfA();
  ASSERT_FALSE(HasFailure());
  core::Context fctx = core::WithCancel(ctx_);
  std::atomic<bool> returned{false};
  std::jthread f([&] {
    engine_->Flush(fctx, true);
    returned = true;
  });
  // Should an assertion below fail, the flush is cancelled before f joins.
  struct canceller {
    core::Context& c;
    ~canceller() { c.Cancel(); }
  } cancelOnExit{fctx};
  ASSERT_TRUE(clock_.BlockUntilTimers(2));  // the sweeper's ticker and the flush's deadline
  clock_.Advance(1900ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  clock_.Advance(100ms);
  f.join();
  EXPECT_TRUE(returned.load());
  gate_.Close();
}

// A flush on a task that must not wait (a pooled read loop's end, a
// pipeline's close) sends its marker only where there is room at once: with
// every queue full it returns without waiting, though its budget's clock
// never moves.
TEST_F(EngineTest, FlushOnATaskThatMustNotWaitReturnsAtOnceWhenEveryQueueIsFull) {
  auto p = fillQueueOfA();
  ASSERT_FALSE(HasFailure());
  core::Context fctx = core::WithCancel(ctx_);
  auto flushed = std::async(std::launch::async, [&] {
    pipeline::NoWaitScope noWait;
    engine_->Flush(fctx, true);
  });
  const bool returned = flushed.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the flush waited for room";
  fctx.Cancel();
  flushed.wait();
  EXPECT_EQ(p->staged.load(), 1) << "no marker went in";
  gate_.Close();
}

TEST_F(EngineTest, OpeningABatchOverMaxActivePartitionsFlushesTheColdest) {
  EngineConfig c;
  c.MaxActivePartitions = 1;
  make(c);
  ASSERT_TRUE(publish(rec("cold", "a")));
  auto cold = engine_->internals().find("cold");
  ASSERT_TRUE(eventually([&] { return cold->openCount.load() == 1; }));
  clock_.Advance(1s);  // "cold" is now the older of the two
  ASSERT_TRUE(publish(rec("warm", "b")));
  ASSERT_TRUE(eventually([&] { return acked().size() == 1; }));
  EXPECT_EQ(posts()[0].partition, "cold");
  EXPECT_EQ(engine_->internals().find("warm")->openCount.load(), 1) << "the new batch stays open";
}

TEST_F(EngineTest, BudgetBytesComeBackWhenBatchesComplete) {
  EngineConfig c;
  c.MemoryBudget = 1 << 20;
  c.MaxEvents = 2;
  make(c);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(publish(rec("k" + std::to_string(i % 3), std::string(100, 'x'))));
  engine_->Flush(ctx_, false);
  ASSERT_TRUE(eventually([&] { return acked().size() == 10; }));
  EXPECT_TRUE(eventually([&] { return engine_->internals().budget->avail() == (1 << 20); }));
  EXPECT_EQ(engine_->internals().budget->holders(), 0);
}

// One source spread over two partitions, the first stuck: the second
// delivers, but its callbacks wait for the first's record. Each keeps its
// record's charge in the budget until it ran, so the publisher waits once
// the budget is full of them instead of piling up callbacks without limit;
// once the stuck partition heals every callback runs, in order, and the
// budget is whole again.
TEST_F(EngineTest, CallbacksHeldBehindAStuckPartitionKeepTheirChargeUntilTheyRun) {
  EngineConfig c;
  c.MemoryBudget = 64 << 10;
  c.MaxEvents = 1;
  holdPartition_ = "stuck";
  make(c);
  byteBudget& budget = *engine_->internals().budget;
  ASSERT_TRUE(publish(rec("stuck", std::string(100, 'x'), "file")));
  ASSERT_TRUE(eventually([&] { return posted_.load() == 1; }));
  constexpr int kLater = 2000;  // far more charges than the budget holds
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 0; i < kLater; ++i) {
      if (!publish(rec("flowing", std::string(100, 'y'), "file"))) break;
      published.fetch_add(1);
    }
    done.store(true);
  });
  // Either every record went through (the callbacks piled up outside the
  // budget) or the budget filled up with held callbacks.
  ASSERT_TRUE(eventually([&] { return done.load() || budget.avail() < 100 + kRecordCharge; }));
  EXPECT_FALSE(done.load()) << "the publisher went on while every callback was held";
  EXPECT_LE(published.load(), (64 << 10) / kRecordCharge);
  // No callback ran: every record taken still holds at least its record
  // charge, delivered ones (held callbacks) included.
  EXPECT_GT(budget.held(), 0);
  EXPECT_GE((64 << 10) - budget.avail(), kRecordCharge * (published.load() + 1));
  EXPECT_TRUE(acked().empty());

  gate_.Close();
  publisher.join();
  ASSERT_EQ(published.load(), kLater);
  ASSERT_TRUE(eventually([&] { return acked().size() == kLater + 1; }));
  // Every record once, in its source's order: the callbacks released at the
  // heal run before those of records delivered after it.
  const auto order = acked();
  for (int i = 0; i <= kLater; ++i) ASSERT_EQ(order[i], "id" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return budget.avail() == (64 << 10); }));
  EXPECT_EQ(budget.held(), 0);
  EXPECT_EQ(budget.holders(), 0);
}

// The bytes held are told as the batcher takes a record, in full at a
// flush (records a batcher with an open batch has not taken yet included)
// and as delivered batches return them.
TEST_F(EngineTest, TheBudgetTellsTheBytesHeldAsTheBatcherTakesAtAFlushAndAsBatchesReturn) {
  EngineConfig c;
  c.MemoryBudget = 1 << 20;
  c.RawBatchSize = 1 << 20;
  holdPartition_ = "held";
  make(c);
  const int64_t one = 100 + kRecordCharge;
  ASSERT_TRUE(publish(rec("held", std::string(100, 'x'))));
  ASSERT_TRUE(eventually([&] { return budgetUsed_.load() == one; })) << "told once the batcher took it";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish(rec("held", std::string(100, 'x'))));
  EXPECT_LE(budgetUsed_.load(), 5 * one);
  engine_->Flush(ctx_, false);
  EXPECT_EQ(budgetUsed_.load(), 5 * one) << "a flush tells what the publishers took";
  EXPECT_EQ(budgetUsed_.load(), (1 << 20) - engine_->internals().budget->avail());
  ASSERT_TRUE(eventually([&] { return posted_.load() == 1; }));
  EXPECT_EQ(budgetUsed_.load(), 5 * one) << "held while the batch is in flight";
  gate_.Close();
  ASSERT_TRUE(eventually([&] { return acked().size() == 5; }));
  EXPECT_TRUE(eventually([&] { return budgetUsed_.load() == 0; }));
}

// Many partitions share a budget too small for each to fill a raw batch:
// a publisher that must wait for budget has open batches cut at once, so
// records flow on a clock that never moves (no age cut can happen), the
// budget is never exceeded and every source is acknowledged in its order.
class EngineBudgetPressureTest : public ::testing::TestWithParam<int> {};

TEST_P(EngineBudgetPressureTest, PartialBatchesAreCutForAWaitingPublisherWithoutAnAgeCut) {
  const int partitions = GetParam();
  core::FakeClock clock;
  core::Context ctx = core::WithClock(core::Background(), clock);
  constexpr int64_t kBudget = 1 << 20;
  constexpr int64_t kRawBatch = 64 << 10;
  std::atomic<int64_t> maxUsed{0};
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  Hooks h;
  h.Interpret = [](const Response&, const Batch& b) {
    TransitionResult v;
    v.Accepted = b.WireCount();
    return v;
  };
  h.OnBudgetUsed = [&](int64_t used) {
    if (used > maxUsed.load()) maxUsed.store(used);  // under the budget's mutex
  };
  EngineConfig c;
  c.RawBatchSize = kRawBatch;
  c.MemoryBudget = kBudget;
  c.MaxPartitions = 256;
  auto engine = NewEngine(ctx, c,
                          [&](const core::Context&, const Batch&, std::string_view) {
                            Response r;
                            r.StatusCode = 200;
                            return r;
                          },
                          h);
  // Several times what the budget holds; each source stays in one
  // partition and is published by one thread.
  constexpr int kThreads = 4;
  const int perPartition = static_cast<int>(8 * kBudget / (262 + kRecordCharge) / partitions) + 1;
  const std::string payload(262, 'x');
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < perPartition; ++i) {
          for (int p = t; p < partitions; p += kThreads) {
            Record r;
            r.Payload = payload;
            r.Meta.Partition = "p" + std::to_string(p);
            r.Meta.Source = r.Meta.Partition;
            r.Meta.AckID = r.Meta.Source + ":" + std::to_string(i);
            r.Meta.Ack = [&, src = r.Meta.Source, i] {
              std::lock_guard lock(mu);
              seen[src].push_back(i);
            };
            ASSERT_TRUE(engine->Publish(ctx, std::move(r)));
          }
        }
      });
    }
  }
  // What is still open (below the budget's pressure) goes with a flush.
  engine->Flush(ctx, false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& [k, v] : seen) n += v.size();
    return n == static_cast<size_t>(partitions) * static_cast<size_t>(perPartition);
  }));
  engine->Close();
  EXPECT_LE(maxUsed.load(), kBudget);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(partitions));
  for (auto& [k, v] : seen) {
    ASSERT_EQ(v.size(), static_cast<size_t>(perPartition)) << k;
    for (int i = 0; i < perPartition; ++i) ASSERT_EQ(v[static_cast<size_t>(i)], i) << k << " acknowledged out of order";
  }
}

INSTANTIATE_TEST_SUITE_P(Partitions, EngineBudgetPressureTest, ::testing::Values(16, 256));

// Several publishers, partitions that retire and come back, and a retrying
// destination at once: every record is acknowledged exactly once.
TEST(EngineConcurrencyTest, EverySourceIsAcknowledgedInOrderAcrossPartitions) {
  std::atomic<int> posts{0};
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  Hooks h;
  h.Interpret = [&](const Response& r, const Batch& b) {
    TransitionResult v;
    if (r.StatusCode == 503) {
      v.Action = ActionRetry;
      return v;
    }
    v.Accepted = b.WireCount();
    return v;
  };
  EngineConfig c;
  c.MaxEvents = 7;
  c.QueueSize = 16;
  c.MemoryBudget = 64 << 10;
  c.Frequency = 1ms;
  c.BackoffCap = 2ms;
  c.GzipLevel = 1;
  auto engine = NewEngine(core::Background(), c,
                          [&](const core::Context&, const Batch&, std::string_view) {
                            Response r;
                            r.StatusCode = posts.fetch_add(1) % 5 == 0 ? 503 : 200;
                            return r;
                          },
                          h);
  constexpr int kSources = 4;
  constexpr int kPerSource = 600;
  {
    std::vector<std::jthread> publishers;
    for (int s = 0; s < kSources; ++s) {
      publishers.emplace_back([&, s] {
        for (int i = 0; i < kPerSource; ++i) {
          Record r;
          r.Payload = i % 9 == 0 ? "" : "payload " + std::to_string(i);
          r.Meta.Source = "src" + std::to_string(s);
          r.Meta.AckID = r.Meta.Source + ":" + std::to_string(i);
          r.Meta.Partition = "p" + std::to_string((i / 5 + s) % 3);
          r.Meta.Ack = [&, s, i] {
            std::lock_guard lock(mu);
            seen["src" + std::to_string(s)].push_back(i);
          };
          ASSERT_TRUE(engine->Publish(core::Background(), std::move(r)));
        }
      });
    }
  }
  // Partitions run the lists the order hands them concurrently, so the
  // callbacks of one source need not run in order across partitions; each
  // runs exactly once.
  expectEachSourceOnce(*engine, mu, seen, kSources, kPerSource, false);
}

// Gzip bodies over MaxCompressed are split before they are sent, with the
// halves' bodies made ahead on the shared compression threads: every post
// is one gzip member within the limit (unless it holds a single record),
// and the posts carry every payload once, in order.
// An engine whose transport accepts every body and keeps what it posted, in
// order. A gzip body must be one member of exactly its batch's payloads
// (and, with maxBody above 0, no longer than that for a batch of several
// records). Uncompressed (plain), the body is taken as it is, or, with
// fromRecords, read from the batch's records as the HEC transport does; its
// length must be the batch's payload bytes.
struct postingSink {
  std::mutex mu;
  std::string posted;
  int posts = 0;
  int64_t maxBody = 0;
  bool plain = false;
  bool fromRecords = false;

  std::unique_ptr<Engine> make(const EngineConfig& c) {
    Hooks h;
    h.PlainFromRecords = fromRecords;
    h.Interpret = [](const Response&, const Batch& b) {
      TransitionResult v;
      v.Accepted = b.WireCount();
      return v;
    };
    return NewEngine(core::Background(), c,
                     [this](const core::Context&, const Batch& b, std::string_view body) {
                       std::string got = payloadsOf(b, body);
                       std::lock_guard lock(mu);
                       posted += got;
                       ++posts;
                       Response r;
                       r.StatusCode = 200;
                       return r;
                     },
                     h);
  }
  std::string payloadsOf(const Batch& b, std::string_view body) const {
    std::string got;
    if (!plain) {
      if (maxBody > 0 && b.WireCount() > 1) {
        EXPECT_LE(static_cast<int64_t>(body.size()), maxBody);
      }
      got = testutil::GunzipOneMember(body);
      EXPECT_EQ(got, b.Payload());
      return got;
    }
    if (fromRecords) {
      for (int i = 0; i < b.WireCount(); ++i) got += b.WireRecord(i).Payload;
    } else {
      got = std::string(body);
    }
    EXPECT_EQ(static_cast<int64_t>(got.size()), b.PayloadBytes());
    return got;
  }
  // Flushes and closes the engine once everything was posted; what was
  // posted must be `want`, every payload once, in order.
  void finish(Engine& engine, const std::string& want) {
    engine.Flush(core::Background(), true);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return posted.size() >= want.size();
    }));
    engine.Close();
    std::lock_guard lock(mu);
    EXPECT_TRUE(posted == want) << "every payload once, in order";
  }
};

// Roots large enough to be cut into pieces and posted whole (no limit, or
// one they stay under): each body, put together from pieces compressed on
// several threads, is one member of exactly its batch's payloads, in order.
struct wholeBodyCase {
  int level;
  int64_t maxCompressed;
};
class EngineWholeBodyTest : public ::testing::TestWithParam<wholeBodyCase> {};

TEST_P(EngineWholeBodyTest, BodiesMadeOfPiecesCarryEveryRecordInOrder) {
  postingSink sink;
  EngineConfig c;
  c.RawBatchSize = 1 << 20;
  c.MaxCompressed = GetParam().maxCompressed;
  c.GzipLevel = GetParam().level;
  auto engine = sink.make(c);
  std::mt19937_64 rng(11);
  std::string want;
  for (int i = 0; i < 4000; ++i) {
    Record r;
    for (int k = 0; k < 60; ++k) r.Payload += fmt::format("{:016x}", rng() % 4096);
    r.Payload += '\n';
    want += r.Payload;
    ASSERT_TRUE(engine->Publish(core::Background(), std::move(r)));
  }
  sink.finish(*engine, want);
  std::lock_guard lock(sink.mu);
  EXPECT_LE(sink.posts, 5) << "roots were posted whole";
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineWholeBodyTest,
                         ::testing::Values(wholeBodyCase{6, 0}, wholeBodyCase{1, 8 << 20}, wholeBodyCase{6, 8 << 20}));

TEST(EngineCompressionTest, SplitBodiesMadeAheadCarryEveryRecordInOrder) {
  constexpr int64_t kMax = 2048;
  postingSink sink;
  sink.maxBody = kMax;
  std::atomic<int> acked{0};
  EngineConfig c;
  c.RawBatchSize = 16 << 10;
  c.MaxCompressed = kMax;
  c.GzipLevel = 1;
  c.Frequency = 5ms;
  auto engine = sink.make(c);
  // Hex digits of random bytes: about half of them survive compression, so
  // a 16 KiB batch is split a few levels down.
  std::mt19937_64 rng(7);
  std::string want;
  constexpr int kRecords = 2000;
  for (int i = 0; i < kRecords; ++i) {
    Record r;
    for (int k = 0; k < 12; ++k) r.Payload += fmt::format("{:016x}", rng());
    r.Payload += '\n';
    want += r.Payload;
    r.Meta.Source = "src";
    r.Meta.AckID = "src";
    r.Meta.Ack = [&] { acked.fetch_add(1); };
    ASSERT_TRUE(engine->Publish(core::Background(), std::move(r)));
  }
  sink.finish(*engine, want);
  EXPECT_GT(acked.load(), 0);
}

// Uncompressed batches over MaxCompressed are split into many parts, each
// freed as it is accepted while the sender posts the next: every part's
// body (made from a copy, or read from the records by the transport) still
// carries its own records, every payload arrives once and in order, and
// each record is acknowledged once.
class EngineSplitPlainTest : public ::testing::TestWithParam<bool> {};

TEST_P(EngineSplitPlainTest, PartsFreedAsTheyAreTakenLeaveTheNextOnesWhole) {
  postingSink sink;
  sink.plain = true;
  sink.fromRecords = GetParam();
  std::atomic<int> acked{0};
  EngineConfig c;
  c.RawBatchSize = 64 << 10;
  c.MaxCompressed = 4 << 10;
  c.Frequency = 5ms;
  auto engine = sink.make(c);
  std::mt19937_64 rng(5);
  std::string want;
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    Record r;
    r.Payload = fmt::format("{:08d} {:016x}{:016x}\n", i, rng(), rng());
    want += r.Payload;
    r.Meta.Source = "src";
    r.Meta.AckID = fmt::format("src{}", i);
    r.Meta.Ack = [&] { acked.fetch_add(1); };
    ASSERT_TRUE(engine->Publish(core::Background(), std::move(r)));
  }
  engine->Flush(core::Background(), true);
  ASSERT_TRUE(eventually([&] { return acked.load() >= kRecords; }));
  sink.finish(*engine, want);
  std::lock_guard lock(sink.mu);
  // Parts of at most 4 KiB: at least as many posts as the bytes need.
  const int64_t need = (static_cast<int64_t>(want.size()) + c.MaxCompressed - 1) / c.MaxCompressed;
  EXPECT_GE(sink.posts, need) << "batches were split";
  EXPECT_EQ(acked.load(), kRecords);
}

INSTANTIATE_TEST_SUITE_P(Bodies, EngineSplitPlainTest, ::testing::Bool());

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
