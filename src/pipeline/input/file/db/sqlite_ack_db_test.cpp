/*
 * Exercises the acknowledgement store against a real SQLite file: rows are put in through the
 * store or straight through SQL, and the outcome is read back both ways. Time comes from a test
 * clock that stands still until a test advances it, so timestamps and heartbeats can be compared
 * exactly. The later tests add real contention: a transaction on the store's own connection, a
 * second SQLite connection, another process holding the write lock, and many threads. Tests that
 * need a changed table alter it before opening the store, because the store looks for its optional
 * columns while it is constructed.
 */
#include "pipeline/input/file/db/sqlite_ack_db.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "core/database/configuration.h"
#include "core/database/errors.h"
#include "database/database.h"
#include "pipeline/input/file/db/ackdb_testutil.h"
#include "pipeline/input/file/db/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::db {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckDBTest;
using testing::Eventually;
using testing::kStart;
using testing::kDebug;
namespace cdb = core::database;
namespace fs = std::filesystem;

// All 64 bits set, which the signed column holds as -1. Identities and checksums near this value
// show that no bit is lost on the way into the table and back.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---- ranking of GetPosForOutput -------------------------------------------

struct StoredRow {
  // Signed, as the table holds them; the asked FileID has the unsigned form.
  std::int64_t dev, inode, parent;
  // An empty optional becomes SQL NULL, which matches whatever output is asked for.
  std::optional<std::string> output;
  // The timestamp is in whole seconds and decides only between rows equal in output and parent
  // hash.
  std::int64_t pos, timestamp;
};

// One ranking question: the rows in the table, the identity and output asked for, and the position
// of the row that has to win. Positions differ within a case, so the position alone tells which
// row was chosen.
struct RankCase {
  std::string name;
  std::vector<StoredRow> rows;
  FileID asked;
  std::string output;
  std::optional<std::int64_t> wantPos;  // nullopt: not found
};

class RankingTest : public AckDBTest, public ::testing::WithParamInterface<RankCase> {};

TEST_P(RankingTest, GetPosForOutputPicksTheBestCandidate) {
  // Each row gets checksum 5, so the check on CheckSum below shows that the checksum is read from
  // a row together with the position.
  for (const StoredRow& r : GetParam().rows) InsertFileRow(r.dev, r.inode, r.parent, r.output, r.pos, r.timestamp, 5);
  auto store = Open();
  ASSERT_TRUE(store);
  auto p = store->GetPosForOutput(GetParam().asked, GetParam().output);
  ASSERT_TRUE(p) << p.error().Message();
  if (!GetParam().wantPos) {
    EXPECT_FALSE(p->Found);
    // A miss is a success with a default point: no position or checksum of a rejected candidate
    // may leak into it.
    EXPECT_EQ(*p, FileAckPoint{});
  } else {
    EXPECT_TRUE(p->Found);
    EXPECT_EQ(p->Pos, *GetParam().wantPos);
    EXPECT_EQ(p->CheckSum, 5u);
  }
}

// Gives the NULL output a readable name in the case rows below.
const std::optional<std::string> kNull;

