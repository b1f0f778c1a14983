/*
 * Drives a real SQL store on a fake clock to check how it decides from which second its rows are
 * complete, and how it keeps that decision on disk. The tests first seed ack rows and two settings
 * keys, a marker and a heartbeat, because the decision is made while the store is opened. They
 * then compare CompleteSince, the keys afterwards and the logged messages. Later heartbeats come
 * from a task that sleeps on the fake clock, so a test waits until the sleepers are counted before
 * it advances the time, and polls for the result.
 */
#include "pipeline/input/file/db/completeness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/input/file/db/ackdb_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::db {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using std::chrono::seconds;
using testing::AckDBTest;
using testing::Eventually;
using testing::kDebug;
using testing::kStart;

// Both keys hold whole Unix seconds in the number column of the settings table; a missing row
// means that the key was not written yet.
constexpr const char* kSince = "rotated.compressed.complete_since";
constexpr const char* kAlive = "rotated.compressed.alive";

core::WallTime at(std::int64_t s) { return core::WallTime(seconds(s)); }

TEST(CeilSecondTest, RoundsUpToTheNextWholeSecond) {
  // An exact second stays as it is, while a single nanosecond more already gives the next one, so
  // that a rounded time is never earlier than the real one.
  EXPECT_EQ(ceilSecond(at(100)), at(100));
  EXPECT_EQ(ceilSecond(at(100) + 1ns), at(101));
  EXPECT_EQ(ceilSecond(at(100) + 999ms), at(101));
}

// ---- the decision at construction ----------------------------------------------

struct DecisionCase {
  // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores.
  std::string name;
  std::optional<std::int64_t> completeSince;  // the stored key
  std::optional<std::int64_t> newest;         // newest integer timestamp of the table
  std::optional<std::int64_t> alive;          // the stored heartbeat
  // May carry a fraction of a second, which tells the marker's rounding up from the heartbeat's
  // rounding down.
  core::WallTime start;                       // the clock at construction
  // What CompleteSince answers in this process. It can be earlier than the marker left on disk: a
  // newest row at 100 gives 106 here, while the key becomes kStart.
  std::int64_t wantSince;
  std::int64_t wantMarker;  // the key afterwards
  std::string wantDebug;    // "" for none
};

class DecisionTest : public AckDBTest, public ::testing::WithParamInterface<DecisionCase> {};

// Seeds the table and the keys from the case, opens the store, and checks the answer, both keys
// and the message.
TEST_P(DecisionTest, DecidesFromTheTableAndTheTwoKeys) {
  const DecisionCase& c = GetParam();
  // An empty optional leaves the key out altogether, which is a different case from a stored zero.
  if (c.completeSince) SetSetting(kSince, *c.completeSince);
  if (c.alive) SetSetting(kAlive, *c.alive);
  if (c.newest) {
    // Two rows 30 seconds apart, so that the decision has to pick the later timestamp and not just
    // find a row.
    InsertFileRow(1, 2, 3, "splunk", 10, *c.newest - 30, 1);
    InsertFileRow(1, 3, 3, "splunk", 10, *c.newest, 1);
  }
  // Rows whose timestamp is not an integer do not count.
  Exec("INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) "
       "VALUES(1, 9, 3, '', 'old', 1, '2099-01-01 00:00:00', 1)");
  // Set before Open, because the decision reads the clock while the store is being created.
  clock_.Set(c.start);
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.Completeness = true});
  ASSERT_TRUE(store);
  auto since = store->CompleteSince();
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, at(c.wantSince));
  EXPECT_EQ(Setting(kSince), c.wantMarker);
  // The decision ends with a heartbeat at the current time.
  EXPECT_EQ(Setting(kAlive), std::chrono::floor<seconds>(c.start).time_since_epoch().count());
  // Each decision message contains this phrase, so a count of zero shows that the stored marker
  // was accepted silently.
  if (c.wantDebug.empty()) {
    EXPECT_EQ(logs.Count("the ack database"), 0) << logs.Text();
  } else {
    EXPECT_EQ(logs.Count("DEBUG", c.wantDebug), 1) << logs.Text();
  }
}

