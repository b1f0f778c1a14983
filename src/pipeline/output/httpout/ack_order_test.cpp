#include "pipeline/output/httpout/ack_order.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/channel.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

// Records of a test, each acknowledging by appending its name to `fired`.
class AckOrderTest : public ::testing::Test {
 protected:
  Record make(std::string name, std::string partition, std::string source, std::string ackID = "",
              std::vector<std::string> joined = {}) {
    Record r;
    r.Payload = "payload of " + name;
    r.Meta.Partition = std::move(partition);
    r.Meta.Source = std::move(source);
    r.Meta.AckID = ackID.empty() ? name : ackID;
    r.Meta.JoinedSources = std::move(joined);
    r.Meta.Ack = [this, name] { fired.push_back(name); };
    return r;
  }
  // Admits the records in order.
  void admit(std::vector<Record*> rs) {
    for (Record* r : rs) order.admit(r->Meta);
  }
  std::shared_ptr<Batch> batch(std::vector<Record> rs) {
    const std::string p = rs.empty() ? "" : rs[0].Meta.Partition;
    return NewBatch(p, 0, std::move(rs), 0);
  }
  // Releases and runs, returning what fired.
  std::vector<std::string> release(std::vector<Record> rs) {
    fired.clear();
    auto b = batch(std::move(rs));
    order.release(*b).run();
    return fired;
  }
  std::vector<std::string> withdraw(Record& r) {
    fired.clear();
    order.withdraw(r.Meta).run();
    return fired;
  }

  ackOrder order;
  std::vector<std::string> fired;
  using names = std::vector<std::string>;
};

TEST_F(AckOrderTest, ALaterPartitionsReleaseWaitsForTheEarlierRunOfItsSource) {
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "B", "S"), r3 = make("r3", "A", "S");
  admit({&r1, &r2, &r3});
  EXPECT_EQ(order.runCount("S"), 3u);
  EXPECT_EQ(release({r2}), names{}) << "r2 is held in its run";
  EXPECT_EQ(release({r1, r3}), (names{"r1", "r2", "r3"}));
  EXPECT_EQ(order.sourceCount(), 0u) << "the source's queue went away";
}

TEST_F(AckOrderTest, ConsecutiveRecordsOfOnePartitionShareARun) {
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "A", "S"), r3 = make("r3", "A", "S");
  admit({&r1, &r2, &r3});
  EXPECT_EQ(order.runCount("S"), 1u);
  EXPECT_EQ(ackOrder::runOf(r1.Meta), ackOrder::runOf(r3.Meta));
  EXPECT_EQ(release({r1, r2}), (names{"r1", "r2"}));
  EXPECT_EQ(release({r3}), (names{"r3"}));
  EXPECT_EQ(order.sourceCount(), 0u);
}

// The engine names the partition it admits for (its tag): a record joins
// the source's last run by that number when the run holds the same one, by
// the partition's bytes otherwise (another partition object of the same
// key), and a run that takes a new key while settled takes the new tag,
// so a record of its old partition starts a run of its own.
TEST_F(AckOrderTest, APartitionTagJoinsTheRunOfItsKeyOnly) {
  auto admitTagged = [&](Record& r, uint64_t tag) {
    std::lock_guard lock(order.mutex());
    order.admitLocked(r.Meta, tag);
  };
  Record h = make("h", "P", "S"), a1 = make("a1", "A", "S"), a2 = make("a2", "A", "S"), a3 = make("a3", "A", "S");
  admitTagged(h, 9);
  admitTagged(a1, 1);
  admitTagged(a2, 5);  // a later partition of key A
  admitTagged(a3, 5);
  EXPECT_EQ(order.runCount("S"), 2u);
  EXPECT_EQ(ackOrder::runOf(a1.Meta), ackOrder::runOf(a2.Meta));
  EXPECT_EQ(ackOrder::runOf(a2.Meta), ackOrder::runOf(a3.Meta));
  // The run of A settles behind h and takes the next key, B.
  EXPECT_EQ(release({a1, a2, a3}), names{});
  Record b = make("b", "B", "S"), a4 = make("a4", "A", "S");
  admitTagged(b, 2);
  EXPECT_EQ(ackOrder::runOf(b.Meta), ackOrder::runOf(a1.Meta)) << "a settled run is reused";
  admitTagged(a4, 5);
  EXPECT_NE(ackOrder::runOf(a4.Meta), ackOrder::runOf(b.Meta)) << "a record of A joined the run now of B";
  EXPECT_EQ(order.runCount("S"), 3u);
  EXPECT_EQ(release({h}), (names{"h", "a1", "a2", "a3"}));
  EXPECT_EQ(release({a4}), names{}) << "a4 waits for b";
  EXPECT_EQ(release({b}), (names{"b", "a4"}));
  EXPECT_EQ(order.sourceCount(), 0u);
}