// The cases go down the ranking one criterion at a time, with the losing row made better on the
// criteria below it. In AskedOutputBeforeAskedParent the first row has parent 0 and time 100, the
// second the asked parent 3 and time 200; the first still wins with position 10, because its
// output is the asked one and the other's is NULL. The cases with a single row settle which rows
// are candidates at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, RankingTest,
    ::testing::Values(
        RankCase{"NoRow", {}, {1, 2, 3}, "splunk", std::nullopt},
        RankCase{"AskedOutputBeforeNewerNullOutput",
                 {{1, 2, 3, "splunk", 10, 100}, {1, 2, 3, kNull, 20, 200}}, {1, 2, 3}, "splunk", 10},
        RankCase{"AskedOutputBeforeNewerDevnull",
                 {{1, 2, 3, "splunk", 10, 100}, {1, 2, 3, "devnull", 20, 200}}, {1, 2, 3}, "splunk", 10},
        RankCase{"NullOutputIsFoundForAnyOutput", {{1, 2, 3, kNull, 20, 200}}, {1, 2, 3}, "es", 20},
        RankCase{"DevnullOutputIsFoundForAnyOutput", {{1, 2, 3, "devnull", 20, 200}}, {1, 2, 3}, "es", 20},
        RankCase{"AnotherOutputIsNeverFound", {{1, 2, 3, "splunk", 10, 100}}, {1, 2, 3}, "es", std::nullopt},
        RankCase{"AskedParentBeforeNewerParentZero",
                 {{1, 2, 3, "splunk", 10, 100}, {1, 2, 0, "splunk", 20, 200}}, {1, 2, 3}, "splunk", 10},
        RankCase{"ParentZeroIsFoundInAnyDirectory", {{1, 2, 0, "splunk", 20, 200}}, {1, 2, 9}, "splunk", 20},
        RankCase{"AnotherDirectoryIsNeverFound", {{1, 2, 4, "splunk", 10, 100}}, {1, 2, 3}, "splunk",
                 std::nullopt},
        RankCase{"AskedOutputBeforeAskedParent",
                 {{1, 2, 0, "splunk", 10, 100}, {1, 2, 3, kNull, 20, 200}}, {1, 2, 3}, "splunk", 10},
        RankCase{"AmongEqualRowsTheNewest",
                 {{1, 2, 3, kNull, 10, 100}, {1, 2, 3, "devnull", 20, 200}}, {1, 2, 3}, "splunk", 20},
        RankCase{"AmongEqualRowsOfOneSecondTheLowestPosition",
                 {{1, 2, 3, kNull, 30, 100}, {1, 2, 3, "devnull", 20, 100}}, {1, 2, 3}, "splunk", 20},
        RankCase{"AnotherDeviceIsNeverFound", {{7, 2, 3, "splunk", 10, 100}}, {1, 2, 3}, "splunk", std::nullopt},
        RankCase{"AnotherInodeIsNeverFound", {{1, 5, 3, "splunk", 10, 100}}, {1, 2, 3}, "splunk", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- writing -----------------------------------------------------------------

TEST_F(AckDBTest, SaveThenGetRoundTripsEveryField) {
  auto store = Open();
  // Three different values, so that a mix-up of device, inode and parent hash would show; as
  // signed integers they are -1, -2 and -3.
  const FileID id{kMax, kMax - 1, kMax - 2};
  const FileAckPoint p{.Pos = 1 << 20, .CheckSum = kMax, .Prefix = kMax - 7, .State = RowState::kOpen};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", p));
  auto got = store->GetPosForOutput(id, "splunk");
  ASSERT_TRUE(got) << got.error().Message();
  // Found is set by the look-up and is no part of what was saved, hence the adjusted copy for the
  // comparison.
  FileAckPoint want = p;
  want.Found = true;
  EXPECT_EQ(*got, want);
  // Unsigned values are stored as the signed integers with the same bits.
  EXPECT_EQ(Quote("SELECT dev || ' ' || inode || ' ' || checksum || ' ' || containerid FROM ack"),
            "'-1 -2 -1 '");
  // The time of a row is the store's clock at the save; the caller's point carries none.
  EXPECT_EQ(Int("SELECT timestamp FROM ack"), kStart);
}

// Forgetting a gone file leaves no row that a look-up of its identity and
// output could find, and only those go.
TEST_F(AckDBTest, ForgetDropsEveryRowALookUpCouldAnswerAndNoOther) {
  // Six rows go in. Three can answer a look-up of this identity for "splunk": the exact one, the
  // NULL output with parent 0, and the "devnull" one. If Forget left either wildcard, the next
  // look-up would fall back to it and resume at 400 or 300.
  auto store = Open();
  const FileID id{7, 42, 99};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 500, .CheckSum = 1}));
  InsertFileRow(7, 42, 0, std::nullopt, 400, kStart, 1);  // saved without folder or output
  InsertFileRow(7, 42, 99, "devnull", 300, kStart, 1);
  ASSERT_TRUE(store->SavePosForOutput(id, "elasticsearch", {.Pos = 600, .CheckSum = 1}));
  ASSERT_TRUE(store->SavePosForOutput({7, 43, 99}, "splunk", {.Pos = 700, .CheckSum = 1}));
  ASSERT_TRUE(store->SavePosForOutput({7, 42, 98}, "splunk", {.Pos = 800, .CheckSum = 1}));
  ASSERT_TRUE(store->GetPosForOutput(id, "splunk")->Found);

  ASSERT_TRUE(store->Forget(id, "splunk"));
  EXPECT_FALSE(store->GetPosForOutput(id, "splunk")->Found);
  EXPECT_EQ(store->GetPosForOutput(id, "elasticsearch")->Pos, 600) << "another output keeps its own";
  EXPECT_EQ(store->GetPosForOutput({7, 43, 99}, "splunk")->Pos, 700) << "another inode";
  EXPECT_EQ(store->GetPosForOutput({7, 42, 98}, "splunk")->Pos, 800) << "another folder";
  // The six rows less the three forgotten; the count also catches a leftover row that the look-ups
  // above would not reach.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 3);
}

TEST_F(AckDBTest, StateAndPrefixZeroAreStoredAsNull) {
  auto store = Open();
  // Prefix and State are left at their defaults here, and NULL rather than a number has to stand
  // for "not known".
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 5, .CheckSum = 6}));
  EXPECT_EQ(Quote("SELECT readstate FROM ack"), "NULL");
  EXPECT_EQ(Quote("SELECT prefixsum FROM ack"), "NULL");
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk",
                                      {.Pos = 7, .CheckSum = 6, .Prefix = 9, .State = RowState::kSettled}));
  EXPECT_EQ(Quote("SELECT readstate FROM ack"), "2");
  EXPECT_EQ(Quote("SELECT prefixsum FROM ack"), "9");
  // The second save has the same identity and output, so it replaces the row instead of adding
  // one. Its new state and prefix take the place of the NULLs.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 1);
}

TEST_F(AckDBTest, NewestSaveWinsWhateverItsPosition) {
  auto store = Open();
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 900, .CheckSum = 6}));
  // Moves the clock so that the second save has a time of its own, kStart + 1. The position goes
  // down from 900 to 100, as for a file that was truncated, and must not be held back by the
  // higher one.
  clock_.Advance(1s);
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 100, .CheckSum = 8}));
  auto got = store->GetPosForOutput({1, 2, 3}, "splunk");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Pos, 100);
  EXPECT_EQ(got->CheckSum, 8u);
  EXPECT_EQ(Int("SELECT timestamp FROM ack"), kStart + 1);
}

