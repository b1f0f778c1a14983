// The read side of the older store: opening tables, replaying logs, setting
// damaged logs aside and cleaning up after interrupted compactions.
#include "core/database/legacy/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/legacy/files.h"
#include "core/database/legacy/store_testutil.h"
#include "core/metrics/metrics.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::core::database::legacy {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

const Configuration kReadOnly{.CompactAt = 1 << 20, .ReadOnly = true};
// The limit of 1 MiB lies far above the logs written here, so the compactions seen in these tests
// come from opening a table, not from the log's size.
const Configuration kWritable{.CompactAt = 1 << 20};

// Counters are looked up by name and outlive a single test, so the tests compare the value before
// and after instead of expecting a fixed number.
std::int64_t counter(const char* name) { return metrics::GetCounter(name, "")->Get().Value; }

// Gives each test its own directory. A store opened in a test body is destroyed before dir_, so
// its tables are closed while their files still exist.
class StoreReadTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed open is
  // therefore reported here and yields null.
  std::unique_ptr<DB> Open(Configuration c) {
    auto db = OpenWithConfiguration(dir_.path().string(), c);
    EXPECT_TRUE(db) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : nullptr;
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  testsupport::TempDir dir_;
};

// Opening a store just looks at the path. Even a writable one leaves the lone log as it was and
// makes no meta.tbl, since that work belongs to GetTable().
TEST_F(StoreReadTest, OpeningTouchesNothingAndNeedsADirectory) {
  WriteFile(Path("meta.tbl.l"), kVersion + Put(Value::Byte(1), Value::String("x")));
  auto db = Open(kWritable);
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"meta.tbl.l"});

  auto missing = OpenWithConfiguration(Path("nope").string(), kWritable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + Path("nope").string() + ": no such file or directory");
  // stat() succeeds on a plain file, so this reaches the directory check and not the error of the
  // missing path above.
  auto file = OpenWithConfiguration(Path("meta.tbl.l").string(), kWritable);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "DB location should be a directory");
}

TEST_F(StoreReadTest, TableNamesAreLowerCaseLettersDigitsAndUnderscores) {
  auto db = Open(kReadOnly);
  // An upper-case letter, a hyphen, an empty name and two names with dots, the last of which would
  // otherwise lead out of the directory.
  for (const char* bad : {"Meta", "me-ta", "", "a.b", "../x"}) {
    auto t = db->GetTable(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message(), std::string("invalid table name ") + bad);
  }
  auto t = db->GetTable("file_ackdb2");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Name(), "file_ackdb2.tbl");
  auto again = db->GetTable("file_ackdb2");
  ASSERT_TRUE(again);
  // Compares pointers: the second call must return the table already open, not an equal copy.
  EXPECT_EQ(*again, *t);
}

// Covers three ways to have no rows: "a" holds a version byte alone, "b" has no bytes at all and
// "c" has no file. None of them counts as damage.
TEST_F(StoreReadTest, EmptyTableFilesOpenEmpty) {
  WriteFile(Path("a.tbl"), kVersion);
  WriteFile(Path("b.tbl"), "");
  auto db = Open(kReadOnly);
  for (const char* name : {"a", "b", "c"}) {
    auto t = db->GetTable(name);
    ASSERT_TRUE(t) << name;
    EXPECT_TRUE((*t)->GetAll().empty()) << name;
  }
}

