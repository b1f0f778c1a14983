// Touch, Hold, Keep and Release of the SQL store, its background refresh of
// held rows and its TTL cleanup, on a real database driven by a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>

#include "pipeline/input/file/db/ackdb_testutil.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::db {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckDBTest;
using testing::Eventually;
using testing::kDebug;
using testing::kStart;

// Makes refreshes fail while rows can still be inserted and read.
constexpr const char* kRefuseUpdates =
    "CREATE TRIGGER refuse BEFORE UPDATE ON ack BEGIN SELECT RAISE(ABORT, 'refused'); END;";

// Meant for an inode that has a single row in the table.
std::string ts(std::int64_t inode) { return "SELECT timestamp FROM ack WHERE inode = " + std::to_string(inode); }

TEST_F(AckDBTest, TouchRefreshesEveryRowOfTheFileAtMostOncePerInterval) {
  auto store = Open();  // TTL 0: the interval is 15 s
  const FileID id{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 1}));
  // Three of the five rows belong to the file: its two outputs and the row with parent hash 0. The
  // other directory and the other device must keep timestamp 100.
  InsertFileRow(1, 2, 3, "es", 1, 100, 1);
  InsertFileRow(1, 2, 0, "splunk", 1, 100, 1);  // saved without a directory
  InsertFileRow(1, 2, 4, "splunk", 1, 100, 1);  // another directory
  InsertFileRow(9, 2, 3, "splunk", 1, 100, 1);  // another device
  clock_.Advance(2s);
  ASSERT_TRUE(store->Touch(id));
  // Written by the store's background task, not by the caller's.
  ASSERT_TRUE(Eventually([&] { return Int("SELECT COUNT(*) FROM ack WHERE timestamp = " + std::to_string(kStart + 2)) == 3; }));
  // Two seconds after the refresh is well inside the interval of 15 s, so this Touch returns Ok
  // without queueing anything.
  clock_.Advance(2s);
  ASSERT_TRUE(store->Touch(id));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE timestamp = " + std::to_string(kStart + 2)), 3) << "throttled";
  // Now 2 + 2 + 13 = 17 s past the start and exactly 15 s past the last refresh, which is when the
  // file is due again.
  clock_.Advance(13s);
  ASSERT_TRUE(store->Touch(id));
  ASSERT_TRUE(Eventually([&] { return Int("SELECT COUNT(*) FROM ack WHERE timestamp = " + std::to_string(kStart + 17)) == 3; }));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE timestamp = 100"), 2);
}

TEST_F(AckDBTest, AFailedTouchIsTriedAgainAtOnce) {
  testsupport::LogCapture logs(kDebug);
  auto store = Open();
  const FileID id{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 1}));
  Exec(kRefuseUpdates);
  // Moves past the time of the save, so that a refreshed row can be told from the saved one.
  clock_.Advance(1s);
  EXPECT_TRUE(store->Touch(id)) << "queued for the background task";
  ASSERT_TRUE(Eventually([&] { return logs.Count("failed to refresh {1 2 3}") == 1; })) << logs.Text();
  Exec("DROP TRIGGER refuse");
  // The clock has not moved since the failure: a failed refresh does not use up the interval.
  ASSERT_TRUE(store->Touch(id));
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 1; }));
}

// A refresh is written by the store's own task: whoever asks for it (a
// walk that finds a file) goes on while the database does not answer, and
// the row is refreshed once it does.
TEST_F(AckDBTest, TouchHoldAndKeepReturnWhileTheDatabaseIsHeld) {
  // The store's own write has to outlast the lock below instead of failing with a busy error, or
  // the final check would find no refreshed rows.
  ReopenWithBusyTimeout(1h);
  auto store = Open();
  const FileID id{1, 2, 3}, kept{1, 4, 3};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 1}));
  ASSERT_TRUE(store->SavePosForOutput(kept, "splunk", {.Pos = 1}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // The store's task may be writing what was asked of it a moment ago.
  sqlite3_busy_timeout(other, 60000);
  // BEGIN IMMEDIATE takes the write lock right away, not at the first write.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  clock_.Advance(1s);
  // Run on another thread, so that a call that blocks shows as a timeout and does not hang the
  // test.
  auto calls = std::async(std::launch::async, [&] {
    EXPECT_TRUE(store->Touch(id));
    store->Hold(id);
    store->Keep(kept, {"x"}, nullptr);
  });
  const bool returned = calls.wait_for(30s) == std::future_status::ready;
  // Committed before the result is judged, so that blocked calls can finish and the future can be
  // waited for.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  calls.wait();
  EXPECT_TRUE(returned) << "the calls waited for the held database";
  sqlite3_close(other);
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 1 && Int(ts(4)) == kStart + 1; }));
}