TEST_F(AckDBTest, AStoredStateOtherThanOpenOrSettledReadsAsUnknown) {
  // The last argument is the stored readstate; 7 is neither of the two known states.
  InsertFileRow(1, 2, 3, "splunk", 10, 100, 5, 7);
  auto store = Open();
  auto got = store->GetPosForOutput({1, 2, 3}, "splunk");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->State, RowState::kUnknown);
  // SQLite accepts text in a column that normally holds numbers. The look-up has to read it as
  // unknown, not fail, or the position in the same row would be lost with it.
  Exec("UPDATE ack SET readstate = 'open'");
  got = store->GetPosForOutput({1, 2, 3}, "splunk");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, RowState::kUnknown);
}

TEST_F(AckDBTest, WithoutDevIDAndParentHashAFileIsFoundUnderAnyDeviceAndDirectory) {
  // With both options set, device and parent hash are replaced by 0 on the way in and again on
  // each look-up. The save under {11, 42, 77} and the question for {99, 42, 12345} therefore both
  // come down to {0, 42, 0}.
  auto store = Open({.WithoutParentDirHash = true, .WithoutDevID = true});
  ASSERT_TRUE(store->SavePosForOutput({11, 42, 77}, "splunk", {.Pos = 5, .CheckSum = 6}));
  EXPECT_EQ(Quote("SELECT dev || ' ' || inode || ' ' || parentdirhash FROM ack"), "'0 42 0'");
  auto got = store->GetPosForOutput({99, 42, 12345}, "splunk");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Pos, 5);
  EXPECT_FALSE(store->KeepsDirectories());
  // These three work within one directory, which cannot be told apart once the parent hash is
  // stored as 0. They refuse with an error, so that a caller does not take the answer for "nothing
  // found".
  EXPECT_TRUE(core::Is(store->FindByContent({99, 42, 1}, "splunk", 6).error(), ErrNoDirectories));
  EXPECT_TRUE(core::Is(store->LastSaved({99, 42, 1}, "splunk", {}).error(), ErrNoDirectories));
  EXPECT_TRUE(core::Is(store->LeftOpen({99, 42, 1}, "splunk").error(), ErrNoDirectories));
}

TEST_F(AckDBTest, ATableWithoutTheOptionalColumnsWorksWithoutStatesAndPrefixes) {
  // The columns must go before Open, since the store decides at construction which of them its
  // statements name.
  Exec("ALTER TABLE ack DROP COLUMN readstate");
  Exec("ALTER TABLE ack DROP COLUMN prefixsum");
  Exec("ALTER TABLE ack DROP COLUMN tailsum");
  auto store = Open();
  EXPECT_FALSE(store->KeepsStates());
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk",
                                      {.Pos = 5, .CheckSum = 6, .Prefix = 7, .State = RowState::kOpen}));
  auto got = store->GetPosForOutput({1, 2, 3}, "splunk");
  ASSERT_TRUE(got) << got.error().Message();
  // Prefix 7 and the open state were handed in but have no column. The save succeeds without them
  // and they read back as defaults; position and checksum are unaffected.
  EXPECT_EQ(*got, (FileAckPoint{.Pos = 5, .CheckSum = 6, .Found = true}));
  // Without readstate the state operations report ErrNoStates, which callers can tell from an
  // empty list of rows.
  EXPECT_TRUE(core::Is(store->LeftOpen({1, 2, 3}, "splunk").error(), ErrNoStates));
  EXPECT_TRUE(core::Is(store->Settle(Row{}, "splunk", false).error(), ErrNoStates));
}

// Which optional columns the store finds, each on its own.
struct OptionalColumnsCase {
  std::string name;
  // Names of the columns taken out of the table before the store opens.
  std::vector<std::string> dropped;
  bool states, prefixes;
  // True by default, so that the cases which keep the tailsum column need not mention it.
  bool tails = true;
};

class OptionalColumnsTest : public AckDBTest, public ::testing::WithParamInterface<OptionalColumnsCase> {};

TEST_P(OptionalColumnsTest, TheStoreUsesTheColumnsTheTableHas) {
  // Every case saves the same point afterwards, so a difference in what reads back comes from the
  // columns dropped here.
  for (const std::string& c : GetParam().dropped) Exec("ALTER TABLE ack DROP COLUMN " + c);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->KeepsStates(), GetParam().states);
  // The save has to succeed whichever columns are gone; a statement naming a missing column could
  // not even be prepared.
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk",
                                      {.Pos = 5, .CheckSum = 6, .Prefix = 7, .Tail = 8, .State = RowState::kOpen}));
  auto got = store->GetPosForOutput({1, 2, 3}, "splunk");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Prefix, GetParam().prefixes ? 7u : 0u);
  // A table of an older version keeps no tail checksum: its rows read 0,
  // which keeps the first bytes' rule at a start.
  EXPECT_EQ(got->Tail, GetParam().tails ? 8u : 0u);
  EXPECT_EQ(got->State, GetParam().states ? RowState::kOpen : RowState::kUnknown);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionalColumnsTest,
                         ::testing::Values(OptionalColumnsCase{"Both", {}, true, true},
                                           OptionalColumnsCase{"NoStates", {"readstate"}, false, true},
                                           OptionalColumnsCase{"NoPrefixes", {"prefixsum"}, true, false},
                                           OptionalColumnsCase{"Neither", {"readstate", "prefixsum"}, false, false},
                                           OptionalColumnsCase{"NoTails", {"tailsum"}, true, true, false},
                                           OptionalColumnsCase{"NoneOfThem", {"readstate", "prefixsum", "tailsum"},
                                                               false, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AckDBTest, ConstructionFailsWhenTheTableIsMissing) {
  Exec("DROP TABLE ack");
  // The search for the optional columns does not fail on a missing table; the error first comes
  // from preparing the statements, which is why the message begins with that step.
  auto s = NewAckDB(db_, {.clock = &clock_});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("db: prepare: "));
}