// The table file gives 1 = "old", 2 = 7 and 3 = nil; the log then sets 1 to "new" and deletes 2.
// Key 3 has to remain, because a nil value is still a row and differs from a missing one.
TEST_F(StoreReadTest, TableFileAndLogAreReadInOrder) {
  WriteFile(Path("meta.tbl"), kVersion + Row(Value::Byte(1), Value::String("old")) +
                                  Row(Value::Byte(2), Value::Int64(7)) + Row(Value::Byte(3), Value::Nil()));
  WriteFile(Path("meta.tbl.l"), kVersion + Put(Value::Byte(1), Value::String("new")) + Del(Value::Byte(2)));
  auto db = Open(kReadOnly);
  auto t = db->GetTable("meta");
  ASSERT_TRUE(t);
  EXPECT_THAT((*t)->GetAll(), UnorderedElementsAre(KeyValuePair{Value::Byte(1), Value::String("new")},
                                                   KeyValuePair{Value::Byte(3), Value::Nil()}));
  EXPECT_EQ((*t)->Get(Value::Byte(1)), Value::String("new"));
  EXPECT_EQ((*t)->Get(Value::Byte(2)), std::nullopt);
  // The key's type is not part of the key.
  EXPECT_EQ((*t)->Get(Value::Bytes("\1")), Value::String("new"));
}

TEST_F(StoreReadTest, KeysWithEqualBytesAreOneRowAndTheLaterWins) {
  WriteFile(Path("t.tbl.l"),
            kVersion + Put(Value::String("a"), Value::Int64(1)) + Put(Value::Bytes("a"), Value::Int64(2)));
  auto db = Open(kReadOnly);
  auto t = db->GetTable("t");
  ASSERT_TRUE(t);
  // The later record replaces the whole pair, so the surviving key is the Bytes cell and not the
  // String one that came first.
  EXPECT_THAT((*t)->GetAll(), ElementsAre(KeyValuePair{Value::Bytes("a"), Value::Int64(2)}));
}

// The row for key 1 sits behind a version byte of 2 and must not show up, while the log's key 2
// must. The unreadable table file costs a warning, not the open.
TEST_F(StoreReadTest, TableFileOfAnotherVersionIsSkippedAndItsLogStillReplayed) {
  testsupport::LogCapture logs;
  WriteFile(Path("meta.tbl"), std::string(1, '\2') + Row(Value::Byte(1), Value::String("x")));
  WriteFile(Path("meta.tbl.l"), kVersion + Put(Value::Byte(2), Value::String("y")));
  auto db = Open(kReadOnly);
  auto t = db->GetTable("meta");
  ASSERT_TRUE(t);
  EXPECT_THAT((*t)->GetAll(), ElementsAre(KeyValuePair{Value::Byte(2), Value::String("y")}));
  EXPECT_EQ(logs.Count("WARN",
                       "failed to read all values from table file meta.tbl - unexpected file format version, relying "
                       "on write-ahead-log"),
            1)
      << logs.Text();
}

TEST_F(StoreReadTest, DamagedLogIsAppliedUpToTheDamageAndSetAside) {
  testsupport::LogCapture logs;
  // Three records on one key: put "first", delete, put "value". Read whole, they end in "value";
  // without the last one they end in no row, so the result shows exactly how far the replay got.
  const std::string log = kVersion + Put(Value::Byte(1), Value::String("first")) + Del(Value::Byte(1)) +
                          Put(Value::Byte(1), Value::String("value"));
  WriteFile(Path("meta.tbl.l"), log);
  {
    // The inner scope closes this store before the log is rewritten below. Being read-only, it has
    // left the log where it was.
    auto db = Open(kReadOnly);
    auto t = db->GetTable("meta");
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->Get(Value::Byte(1)), Value::String("value"));
  }

  // Cut in the middle of the last value cell.
  WriteFile(Path("meta.tbl.l"), log.substr(0, log.size() - 2));
  const std::int64_t corrupted = counter("db_corrupted_write_ahead_log_counter");
  const std::int64_t uncommitted = counter("db_uncommitted_write_ahead_log_counter");
  auto db = Open(kWritable);
  auto t = db->GetTable("meta");
  ASSERT_TRUE(t) << t.error().Message();
  // The put of "first" and the delete were applied, the cut put was not. Finding "first" here
  // would mean the delete was lost as well.
  EXPECT_EQ((*t)->Get(Value::Byte(1)), std::nullopt);
  EXPECT_EQ(counter("db_corrupted_write_ahead_log_counter"), corrupted + 1);
  // The damaged log counts in both counters, as corrupted and as one whose changes had not been
  // compacted.
  EXPECT_EQ(counter("db_uncommitted_write_ahead_log_counter"), uncommitted + 1);

  std::string aside;
  for (const std::string& n : Names(dir_.path()))
    if (n.starts_with("corrupted-")) aside = n;
  EXPECT_THAT(aside, MatchesRegex("corrupted-meta\\.tbl\\.l\\.[0-9]+"));
  // The file set aside keeps the damaged bytes unchanged, including the part that could not be
  // applied.
  EXPECT_EQ(FileBytes(Path(aside)), log.substr(0, log.size() - 2));
  EXPECT_EQ(logs.Count("ERROR", "failed to read all values from write-ahead-log file " + Path("meta.tbl.l").string() +
                                    " - file corrupted, failed to read value. unexpected EOF"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("ERROR", "preserved corrupted write-ahead-log " + Path("meta.tbl.l").string() + " as " +
                                    Path(aside).string() + ", the records after the damaged one are not applied"),
            1);
  // The writable open compacted what was read and started a fresh log.
  EXPECT_EQ(FileBytes(Path("meta.tbl")), kVersion);
  EXPECT_EQ(FileBytes(Path("meta.tbl.l")), kVersion);
}