TEST_F(AckOrderTest, ARecordWithoutAckIDIsNeverHeld) {
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "B", "S");
  Record loose = make("loose", "B", "");
  loose.Meta.AckID.clear();
  admit({&r1, &r2, &loose});
  EXPECT_EQ(ackOrder::runOf(loose.Meta), nullptr);
  EXPECT_EQ(release({r2, loose}), (names{"loose"}));
  EXPECT_EQ(release({r1}), (names{"r1", "r2"}));
}

TEST_F(AckOrderTest, ASharedAckIDGivesOneCallbackAtTheFirstPositionCarryingTheLater) {
  Record a1 = make("a1", "A", "S", "k"), b = make("b", "A", "T"), a2 = make("a2", "A", "S", "k");
  admit({&a1, &b, &a2});
  EXPECT_EQ(release({a1, b, a2}), (names{"a2", "b"}));
}

TEST_F(AckOrderTest, HeadRunsFireInBatchOrderThenTheHeldRunsTheyFreed) {
  Record s1 = make("s1", "A", "S"), t1 = make("t1", "A", "T"), s2 = make("s2", "B", "S"),
         t2 = make("t2", "B", "T");
  admit({&s1, &t1, &s2, &t2});
  EXPECT_EQ(release({s2, t2}), names{});
  EXPECT_EQ(release({t1, s1}), (names{"t1", "s1", "t2", "s2"}));
}

// A run whose records a batch interleaves with another run's: each stretch
// of it is held (or fired) like the run, records without a callback count
// towards the run's end too, and the run settles only at its last record.
TEST_F(AckOrderTest, ARunSplitAcrossABatchIsHeldAsAWholeAndFiresInBatchOrderOnceFreed) {
  Record s0 = make("s0", "A", "S"), s1 = make("s1", "B", "S"), t1 = make("t1", "B", "T"), s2 = make("s2", "B", "S"),
         s3 = make("s3", "B", "S"), t2 = make("t2", "B", "T");
  s2.Meta.Ack = nullptr;
  admit({&s0, &s1, &t1, &s2, &s3, &t2});
  EXPECT_EQ(ackOrder::runOf(s1.Meta), ackOrder::runOf(s3.Meta)) << "t1 in between starts no new run of S";
  EXPECT_EQ(order.runCount("S"), 2u);
  EXPECT_EQ(release({s1, t1, s2}), (names{"t1"})) << "s1 is held behind s0; T's head fires";
  EXPECT_EQ(release({s3, t2}), (names{"t2"})) << "the rest of S's run is held with it";
  EXPECT_EQ(order.runCount("S"), 2u);
  EXPECT_EQ(release({s0}), (names{"s0", "s1", "s3"}));
  EXPECT_EQ(order.sourceCount(), 0u);

  // Both runs at their heads: the callbacks fire in the batch's order.
  Record x1 = make("x1", "C", "X"), y1 = make("y1", "C", "Y"), x2 = make("x2", "C", "X"), y2 = make("y2", "C", "Y");
  admit({&x1, &y1, &x2, &y2});
  EXPECT_EQ(release({x1, y1, x2}), (names{"x1", "y1", "x2"}));
  EXPECT_EQ(order.sourceCount(), 1u) << "Y's run still has y2 open";
  EXPECT_EQ(release({y2}), (names{"y2"}));
  EXPECT_EQ(order.sourceCount(), 0u);
}