TEST_F(AckDBTest, ConstructionRefusesABadTTLBeforeTouchingTheDatabase) {
  (void)db_.Close();  // nothing may be asked of it
  // On a closed handle a statement would fail with a database error. Getting the TTL message
  // instead shows that the options are checked first.
  auto s = NewAckDB(db_, {.TTL = 59s});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "db: the cleanup TTL 59s is below the minimum of 1m0s");
  s = NewAckDB(db_, {.TTL = -1s});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "db: the cleanup TTL -1s is negative; zero disables the cleanup");
}

TEST_F(AckDBTest, ConstructionAcceptsZeroAndOneMinuteTTLs) {
  // The two edges of the accepted range: zero, which turns the cleanup off, and the minimum of one
  // minute. Each store is closed before the next opens on the same handle.
  for (core::Duration ttl : {0s, 60s}) {
    auto s = NewAckDB(db_, {.TTL = ttl, .clock = &clock_});
    ASSERT_TRUE(s) << s.error().Message();
    (void)(*s)->Close();
  }
}

// ---- look-ups by content and save time ------------------------------------------

TEST_F(AckDBTest, FindByContentFindsAnotherInodeOfTheDirectoryWithTheChecksum) {
  auto store = Open();
  InsertFileRow(1, 2, 3, "splunk", 10, 100, 55);   // the asked inode itself
  InsertFileRow(1, 4, 3, "splunk", 20, 100, 55);   // same directory
  InsertFileRow(1, 5, 0, kNull, 30, 300, 55);      // no directory, wildcard output, newer
  InsertFileRow(1, 6, 9, "splunk", 40, 900, 55);   // another directory
  InsertFileRow(2, 7, 3, "splunk", 50, 900, 55);   // another device
  InsertFileRow(1, 8, 3, "splunk", 60, 900, 56);   // another checksum
  Exec("INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) "
       "VALUES(1, 9, 3, 'c1', 'splunk', 70, 900, 55)");  // not a file row
  // Two rows qualify, inode 4 at position 20 and inode 5 at position 30. Inode 5 is newer, 300
  // against 100, but its output is only a wildcard, so the exact output of inode 4 wins.
  auto got = store->FindByContent({1, 2, 3}, "splunk", 55);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (FileAckPoint{.Pos = 20, .CheckSum = 55, .Found = true}));
  // For another output only the wildcard row qualifies.
  got = store->FindByContent({1, 2, 3}, "es", 55);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Pos, 30);
  // Never the asked inode's own row.
  Exec("DELETE FROM ack WHERE inode != 2");
  got = store->FindByContent({1, 2, 3}, "splunk", 55);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Found);
}

TEST_F(AckDBTest, FindByContentWithChecksumZeroFindsNothing) {
  // This row would match on plain equality of checksums. Zero has to be treated as "no checksum",
  // or files without one would be taken for each other.
  InsertFileRow(1, 4, 3, "splunk", 20, 100, 0);
  auto store = Open();
  auto got = store->FindByContent({1, 2, 3}, "splunk", 0);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Found);
}

TEST_F(AckDBTest, LastSavedIsTheNewestOtherFileOfTheDirectory) {
  auto store = Open();
  const FileID asked{1, 2, 3};
  // The result has two layers: an error when the look-up fails, and an empty optional when it
  // worked but the directory has no other saved file.
  auto none = store->LastSaved(asked, "splunk", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  InsertFileRow(1, 4, 3, "splunk", 1, 100, 1);
  InsertFileRow(1, 4, 3, kNull, 1, 500, 1);      // newer wildcard of inode 4: the exact row counts
  InsertFileRow(1, 5, 3, "devnull", 1, 200, 1);  // inode 5 only has a wildcard row
  InsertFileRow(1, 6, 0, "splunk", 1, 900, 1);   // parent 0: not counted
  InsertFileRow(1, 7, 3, "splunk", 1, 950, 1);   // known: not counted
  InsertFileRow(1, 8, 3, "es", 1, 990, 1);       // another output
  InsertFileRow(2, 9, 3, "splunk", 1, 990, 1);   // another device
  Exec("INSERT INTO ack(dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) "
       "VALUES(1, 10, 3, '', 'splunk', 1, NULL, 1)");  // no timestamp
  // The first entry differs from inode 7's row in the parent hash and must still exclude it, so
  // known files are matched by device and inode. Otherwise the row's time of 950 would win.
  const std::unordered_set<FileID> known = {{1, 7, 12345}, {2, 4, 3}};
  auto got = store->LastSaved(asked, "splunk", known);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  // Inode 4 counts with its exact row, 100, not with its newer wildcard of 500; inode 5 has only
  // its wildcard, 200. The newest of these per-file times is 200.
  EXPECT_EQ(**got, core::WallTime(200s));
}

TEST_F(AckDBTest, LastSavedTakesTheNewerOfTwoRowsOfEqualExactness) {
  auto store = Open();
  // NULL and "devnull" are equally inexact matches, so within this one file only the time decides,
  // and 400 beats 300.
  InsertFileRow(1, 4, 3, kNull, 1, 300, 1);
  InsertFileRow(1, 4, 3, "devnull", 1, 400, 1);
  auto got = store->LastSaved({1, 2, 3}, "splunk", {});
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, core::WallTime(400s));
}