// Sets out what a writable open would tidy up: the output of an unfinished compaction and a log
// with a stray byte at its end. A read-only open must still apply the whole record before that
// byte, ignore key 9 from the leftover, and rename or remove nothing.
TEST_F(StoreReadTest, ReadOnlyOpenChangesNothingOnDisk) {
  WriteFile(Path("meta.tbl"), kVersion + Row(Value::Byte(1), Value::String("x")));
  WriteFile(Path("meta.tbl.1700000000000000000"), kVersion + Row(Value::Byte(9), Value::String("half")));
  WriteFile(Path("meta.tbl.l"), kVersion + Put(Value::Byte(2), Value::String("y")) + std::string(1, '\3'));
  const auto before = Names(dir_.path());
  auto db = Open(kReadOnly);
  auto t = db->GetTable("meta");
  ASSERT_TRUE(t);
  EXPECT_THAT((*t)->GetAll(), UnorderedElementsAre(KeyValuePair{Value::Byte(1), Value::String("x")},
                                                   KeyValuePair{Value::Byte(2), Value::String("y")}));
  EXPECT_EQ(Names(dir_.path()), before);
  auto drop = db->DropDatabase(true);
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().Message(), "cannot drop database in readonly mode");
  // The refused drop comes back before anything is closed or listed, so there is no snapshot
  // directory either.
  EXPECT_EQ(Names(dir_.path()), before);
}

TEST_F(StoreReadTest, WritableOpenRemovesLeftoversOfInterruptedCompactions) {
  // The message about the leftover is logged at debug level, so the capture has to be opened that
  // far.
  testsupport::LogCapture logs(std::map<std::string, std::string>{{"", "debug"}});
  WriteFile(Path("meta.tbl"), kVersion + Row(Value::Byte(1), Value::String("x")));
  WriteFile(Path("meta.tbl.1700000000000000000"), kVersion + Row(Value::Byte(9), Value::String("half")));
  const std::int64_t before = counter("db_uncommitted_compacted_table_counter");
  auto db = Open(kWritable);
  auto t = db->GetTable("meta");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Get(Value::Byte(9)), std::nullopt);
  // The leftover is gone and a fresh log is there. With no log to replay there was no compaction,
  // and the existing meta.tbl was kept.
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"meta.tbl", "meta.tbl.l"}));
  EXPECT_EQ(counter("db_uncommitted_compacted_table_counter"), before + 1);
  EXPECT_EQ(
      logs.Count("DEBUG", "Found uncommitted compacted Table " + Path("meta.tbl.1700000000000000000").string() + "."),
      1);
}

