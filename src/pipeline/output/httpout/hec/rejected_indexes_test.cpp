/*
 * Drives the memory of rejected indexes through its life on a fake clock: a rejection opens a 300
 * s window in which records of that index are repaired, then one record goes out unrepaired as a
 * probe while the rest are still repaired. The probe's serial ties a later rejection to it, and an
 * acceptance forgets the index. Later tests go through repairAtPublish, which turns the memory's
 * answer into a dropped, redirected or marked record, and the last one runs four threads against
 * one memory.
 */
#include "pipeline/output/httpout/hec/rejected_indexes.h"

#include <gtest/gtest.h>

#include <thread>

#include "pipeline/output/httpout/hec/probe_mark.h"
#include "pipeline/output/httpout/hec/repair.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Carries the "index" member that a redirect strips, which leaves {"event":"x"}.
constexpr std::string_view kPayload = R"({"event":"x","index":"bad"})";

class RejectedIndexesTest : public ::testing::Test {
 protected:
  // Declared before mem_, which is constructed with it: members are built in this order and
  // destroyed in reverse.
  core::FakeClock clock_;
  RejectedIndexes mem_{RejectedIndexes::kTTL, RejectedIndexes::kLimit, clock_};

  // shortCircuit of one more record of `index`; `probe` gets its serial.
  bool repaired(std::string_view index, RecordSerial* probe = nullptr) {
    // Zero stands for "not the probe", so a caller can tell a probe from a record of an unknown
    // index, though both return false.
    RecordSerial s = 0;
    bool r = mem_.shortCircuit(index, kPayload, s);
    if (probe != nullptr) *probe = s;
    return r;
  }
};

TEST_F(RejectedIndexesTest, NothingRememberedNothingRepaired) {
  EXPECT_FALSE(repaired("bad"));
  EXPECT_FALSE(mem_.probing());
  EXPECT_FALSE(mem_.accepted("bad"));
}

TEST_F(RejectedIndexesTest, RepairsForAWindowWithoutAFailedRequest) {
  auto first = mem_.reject("bad", 0);
  EXPECT_TRUE(first.report);
  EXPECT_TRUE(first.remembered);
  // Thirty checks, the last at 290 s less 29 ns, so each falls inside the window that the single
  // rejection opened.
  for (int s = 0; s < 300; s += 10) {
    EXPECT_TRUE(repaired("bad")) << s;
    clock_.Advance(10s - 1ns);
  }
  EXPECT_FALSE(repaired("other"));
  EXPECT_EQ(mem_.probes(), 0);
}

TEST_F(RejectedIndexesTest, ProbeAfterTheWindowWhileOthersAreStillRepaired) {
  mem_.reject("bad", 0);
  // Exactly 300 s already counts as past the window.
  clock_.Advance(300s);
  RecordSerial probe = 0;
  EXPECT_FALSE(repaired("bad", &probe));  // the probe goes out unrepaired
  EXPECT_NE(probe, 0u);
  EXPECT_EQ(mem_.probes(), 1);
  RecordSerial again = 0;
  EXPECT_TRUE(repaired("bad", &again));  // the others still repaired
  EXPECT_EQ(again, 0u);
  EXPECT_TRUE(mem_.probing());
}

TEST_F(RejectedIndexesTest, ProbeRejectedAgainRenewsTheWindowAndReports) {
  mem_.reject("bad", 0);
  clock_.Advance(300s);
  RecordSerial probe = 0;
  ASSERT_FALSE(repaired("bad", &probe));
  // A record sent before the index was remembered: no report, no change.
  auto other = mem_.reject("bad", 0);
  EXPECT_FALSE(other.report);
  EXPECT_TRUE(other.remembered);
  EXPECT_EQ(mem_.probes(), 1);
  // The probe went out at 300 s and its rejection comes at 400 s, so the new window ends at 700 s.
  // The checks below fall at 699 s, still repaired, and at 700 s, when the next probe is due.
  clock_.Advance(100s);
  auto again = mem_.reject("bad", probe);
  EXPECT_TRUE(again.report);
  EXPECT_TRUE(again.remembered);
  EXPECT_EQ(mem_.probes(), 0);
  clock_.Advance(299s);  // the window restarted at the rejection
  EXPECT_TRUE(repaired("bad"));
  clock_.Advance(1s);
  EXPECT_FALSE(repaired("bad", &probe));
}