// The look-ups of a reader's start run on the store's read-only handle:
// while a transaction holds the single connection of the writes (a save
// whose write hangs), they answer at once with the rows last committed.
TEST_F(AckDBTest, LookUpsAnswerWithTheCommittedRowsWhileAWriteHoldsTheConnection) {
  // The second handle gets a configuration name of its own, which the end of the test removes
  // again.
  const std::string readConfig = config_ + " look-ups";
  auto reads = database::New(true, path_.string(), readConfig);
  ASSERT_TRUE(reads) << reads.error().Message();
  auto opened = NewAckDB(db_, {.clock = &clock_}, *reads);
  ASSERT_TRUE(opened) << opened.error().Message();
  SQLiteAckDB& store = **opened;
  const FileID id{1, 2, 3};
  ASSERT_TRUE(store.SavePosForOutput(id, "splunk", {.Pos = 10, .CheckSum = 55}));
  InsertFileRow(1, 4, 3, "splunk", 20, 100, 55);  // another file of the folder, same first bytes

  // From here to the commit the transaction occupies the only connection of db_. Anything else
  // asked of db_ in between would wait for it.
  auto tx = db_.Begin(core::Background());
  ASSERT_TRUE(tx) << tx.error().Message();
  // Changes every value the three look-ups depend on. A look-up that saw the uncommitted rows
  // would give position 99, find nothing for checksum 55, or report the time 900.
  ASSERT_TRUE(tx->Exec(core::Background(), "UPDATE ack SET pos = 99, checksum = 77, timestamp = 900"));
  struct answers {
    core::Result<FileAckPoint> pos, found;
    core::Result<std::optional<core::WallTime>> last;
  };
  // Runs on another thread, so that a look-up that blocks shows up as a timeout and does not hang
  // the test itself.
  auto looked = std::async(std::launch::async, [&] {
    return answers{.pos = store.GetPosForOutput(id, "splunk"),
                   .found = store.FindByContent(id, "splunk", 55),
                   .last = store.LastSaved(id, "splunk", {id})};
  });
  const bool answered = looked.wait_for(30s) == std::future_status::ready;
  // The commit has to come before the check of `answered`. A failing ASSERT returns from the test,
  // and the destructor of a std::async future waits for its task; a look-up still waiting for this
  // transaction would then never end.
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(answered) << "a look-up waited for the write's connection";
  const answers a = looked.get();
  ASSERT_TRUE(a.pos) << a.pos.error().Message();
  EXPECT_EQ(a.pos->Pos, 10);
  EXPECT_EQ(a.pos->CheckSum, 55u);
  ASSERT_TRUE(a.found) << a.found.error().Message();
  EXPECT_EQ(a.found->Pos, 20);
  ASSERT_TRUE(a.last) << a.last.error().Message();
  ASSERT_TRUE(*a.last);
  EXPECT_EQ(**a.last, core::WallTime(100s));

  // Once committed, the look-ups see the write.
  auto after = store.GetPosForOutput(id, "splunk");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Pos, 99);
  ASSERT_TRUE(store.Close());
  // The store was given a copy of this handle, and closing that copy has closed this one too.
  EXPECT_FALSE(reads->Ping(core::Background())) << "Close closes the look-ups' handle";
  cdb::RemoveConfiguration(readConfig);
}

// ---- journal positions -----------------------------------------------------------

TEST_F(AckDBTest, JournalPositionsAreKeptPerContainerAndOutput) {
  auto store = Open();
  auto none = store->GetJournaldPosForOutput("c1", "splunk");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, JournaldPos{});

  // A row for another output comes first, to show that sharing the container is not enough for a
  // match.
  ASSERT_TRUE(store->SaveJournaldPosForOutput("c1", "es", "boot-es", 1, 2));
  none = store->GetJournaldPosForOutput("c1", "splunk");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, JournaldPos{}) << "rows of other outputs are not wildcards";

  // "devnull" is a wildcard for journal rows as it is for file rows, so "splunk" now gets an
  // answer without a row of its own.
  ASSERT_TRUE(store->SaveJournaldPosForOutput("c1", "devnull", "boot-any", 3, 4));
  auto got = store->GetJournaldPosForOutput("c1", "splunk");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (JournaldPos{"boot-any", 3, 4}));

  // The exact output now outranks the "devnull" row that is still in the table. The two counters
  // near the unsigned maximum must also survive the signed columns.
  ASSERT_TRUE(store->SaveJournaldPosForOutput("c1", "splunk", "boot-1", kMax, kMax - 1));
  got = store->GetJournaldPosForOutput("c1", "splunk");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (JournaldPos{"boot-1", kMax, kMax - 1}));
  // Journal positions live in the same table as file positions: device, inode and parent hash are
  // 0, and the container id is what tells them apart.
  EXPECT_EQ(Quote("SELECT dev || ' ' || inode || ' ' || parentdirhash || ' ' || timestamp FROM ack WHERE output = "
                  "'splunk'"),
            "'0 0 0 " + std::to_string(kStart) + "'");
  EXPECT_EQ(store->GetJournaldPosForOutput("c2", "splunk").value(), JournaldPos{});
}

