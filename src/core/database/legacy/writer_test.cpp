// The write side of the older store: writable opens, the log writer,
// compaction, closing and dropping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/legacy/db.h"
#include "core/database/legacy/files.h"
#include "core/database/legacy/store_testutil.h"
#include "core/metrics/metrics.h"
#include "core/syserr.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::core::database::legacy {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// 1 MiB. The logs in tests using this setting stay far below it, except in the compaction test,
// which aims for it exactly.
constexpr std::int64_t kCompactAt = 1048576;

// Gives each test its own directory. Open and Get record a failure and return null, because
// gtest's ASSERT macros work only in functions returning void; a test that goes on has to check
// the pointer itself.
class StoreWriteTest : public ::testing::Test {
 protected:
  std::unique_ptr<DB> Open(Configuration c = {.CompactAt = kCompactAt}) {
    auto db = OpenWithConfiguration(dir_.path().string(), c);
    EXPECT_TRUE(db) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : nullptr;
  }
  Table* Get(DB& db, const std::string& name) {
    auto t = db.GetTable(name);
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    return t ? *t : nullptr;
  }
  // The rows of a file as the store reads them.
  std::vector<KeyValuePair> Rows(const std::string& name, bool wal) {
    // The result follows the iteration order of internal::Rows, so tests expecting several rows
    // compare them without regard to order.
    internal::Rows rows;
    auto r = internal::readAll(Path(name).string(), rows, wal);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    std::vector<KeyValuePair> out;
    for (auto& [k, kv] : rows) out.push_back(kv);
    return out;
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  // A store opened as a local of a test body is destroyed before this fixture member, so the
  // directory outlives it.
  testsupport::TempDir dir_;
};

TEST_F(StoreWriteTest, WritableOpenLeavesTheTableFileAndStartsAnEmptyLog) {
  const std::string table = kVersion + Row(Value::Byte(1), Value::String("abc"));
  WriteFile(Path("meta.tbl"), table);
  auto db = Open();
  ASSERT_NE(Get(*db, "meta"), nullptr);
  EXPECT_EQ(FileBytes(Path("meta.tbl")), table);
  // A log holding nothing but the version is an empty log.
  EXPECT_EQ(FileBytes(Path("meta.tbl.l")), kVersion);
  struct stat st {};
  ASSERT_EQ(::stat(Path("meta.tbl.l").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A table without files gets both.
  ASSERT_NE(Get(*db, "journald"), nullptr);
  EXPECT_EQ(FileBytes(Path("journald.tbl")), kVersion);
  EXPECT_EQ(FileBytes(Path("journald.tbl.l")), kVersion);
}

TEST_F(StoreWriteTest, WritableOpenReplaysTheLogIntoTheTableFile) {
  // There is no table file yet. The second put is cancelled by the delete after it, so the replay
  // must leave just the first row.
  WriteFile(Path("meta.tbl.l"), kVersion + Put(Value::Byte(1), Value::String("abc")) +
                                    Put(Value::Byte(2), Value::Int64(5)) + Del(Value::Byte(2)));
  auto db = Open();
  ASSERT_NE(Get(*db, "meta"), nullptr);
  EXPECT_THAT(Rows("meta.tbl", false), ElementsAre(KeyValuePair{Value::Byte(1), Value::String("abc")}));
  EXPECT_EQ(FileBytes(Path("meta.tbl")), kVersion + Row(Value::Byte(1), Value::String("abc")));
  EXPECT_EQ(FileBytes(Path("meta.tbl.l")), kVersion);
  // Exactly these two names may remain; a temporary or renamed file left behind by the replay
  // would show up here.
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"meta.tbl", "meta.tbl.l"}));
}

TEST_F(StoreWriteTest, PutsReachTheLogAndSurviveAReopen) {
  {
    auto db = Open();
    Table* t = Get(*db, "meta");
    ASSERT_TRUE(t->Put(Value::Byte(1), Value::String("a")));
    ASSERT_TRUE(t->Put(Value::Byte(2), Value::String("b")));
    ASSERT_TRUE(t->Delete(Value::Byte(1)));
    EXPECT_THAT(t->GetAll(), ElementsAre(KeyValuePair{Value::Byte(2), Value::String("b")}));
    // Closing without compaction keeps the log as it was written, so its raw records can be
    // compared below.
    ASSERT_TRUE(db->CloseWithoutCompaction());
  }
  // Records are appended in call order. The delete is a record of its own and does not remove the
  // earlier put from the file.
  EXPECT_EQ(FileBytes(Path("meta.tbl.l")), kVersion + Put(Value::Byte(1), Value::String("a")) +
                                               Put(Value::Byte(2), Value::String("b")) + Del(Value::Byte(1)));
  {
    auto db = Open();
    Table* t = Get(*db, "meta");
    EXPECT_THAT(t->GetAll(), ElementsAre(KeyValuePair{Value::Byte(2), Value::String("b")}));
    ASSERT_TRUE(t->Put(Value::Byte(3), Value::Int64(3)));
    // Close compacts: the table file holds everything, the log is gone.
    ASSERT_TRUE(db->Close());
  }
  EXPECT_THAT(Rows("meta.tbl", false), UnorderedElementsAre(KeyValuePair{Value::Byte(2), Value::String("b")},
                                                            KeyValuePair{Value::Byte(3), Value::Int64(3)}));
  EXPECT_FALSE(fs::exists(Path("meta.tbl.l")));
}