TEST_F(AckOrderTest, WithdrawalReleasesTheHeldRunsBehindItOnce) {
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "B", "S"), r3 = make("r3", "C", "S");
  admit({&r1, &r2, &r3});
  EXPECT_EQ(release({r2}), names{});
  EXPECT_EQ(release({r3}), names{});
  EXPECT_EQ(withdraw(r1), (names{"r2", "r3"})) << "never the withdrawn record's own callback";
  EXPECT_EQ(ackOrder::runOf(r1.Meta), nullptr);
  EXPECT_EQ(withdraw(r1), names{});
  EXPECT_EQ(order.sourceCount(), 0u);
}

TEST_F(AckOrderTest, FoldingNeverAdvances) {
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "B", "S");
  admit({&r1, &r2});
  EXPECT_EQ(release({r2}), names{});
  order.fold(ackOrder::runOf(r1.Meta));
  order.fold(nullptr);
  EXPECT_EQ(order.runCount("S"), 2u) << "the head reached open 0 by folding but did not leave";
  EXPECT_EQ(order.sourceCount(), 1u);
  EXPECT_EQ(fired, names{});
}

TEST_F(AckOrderTest, AJoinedRecordLeavesItsOwnSourceAtOnceButFiresAfterTheEarlierRunOfTheJoinedSource) {
  Record t1 = make("t1", "P1", "T");
  Record j = make("j", "P2", "S", "", {"T", "S"});  // its own source listed again counts once
  Record s2 = make("s2", "P2", "S");
  admit({&t1, &j, &s2});
  EXPECT_EQ(order.runCount("S"), 2u);
  EXPECT_EQ(order.runCount("T"), 2u);
  EXPECT_EQ(release({j}), names{}) << "held behind t1 in T";
  EXPECT_EQ(order.runCount("S"), 1u) << "the joined run left S";
  EXPECT_EQ(release({s2}), (names{"s2"})) << "the next run of S does not wait for the joined one";
  EXPECT_EQ(release({t1}), (names{"t1", "j"}));
  EXPECT_EQ(order.sourceCount(), 0u);
}

TEST_F(AckOrderTest, CompactionKeepsTheHeadTheRunBehindItAndOpenRuns) {
  // r0 stays open at the head; r1..r14 settle in alternating partitions;
  // r15 stays open; the next record needs a new run.
  std::vector<Record> rs;
  for (int i = 0; i < 16; ++i) rs.push_back(make("r" + std::to_string(i), i % 2 ? "B" : "A", "S"));
  for (auto& r : rs) order.admit(r.Meta);
  ASSERT_EQ(order.runCount("S"), 16u);
  for (int i = 1; i < 15; ++i) EXPECT_EQ(release({rs[static_cast<size_t>(i)]}), names{});
  Record next = make("r16", "A", "S");
  admit({&next});
  EXPECT_EQ(order.runCount("S"), 4u) << "head, the run behind it, the open r15 and the new run";
  EXPECT_EQ(order.compactAtOf("S"), 16);
  names want;
  for (int i = 0; i < 15; ++i) want.push_back("r" + std::to_string(i));
  EXPECT_EQ(release({rs[0]}), want) << "the merged run holds the later callbacks in their order";
  EXPECT_EQ(release({rs[15], next}), (names{"r15", "r16"}));
  EXPECT_EQ(order.sourceCount(), 0u);
}