// ---- closing -----------------------------------------------------------------------

// Descriptors of this process open on path.
int openDescriptors(const fs::path& path) {
  // Counts the links under /proc/self/fd whose target is exactly `path`, so the write-ahead log
  // and shared-memory files beside it do not count. The path must be in the absolute, resolved
  // form that the kernel reports. An unreadable /proc gives 0, so a caller should first see a
  // count above 0 before it trusts a 0.
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    auto target = fs::read_symlink(e.path(), rec);
    // A descriptor can be closed between listing and reading it; its link then fails to resolve
    // and is skipped.
    if (!rec && target == path) ++n;
  }
  return n;
}

TEST_F(AckDBTest, CloseStopsTheTasksWritesALastHeartbeatAndFinalizesTheStatements) {
  // Captures from before Open at debug level, since the message counted below is a debug one.
  testsupport::LogCapture logs(kDebug);
  auto store = Open({.TTL = 60s, .Completeness = true});
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 5, .CheckSum = 6}));
  // Both tasks are asleep on the clock once the heartbeat after the write is due.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  clock_.Advance(3s);
  // The heartbeat is written on its own task, so the new value is polled for.
  ASSERT_TRUE(Eventually([&] { return Setting("rotated.compressed.alive") == kStart + 3; }));
  clock_.Advance(4s);
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(logs.Count("DEBUG", "got a signal to close the background job"), 1);
  EXPECT_EQ(Setting("rotated.compressed.alive"), kStart + 7) << "the last heartbeat carries the shutdown time";
  // No task still sleeps on the clock: Close has ended both before it returned.
  EXPECT_EQ(clock_.Waiters(), 0u);

  // Nothing runs any more: not the cleanup, not a heartbeat, not a statement.
  clock_.Advance(1h);
  EXPECT_EQ(Setting("rotated.compressed.alive"), kStart + 7);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 1);
  // Saving position 9 must fail and leave the row at 5, which the SQL query further down confirms.
  EXPECT_TRUE(core::Is(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 9}).error(), ErrClosed));
  EXPECT_TRUE(core::Is(store->GetPosForOutput({1, 2, 3}, "splunk").error(), ErrClosed));
  EXPECT_TRUE(core::Is(store->Touch({7, 7, 7}).error(), ErrClosed));
  EXPECT_TRUE(core::Is(store->SaveJournaldPosForOutput("c", "splunk", "b", 1, 2).error(), ErrClosed));
  EXPECT_TRUE(core::Is(store->GetJournaldPosForOutput("c", "splunk").error(), ErrClosed));
  EXPECT_TRUE(core::Is(store->FindByContent({1, 9, 3}, "splunk", 6).error(), ErrClosed));
  EXPECT_TRUE(core::Is(store->LastSaved({1, 9, 3}, "splunk", {}).error(), ErrClosed));
  // Hold and Incomplete return nothing, so that they do nothing after Close can only be seen from
  // the unchanged row and marker.
  store->Hold({8, 8, 8});
  store->Incomplete("after close");
  EXPECT_EQ(Int("SELECT pos FROM ack"), 5);
  EXPECT_EQ(Setting("rotated.compressed.alive"), kStart + 7);

  // A second Close is harmless and stops nothing twice.
  EXPECT_TRUE(store->Close());
  EXPECT_EQ(logs.Count("DEBUG", "got a signal to close the background job"), 1);

  // With every statement finalized the connection really closes, leaving no
  // descriptor on the file.
  ASSERT_GT(openDescriptors(path_), 0);
  ASSERT_TRUE(db_.Close());
  EXPECT_EQ(openDescriptors(path_), 0);
}

TEST_F(AckDBTest, ClosingWhileOthersWriteLosesNoAcknowledgedSave) {
  auto store = Open({.Completeness = true});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Sized once at construction, because atomics can be neither copied nor moved by a growing
  // vector.
  std::vector<std::atomic<std::int64_t>> lastSaved(8);
  // -1 stands for "nothing saved yet", as 0 is the first position each writer saves.
  for (auto& p : lastSaved) p = -1;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (std::int64_t pos = 0; !stop.load(); ++pos) {
        // A writer ends at its first failed save, which Close brings about, and records a position
        // only after its save reported success.
        if (!store->SavePosForOutput({1, static_cast<std::uint64_t>(w), 3}, "splunk", {.Pos = pos})) return;
        lastSaved[w] = pos;
      }
    });
  }
  // Waits until each writer has saved position 3 or beyond, so that Close really meets a stream of
  // saves.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : lastSaved)
      if (p.load() < 3) return false;
    return true;
  }));
  ASSERT_TRUE(store->Close());
  stop = true;
  for (auto& t : writers) t.join();
  for (int w = 0; w < 8; ++w)
    EXPECT_EQ(Int("SELECT pos FROM ack WHERE inode = " + std::to_string(w)), lastSaved[w].load()) << "writer " << w;
}

// ---- a busy database ---------------------------------------------------------------