// Holds are counted: after two holds and one release the file is still held, and the background
// passes go on refreshing it.
TEST_F(AckDBTest, HeldFilesAreRefreshedEveryPeriodUntilTheLastRelease) {
  testsupport::LogCapture logs(kDebug);
  auto store = Open();  // TTL 0: every 15 s, and never a cleanup
  const FileID id{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 1}));
  InsertFileRow(1, 5, 3, "splunk", 1, 100, 1);  // old, held by nobody
  clock_.Advance(1s);
  store->Hold(id);
  store->Hold(id);
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 1; })) << "a hold refreshes at once";
  store->Release(id);

  // The store's background task must be asleep on the clock first, or the advance could come
  // before it has set its next deadline.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The hold refreshed the row at kStart + 1, so the file is due again at kStart + 16, and after
  // the next period at kStart + 31.
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 16; }));
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 31; }));

  store->Release(id);
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  // Many periods pass with no holder left, so a refresh that still ran would show in the
  // timestamp.
  clock_.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  // Closed before the rows are read, so that no background write can follow the checks.
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(Int(ts(2)), kStart + 31) << "no longer held";
  EXPECT_EQ(Int(ts(5)), 100) << "without a TTL nothing is ever deleted";
  EXPECT_EQ(logs.Count("starting cleanup"), 0);
}

// A kept file stays as long as one of its names still holds it. The first file has one name, which
// is gone; the second loses the name ending in .1 but keeps the one ending in .2.
TEST_F(AckDBTest, AKeptFileWhoseNamesAreGoneIsRefreshedOnceThenDropped) {
  auto store = Open();
  const FileID gone{1, 2, 3}, here{1, 4, 3};
  ASSERT_TRUE(store->SavePosForOutput(gone, "splunk", {.Pos = 1}));
  ASSERT_TRUE(store->SavePosForOutput(here, "splunk", {.Pos = 1}));
  // Shared with the function, because the store keeps that function beyond the call to Keep.
  auto goneCalls = std::make_shared<std::atomic<int>>(0);
  clock_.Advance(1s);
  store->Keep(gone, {"/var/log/a.log.1"}, [goneCalls](const std::string&, const FileID&) {
    ++*goneCalls;
    return true;
  });
  store->Keep(here, {"/var/log/b.log.1", "/var/log/b.log.2"},
              [](const std::string& n, const FileID&) { return n.ends_with(".1"); });
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 1; })) << "Keep refreshes at once";
  // Keep does not run the test itself; the first background pass does, on the store's own task.
  EXPECT_EQ(goneCalls->load(), 0);

  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return Int(ts(4)) == kStart + 16; }));
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  EXPECT_EQ(goneCalls->load(), 1);
  // The pass asks the test before it refreshes, so a file found gone gets no further timestamp
  // from it.
  EXPECT_EQ(Int(ts(2)), kStart + 1);
  // A second pass shows that the dropped file is forgotten and not merely skipped once.
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return Int(ts(4)) == kStart + 31; }));
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  EXPECT_EQ(goneCalls->load(), 1) << "dropped: never asked again";
  EXPECT_EQ(Int(ts(2)), kStart + 1);
}