// The times are those of a newest row at 100, which is 00:01:40, and of the resulting limit at
// 106, which is 00:01:46.
const std::string kUnknownWriter =
    "the ack database was last written by an agent that did not read compressed generations, at "
    "1970-01-01T00:01:40Z: compressed generations that began before 1970-01-01T00:01:46Z are read only where "
    "their checkpoint is found, so that nothing already delivered is sent again";
// Logged when a marker exists but the newest row is more than two seconds later than the
// heartbeat, or there is no heartbeat at all.
const std::string kWrittenAfterHeartbeat =
    "the ack database was written at 1970-01-01T00:01:40Z, after the last heartbeat of the agent that read "
    "compressed generations \u2014 an agent that does not read them ran since, or that one crashed: compressed "
    "generations that began before 1970-01-01T00:01:46Z are read only where their checkpoint is found, so that "
    "nothing already delivered is sent again";

// With a newest row at 100, a heartbeat of 98 still vouches for it and 97 does not. Once the
// marker is rejected, the answer is 100 + 6 = 106 and the new key is the later of that and the
// start: a start at 103 stores 106, a start at kStart stores kStart. NewDatabase still holds the
// row with the text timestamp, which does not make it an old one, and its start at half a second
// past kStart rounds up to kStart + 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTest,
    ::testing::Values(
        DecisionCase{"NewDatabase", std::nullopt, std::nullopt, std::nullopt, at(kStart) + 500ms, kStart + 1,
                     kStart + 1,
                     "the ack database is new: compressed generations from before this start are not read"},
        DecisionCase{"NoMarkerRowsOfAnUnknownWriter", std::nullopt, 100, std::nullopt, at(kStart), 106, kStart,
                     kUnknownWriter},
        DecisionCase{"NoMarkerRowsOfAnUnknownWriterAfterTheStart", std::nullopt, 100, 99, at(103), 106, 106,
                     kUnknownWriter},
        DecisionCase{"MarkerAndNoRows", 50, std::nullopt, std::nullopt, at(kStart), 50, 50, ""},
        DecisionCase{"MarkerAndHeartbeatTwoSecondsBehind", 50, 100, 98, at(kStart), 50, 50, ""},
        DecisionCase{"MarkerAndHeartbeatAhead", 50, 100, 150, at(kStart), 50, 50, ""},
        DecisionCase{"MarkerAndHeartbeatThreeSecondsBehind", 50, 100, 97, at(kStart), 106, kStart,
                     kWrittenAfterHeartbeat},
        DecisionCase{"MarkerAndNoHeartbeat", 50, 100, std::nullopt, at(kStart), 106, kStart,
                     kWrittenAfterHeartbeat},
        DecisionCase{"MarkerAndNoHeartbeatAfterTheStart", 50, 100, std::nullopt, at(101), 106, 106,
                     kWrittenAfterHeartbeat}),
    [](const auto& info) { return info.param.name; });

// The stored marker lies 30 days back, so the TTL of 7 days sets the limit. It is worked out at
// each call: an hour later the answer has moved by an hour, with no write in between.
TEST_F(AckDBTest, CompleteSinceIsNeverEarlierThanTheTTLAgo) {
  SetSetting(kSince, kStart - 30 * 86400);
  auto store = Open({.TTL = 7 * 24h, .Completeness = true});
  EXPECT_EQ(store->CompleteSince(), at(kStart - 7 * 86400));
  clock_.Advance(1h);
  EXPECT_EQ(store->CompleteSince(), at(kStart + 3600 - 7 * 86400));
}