TEST_F(RejectedIndexesTest, ProbeAcceptedForgetsTheIndex) {
  mem_.reject("bad", 0);
  clock_.Advance(300s);
  ASSERT_FALSE(repaired("bad"));
  EXPECT_TRUE(mem_.probing());
  EXPECT_TRUE(mem_.accepted("bad"));
  EXPECT_EQ(mem_.size(), 0);
  EXPECT_EQ(mem_.probes(), 0);
  // Unrepaired because the index is unknown again, not because a new probe is due; a second
  // acceptance therefore finds nothing to forget.
  EXPECT_FALSE(repaired("bad"));
  EXPECT_FALSE(mem_.accepted("bad"));
}

TEST_F(RejectedIndexesTest, UnansweredProbeExpiresInProbing) {
  mem_.reject("bad", 0);
  clock_.Advance(300s);
  RecordSerial first = 0;
  ASSERT_FALSE(repaired("bad", &first));
  // A probe sent at 300 s still counts as under way at 599 s and is given up at 600 s, one window
  // after it left.
  clock_.Advance(299s);
  EXPECT_TRUE(mem_.probing());
  clock_.Advance(1s);
  EXPECT_FALSE(mem_.probing());
  EXPECT_EQ(mem_.probes(), 0);
  // The next event probes again, with a serial of its own; the old probe's
  // late rejection is no longer the probe's.
  RecordSerial second = 0;
  ASSERT_FALSE(repaired("bad", &second));
  EXPECT_NE(second, first);
  // The order matters: the stale serial must leave the second probe pending, or the next line
  // would have nothing to report.
  EXPECT_FALSE(mem_.reject("bad", first).report);
  EXPECT_TRUE(mem_.reject("bad", second).report);
}

TEST_F(RejectedIndexesTest, PruningMakesRoomAndTheLimitHolds) {
  RejectedIndexes small(300s, 2, clock_);
  EXPECT_TRUE(small.reject("a", 0).remembered);
  EXPECT_TRUE(small.reject("b", 0).remembered);
  // A full memory still asks for the rejection to be reported; it just cannot repair later records
  // of that index.
  auto full = small.reject("c", 0);
  EXPECT_TRUE(full.report);
  EXPECT_FALSE(full.remembered);
  // Two windows after "a" and "b" were last rejected, they make room.
  clock_.Advance(600s);
  EXPECT_FALSE(small.reject("c", 0).remembered);  // not yet more than one ttl past
  clock_.Advance(1ns);
  EXPECT_TRUE(small.reject("c", 0).remembered);
  // Both old entries went at once, so "c" is alone.
  EXPECT_EQ(small.size(), 1);
}

TEST_F(RejectedIndexesTest, The257thIndexIsNotRemembered) {
  // Indexes idx0 to idx255 fill the default limit exactly.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(mem_.reject("idx" + std::to_string(i), 0).remembered);
  auto r = mem_.reject("idx256", 0);
  EXPECT_TRUE(r.report);
  EXPECT_FALSE(r.remembered);
  EXPECT_FALSE(repaired("idx256"));
}

TEST_F(RejectedIndexesTest, EmptyIndexIsNeverRepaired) {
  EXPECT_FALSE(mem_.reject("", 0).remembered);
  EXPECT_FALSE(repaired(""));
  RecordSerial s = 0;
  mem_.reject("bad", 0);
  // The index is remembered and inside its window here, so the empty payload alone decides the
  // answer.
  EXPECT_FALSE(mem_.shortCircuit("bad", "", s));  // nothing to repair
}

// The free functions take a null memory as one that remembers nothing, so callers without a memory
// need no check of their own.
TEST_F(RejectedIndexesTest, NullMemoryAnswersNo) {
  RecordSerial s = 0;
  EXPECT_FALSE(shortCircuit(nullptr, "bad", kPayload, s));
  EXPECT_FALSE(reject(nullptr, "bad", 1).report);
  EXPECT_FALSE(accepted(nullptr, "bad"));
  EXPECT_FALSE(probing(nullptr));
}

// The callback keeps the pointer `acks`, so the counter must outlive the record. Without withAck
// the callback stays empty.
httpout::Record recordOf(std::string payload, bool withAck, int* acks) {
  httpout::Record r;
  r.Payload = std::move(payload);
  r.Meta.AckID = "a";
  if (withAck) r.Meta.Ack = [acks] { ++*acks; };
  return r;
}