// The sqlite3 tool holding the write lock of the database in another
// process until it is killed.
class LockHolder {
 public:
  LockHolder(const fs::path& db, const fs::path& dir) : marker_(dir / "locked") {
    // The tool runs its arguments in order: it takes the write lock, changes every position
    // without committing, and only then creates the marker file. Once the marker exists, the lock
    // is held.
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/usr/bin/sqlite3", db.string(), "BEGIN IMMEDIATE;", "UPDATE ack SET pos = pos + 1000;",
        ".shell touch '" + marker_.string() + "'",
        // Keeps the transaction open without a child to leave behind.
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c;"});
  }
  // Polls for the marker and gives false if it does not appear in time, so a test can stop before
  // it draws conclusions from a lock nobody holds.
  bool Locked() const {
    return Eventually([&] { return fs::exists(marker_); });
  }
  void Kill() {
    // SIGKILL leaves the tool no chance to commit or clean up. Waiting for its end matters,
    // because the system drops its file locks only when the process is gone.
    proc_->Signal(SIGKILL);
    (void)proc_->Wait(10s);
  }

 private:
  fs::path marker_;
  std::unique_ptr<testsupport::Process> proc_;
};

TEST_F(AckDBTest, AnotherProcessHoldingTheDatabaseFailsWritesButLosesNoPosition) {
  // A short busy timeout, so that a save against the held lock gives up after about 50 ms.
  ReopenWithBusyTimeout(50ms);
  auto store = Open();
  const FileID id{1, 2, 3};
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 100, .CheckSum = 6}));

  LockHolder holder(path_, dir_.path());
  ASSERT_TRUE(holder.Locked());
  auto r = store->SavePosForOutput(id, "splunk", {.Pos = 200, .CheckSum = 6});
  ASSERT_FALSE(r);
  EXPECT_TRUE(cdb::Is(r.error(), cdb::Error{cdb::kCodeBusy})) << r.error().Message();
  EXPECT_TRUE(store->Touch(id)) << "queued for the background task, whose write fails";
  // Readers are not held up by the other writer, and see the last commit.
  auto got = store->GetPosForOutput(id, "splunk");
  ASSERT_TRUE(got) << got.error().Message();
  // The other process has added 1000 to the position in its open transaction; 1100 here would mean
  // an uncommitted read.
  EXPECT_EQ(got->Pos, 100);

  // The other process dies with its transaction open: it is rolled back,
  // and the store writes again.
  holder.Kill();
  ASSERT_TRUE(store->SavePosForOutput(id, "splunk", {.Pos = 300, .CheckSum = 6}));
  got = store->GetPosForOutput(id, "splunk");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Pos, 300);
  EXPECT_TRUE(store->Touch(id)) << "a failed touch is queued again at once";
}

// ---- batches ---------------------------------------------------------------------

// Points of `n` files of one folder saved at `pos`, each with a record of
// the largest size a reader stores.
struct Batch {
  // Builds points that vary in what may be stored as NULL. Point 0 has no prefix and is settled,
  // point 1 has prefix 1 and is open, point 3 has prefix 3 and is settled. A batch that carried a
  // value over from one point to the next would not read back right.
  Batch(int n, std::int64_t pos) {
    for (int i = 0; i < n; ++i) {
      ids.push_back({7, static_cast<std::uint64_t>(1000 + i), 99});
      std::string lines(600, '\0');
      // Binary content, with zero bytes and bytes above 127: for point 0 it begins 0, 131, 6. Each
      // point's record is shifted by its index, so up to 256 of them all differ.
      for (size_t b = 0; b < lines.size(); ++b) lines[b] = static_cast<char>((b * 131 + static_cast<size_t>(i)) & 0xff);
      points.push_back({.Pos = pos + i,
                        .CheckSum = kMax - static_cast<std::uint64_t>(i),
                        .Prefix = i % 2 == 0 ? 0 : static_cast<std::uint64_t>(i),
                        .Lines = std::move(lines),
                        .State = i % 3 == 0 ? RowState::kSettled : RowState::kOpen});
    }
    // A second loop on purpose: the saves hold pointers into `ids` and `points`, and a push_back
    // to either could move the elements and leave the pointers dangling.
    for (int i = 0; i < n; ++i) saves.push_back({&ids[i], i % 2 == 0 ? "splunk" : "elasticsearch", &points[i]});
  }
  std::vector<FileID> ids;
  std::vector<FileAckPoint> points;
  // Points into the two vectors above, so it is valid only while they live and stay unchanged in
  // size.
  std::vector<PointSave> saves;
};

// The largest round a saver hands over: every point reads back as saved,
// as a save of its own would have left it.
TEST_F(AckDBTest, ABatchOfTheLargestRoundWritesEveryPointAsItsOwnSaveWould) {
  auto store = Open();
  for (int n : {1, 2, 256}) {
    SCOPED_TRACE(n);
    // Each size starts from an empty table, so that the row count below must equal n.
    Exec("DELETE FROM ack");
    Batch b(n, 1 << 20);
    const std::vector<core::Result<void>> r = store->SavePosesForOutput(b.saves);
    ASSERT_EQ(r.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(r[i]) << i << ": " << r[i].error().Message();
      auto got = store->GetPosForOutput(b.ids[i], b.saves[i].Output);
      ASSERT_TRUE(got) << got.error().Message();
      FileAckPoint want = b.points[i];
      want.Found = true;
      EXPECT_EQ(*got, want) << i;
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), n);
    EXPECT_EQ(Int("SELECT MIN(timestamp) FROM ack"), kStart);
  }
  // A batch replaces what a batch wrote.
  Batch later(256, 5 << 20);
  for (const core::Result<void>& r : store->SavePosesForOutput(later.saves)) ASSERT_TRUE(r);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 256);
  EXPECT_EQ(Int("SELECT MIN(pos) FROM ack"), 5 << 20);
}