// The marker row has a text and no number, so no time can be decided. The store still opens and
// saves points, but it must not write a heartbeat, which would vouch for a marker nobody could
// read.
TEST_F(AckDBTest, AnUnreadableMarkerLeavesTheStoreUndecidedAndWritesNoKey) {
  Exec("INSERT INTO settings(key, text) VALUES('rotated.compressed.complete_since', 'garbage')");
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.Completeness = true});
  ASSERT_TRUE(store);
  EXPECT_EQ(logs.Count("cannot read the completeness marker of the ack database; compressed generations with no "
                       "checkpoint are not read."),
            1);
  EXPECT_FALSE(store->CompleteSince());
  // Five seconds are enough for a save to write a heartbeat in a store that has decided.
  clock_.Advance(5s);
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 1}));
  store->Incomplete("replaced a checkpoint");
  // Closed before the keys are read, so that a write left for the closing store would show as
  // well.
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(Setting(kAlive), std::nullopt);
  EXPECT_EQ(Quote("SELECT text FROM settings WHERE key = 'rotated.compressed.complete_since'"), "'garbage'");
}

TEST_F(AckDBTest, WithoutTheMarkerNoKeyIsReadOrWritten) {
  // Completeness is asked for in the second case, but a store without parent-directory hashes does
  // not keep the marker even then.
  for (Options o : {Options{}, Options{.WithoutParentDirHash = true, .Completeness = true}}) {
    auto store = Open(o);
    EXPECT_FALSE(store->CompleteSince());
    ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 1}));
    store->Incomplete("x");
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key LIKE 'rotated.%'"), 0);
  }
}

// ---- heartbeats -------------------------------------------------------------------

TEST_F(AckDBTest, AFirstHeartbeatInTheBackgroundLeavesTheOpenWithoutAWrite) {
  // Another connection holds the write lock: a store that wrote while it
  // was created would wait the busy timeout out and fail its heartbeat.
  auto other = core::database::Open(core::database::kDriverName, config_);
  ASSERT_TRUE(other);
  auto tx = other->Begin(core::Background());
  ASSERT_TRUE(tx);
  // The write inside the open transaction takes SQLite's write lock, which is then held until the
  // commit.
  ASSERT_TRUE(tx->Exec(core::Background(), "REPLACE INTO settings(key, number) VALUES('other', 1)"));

  auto store = Open({.Completeness = true, .FirstHeartbeatInBackground = true});
  ASSERT_TRUE(store);
  // The answer comes from memory, since neither key can have been written while the other
  // connection holds the lock.
  EXPECT_EQ(store->CompleteSince(), at(kStart)) << "decided before the store is handed back";

  ASSERT_TRUE(tx->Commit());
  // The heartbeat task writes the new marker and the heartbeat once the lock
  // is free, with no clock advance.
  ASSERT_TRUE(Eventually([&] { return Setting(kAlive) == kStart; }));
  // Needs no polling: the heartbeat is held back while the marker is pending, so a visible
  // heartbeat means that the marker is there too.
  EXPECT_EQ(Setting(kSince), kStart);
  ASSERT_TRUE(store->Close());
  (void)other->Close();
}

TEST_F(AckDBTest, AStoreClosedBeforeItsFirstBackgroundHeartbeatStillWritesIt) {
  // Repeated because Close races with the start of the heartbeat task, and either may come first.
  // Deleting the keys makes each round decide and write again.
  for (int i = 0; i < 20; ++i) {
    Exec("DELETE FROM settings WHERE key LIKE 'rotated.%'");
    auto store = Open({.Completeness = true, .FirstHeartbeatInBackground = true});
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(Setting(kAlive), kStart) << i;
    EXPECT_EQ(Setting(kSince), kStart) << i;
  }
}

// Were the row at kStart + 5 stored while the heartbeat still stood at kStart, a crash in between
// would make the next start reject the marker, as more than two seconds lie between them.
TEST_F(AckDBTest, AWriteLongAfterTheLastHeartbeatWritesTheHeartbeatFirst) {
  auto store = Open({.Completeness = true});
  EXPECT_EQ(Setting(kAlive), kStart);
  clock_.Advance(5s);
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 1}));
  EXPECT_EQ(Setting(kAlive), kStart + 5) << "written by the writer, before its row";
  clock_.Advance(500ms);
  ASSERT_TRUE(store->SaveJournaldPosForOutput("c", "splunk", "b", 1, 2));
  EXPECT_EQ(Setting(kAlive), kStart + 5) << "within a second of the last heartbeat";
}