TEST_F(StoreWriteTest, LogIsCompactedWhenItReachesCompactAt) {
  // After the open the log holds the version byte; a put of a one-byte key
  // and an n-byte value adds 2 + 2 + 5 + n bytes.
  for (const std::int64_t size : {kCompactAt - 1, kCompactAt}) {
    SCOPED_TRACE(size);
    // Each size starts from an empty directory; otherwise the second round would find the first
    // round's table and log.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    auto db = Open();
    Table* t = Get(*db, "meta");
    // The version byte and the 9 bytes of overhead make 10, so the log grows to exactly size: for
    // 1048576 the value has 1048566 bytes.
    ASSERT_TRUE(t->Put(Value::Byte(1), Value::Bytes(std::string(static_cast<std::size_t>(size - 10), 'x'))));
    // The files are examined only after the close, because a successful Put does not prove that
    // its record was written.
    ASSERT_TRUE(db->CloseWithoutCompaction());
    // The limit is inclusive: one byte below it the log stays and the table is still empty, while
    // at the limit the row moves to the table file and the log starts over.
    if (size < kCompactAt) {
      EXPECT_EQ(fs::file_size(Path("meta.tbl.l")), static_cast<std::uintmax_t>(size));
      EXPECT_EQ(FileBytes(Path("meta.tbl")), kVersion);
    } else {
      EXPECT_EQ(FileBytes(Path("meta.tbl.l")), kVersion);
      EXPECT_EQ(Rows("meta.tbl", false).size(), 1u);
    }
    EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"meta.tbl", "meta.tbl.l"}));
  }
}

TEST_F(StoreWriteTest, RecordThatCannotBeWrittenWholeIsRolledBack) {
  // Capturing begins before the store is opened, since the failed write is visible only in the log
  // output: the Put itself succeeds.
  testsupport::LogCapture logs;
  auto db = Open();
  Table* t = Get(*db, "meta");
  ASSERT_TRUE(t->Put(Value::Byte(1), Value::String("a")));
  // The value cell has a wrong length: key and operation are written, then
  // taken back.
  ASSERT_TRUE(t->Put(Value::Byte(2), Value(CellType::kInt64, std::string(7, '\0'))));
  ASSERT_TRUE(db->CloseWithoutCompaction());
  // The log must look as if the second put had never happened. A key and operation left without
  // their value would make whatever is appended next decode wrongly.
  EXPECT_EQ(FileBytes(Path("meta.tbl.l")), kVersion + Put(Value::Byte(1), Value::String("a")));
  EXPECT_EQ(logs.Count("ERROR", "failed to write a val for meta.tbl - unexpected cell value length. expected is 8"), 1)
      << logs.Text();
}