// One input for readAll(): the file's bytes, whether to read them as a log, and what should come
// of it. The name becomes part of the test's name, so it is limited to letters, digits and
// underscores.
struct ReadAllCase {
  std::string name;
  std::string bytes;
  bool wal;
  std::string error;  // empty: success
  // Rows expected in the map afterwards, also when reading fails: what was read before the damage
  // stays.
  std::size_t rows;
};

class ReadAllTest : public ::testing::TestWithParam<ReadAllCase> {};

TEST_P(ReadAllTest, ReadsOrExplainsTheDamage) {
  const ReadAllCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "x.tbl").string();
  WriteFile(path, c.bytes);
  internal::Rows rows;
  auto r = internal::readAll(path, rows, c.wal);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Checked for failures too, since opening a damaged log relies on keeping the records before the
  // damage.
  EXPECT_EQ(rows.size(), c.rows);
}

// The two have different raw bytes, so Row(K, V) and Row(V, K) make two rows rather than one
// replacing the other.
const Value K = Value::Byte(1);
const Value V = Value::String("v");

// A file may end between records but not inside one. In "DeleteAtEnd" the delete is complete
// without a value and removes the row just put, leaving 0; in "ValueOfPutMissing" the same ending
// after a put is damage. "OperationNotAByte" holds the number 1 in an Int32 cell, so the cell's
// type is checked and not just its number. "UnknownOperation" keeps the 1 row put before the bad
// record.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadAllTest,
    ::testing::Values(
        ReadAllCase{"Empty", "", true, "", 0}, ReadAllCase{"VersionOnly", kVersion, false, "", 0},
        ReadAllCase{"OtherVersion", "\x02", false, "unexpected file format version", 0},
        ReadAllCase{"TableRows", kVersion + Row(K, V) + Row(V, K), false, "", 2},
        ReadAllCase{"KeyCut", kVersion + Row(K, V) + "\x03\x00", false, "unexpected EOF", 1},
        ReadAllCase{"BadType", kVersion + Row(K, V) + "\x0e", false, "invalid cell type", 1},
        ReadAllCase{"ValueMissing", kVersion + Row(K, V) + K.Encode(), false, "file corrupted, failed to read value",
                    1},
        ReadAllCase{"OperationMissing", kVersion + K.Encode(), true, "file corrupted, failed to read operation type",
                    0},
        ReadAllCase{"OperationNotAByte", kVersion + K.Encode() + Value::Int32(1).Encode(), true,
                    "file corrupted, missing operation", 0},
        ReadAllCase{"UnknownOperation", kVersion + Put(K, V) + K.Encode() + Value::Byte(3).Encode(), true,
                    "file corrupted, unexpected operation 3", 1},
        ReadAllCase{"ValueOfPutMissing", kVersion + K.Encode() + Value::Byte(1).Encode(), true,
                    "file corrupted, failed to read value", 0},
        ReadAllCase{"DeleteAtEnd", kVersion + Put(K, V) + Del(K), true, "", 0}),
    [](const ::testing::TestParamInfo<ReadAllCase>& i) { return i.param.name; });

// A missing file is a success with no rows, even if its directory is missing too. A table opened
// for the first time depends on this, as it has no files yet.
TEST(ReadAllFileTest, MissingFileAddsNothing) {
  internal::Rows rows;
  EXPECT_TRUE(internal::readAll("/nonexistent/dir/x.tbl", rows, false));
  EXPECT_TRUE(rows.empty());
}

TEST(TableNameFromFileTest, StripsTheSuffix) {
  EXPECT_EQ(internal::getTableNameFromFile("meta.tbl"), "meta");
  EXPECT_EQ(internal::getTableNameFromFile("meta.tbl.l"), "meta");
  // A name without the suffix comes back unchanged rather than empty.
  EXPECT_EQ(internal::getTableNameFromFile("x"), "x");
}

}}  // namespace
}  // namespace quorvand::core::database::legacy