// Enough ids to grow the index several times, each added again later
// (some right after themselves, most far apart) and among ids that share
// their first and last bytes: one entry per id, at its first place,
// holding the callback added last; empty ids are never merged.
TEST(CallbackSetTest, EachIdKeepsItsFirstPlaceAndItsLastCallbackAcrossIndexGrowth) {
  constexpr int kIds = 300;
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back("\x01" + std::string(7, 'k') + std::to_string(i) + "\x01");
  std::vector<ackCallback> first(kIds), second(kIds);
  std::vector<int> ran;
  for (int i = 0; i < kIds; ++i) {
    first[static_cast<size_t>(i)] = [&ran, i] { ran.push_back(-i - 1); };
    second[static_cast<size_t>(i)] = [&ran, i] { ran.push_back(i); };
  }
  ackCallback loose = [&ran] { ran.push_back(1000); };
  callbackSet set;
  for (int i = 0; i < kIds; ++i) {
    set.add(ids[static_cast<size_t>(i)], &first[static_cast<size_t>(i)]);
    if (i % 7 == 0) set.add("", &loose);
  }
  for (int i = kIds - 1; i >= 0; --i) set.add(ids[static_cast<size_t>(i)], &second[static_cast<size_t>(i)]);
  ASSERT_EQ(set.size(), static_cast<size_t>(kIds + (kIds + 6) / 7));
  set.run();
  std::vector<int> want;
  for (int i = 0; i < kIds; ++i) {
    want.push_back(i);
    if (i % 7 == 0) want.push_back(1000);
  }
  EXPECT_EQ(ran, want);
}

TEST(AckQueueTest, SixteenSettledRunsBehindAnOpenHeadCompactToTwo) {
  ackQueue q;
  std::vector<std::string> fired;
  std::vector<std::function<void()>> fns;
  for (int i = 0; i < 16; ++i) fns.emplace_back([&fired, i] { fired.push_back(std::to_string(i)); });
  q.runs.push_back(&q.first);
  q.first.embedded = true;
  q.first.open = 1;
  for (int i = 1; i < 16; ++i) {
    auto* r = new ackRun();
    r->ahead = 1;
    r->held = std::make_unique<callbackSet>();
    r->held->addOwned("id" + std::to_string(i), fns[static_cast<size_t>(i)]);
    q.runs.push_back(r);
  }
  q.compact();
  ASSERT_EQ(q.runs.size(), 2u);
  EXPECT_EQ(q.compactAt, 16);
  ASSERT_TRUE(q.runs[1]->held);
  q.runs[1]->held->run();
  std::vector<std::string> want;
  for (int i = 1; i < 16; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(fired, want);
  delete q.runs[1];
}

TEST_F(AckOrderTest, ACallbackThatReentersAdmitDoesNotDeadlock) {
  Record later = make("later", "A", "S");
  Record r1 = make("r1", "A", "S");
  r1.Meta.Ack = [&] { order.admit(later.Meta); };
  admit({&r1});
  auto b = batch({r1});
  order.release(*b).run();
  EXPECT_EQ(order.runCount("S"), 1u);
  EXPECT_EQ(release({later}), (names{"later"}));
}

TEST_F(AckOrderTest, ReleaseCallbacksWithoutAnOrderUsesTheBatchsOwnCallbacks) {
  Record a = make("a", "A", "S", "k"), b = make("b", "A", "S", "k"), c = make("c", "A", "S", "m");
  auto root = batch({a, b, c});
  releaseCallbacks(nullptr, *root);
  EXPECT_EQ(fired, (names{"b", "c"}));
}

TEST_F(AckOrderTest, AnOrderWithPendingRunsIsDestroyedCleanly) {
  auto* o = new ackOrder();
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "B", "S", "", {"T"}), r3 = make("r3", "C", "S");
  o->admit(r1.Meta);
  o->admit(r2.Meta);
  o->admit(r3.Meta);
  delete o;  // leak or double free shows under the sanitizers
}

