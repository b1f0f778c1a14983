// The rows an earlier process left open: listing them at start-up and
// settling them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/db/ackdb_testutil.h"
#include "pipeline/input/file/db/errors.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"

namespace quorvand::pipeline::input::file::db {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckDBTest;
using testing::kStart;

// An absent output, typed as an optional so that SetUp can pass it where the other rows pass a
// name.
const std::optional<std::string> kNull;

// Builds the row that LeftOpen is expected to return. State and Found are fixed because a listed
// row is an open one that exists; `saved` is in whole seconds since the epoch, the unit of the
// timestamp column.
Row openRow(FileID id, std::int64_t pos, std::uint64_t checksum, std::int64_t saved) {
  return Row{.ID = id,
             .Point = {.Pos = pos, .CheckSum = checksum, .State = RowState::kOpen, .Found = true},
             .Saved = core::WallTime(std::chrono::seconds(saved))};
}

// Seeds the table before a test opens its store, because the store takes its list when it starts.
// Of the rows under device 1 and directory 3 with output splunk, only inodes 10 and 11 qualify;
// the others there each break one condition for being listed.
class LeftOpenTest : public AckDBTest {
 protected:
  void SetUp() override {
    AckDBTest::SetUp();
    // The numbers after the output are position, timestamp, checksum and state, so this row has
    // position 100, time 500, checksum 11 and state 1 (open).
    InsertFileRow(1, 10, 3, "splunk", 100, 500, 11, 1);
    InsertFileRow(1, 11, 3, "splunk", 200, 600, 12, 1);
    InsertFileRow(1, 12, 3, "es", 300, 700, 13, 1);        // another output
    InsertFileRow(1, 13, 3, "splunk", 300, 700, 14, 2);    // settled
    InsertFileRow(1, 14, 3, "splunk", 300, 700, 15);       // no state
    InsertFileRow(1, 16, 3, kNull, 300, 700, 17, 1);       // no output
    InsertFileRow(1, 17, 4, "splunk", 300, 700, 18, 1);    // another directory
    InsertFileRow(-1, 18, -2, "splunk", 300, 700, -1, 1);  // unsigned values above 2^63
    Exec("INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum, readstate) "
         "VALUES(1, 15, 3, '', 'splunk', 300, NULL, 16, 1)");  // no timestamp
    Exec("INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum, readstate) "
         "VALUES(1, 10, 3, 'c1', 'splunk', 100, 500, 11, 1)");  // a container journal
  }
};

TEST_F(LeftOpenTest, ListsTheOpenRowsOfTheDirectoryAndOutput) {
  auto store = Open();
  EXPECT_TRUE(store->KeepsStates());
  // Inode 999 has no row: the device and the directory of the id select the rows, and the inode
  // plays no part.
  auto rows = store->LeftOpen({1, 999, 3}, "splunk");
  ASSERT_TRUE(rows) << rows.error().Message();
  // ElementsAre also fixes the count and the order, so a seeded row that wrongly passed the filter
  // would fail here, such as inode 15 without a timestamp.
  EXPECT_THAT(*rows, ::testing::ElementsAre(openRow({1, 10, 3}, 100, 11, 500), openRow({1, 11, 3}, 200, 12, 600)));

  rows = store->LeftOpen({1, 0, 3}, "es");
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, ::testing::ElementsAre(openRow({1, 12, 3}, 300, 13, 700)));

  // SQLite integers are signed 64-bit values, so the stored device -1 and directory -2 must come
  // back as 2^64-1 and 2^64-2.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  rows = store->LeftOpen({kMax, 0, kMax - 1}, "splunk");
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, ::testing::ElementsAre(openRow({kMax, 18, kMax - 1}, 300, kMax, 700)));
}