// Stretches a pass on the fake clock: the pass begins, blocks on a locked database, and the clock
// moves on before the lock is freed.
TEST_F(AckDBTest, ARefreshPassSlowerThanThePeriodIsReported) {
  testsupport::LogCapture logs(kDebug);
  auto store = Open();
  const FileID id{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 1}));
  // The probe of the kept file tells when a pass has begun.
  auto probes = std::make_shared<std::atomic<int>>(0);
  store->Keep(id, {"x"}, [probes](const std::string&, const FileID&) {
    ++*probes;
    return false;
  });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));

  // A slow database: another connection holds the write lock, so the pass's
  // refresh waits until the clock has moved 20 s past the pass's start.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // The store's task may be writing what was asked of it a moment ago.
  sqlite3_busy_timeout(other, 60000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  // Makes the pass due; it notes its start time and then asks the kept file's test.
  clock_.Advance(15s);
  // The probe runs after the start time was taken, so the next advance is sure to count into the
  // duration.
  ASSERT_TRUE(Eventually([&] { return probes->load() == 1; }));
  // The pass's write waits for the lock while 20 s go by, which is longer than the period of 15 s
  // and gives the numbers in the warning.
  clock_.Advance(20s);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_TRUE(Eventually([&] {
    return logs.Count("WARN",
                      "refreshing 1 held files took 20s, longer than the 15s between refreshes; the database is slow, "
                      "and a TTL of 0s leaves little room") == 1;
  })) << logs.Text();
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  clock_.Advance(15s);
  // The pass after it meets no lock and takes no time on the fake clock, so the count of warnings
  // stays at one.
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == Now(); }));
  EXPECT_EQ(logs.CountLevel("WARN"), 1);
}

TEST_F(AckDBTest, TheCleanupDeletesRowsNobodyRefreshedWithinTheTTL) {
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.TTL = 60s});
  // A tenth of the TTL, so a held row gets several refreshes before it could expire.
  EXPECT_EQ(store->refreshPeriod(), 6s);
  const FileID held{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(held, "splunk", {.Pos = 1}));
  store->Hold(held);
  // Already 1600 s old when the cleanup runs at kStart + 600, far beyond the TTL of 60 s.
  InsertFileRow(1, 5, 3, "splunk", 1, kStart - 1000, 1);  // stale
  // Stamped kStart + 541, hence 59 s old at the cleanup: one second short of the TTL, so it stays.
  InsertFileRow(1, 6, 3, "splunk", 1, kStart + 600 - 59, 1);  // younger than the TTL at the cleanup
  Exec("INSERT INTO ack(dev, inode, parentdirhash, containerid, output, jounaldBootid, timestamp) "
       "VALUES(0, 0, 0, 'c1', 'splunk', 'b', " + std::to_string(kStart - 1000) + ")");  // stale journal row

  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Stops one second before the first cleanup. About a hundred refresh periods fall due in this
  // one step, and the held row ends at the current time.
  clock_.Advance(599s);
  ASSERT_TRUE(Eventually([&] { return Int(ts(2)) == kStart + 599; })) << "ticks that fell due meanwhile ran once";
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  EXPECT_EQ(logs.Count("starting cleanup"), 0) << "the first cleanup runs 10 minutes after start";
  clock_.Advance(1s);
  // The two rows are the stale file row and the stale journal row; the cleanup does not tell the
  // two kinds apart.
  ASSERT_TRUE(Eventually([&] { return logs.Count("DEBUG", "finished cleanup - deleted 2 rows") == 1; }))
      << logs.Text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE inode = 5"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE containerid = 'c1'"), 0);
  EXPECT_EQ(Int("SELECT pos FROM ack WHERE inode = 6"), 1);
  EXPECT_EQ(Int("SELECT pos FROM ack WHERE inode = 2"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "starting cleanup"), 1);
}

// After a failed refresh a held row may look expired although its file is still being read, so
// deleting by age would lose its position.
TEST_F(AckDBTest, AFailingRefreshSkipsTheCleanup) {
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.TTL = 60s});
  const FileID held{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(held, "splunk", {.Pos = 1}));
  store->Hold(held);
  InsertFileRow(1, 5, 3, "splunk", 1, kStart - 1000, 1);
  Exec(kRefuseUpdates);

  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The held row still carries kStart and is now 600 s old, so a cleanup run here would delete it
  // along with the stale one.
  clock_.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return logs.Count("skipping the cleanup: refresh the held {1 2 3}: ") == 1; }))
      << logs.Text();
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 2) << "nothing deleted";
  EXPECT_EQ(logs.Count("WARN", "skipping the cleanup: refresh the held {1 2 3}: 19 - constraint failed"), 1);

  // With updates allowed again, the next round refreshes the held row first and then deletes the
  // stale one alone.
  Exec("DROP TRIGGER refuse");
  clock_.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return logs.Count("DEBUG", "finished cleanup - deleted 1 rows") == 1; }))
      << logs.Text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 1);
  // Two steps of 10 minutes make 1200 s: the row has the time of the second round, which shows
  // that it was refreshed before the cleanup looked at ages.
  EXPECT_EQ(Int(ts(2)), kStart + 1200);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
