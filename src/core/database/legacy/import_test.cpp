// The import of an older store into a new state database, through the
// real migration of database::New.
#include "core/database/legacy/import.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/database/configuration.h"
#include "core/database/handle.h"
#include "core/database/legacy/db.h"
#include "core/database/legacy/store_testutil.h"
#include "database/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::core::database::legacy {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Every database here is opened under this configuration name, and TearDown removes it again.
constexpr const char* kConfig = "legacy-import-test";
// Tests that count DEBUG lines have to capture the logs with this level, since skipped rows are
// reported at DEBUG and not at WARN.
const std::map<std::string, std::string> kDebug = {{"quorvand/database", "debug"}};

// 2024-05-06T12:00:00.7Z
const Time kSaved = Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6).time_since_epoch() + 12h + 700ms);
// 2023-01-02T03:04:05.123456789Z
const Time kCreated =
    Time(std::chrono::sys_days(std::chrono::year(2023) / 1 / 2).time_since_epoch() + 3h + 4min + 5s + 123456789ns);

// A file_ackdb key is an array of uint64 cells: {dev, inode}, or {dev, inode, parentdirhash}. The
// number of parts is not checked here, so a test can build a key of four parts that the import
// must refuse.
Value fileKey(std::vector<std::uint64_t> parts) {
  std::vector<Value> cells;
  for (auto p : parts) cells.push_back(Value::UInt64(p));
  return Value::Array(cells);
}

class ImportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The handle is empty when a test never opened a database or has already closed and reset it.
    // It is closed before the configuration it was opened with is removed.
    if (handle_) (void)handle_->Close();
    // The importer stays installed until it is replaced, so it is taken out here as well;
    // otherwise a later test would open its database with the importer of this one.
    RemoveConfiguration(kConfig);
    ::quorvand::database::SetV1Importer(nullptr);
  }

  fs::path Data(const std::string& name = "") const { return name.empty() ? data_.path() : data_.path() / name; }

  // Writes the older store into the data path the way the earlier agent
  // did: puts through each table's log; the store then stopped without a
  // final compaction.
  void MakeStore(const std::function<void(DB&)>& fill) {
    // The compaction threshold is far above what the tests write, so the rows stay in the logs and
    // the import has to replay them.
    auto store = OpenWithConfiguration(Data().string(), {.CompactAt = 1 << 20});
    ASSERT_TRUE(store) << store.error().Message();
    fill(**store);
    ASSERT_TRUE((*store)->CloseWithoutCompaction());
  }
  static void PutRow(DB& store, const char* table, const Value& k, const Value& v) {
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on.
    auto t = store.GetTable(table);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_TRUE((*t)->Put(k, v));
  }

  // Installs the import for the data path, opens the state database in
  // dir (the data path unless given) and finishes the import.
  Result<void> Start(std::optional<fs::path> dir = std::nullopt) {
    // The import is installed for the data path even when dir places the database elsewhere, which
    // is how a test opens a database that must import nothing. When New fails, the early return
    // skips FinishV1Import and the store stays where it is.
    InstallV1Import(Data().string());
    auto db = ::quorvand::database::New(false, ((dir ? *dir : Data()) / "db").string(), kConfig);
    if (!db) return Fail(db.error());
    handle_ = *db;
    FinishV1Import();
    return Ok();
  }

  // A failed scan, as for a missing row, gives nullopt and no test failure, so a test can assert
  // that a key was not imported.
  std::optional<std::string> Text(const std::string& key) {
    std::optional<std::string> v;
    auto r = handle_->QueryRow(Background(), "SELECT text FROM settings WHERE key = ?", key).Scan(&v);
    return r ? v : std::nullopt;
  }
  std::optional<std::int64_t> Number(const std::string& key) {
    std::optional<std::int64_t> v;
    auto r = handle_->QueryRow(Background(), "SELECT number FROM settings WHERE key = ?", key).Scan(&v);
    return r ? v : std::nullopt;
  }
  std::int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    std::int64_t n = -1;
    EXPECT_TRUE(handle_->QueryRow(Background(), sql).Scan(&n));
    return n;
  }
  // The rows of ack as "dev inode parent output pos timestamp checksum".
  std::vector<std::string> AckRows() {
    std::vector<std::string> out;
    // SQLite's quote() turns NULL into the text NULL, which can be scanned into a string and stays
    // distinct from an empty output, shown as ''. No order is requested, so callers compare the
    // rows unordered.
    auto c = handle_->Query(Background(),
                            "SELECT dev, inode, parentdirhash, quote(output), pos, timestamp, checksum FROM ack");
    EXPECT_TRUE(c);
    while (c->Next()) {
      std::int64_t dev, inode, parent, pos, ts, sum;
      std::string output;
      EXPECT_TRUE(c->Scan(&dev, &inode, &parent, &output, &pos, &ts, &sum));
      out.push_back(fmt::format("{} {} {} {} {} {} {}", dev, inode, parent, output, pos, ts, sum));
    }
    return out;
  }
  // The snapshot directory of the data path; empty when there is none.
  std::string Snapshot() {
    // Names returns a sorted set, so with several snapshots the last one in name order is
    // returned.
    std::string found;
    for (const std::string& n : Names(Data()))
      if (n.starts_with("snapshot-")) found = n;
    return found;
  }
  // Searching for ".tbl" anywhere in the name also finds the logs, which end in ".tbl.l".
  bool StoreFilesInDataPath() {
    for (const std::string& n : Names(Data()))
      if (n.find(".tbl") != std::string::npos) return true;
    return false;
  }

  testsupport::TempDir data_;
  std::optional<Handle> handle_;
};