TEST_F(RejectedIndexesTest, RepairAtPublishByBehaviour) {
  int acks = 0;
  mem_.reject("bad", 0);
  httpout::Record dropped = recordOf(std::string(kPayload), true, &acks);
  EXPECT_EQ(repairAtPublish(&mem_, IncorrectIndexBehavior::Drop, "bad", dropped), repairOutcome::Dropped);
  // Dropping touches the payload alone: the identity and the callback must survive, since the
  // event is still acknowledged.
  EXPECT_TRUE(dropped.Payload.empty());
  EXPECT_EQ(dropped.Meta.AckID, "a");
  dropped.Meta.Ack();
  EXPECT_EQ(acks, 1);

  httpout::Record redirected = recordOf(std::string(kPayload), true, &acks);
  EXPECT_EQ(repairAtPublish(&mem_, IncorrectIndexBehavior::RedirectToDefault, "bad", redirected),
            repairOutcome::Redirected);
  EXPECT_EQ(redirected.Payload, R"({"event":"x"})");

  // The memory does answer yes for "bad" here, but there is no member to remove, so the record
  // stays as it was.
  httpout::Record noIndex = recordOf(R"({"event":"x"})", true, &acks);
  EXPECT_EQ(repairAtPublish(&mem_, IncorrectIndexBehavior::RedirectToDefault, "bad", noIndex),
            repairOutcome::Unchanged);
  EXPECT_EQ(noIndex.Payload, R"({"event":"x"})");

  // An index that was never rejected is left alone, even with the behaviour drop.
  httpout::Record other = recordOf(R"({"event":"x","index":"ok"})", true, &acks);
  EXPECT_EQ(repairAtPublish(&mem_, IncorrectIndexBehavior::Drop, "ok", other), repairOutcome::Unchanged);
  // No memory with the behaviour retry.
  httpout::Record retried = recordOf(std::string(kPayload), true, &acks);
  EXPECT_EQ(repairAtPublish(&mem_, IncorrectIndexBehavior::Retry, "bad", retried), repairOutcome::Unchanged);
  EXPECT_EQ(retried.Payload, kPayload);
}

TEST_F(RejectedIndexesTest, TheProbeCarriesItsSerialAndItsAcknowledgement) {
  int acks = 0;
  mem_.reject("bad", 0);
  clock_.Advance(300s);
  httpout::Record probe = recordOf(std::string(kPayload), true, &acks);
  EXPECT_EQ(repairAtPublish(&mem_, IncorrectIndexBehavior::Drop, "bad", probe), repairOutcome::Unchanged);
  EXPECT_EQ(probe.Payload, kPayload);
  // The serial is read back from the record, as a later answer would have to do, and must be the
  // one the memory expects for its probe.
  RecordSerial serial = serialOf(probe);
  EXPECT_NE(serial, 0u);
  // Marking must not lose the original callback: calling it still raises the counter.
  probe.Meta.Ack();
  EXPECT_EQ(acks, 1);
  EXPECT_TRUE(mem_.reject("bad", serial).report);
  // A record without callback gets none (it would stand for the callbacks
  // of its acknowledgement identity) and so no serial.
  httpout::Record bare = recordOf("x", false, &acks);
  markProbe(bare, 7);
  EXPECT_FALSE(static_cast<bool>(bare.Meta.Ack));
  EXPECT_EQ(serialOf(bare), 0u);
  EXPECT_EQ(serialOf(recordOf("x", true, &acks)), 0u);
}

TEST_F(RejectedIndexesTest, ConcurrentPublishAndAnswers) {
  // Twelve index names compete for eight places, so the threads also meet a full memory.
  RejectedIndexes mem(300s, 8, clock_);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  std::atomic<int> repairs{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        std::string idx = "i" + std::to_string((i++ + t) % 12);
        RecordSerial s = 0;
        if (mem.shortCircuit(idx, kPayload, s)) repairs.fetch_add(1);
        // Passes the probe's serial if this record was picked as the probe, otherwise 0, as for an
        // ordinary record.
        if (i % 3 == 0) mem.reject(idx, s);
        if (i % 5 == 0) mem.probing();
        if (i % 7 == 0) mem.accepted(idx);
        if (i > 20000) break;
      }
    });
  }
  // Moves the time on by 1500 s, five windows, while the threads may still be running.
  for (int i = 0; i < 50; ++i) clock_.Advance(30s);
  // Destroying a jthread joins it, so the checks below read a memory that no thread is changing
  // any more.
  threads.clear();
  EXPECT_GE(mem.size(), 0);
  EXPECT_LE(mem.size(), 8);
  EXPECT_GE(mem.probes(), 0);
  EXPECT_LE(mem.probes(), mem.size());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