TEST_F(AckDBTest, TheHeartbeatTaskBeatsAfterWritesAndRestsWhenIdle) {
  auto store = Open({.Completeness = true});
  clock_.Advance(5s);
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 1}));
  // The background task and the woken heartbeat task sleep on the clock.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  // The save wrote a heartbeat at kStart + 5 itself; the task follows one second later, at kStart
  // + 6.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Setting(kAlive) == kStart + 6; }));
  // Nothing new was written: the task rests, waiting for a write. (A
  // wake-up that came while it was busy may cost it one more look first.)
  for (int i = 0; i < 2 && !Eventually([&] { return clock_.Waiters() == 1; }, 200ms); ++i) clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  // One sleeper is left, so the heartbeat task waits for a write and not for the clock. An idle
  // store adds no rows that a newer heartbeat would have to cover.
  clock_.Advance(10s);
  EXPECT_EQ(Setting(kAlive), kStart + 6);

  // Another write wakes it again.
  ASSERT_TRUE(store->Touch({1, 2, 3}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(1s);
  // Compared with the current time, because the loop above may have advanced the clock by up to
  // two more seconds.
  ASSERT_TRUE(Eventually([&] { return Setting(kAlive) == Now(); }));
}

TEST_F(AckDBTest, IncompleteMovesTheMarkerToNowOnce) {
  SetSetting(kSince, 50);
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.Completeness = true});
  EXPECT_EQ(store->CompleteSince(), at(50));
  // The time is now kStart + 2.5 s, which rounds up to kStart + 3. The 200 ms added later give 2.7
  // s and the same second, so the second call changes nothing.
  clock_.Advance(2500ms);
  store->Incomplete("a checkpoint was replaced");
  EXPECT_EQ(store->CompleteSince(), at(kStart + 3));
  EXPECT_EQ(logs.Count("DEBUG",
                       "compressed generations that began before now are read only where their checkpoint is found: "
                       "a checkpoint was replaced"),
            1);
  // Within the same second nothing moves, nothing is logged.
  clock_.Advance(200ms);
  store->Incomplete("again");
  EXPECT_EQ(store->CompleteSince(), at(kStart + 3));
  EXPECT_EQ(logs.Count("again"), 0);
  // Written by the heartbeat task (the caller reads files), at its next
  // beat.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  // The new time is already answered from memory; this second brings the beat that stores it.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Setting(kSince) == kStart + 3; }));
}

TEST_F(AckDBTest, AMarkerThatCannotBeWrittenIsRetriedWithEveryHeartbeat) {
  // Refuses the marker's key alone, so a heartbeat missing below is one the store held back
  // itself.
  Exec("CREATE TRIGGER no_marker BEFORE INSERT ON settings WHEN NEW.key = 'rotated.compressed.complete_since' "
       "BEGIN SELECT RAISE(ABORT, 'marker refused'); END;");
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.Completeness = true});
  // A marker that cannot be stored does not undo the decision, which holds in memory.
  EXPECT_EQ(store->CompleteSince(), at(kStart));
  EXPECT_EQ(logs.Count("WARN",
                       "cannot write the completeness marker of the ack database; tried again with every heartbeat. "
                       "19 - constraint failed"),
            1)
      << logs.Text();
  EXPECT_EQ(Setting(kAlive), std::nullopt) << "no heartbeat while the marker is pending";

  // The heartbeat task sleeps on the clock although no row was saved, because the pending marker
  // keeps it trying.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually(
      [&] { return logs.Count("DEBUG", "cannot write the completeness marker of the ack database. 19 - constraint failed") == 1; }));
  // Dropped after the retry at kStart + 1 was seen to fail, so that the next one, at kStart + 2,
  // succeeds.
  Exec("DROP TRIGGER no_marker");
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 2; }));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Setting(kAlive) == kStart + 2; }));
  // The time decided at the start, not the time at which the write went through.
  EXPECT_EQ(Setting(kSince), kStart);
  // The first failure warns and the retry logs at debug level, so a lasting fault does not fill
  // the log.
  EXPECT_EQ(logs.CountLevel("WARN"), 1);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