// Follows one value of each imported kind from the older store into its column, then checks the
// snapshot and a second start.
TEST_F(ImportTest, ImportsTheOlderStoreOnFirstStartAndMovesItIntoASnapshot) {
  MakeStore([&](DB& s) {
    PutRow(s, "meta", Value::Byte(1), Value::String("abc"));
    PutRow(s, "meta", Value::Byte(2), Value::TimeValue(kCreated));
    PutRow(s, "journald", Value::Byte(1), Value::String("boot-1"));
    // The largest uint64 checks values beyond the range of SQLite's signed 64-bit integers.
    PutRow(s, "journald", Value::Byte(2), Value::UInt64(18446744073709551615ULL));
    PutRow(s, "journald", Value::Byte(3), Value::UInt64(42));
    PutRow(s, "docker_events", Value::Byte(1), Value::Int64(-7));
    // The explicit length of 5 keeps the zero byte inside the string. Together with 0xff, which is
    // not valid UTF-8, it shows that the value travels as raw bytes.
    PutRow(s, "docker_events", Value::Byte(2), Value::String(std::string("sha\0\xff", 5)));
    // The value holds the position and the time, with the checksum as an optional third cell. This
    // row has neither a parent hash in its key nor a checksum, and both are expected as 0.
    PutRow(s, "file_ackdb", fileKey({2049, 12345}), Value::Array({Value::Int64(4096), Value::TimeValue(kSaved)}));
    PutRow(s, "file_ackdb", fileKey({2049, 12346, 99}),
        Value::Array({Value::Int64(10), Value::TimeValue(kSaved), Value::UInt64(18446744073709551614ULL)}));
  });
  WriteFile(Data("other.tbl"), kVersion);  // a table the import does not read
  ASSERT_TRUE(Start()) << "";

  // The import writes while the schema is at version 2; the later migration steps of the same
  // start must carry its rows on to version 5.
  EXPECT_EQ(Number("db_version"), 5);
  EXPECT_EQ(Text("instanceID"), "abc");
  TimePoint created;
  ASSERT_TRUE(handle_->QueryRow(Background(), "SELECT timestamp FROM settings WHERE key = 'createdAt'").Scan(&created));
  // The fraction .123456789 of kCreated has to survive in full, so the time must be stored to the
  // nanosecond.
  EXPECT_EQ(created, kCreated);
  EXPECT_EQ(Text("journald_bootid"), "boot-1");
  // 18446744073709551615 is 2^64 - 1, with all 64 bits set, and reads back as -1 from a signed
  // column. The bits are kept, not clamped.
  EXPECT_EQ(Number("journald_realtimeusec"), -1);
  EXPECT_EQ(Number("journald_monotonicusec"), 42);
  EXPECT_EQ(Number("dockerevents_acktimestamp"), -7);
  Bytes sha;
  ASSERT_TRUE(handle_->QueryRow(Background(), "SELECT blob FROM settings WHERE key = 'dockerevents_acksha'").Scan(&sha));
  EXPECT_EQ(std::string(sha.begin(), sha.end()), std::string("sha\0\xff", 5));

  // The ack table holds whole seconds: 12:00:00.7 must become 12:00:00, not be rounded up to
  // 12:00:01. The checksum 2^64 - 2 comes back as -2.
  const std::int64_t savedSeconds = std::chrono::floor<std::chrono::seconds>(kSaved).time_since_epoch().count();
  EXPECT_THAT(AckRows(), UnorderedElementsAre(fmt::format("2049 12345 0 NULL 4096 {} 0", savedSeconds),
                                              fmt::format("2049 12346 99 NULL 10 {} -2", savedSeconds)));
  // kInsertAck does not set these two columns, so their values come from the schema steps that run
  // after the import.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ack WHERE containerid = '' AND readstate IS NULL"), 2);

  // Everything of the store, unread tables included, is in one snapshot.
  const std::string snapshot = Snapshot();
  EXPECT_THAT(snapshot, MatchesRegex("snapshot-[0-9]+"));
  EXPECT_FALSE(StoreFilesInDataPath());
  EXPECT_EQ(Names(Data(snapshot)),
            (std::set<std::string>{"meta.tbl", "meta.tbl.l", "journald.tbl", "journald.tbl.l", "docker_events.tbl",
                                   "docker_events.tbl.l", "file_ackdb.tbl", "file_ackdb.tbl.l", "other.tbl"}));
  // The logs were replayed into the table files; the logs are empty.
  EXPECT_EQ(FileBytes(Data(snapshot) / "meta.tbl.l"), kVersion);
  auto moved = OpenWithConfiguration(Data(snapshot).string(), {.ReadOnly = true});
  ASSERT_TRUE(moved);
  auto meta = (*moved)->GetTable("meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)->Get(Value::Byte(1)), Value::String("abc"));

  // A later start finds the database migrated and imports nothing again.
  ASSERT_TRUE(handle_->Close());
  handle_.reset();
  MakeStore([&](DB& s) { PutRow(s, "meta", Value::Byte(1), Value::String("second")); });
  ASSERT_TRUE(Start());
  EXPECT_EQ(Text("instanceID"), "abc");
  // No import has read the second store, so FinishV1Import had nothing to move and its files stay
  // in the data path.
  EXPECT_TRUE(StoreFilesInDataPath());
}

TEST_F(ImportTest, CutOffLogIsSetAsideAndWhatPrecedesTheCutIsImported) {
  testsupport::LogCapture logs;
  // Within this namespace testing names the store helpers and not GoogleTest, whose matchers are
  // therefore brought in with a leading "::".
  const std::string first = testing::Put(fileKey({1, 2}), Value::Array({Value::Int64(100), Value::TimeValue(kSaved)}));
  const std::string second = testing::Put(fileKey({1, 3}), Value::Array({Value::Int64(200), Value::TimeValue(kSaved)}));
  WriteFile(Data("file_ackdb.tbl"), kVersion);
  // A record here is 48 bytes: 23 for the key array, 2 for the put marker and 23 for the value
  // array. Without its last 3 bytes, the second record's value announces 18 bytes but holds 15, so
  // reading it ends inside a cell.
  WriteFile(Data("file_ackdb.tbl.l"), kVersion + first + second.substr(0, second.size() - 3));
  ASSERT_TRUE(Start());

  EXPECT_EQ(AckRows().size(), 1u);
  const std::string snapshot = Snapshot();
  ASSERT_FALSE(snapshot.empty());
  std::string aside;
  for (const std::string& n : Names(Data(snapshot)))
    if (n.starts_with("corrupted-")) aside = n;
  EXPECT_THAT(aside, MatchesRegex("corrupted-file_ackdb\\.tbl\\.l\\.[0-9]+"));
  // The file set aside is the whole log as it was found, including the good first record that was
  // also imported.
  EXPECT_EQ(FileBytes(Data(snapshot) / aside), kVersion + first + second.substr(0, second.size() - 3));
  EXPECT_FALSE(StoreFilesInDataPath());
  // The message names the path in the data directory because the log is set aside while the store
  // is being read; the file reaches the snapshot later, with the rest of the store.
  EXPECT_EQ(logs.Count("preserved corrupted write-ahead-log " + Data("file_ackdb.tbl.l").string() + " as "), 1)
      << logs.Text();
}

TEST_F(ImportTest, ValuesThatCannotBeReadAreSkipped) {
  testsupport::LogCapture logs(kDebug);
  MakeStore([&](DB& s) {
    // An array is the one kind here that AsString cannot turn into text; its type number 10
    // appears in the expected warning.
    PutRow(s, "meta", Value::Byte(1), Value::Array({Value::String("abc")}));
    PutRow(s, "meta", Value::Byte(2), Value::TimeValue(kCreated));
    PutRow(s, "journald", Value::Byte(2), Value::Int32(5));
    PutRow(s, "journald", Value::Byte(3), Value::Float64(1.0));  // 8 bytes of any type
    PutRow(s, "docker_events", Value::Byte(1), Value::String("no"));
    // Of these four rows the first has too many key parts, the second a key that is no array and
    // the third a value without a time. Only {1, 6} can be imported.
    PutRow(s, "file_ackdb", fileKey({1, 2, 3, 4}), Value::Array({Value::Int64(1), Value::TimeValue(kSaved)}));
    PutRow(s, "file_ackdb", Value::String("x"), Value::Array({Value::Int64(1), Value::TimeValue(kSaved)}));
    PutRow(s, "file_ackdb", fileKey({1, 5}), Value::Array({Value::Int64(1)}));
    PutRow(s, "file_ackdb", fileKey({1, 6}), Value::Array({Value::Int64(1), Value::TimeValue(kSaved)}));
  });
  ASSERT_TRUE(Start());

  EXPECT_EQ(Text("instanceID"), std::nullopt);
  // Values are skipped one by one: the unreadable instance identity does not keep createdAt, from
  // the same table, out.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key = 'createdAt'"), 1);
  EXPECT_EQ(Number("journald_realtimeusec"), std::nullopt);
  // AsUInt64 checks the length and not the type, so the float 1.0 is taken over as its IEEE 754
  // bit pattern.
  EXPECT_EQ(Number("journald_monotonicusec"), 0x3FF0000000000000LL);
  EXPECT_EQ(Number("dockerevents_acktimestamp"), std::nullopt);
  EXPECT_EQ(AckRows().size(), 1u);

  EXPECT_EQ(logs.Count("WARN", "cannot get id value from v1 database: cannot preset type 10 as string"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN",
                       "cannot get journald (realtimeusec) value from v1 database: cannot convert value with type "
                       "int32 to uint64, expected len is 8, current is 4"),
            1);
  EXPECT_EQ(logs.Count("WARN",
                       "cannot get docker_events (acktimestamp) value from v1 database: cannot convert value with "
                       "type string to int64, expected len is 8, current is 2"),
            1);
  EXPECT_EQ(logs.Count("DEBUG", "failed to decode file key: unexpected v1 file-key array length 4"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "failed to decode file key: Value has a type string"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "failed to decode pos: unexpected v1 pos array length 1"), 1);
  // The count covers the rows found in the table, before decoding, so it includes the three that
  // are skipped.
  EXPECT_EQ(logs.Count("DEBUG", "migrating 4 rows from v1 file_ackdb"), 1);
}

TEST_F(ImportTest, DirectoryWithoutAStoreImportsAndMovesNothing) {
  testsupport::LogCapture logs(kDebug);
  WriteFile(Data("notes.txt"), "hello");
  ASSERT_TRUE(Start());
  // SQLite keeps the -wal and -shm files beside the database while it is open in WAL mode, and the
  // handle is still open here.
  EXPECT_EQ(Names(Data()), (std::set<std::string>{"notes.txt", "db", "db-wal", "db-shm"}));
  EXPECT_EQ(logs.Count("DEBUG", "database path does not contain a v1 database, ignoring"), 1);
}

TEST_F(ImportTest, DatabaseOutsideTheDataPathImportsNothing) {
  // A per-volume position database beside an application's own table files.
  testsupport::TempDir volume;
  WriteFile(volume.path() / "app.tbl", kVersion + Row(Value::Byte(1), Value::String("app")));
  // Key 1 of a table called meta would be taken as the instance identity if the import looked into
  // this directory.
  WriteFile(volume.path() / "meta.tbl", kVersion + Row(Value::Byte(1), Value::String("not ours")));
  ASSERT_TRUE(Start(volume.path()));
  EXPECT_EQ(Text("instanceID"), std::nullopt);
  // The exact set of names also shows that no snapshot directory was made.
  EXPECT_EQ(Names(volume.path()), (std::set<std::string>{"app.tbl", "meta.tbl", "db", "db-wal", "db-shm"}));
  EXPECT_EQ(FileBytes(volume.path() / "meta.tbl"), kVersion + Row(Value::Byte(1), Value::String("not ours")));
}

TEST_F(ImportTest, FailedMigrationLeavesTheStoreToBeImportedAgain) {
  MakeStore([&](DB& s) { PutRow(s, "meta", Value::Byte(1), Value::String("abc")); });

  // The import runs, then a later step of the migration fails.
  InstallV1Import(Data().string());
  ::quorvand::database::V1Importer import = ::quorvand::database::SetV1Importer(nullptr);
  ::quorvand::database::SetV1Importer([import](std::string_view location, HandleTx& tx) -> Result<void> {
    // The real import runs to its end first, so its rows are already in the transaction when the
    // next line makes the migration fail.
    if (auto r = import(location, tx); !r) return r;
    return Fail("the disk is full");
  });
  auto failed = ::quorvand::database::New(false, Data("db").string(), kConfig);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("v1 import: the disk is full"));
  EXPECT_EQ(Snapshot(), "");
  EXPECT_TRUE(fs::exists(Data("meta.tbl")));

  // Start installs the import anew, which replaces the failing wrapper. The identity can only come
  // from the store files left in place, since the first import was rolled back.
  ASSERT_TRUE(Start());
  EXPECT_EQ(Text("instanceID"), "abc");
  EXPECT_FALSE(Snapshot().empty());
  EXPECT_FALSE(StoreFilesInDataPath());
}

// Table files in the data path are not enough to cause a move; an import must have read them
// first.
TEST_F(ImportTest, FinishWithoutAnImportDoesNothing) {
  WriteFile(Data("meta.tbl"), kVersion);
  FinishV1Import();
  EXPECT_EQ(Names(Data()), std::set<std::string>{"meta.tbl"});
}

}}  // namespace
}  // namespace quorvand::core::database::legacy