// Callbacks that one release made eligible (held behind an earlier run) run
// before those of a later release on another thread, even while the first
// release's own callbacks are still running.
TEST_F(AckOrderTest, AReleaseOnAnotherThreadWaitsForTheHeldCallbacksAnEarlierReleaseFreed) {
  Record r1 = make("r1", "A", "S"), r2 = make("r2", "B", "S"), r3 = make("r3", "B", "S");
  admit({&r1, &r2, &r3});
  std::mutex mu;
  names seen;
  auto note = [&](const std::string& n) {
    std::lock_guard lock(mu);
    seen.push_back(n);
  };
  r2.Meta.Ack = [&] { note("r2"); };
  r3.Meta.Ack = [&] { note("r3"); };
  // r2's partition delivers first: its callback is held behind r1.
  auto held = batch({r2});
  order.release(*held).run();
  ASSERT_TRUE(seen.empty());
  // r1's release frees r2; while r1's own callback runs, r3 (now at the head
  // of its source) is released on another thread.
  std::jthread other;
  r1.Meta.Ack = [&] {
    note("r1");
    other = std::jthread([&] {
      auto b = batch({r3});
      order.release(*b).run();
    });
    // The other release got its callbacks and waits for this turn to end.
    for (int i = 0; i < 30000 && order.waitingForTurn() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(order.waitingForTurn(), 1);
  };
  auto first = batch({r1});
  order.release(*first).run();
  other.join();
  EXPECT_EQ(seen, (names{"r1", "r2", "r3"}));
  EXPECT_EQ(order.waitingForTurn(), 0);
}

// A set handed out but dropped without running still passes its turn.
TEST_F(AckOrderTest, ASetDroppedUnrunPassesItsTurn) {
  Record a = make("a", "A", "S"), b = make("b", "A", "T");
  admit({&a, &b});
  auto ba = batch({a});
  { callbackSet dropped = order.release(*ba); }
  EXPECT_EQ(release({b}), names{"b"});
}

// Publishers admit records of their source across partitions while each
// partition releases its batches on its own thread: every source's
// callbacks fire in order, each once, with nothing serialising the
// partitions' releases but the order itself.
TEST(AckOrderConcurrencyTest, SourcesFireInOrderWhilePartitionsReleaseConcurrently) {
  constexpr int kSources = 4;
  constexpr int kPartitions = 3;
  constexpr int kPerSource = 3000;
  ackOrder order;
  std::vector<std::vector<int>> seen(kSources);
  std::vector<std::unique_ptr<core::Channel<Record>>> queues;
  for (int p = 0; p < kPartitions; ++p) queues.push_back(std::make_unique<core::Channel<Record>>(64));
  std::vector<std::jthread> partitions;
  for (int p = 0; p < kPartitions; ++p) {
    partitions.emplace_back([&, p] {
      std::vector<Record> open;
      auto flush = [&] {
        auto b = NewBatch(std::to_string(p), 0, std::move(open), 0);
        open.clear();
        order.release(*b).run();
      };
      while (auto r = queues[static_cast<size_t>(p)]->Receive()) {
        open.push_back(std::move(*r));
        if (open.size() == 7) flush();
      }
      flush();
    });
  }
  {
    std::vector<std::jthread> publishers;
    for (int s = 0; s < kSources; ++s) {
      publishers.emplace_back([&, s] {
        uint32_t x = 12345u + static_cast<uint32_t>(s);
        for (int i = 0; i < kPerSource; ++i) {
          Record r;
          r.Payload = "x";
          r.Meta.Source = "src" + std::to_string(s);
          r.Meta.AckID = r.Meta.Source + ":" + std::to_string(i);
          r.Meta.Ack = [&seen, s, i] { seen[static_cast<size_t>(s)].push_back(i); };
          x = x * 1664525u + 1013904223u;
          const int p = static_cast<int>((x >> 16) % kPartitions);
          r.Meta.Partition = std::to_string(p);
          order.admit(r.Meta);
          queues[static_cast<size_t>(p)]->Send(std::move(r));
        }
      });
    }
  }
  for (auto& q : queues) q->Close();
  partitions.clear();
  for (int s = 0; s < kSources; ++s) {
    ASSERT_EQ(seen[static_cast<size_t>(s)].size(), static_cast<size_t>(kPerSource)) << s;
    for (int i = 0; i < kPerSource; ++i) ASSERT_EQ(seen[static_cast<size_t>(s)][static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(order.sourceCount(), 0u);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