TEST_F(StoreWriteTest, CellWithTheWrongLengthIsRefusedBeforeWriting) {
  auto w = internal::newWriter(Path("x.tbl").string());
  ASSERT_TRUE(w);
  // Starts at -1 so that the 0 expected after the refusal proves that the call sets the count.
  std::int64_t n = -1;
  auto r = internal::writeValueToWriter(*w, Value(CellType::kInt64, std::string(7, '\0')), n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected cell value length. expected is 8");
  EXPECT_EQ(n, 0);
  // The type is out of range, so the error must name the type and not a length.
  auto bad = internal::writeValueToWriter(*w, Value(static_cast<CellType>(13), ""), n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid cell type");

  // The counter may already have moved through other writes in this process, so only the
  // difference is compared. The string cell takes 1 type byte, 4 length bytes and 2 characters, 7
  // in all.
  const std::int64_t before = metrics::GetCounter("db_writer_bytes_written", "")->Get().Value;
  ASSERT_TRUE(internal::writeValueToWriter(*w, Value::String("ab"), n));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(metrics::GetCounter("db_writer_bytes_written", "")->Get().Value, before + 7);
  ASSERT_TRUE(internal::cleanWriter(*w, false));
  // The two refused cells have left no bytes between the version and the string cell.
  EXPECT_EQ(FileBytes(Path("x.tbl")), kVersion + Value::String("ab").Encode());
}

TEST_F(StoreWriteTest, FilesAreCreatedExclusively) {
  WriteFile(Path("x.tbl"), "keep");
  auto w = internal::newWriter(Path("x.tbl").string());
  ASSERT_FALSE(w);
  // EEXIST shows that the writer refuses an existing file instead of truncating it, and the
  // contents check confirms that nothing was lost.
  EXPECT_EQ(ErrnoOf(w.error()), EEXIST);
  EXPECT_EQ(FileBytes(Path("x.tbl")), "keep");
}

TEST_F(StoreWriteTest, DropIntoASnapshotMovesEveryStoreFile) {
  WriteFile(Path("meta.tbl"), kVersion);
  WriteFile(Path("meta.tbl.l"), kVersion);
  // A log set aside under a corrupted- name belongs to the store too and must move along;
  // notes.txt does not belong to it and must stay.
  WriteFile(Path("corrupted-meta.tbl.l.1700000000000000000"), kVersion + "\x03");
  WriteFile(Path("notes.txt"), "mine");
  auto db = Open();
  ASSERT_TRUE(db->DropDatabase(true));
  std::set<std::string> names = Names(dir_.path());
  // The number in the snapshot's name is not known beforehand, so the directory is found by
  // elimination: it is the only entry besides notes.txt.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains("notes.txt"));
  names.erase("notes.txt");
  const std::string snapshot = *names.begin();
  EXPECT_THAT(snapshot, MatchesRegex("snapshot-[0-9]+"));
  EXPECT_EQ(Names(Path(snapshot)),
            (std::set<std::string>{"meta.tbl", "meta.tbl.l", "corrupted-meta.tbl.l.1700000000000000000"}));
  struct stat st {};
  ASSERT_EQ(::stat(Path(snapshot).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The store has no table left; Close has nothing to do.
  EXPECT_TRUE(db->Close());
}

TEST_F(StoreWriteTest, DropWithoutSnapshotDeletesOpenedAndUnopenedTables) {
  // journald exists only as a file and is never opened here, whereas meta is open and has a write
  // behind it. Dropping must remove both kinds.
  WriteFile(Path("journald.tbl"), kVersion);
  WriteFile(Path("notes.txt"), "mine");
  auto db = Open();
  Table* t = Get(*db, "meta");
  ASSERT_TRUE(t->Put(Value::Byte(1), Value::String("a")));
  ASSERT_TRUE(db->DropDatabase(false));
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"notes.txt"});
}

TEST_F(StoreWriteTest, CloseTwiceFails) {
  auto db = Open();
  ASSERT_NE(Get(*db, "meta"), nullptr);
  ASSERT_TRUE(db->Close());
  // A second Close is an error rather than a silent success, and GetTable fails in the same way
  // even for a table that was open before.
  auto again = db->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "DB already closed");
  auto t = db->GetTable("meta");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "DB already closed");
}

TEST_F(StoreWriteTest, ReadOnlyStoreRefusesWrites) {
  auto db = Open({.CompactAt = kCompactAt, .ReadOnly = true});
  Table* t = Get(*db, "meta");
  auto r = t->Put(Value::Byte(1), Value::String("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot write to table meta.tbl in readonly mode");
  // Getting a table that has no files succeeds in read-only mode but must not create any.
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(StoreWriteTest, ManyRecordsKeepTheirOrder) {
  // A record here is 9 + 2 + 9 = 20 bytes, so 600 of them come to 12000 and cross the 2048-byte
  // limit several times. Compactions therefore happen in the middle of the run.
  auto db = Open({.CompactAt = 2048, .Fsync = true});
  Table* t = Get(*db, "file_ackdb");
  for (std::int64_t i = 0; i < 600; ++i) ASSERT_TRUE(t->Put(Value::Int64(i % 50), Value::Int64(i)));
  ASSERT_TRUE(db->CloseWithoutCompaction());
  auto reopened = Open();
  Table* r = Get(*reopened, "file_ackdb");
  auto rows = r->GetAll();
  ASSERT_EQ(rows.size(), 50u);
  for (const KeyValuePair& kv : rows) {
    auto k = kv.Key.AsInt64();
    auto v = kv.Value.AsInt64();
    ASSERT_TRUE(k && v);
    // The last write to key k is i = 550 + k: key 7 is written with 7, 57 and so on up to 557. A
    // smaller value would mean that an older record won over a newer one.
    EXPECT_EQ(*v, 550 + *k);
  }
}

}}  // namespace
}  // namespace quorvand::core::database::legacy