TEST_F(LeftOpenTest, ADirectoryWithoutOpenRowsGivesAnEmptyList) {
  auto store = Open();
  // Directory 5 has no rows at all, and below device 2 has none either. Both lookups must succeed
  // with an empty list rather than fail.
  auto rows = store->LeftOpen({1, 10, 5}, "splunk");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  rows = store->LeftOpen({2, 10, 3}, "splunk");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(LeftOpenTest, TheListIsACopy) {
  auto store = Open();
  auto rows = store->LeftOpen({1, 0, 3}, "splunk");
  ASSERT_TRUE(rows);
  // Emptying the returned vector must not reach the store's own list, which still gives both rows
  // to the next caller.
  rows->clear();
  EXPECT_EQ(store->LeftOpen({1, 0, 3}, "splunk")->size(), 2u);
}

TEST_F(LeftOpenTest, TheListIsTakenOnceAtStart) {
  auto store = Open();
  // Inode 20 lies in the listed directory and is saved as open, yet the list stays at two rows: a
  // row this process opens was not left by an earlier one.
  ASSERT_TRUE(store->SavePosForOutput({1, 20, 3}, "splunk", {.Pos = 1, .State = RowState::kOpen}));
  EXPECT_EQ(store->LeftOpen({1, 0, 3}, "splunk")->size(), 2u);
}

TEST_F(LeftOpenTest, SettleSucceedsOnceWhileTheRowIsUnchanged) {
  auto store = Open();
  auto rows = store->LeftOpen({1, 0, 3}, "splunk");
  ASSERT_TRUE(rows);
  const Row row = (*rows)[0];
  // The result holds true only for the call that changed the row. The third argument asks for the
  // exact check, which the tests below tell apart from the looser one.
  EXPECT_EQ(store->Settle(row, "splunk", true), true);
  // Inode 10 has two rows, one of them a container journal, so the query must name the empty
  // containerid.
  EXPECT_EQ(Int("SELECT readstate FROM ack WHERE inode = 10 AND containerid = ''"), 2);
  EXPECT_EQ(Int("SELECT timestamp FROM ack WHERE inode = 10 AND containerid = ''"), 500) << "only the state changes";
  // The row is now in state 2, so a second attempt loses with or without the exact check.
  EXPECT_EQ(store->Settle(row, "splunk", true), false);
  EXPECT_EQ(store->Settle(row, "splunk", false), false);
  EXPECT_EQ(Int("SELECT readstate FROM ack WHERE containerid = 'c1'"), 1) << "journal rows are never settled";
}

TEST_F(LeftOpenTest, ARowWhosePositionMovedIsNotSettled) {
  auto store = Open();
  // Index 1 is inode 11, listed at position 200 with checksum 12.
  const Row row = (*store->LeftOpen({1, 0, 3}, "splunk"))[1];
  // Only the position changes, from 200 to 250. That is enough to refuse even the settle without
  // exact, and the row stays open.
  ASSERT_TRUE(store->SavePosForOutput(row.ID, "splunk", {.Pos = 250, .CheckSum = 12, .State = RowState::kOpen}));
  EXPECT_EQ(store->Settle(row, "splunk", false), false);
  EXPECT_EQ(Int("SELECT readstate FROM ack WHERE inode = 11"), 1);
}

TEST_F(LeftOpenTest, AnExactSettleRefusesAFileThisProcessSavedOrTouched) {
  auto store = Open();
  auto rows = *store->LeftOpen({1, 0, 3}, "splunk");
  // Saved again with the listed position, and touched: the rows' content
  // is as listed, but the files were taken up again.
  ASSERT_TRUE(store->SavePosForOutput(rows[0].ID, "splunk", {.Pos = 100, .CheckSum = 11, .State = RowState::kOpen}));
  ASSERT_TRUE(store->Touch(rows[1].ID));
  // The first row was saved again with identical content and the second only touched; the exact
  // form must refuse both.
  for (const Row& r : rows) EXPECT_EQ(store->Settle(r, "splunk", true), false) << r.ID.Inode;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE readstate = 2"), 1) << "the one settled before";
  // Without exact the unchanged position and checksum are enough.
  for (const Row& r : rows) EXPECT_EQ(store->Settle(r, "splunk", false), true) << r.ID.Inode;
}

TEST_F(LeftOpenTest, AnExactSettleRefusesARowSavedSinceByAnotherProcess) {
  auto store = Open();
  const Row row = (*store->LeftOpen({1, 0, 3}, "splunk"))[0];
  // Moves only the saved time, from 500 to 501, as a save of the same position elsewhere would.
  // The exact form compares that time and refuses; the other form looks at position and checksum
  // and succeeds.
  Exec("UPDATE ack SET timestamp = 501 WHERE inode = 10 AND containerid = ''");
  EXPECT_EQ(store->Settle(row, "splunk", true), false);
  EXPECT_EQ(store->Settle(row, "splunk", false), true);
}

TEST_F(LeftOpenTest, OfTwoStoresSettlingTheSameRowsExactlyOneWinsEach) {
  // A second connection of its own, as another process would have.
  auto second = database::New(false, path_.string(), "ackdb-test-second");
  ASSERT_TRUE(second) << second.error().Message();
  core::FakeClock clock2;
  {
    // This block ends the life of store b before the connection it works on is closed below.
    // Device 7 keeps the 40 rows apart from the seeded ones.
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i) InsertFileRow(7, 1000 + i, 3, "splunk", i, 800, 5, 1);
    auto a = Open();
    auto b = NewAckDB(*second, {.clock = &clock2});
    ASSERT_TRUE(b) << b.error().Message();
    auto rowsA = *a->LeftOpen({7, 0, 3}, "splunk");
    auto rowsB = *(*b)->LeftOpen({7, 0, 3}, "splunk");
    ASSERT_EQ(rowsA.size(), static_cast<size_t>(kRows));
    // Both stores were opened before anything was settled, so each believes that all 40 rows are
    // its to settle.
    ASSERT_EQ(rowsA, rowsB);
    std::vector<int> winsA(kRows), winsB(kRows);
    // The threads walk the rows from opposite ends and so contend where they meet. Even rows use
    // the exact form and odd rows the other; an error counts as not having won.
    std::thread ta([&] {
      for (int i = 0; i < kRows; ++i) winsA[i] = a->Settle(rowsA[i], "splunk", i % 2 == 0).value_or(false);
    });
    std::thread tb([&] {
      for (int i = kRows - 1; i >= 0; --i) winsB[i] = (*b)->Settle(rowsB[i], "splunk", i % 2 == 0).value_or(false);
    });
    ta.join();
    tb.join();
    // A sum of 0 would mean that nobody settled the row, and 2 that both stores believed they had.
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(winsA[i] + winsB[i], 1) << "row " << i;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE dev = 7 AND readstate = 2"), kRows);
  }
  (void)second->Close();
  core::database::RemoveConfiguration("ackdb-test-second");
}

TEST_F(LeftOpenTest, WithoutDevIDRowsAreListedAndSettledUnderDeviceZero) {
  // The only seeded row with device 0, hence the single row expected below although the lookup
  // names device 55.
  InsertFileRow(0, 30, 3, "splunk", 1, 900, 2, 1);
  auto store = Open({.WithoutDevID = true});
  auto rows = store->LeftOpen({55, 0, 3}, "splunk");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  Row asked = (*rows)[0];
  asked.ID.Dev = 55;  // as the caller knows the file
  ASSERT_TRUE(store->Touch(asked.ID));
  EXPECT_EQ(store->Settle(asked, "splunk", true), false) << "the touch was noted under device 0";
  EXPECT_EQ(store->Settle(asked, "splunk", false), true);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