// While another process holds the database, a batch fails as each of its
// saves would alone, and none of its points replaces the one before; once
// the holder is gone the same batch writes them all.
TEST_F(AckDBTest, ABatchWhileAnotherProcessHoldsTheDatabaseTellsEverySaveFailedAndKeepsTheirPoints) {
  ReopenWithBusyTimeout(50ms);
  auto store = Open();
  Batch before(3, 100);
  for (const core::Result<void>& r : store->SavePosesForOutput(before.saves)) ASSERT_TRUE(r);

  LockHolder holder(path_, dir_.path());
  ASSERT_TRUE(holder.Locked());
  Batch b(3, 200);
  const std::vector<core::Result<void>> r = store->SavePosesForOutput(b.saves);
  ASSERT_EQ(r.size(), 3u);
  // Each save must carry its own busy error, not just the first, since a caller decides save by
  // save what to write again.
  for (const core::Result<void>& one : r) {
    ASSERT_FALSE(one);
    EXPECT_TRUE(cdb::Is(one.error(), cdb::Error{cdb::kCodeBusy})) << one.error().Message();
  }
  holder.Kill();
  // Still 100, 101 and 102: neither the failed batch nor the killed process's uncommitted addition
  // has left a trace.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store->GetPosForOutput(b.ids[i], b.saves[i].Output)->Pos, 100 + i);

  for (const core::Result<void>& one : store->SavePosesForOutput(b.saves)) ASSERT_TRUE(one);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store->GetPosForOutput(b.ids[i], b.saves[i].Output)->Pos, 200 + i);
}

// A batch that comes when the completeness heartbeat is due writes both:
// the heartbeat, which needs the one connection, is not left waiting for
// the batch's transaction. Closed, the store fails every save of a batch.
TEST_F(AckDBTest, ABatchWhenTheHeartbeatIsDueWritesBothAndAClosedStoreFailsEverySave) {
  auto store = Open({.TTL = 60s, .Completeness = true});
  ASSERT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 5}));
  clock_.Advance(5s);
  Batch b(4, 10);
  for (const core::Result<void>& r : store->SavePosesForOutput(b.saves)) ASSERT_TRUE(r);
  // Read without polling, so the heartbeat must be in the table by the time the batch has
  // returned.
  EXPECT_EQ(Setting("rotated.compressed.alive"), kStart + 5);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack"), 5);

  ASSERT_TRUE(store->Close());
  Batch after(4, 50);
  const std::vector<core::Result<void>> r = store->SavePosesForOutput(after.saves);
  ASSERT_EQ(r.size(), 4u);
  for (const core::Result<void>& one : r) EXPECT_TRUE(core::Is(one.error(), ErrClosed));
  // 13 is the last position of the first batch, 10 + 3; the refused batch would have brought 50 to
  // 53.
  EXPECT_EQ(Int("SELECT MAX(pos) FROM ack"), 13);
}

TEST_F(AckDBTest, AWriteWaitsForAnotherConnectionWithinTheBusyTimeout) {
  auto store = Open();
  // A plain SQLite connection outside the store's handle, so the two compete for the lock of the
  // database file and not for the handle's connection.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO ack(dev, inode, parentdirhash, containerid, output, "
                                "pos, timestamp, checksum) VALUES(9, 9, 9, '', 'splunk', 1, 1, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    EXPECT_TRUE(store->SavePosForOutput({1, 2, 3}, "splunk", {.Pos = 42}));
    saved = true;
  });
  // The save waits on the lock for as long as the other transaction lasts.
  std::this_thread::sleep_for(100ms);
  // The save is still waiting: it must neither fail at once nor get past the lock. The commit that
  // follows releases it.
  EXPECT_FALSE(saved.load());
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  sqlite3_close(other);
  EXPECT_EQ(Int("SELECT pos FROM ack WHERE inode = 2"), 42);
  EXPECT_EQ(Int("SELECT pos FROM ack WHERE inode = 9"), 1);
}

TEST_F(AckDBTest, ManyTasksSaveAndReadAtOnce) {
  auto store = Open({.TTL = 60s, .Completeness = true});
  constexpr int kTasks = 16, kFiles = 20;
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        // Each task has a range of inodes to itself, for example 2005 for file 5 of task 2. With
        // fewer than 1000 files per task no two tasks share a row.
        const FileID id{1, static_cast<std::uint64_t>(t * 1000 + f), 3};
        store->Hold(id);
        for (int pos = 1; pos <= 5; ++pos) {
          if (!store->SavePosForOutput(id, "splunk", {.Pos = pos * 10, .CheckSum = 1})) ++failures;
          auto got = store->GetPosForOutput(id, "splunk");
          // Only this task writes the file, so the read must give exactly the position just saved;
          // an older one would mean the save was not yet visible to its own caller.
          if (!got || got->Pos != pos * 10) ++failures;
        }
        (void)store->Touch(id);
        store->Release(id);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 tasks with 20 files each make 320 rows, each at its last position 5 * 10. A missing row or
  // one left at an earlier position lowers the count.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ack WHERE pos = 50"), kTasks * kFiles);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
