/*
 * Opens real database files in temporary folders and checks what each open returns and what it
 * leaves on disk. Files of older, newer or incomplete schemas are built with the sqlite3
 * command-line tool, which must be installed, and then opened through the code under test. The
 * outcome is mostly read back with the same tool after the handle is closed, so a second program
 * confirms what was stored. Each test has its own folder, but configurations and the importer
 * belong to the whole process, so the fixtures clear the ones their tests use.
 */
#include "database/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/database/configuration.h"
#include "database/sql.h"
#include "core/log/logger.h"
#include "tests/support/log_capture.h"

namespace quorvand::database {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace cdb = core::database;

// Runs the sqlite3 command-line tool on a database file; returns its output.
std::string cli(const fs::path& db, const std::string& sql) {
  // The SQL reaches the tool through a file on standard input, so quotes in it need no escaping
  // for the shell. The script lies beside the database, whose folder must therefore exist already.
  fs::path script = db.parent_path() / "cli.sql";
  {
    std::ofstream f(script);
    f << sql << "\n";
  }
  // Only the paths are quoted, so they must not contain a single quote. Error output is merged
  // into the result: a failed statement shows up where the result is compared, but goes unnoticed
  // where a caller ignores it.
  std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  fs::remove(script);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads the main file only, so a change still held in a WAL beside it does not show. A file that
// cannot be opened gives an empty string.
std::string fileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The tables of schema version 2 and 3, as the sqlite3 tool writes them.
constexpr const char* kSchemaV2 =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, number NUMBER, text TEXT, blob BLOB, real REAL, "
    "timestamp TIMESTAMP);"
    "CREATE TABLE ack (dev NUMBER, inode NUMBER, parentdirhash NUMBER, output TEXT, pos NUMBER, "
    "timestamp NUMBER, checksum NUMBER, PRIMARY KEY (dev, inode, parentdirhash, output));";

// A file at version 5 with one row, at position 100, that still lacks prefixsum, tailsum, linesums
// and the refused table. A read-write open thus has something to add although no version step
// runs.
constexpr const char* kSchemaV5WithoutPrefixsum =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, number NUMBER, text TEXT, blob BLOB, real REAL, "
    "timestamp TIMESTAMP);"
    "CREATE TABLE ack (dev NUMBER, inode NUMBER, parentdirhash NUMBER, containerid TEXT, jounaldBootid TEXT, "
    "jounaldMonotonicUsec NUMBER, jounaldRealtimeUsec NUMBER, output TEXT, pos NUMBER, timestamp NUMBER, "
    "checksum NUMBER, readstate NUMBER, PRIMARY KEY (dev, inode, parentdirhash, containerid, output));"
    "INSERT INTO settings(key, number) VALUES ('db_version', 5);"
    "INSERT INTO ack VALUES (1, 2, 3, '', NULL, NULL, NULL, 'splunk', 100, 1700000000, 7, 1);";

using testsupport::LogCapture;

// Gives each test a new folder; path_ names a file in it that does not exist until the test
// creates it.
class StateDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvand-statedb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "db";
  }
  void TearDown() override {
    // The importers installed by these tests capture local variables by reference. One left in
    // place would run in a later test and use variables that are gone.
    SetV1Importer(nullptr);
    cdb::RemoveConfiguration("main");
    cdb::RemoveConfiguration("test");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The path as it appears in error messages; this holds as long as it has no character that needs
  // escaping.
  std::string quoted() const { return "\"" + path_.string() + "\""; }

  core::Context ctx_ = core::Background();
  fs::path dir_, path_;
};

// With no file there yet, the open starts at version 0 and runs through every step.
TEST_F(StateDatabaseTest, AFreshFileIsCreatedAtTheCurrentVersionInWalMode) {
  auto db = New(false, path_.string(), "main");
  ASSERT_TRUE(db) << db.error().Message();
  std::int64_t version = 0;
  ASSERT_TRUE(db->QueryRow(ctx_, "SELECT number FROM settings WHERE key = 'db_version'").Scan(&version));
  EXPECT_EQ(version, 5);
  ASSERT_TRUE(db->Close());

  // WAL mode is recorded in the database file itself, so another program sees it after the handle
  // is closed.
  EXPECT_EQ(cli(path_, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(cli(path_, "SELECT key || '=' || number FROM settings;"), "db_version=5");
  EXPECT_EQ(cli(path_, "SELECT COUNT(*) FROM ack;"), "0");
  // The whole text is compared, so a column that is renamed, retyped or moved makes this fail.
  EXPECT_EQ(cli(path_, "SELECT group_concat(name || ':' || type, ' ') FROM pragma_table_info('ack');"),
            "dev:NUMBER inode:NUMBER parentdirhash:NUMBER containerid:TEXT jounaldBootid:TEXT "
            "jounaldMonotonicUsec:NUMBER jounaldRealtimeUsec:NUMBER output:TEXT pos:NUMBER timestamp:NUMBER "
            "checksum:NUMBER readstate:NUMBER prefixsum:NUMBER tailsum:NUMBER linesums:NUMBER");
  EXPECT_EQ(cli(path_, "SELECT group_concat(name, ',') FROM pragma_table_info('ack') WHERE pk > 0 ORDER BY pk;"),
            "dev,inode,parentdirhash,containerid,output");
  EXPECT_EQ(cli(path_, "SELECT group_concat(name || ':' || type, ' ') FROM pragma_table_info('settings');"),
            "key:TEXT number:NUMBER text:TEXT blob:BLOB real:REAL timestamp:TIMESTAMP");
  // The exact list also shows that the ack table put aside in the step to version 4 has been
  // dropped again.
  EXPECT_EQ(cli(path_, "SELECT group_concat(name, ',') FROM sqlite_master WHERE type = 'table';"),
            "settings,ack,refused");
}

// A pod that can rename the folders above its volume swaps the volume's
// folder for a link once the agent holds it: the database, its WAL and its
// shared memory stay in the folder the agent opened; a link planted in
// place of the file is refused.
TEST_F(StateDatabaseTest, AnUntrustedDatabaseBeneathAFolderStaysInItWhenItsPathIsSwapped) {
  const fs::path vol = dir_ / "vol", moved = dir_ / "vol.moved", elsewhere = dir_ / "elsewhere";
  fs::create_directory(vol);
  fs::create_directory(elsewhere);
  // Opened before the rename: the descriptor keeps referring to the same directory, which is then
  // called vol.moved, while the path vol leads through the link to elsewhere.
  const int fd = ::open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto folder = std::make_shared<const cdb::Folder>(fd);
  fs::rename(vol, moved);
  fs::create_directory_symlink(elsewhere, vol);

  auto db = NewUntrustedBeneath(folder, ".quorvand.db", (vol / ".quorvand.db").string(), "test");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO settings(key, number) VALUES ('k', 1)"));
  // Looked at while the handle is open, because SQLite normally deletes the WAL when the last
  // connection closes.
  EXPECT_TRUE(fs::exists(moved / ".quorvand.db-wal"));
  ASSERT_TRUE(db->Close());
  folder.reset();
  EXPECT_TRUE(fs::is_regular_file(moved / ".quorvand.db"));
  EXPECT_EQ(cli(moved / ".quorvand.db", "SELECT number FROM settings WHERE key = 'k';"), "1");
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the swapped path";

  // A link in place of the file.
  const int fd2 = ::open(moved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd2, 0);
  auto folder2 = std::make_shared<const cdb::Folder>(fd2);
  fs::create_symlink(elsewhere / "target.db", moved / "planted.db");
  auto planted = NewUntrustedBeneath(folder2, "planted.db", (moved / "planted.db").string(), "test");
  EXPECT_FALSE(planted);
  // A read-write open creates a missing file, so a link that had been followed would have left
  // target.db behind.
  EXPECT_FALSE(fs::exists(elsewhere / "target.db"));
  // Only a plain name is looked up beneath the folder.
  EXPECT_FALSE(NewUntrustedBeneath(folder2, "../x.db", (moved / "../x.db").string(), "test"));
}

TEST_F(StateDatabaseTest, TheHandleHasOneConnection) {
  auto db = New(false, path_.string(), "main");
  ASSERT_TRUE(db);
  // The open transaction keeps the handle's connection busy until the commit below.
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx);
  // A second user waits for the one connection; here it gives up at once.
  core::Context ended = core::WithCancel(ctx_);
  ended.Cancel();
  EXPECT_FALSE(db->Ping(ended));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(db->OpenConnections(), 1);
  db->Close();
}

TEST_F(StateDatabaseTest, AReadOnlyOpenOfAMissingFileFailsWithTheOpenError) {
  auto db = New(true, path_.string(), "test");
  ASSERT_FALSE(db);
  // The text shows where the failure arises: making the handle succeeds, and the missing file is
  // noticed only when the migration begins its transaction. Hence the prefix is "migrate" and not
  // "open".
  EXPECT_EQ(db.error().Message(), "migrate " + quoted() + ": begin: 14 - unable to open database file");
  EXPECT_FALSE(core::Is(db.error(), ErrNotMigrated));
  EXPECT_TRUE(cdb::Is(db.error(), cdb::Error{cdb::kCodeCantOpen}));
  // A read-only open must not create the file it fails to find.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StateDatabaseTest, AReadOnlyOpenOfAnOlderFileFailsWithErrNotMigrated) {
  // A file with tables but no settings table counts as version 0.
  cli(path_, "PRAGMA journal_mode=WAL; CREATE TABLE other (a);");
  auto db = New(true, path_.string(), "test");
  ASSERT_FALSE(db);
  EXPECT_TRUE(core::Is(db.error(), ErrNotMigrated));
  EXPECT_EQ(db.error().Message(),
            "migrate " + quoted() +
                ": the database is not at the current schema version yet: it is at version 0, this build uses 5 "
                "and opens it read-only");
  // The table made by the tool is still the only one, so the refused open has created nothing.
  EXPECT_EQ(cli(path_, "SELECT group_concat(name) FROM sqlite_master;"), "other");

  // Adds the tables to the same file. The ack table has the layout of version 2, yet the error
  // speaks of version 4: the stored number alone decides, and the open is refused before ack is
  // looked at.
  cli(path_, std::string(kSchemaV2) + "INSERT INTO settings(key, number) VALUES ('db_version', 4);");
  db = New(true, path_.string(), "test");
  ASSERT_FALSE(db);
  EXPECT_TRUE(core::Is(db.error(), ErrNotMigrated));
  EXPECT_THAT(db.error().Message(), HasSubstr("it is at version 4, this build uses 5"));
}

TEST_F(StateDatabaseTest, AReadOnlyOpenAtTheCurrentVersionHandsTheFileOutUnchanged) {
  // Counts as current although columns and a table are missing, since a read-only open goes by the
  // version number alone.
  cli(path_, kSchemaV5WithoutPrefixsum);
  std::string before = cli(path_, ".dump");
  auto db = New(true, path_.string(), "test");
  ASSERT_TRUE(db) << db.error().Message();
  std::int64_t pos = 0;
  ASSERT_TRUE(db->QueryRow(ctx_, "SELECT pos FROM ack").Scan(&pos));
  EXPECT_EQ(pos, 100);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(cli(path_, ".dump"), before);  // no prefixsum added
}

TEST_F(StateDatabaseTest, AFileOfAFutureVersionIsRefusedInBothModesAndLeftUnchanged) {
  // The values just outside the accepted range of 0 to 5, one on each side.
  for (int version : {6, -1}) {
    // Each round starts without a file, as creating the tables again in the old one would fail. In
    // the first round there is nothing to remove.
    fs::remove(path_);
    cli(path_, std::string(kSchemaV2) + "INSERT INTO settings(key, number) VALUES ('db_version', " +
                   std::to_string(version) + ");");
    // The bytes show whether the main file was rewritten at all; the dump is read through SQLite
    // and would also show a change that is still in a WAL.
    std::string bytes = fileBytes(path_);
    std::string dump = cli(path_, ".dump");
    for (bool readOnly : {false, true}) {
      auto db = New(readOnly, path_.string(), readOnly ? "test" : "main");
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().Message(), "migrate " + quoted() + ": unexpected db version " + std::to_string(version) +
                                          ": corrupted, or written by a future version of quorvand");
      EXPECT_FALSE(core::Is(db.error(), ErrNotMigrated));
      EXPECT_EQ(fileBytes(path_), bytes) << "read-only " << readOnly;
      EXPECT_EQ(cli(path_, ".dump"), dump);
    }
  }
}

TEST_F(StateDatabaseTest, VersionTwoTimeTextsBecomeUnixSeconds) {
  // The three rows hold the kinds of time that may occur: a date text, a number and digits in
  // quotes. A NUMBER column has numeric affinity in SQLite, so the quoted digits already become an
  // integer when inserted, while the date stays text for the migration to convert.
  cli(path_, std::string(kSchemaV2) +
                 "INSERT INTO settings(key, number) VALUES ('db_version', 2);"
                 "INSERT INTO ack VALUES (1, 10, 0, 'a', 5, '2024-01-02 03:04:05', 9);"
                 "INSERT INTO ack VALUES (1, 11, 0, 'a', 6, 1700000000, 9);"
                 "INSERT INTO ack VALUES (1, 12, 0, 'a', 7, '123456789012', 9);");
  auto db = New(false, path_.string(), "main");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(cli(path_, "SELECT number FROM settings WHERE key = 'db_version';"), "5");
  // Read as UTC, 2024-01-02 03:04:05 is 1704153600 for midnight plus 11045 for 3 h, 4 min and 5 s,
  // which makes 1704164645. The other two values must come through unchanged.
  EXPECT_EQ(cli(path_, "SELECT inode || ':' || timestamp || ':' || typeof(timestamp) FROM ack ORDER BY inode;"),
            "10:1704164645:integer\n11:1700000000:integer\n12:123456789012:integer");
}

TEST_F(StateDatabaseTest, VersionThreeRowsGetAnEmptyContainerAndNoJournalPosition) {
  // Versions 2 and 3 share their tables and differ in how times are stored, so the older script
  // serves here with another version number. The second row has a NULL output, which SQLite allows
  // in such a primary key, and must survive the copy.
  cli(path_, std::string(kSchemaV2) +
                 "INSERT INTO settings(key, number) VALUES ('db_version', 3);"
                 "INSERT INTO settings(key, text) VALUES ('instanceID', 'abc');"
                 "INSERT INTO ack VALUES (2049, 12345, 77, 'splunk', 4096, 1700000000, 99);"
                 "INSERT INTO ack VALUES (2049, 12346, 0, NULL, 10, 1700000001, 0);");
  auto db = New(false, path_.string(), "main");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Close());
  // An empty text and NULL would look alike in plain output; quote and the nullvalue setting keep
  // them apart, as the new containerid must be empty and the journal columns NULL.
  EXPECT_EQ(cli(path_,
                ".mode list\n.nullvalue NULL\nSELECT dev, inode, parentdirhash, quote(containerid), jounaldBootid, "
                "jounaldMonotonicUsec, jounaldRealtimeUsec, output, pos, timestamp, checksum, readstate, prefixsum "
                "FROM ack ORDER BY inode;"),
            "2049|12345|77|''|NULL|NULL|NULL|splunk|4096|1700000000|99|NULL|NULL\n"
            "2049|12346|0|''|NULL|NULL|NULL|NULL|10|1700000001|0|NULL|NULL");
  // The copy's source table must not stay behind once version 5 is reached.
  EXPECT_EQ(cli(path_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ack_v3';"), "0");
  // Only ack is rebuilt on the way, so other settings have to be kept as they were.
  EXPECT_EQ(cli(path_, "SELECT text FROM settings WHERE key = 'instanceID';"), "abc");
}

TEST_F(StateDatabaseTest, MissingColumnsAreAddedOnceOnReadWriteOpens) {
  cli(path_, kSchemaV5WithoutPrefixsum);
  {
    // Captures the debug log, because the messages tell which columns this open added; the file
    // alone would show only the final set.
    LogCapture log("quorvand/database", "debug");
    auto db = New(false, path_.string(), "main");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Close());
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("adding the column ack.prefixsum"));
    EXPECT_THAT(text, HasSubstr("adding the column ack.tailsum"));
    EXPECT_THAT(text, Not(HasSubstr("adding the column ack.readstate")));
    // Shows that the columns came from the part that runs on every read-write open, and not from a
    // version step.
    EXPECT_THAT(text, HasSubstr("db is at current version 5, no migration required"));
  }
  // In SQLite, joining text with a NULL gives NULL for the whole expression, so quote is needed to
  // turn the missing checksum into the word NULL.
  EXPECT_EQ(cli(path_, ".nullvalue NULL\nSELECT pos || ':' || readstate || ':' || quote(prefixsum) FROM ack;"),
            "100:1:NULL");
  EXPECT_EQ(cli(path_, "SELECT type FROM pragma_table_info('ack') WHERE name = 'prefixsum';"), "NUMBER");
  // The row saved before keeps its position, and no tail checksum.
  EXPECT_EQ(cli(path_, ".nullvalue NULL\nSELECT pos || ':' || quote(tailsum) FROM ack;"), "100:NULL");
  EXPECT_EQ(cli(path_, "SELECT type FROM pragma_table_info('ack') WHERE name = 'tailsum';"), "NUMBER");
  {
    // The second open finds every column in place and must not try to add one, which SQLite would
    // reject as a duplicate.
    LogCapture log("quorvand/database", "debug");
    auto db = New(false, path_.string(), "main");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Close());
    EXPECT_THAT(log.Text(), Not(HasSubstr("adding the column")));
  }
}

// A file of the current version written before the table of refused files
// existed gains it on a read-write open, its rows untouched; a read-only
// open writes nothing.
TEST_F(StateDatabaseTest, AFileWithoutTheRefusedTableGainsItOnReadWriteOpens) {
  cli(path_, kSchemaV5WithoutPrefixsum);
  {
    // The read-only open comes first, while the table is still missing, so the count of 0 below
    // shows that it wrote nothing.
    auto db = New(true, path_.string(), "test");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Close());
  }
  EXPECT_EQ(cli(path_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'refused';"), "0");
  // The first round creates the table; the second shows that an open which finds it there neither
  // fails nor changes it.
  for (int open = 0; open < 2; ++open) {
    auto db = New(false, path_.string(), "main");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(cli(path_, "SELECT group_concat(name || ':' || type, ' ') FROM pragma_table_info('refused');"),
              "dev:NUMBER inode:NUMBER bornsec:NUMBER bornnsec:NUMBER handletype:NUMBER handle:BLOB folder:TEXT");
    EXPECT_EQ(cli(path_, "SELECT group_concat(name, ',') FROM pragma_table_info('refused') WHERE pk > 0 ORDER BY pk;"),
              "dev,inode");
    EXPECT_EQ(cli(path_, "SELECT COUNT(*) FROM refused;"), "0");
    EXPECT_EQ(cli(path_, "SELECT number FROM settings WHERE key = 'db_version';"), "5");
    EXPECT_EQ(cli(path_, "SELECT dev || ':' || inode || ':' || pos FROM ack;"), "1:2:100");
  }
}

TEST_F(StateDatabaseTest, AFailingStepLeavesTheFileAsItWas) {
  // A version-3 file whose ack lacks a column that the copy to version 4 reads.
  cli(path_,
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE settings (key TEXT PRIMARY KEY, number NUMBER, text TEXT, blob BLOB, real REAL, "
      "timestamp TIMESTAMP);"
      "CREATE TABLE ack (dev NUMBER, inode NUMBER, parentdirhash NUMBER, output TEXT, pos NUMBER, "
      "timestamp NUMBER);"
      "INSERT INTO settings(key, number) VALUES ('db_version', 3);"
      "INSERT INTO ack VALUES (1, 2, 3, 'o', 4, 5);");
  // Taken before the open, as the reference for the comparison at the end.
  std::string dump = cli(path_, ".dump");
  auto db = New(false, path_.string(), "main");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "migrate " + quoted() + ": v4 schema: 1 - SQL logic error");
  // The step fails at the copy, after ack has been renamed and the new table created. An unchanged
  // dump shows that these schema changes were rolled back as well, which SQLite can do because
  // they belong to the same transaction.
  EXPECT_EQ(cli(path_, ".dump"), dump);
}

TEST_F(StateDatabaseTest, AFailingImportRollsBackTheWholeMigration) {
  std::string seen;
  // Writes a row before it fails, which also requires that the settings table exists by the time
  // the importer is called.
  SetV1Importer([&](std::string_view location, cdb::HandleTx& tx) -> core::Result<void> {
    seen = std::string(location);
    // What the import wrote is rolled back with the migration.
    if (auto r = tx.Exec(core::Background(), "REPLACE INTO settings(key, text) VALUES (?, ?)", "instanceID", "x");
        !r)
      return core::Fail(r.error());
    return core::Fail("open v1 db: boom");
  });
  cli(path_, "PRAGMA journal_mode=WAL; CREATE TABLE other (a);");
  auto db = New(false, path_.string(), "main");
  ASSERT_FALSE(db);
  // Each layer adds its own prefix: the shared open gives "migrate" with the path, the migrator
  // gives "v1 import", and the rest is the importer's own text.
  EXPECT_EQ(db.error().Message(), "migrate " + quoted() + ": v1 import: open v1 db: boom");
  EXPECT_EQ(seen, path_.string());
  // The tables created before the import are gone too, not just the row the importer wrote.
  EXPECT_EQ(cli(path_, "SELECT group_concat(name) FROM sqlite_master;"), "other");
}

TEST_F(StateDatabaseTest, TheImportRunsOnlyWhenComingFromVersionZeroOrOne) {
  int calls = 0;
  // Counts its calls and leaves a row behind, so the test sees both how often it ran and that its
  // writes are committed with the migration.
  SetV1Importer([&](std::string_view, cdb::HandleTx& tx) -> core::Result<void> {
    ++calls;
    if (auto r = tx.Exec(core::Background(), "REPLACE INTO settings(key, text) VALUES (?, ?)", "instanceID", "old");
        !r)
      return core::Fail(r.error());
    return core::Ok();
  });
  auto db = New(false, path_.string(), "main");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cli(path_, "SELECT text FROM settings WHERE key = 'instanceID';"), "old");

  // Version 1 is treated as version 0.
  fs::path other = dir_ / "v1";
  // Unlike the first file, this one already has settings and ack, so the step to version 2 must
  // accept tables that exist.
  cli(other, std::string(kSchemaV2) + "INSERT INTO settings(key, number) VALUES ('db_version', 1);");
  // Reuses the name main for another file: registering it again has to replace the earlier entry,
  // or the open would lead back to the first database.
  db = New(false, other.string(), "main");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cli(other, "SELECT number FROM settings WHERE key = 'db_version';"), "5");

  // The first file is at version 5 by now, so the step that holds the import is passed over and
  // the count stays at 2.
  db = New(false, path_.string(), "main");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(calls, 2);
}

TEST_F(StateDatabaseTest, AReaderWaitsForTheWriterToMigrate) {
  cli(path_, "PRAGMA journal_mode=WAL; CREATE TABLE other (a);");
  auto reader = New(true, path_.string(), "test");
  ASSERT_FALSE(reader);
  EXPECT_TRUE(core::Is(reader.error(), ErrNotMigrated));
  // The writer runs the migration that the reader was refused for; it commits before New returns,
  // so the reader's next try can succeed.
  auto writer = New(false, path_.string(), "main");
  ASSERT_TRUE(writer) << writer.error().Message();
  // The writer keeps its handle open while a reader opens the same file.
  reader = New(true, path_.string(), "test");
  ASSERT_TRUE(reader) << reader.error().Message();
  ASSERT_TRUE(writer->Exec(ctx_, "REPLACE INTO settings(key, text) VALUES ('instanceID', 'id1')"));
  std::string id;
  // The reader was opened before this row was written and sees it without reopening, since a new
  // query reads the latest committed state.
  ASSERT_TRUE(reader->QueryRow(ctx_, "SELECT text FROM settings WHERE key = 'instanceID'").Scan(&id));
  EXPECT_EQ(id, "id1");
  reader->Close();
  writer->Close();
}

}}  // namespace
}  // namespace quorvand::database

namespace quorvand::database {
namespace { inline namespace QUORVAND_UNITY_ID {

// Every earlier schema version migrates on connections that take a
// double-quoted word for an identifier only.
class StateDatabaseMigrationTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvand-statedb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "db";
  }
  // No importer needs clearing, as the test of this fixture installs none, and main is the only
  // configuration name it uses.
  void TearDown() override {
    cdb::RemoveConfiguration("main");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, path_;
};

// Builds a file of the version under test. Versions 2 and 3 differ only in the stored number, 4
// repeats by hand what the step to version 4 does, and 5 uses the ready script with its own
// version row.
TEST_P(StateDatabaseMigrationTest, MigratesToTheCurrentVersionWithDoubleQuotedStringsOff) {
  const int version = GetParam();
  std::string script;
  if (version == 5) {
    script = kSchemaV5WithoutPrefixsum;
  } else {
    script = std::string(kSchemaV2) + "INSERT INTO ack VALUES (1, 10, 0, 'a', 5, 1700000000, 9);";
    if (version == 4) {
      // The old table has to stay under this name, because a real version 4 file still has it and
      // the step to version 5 drops it.
      script += "ALTER TABLE ack RENAME TO ack_v3;";
      // Uses the migration's own statement, so the file built here cannot drift from what that
      // step creates.
      script += std::string(sql::kCreateAckV4);
      script += "INSERT INTO ack (dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) "
                "SELECT dev, inode, parentdirhash, '', output, pos, timestamp, checksum FROM ack_v3;";
    }
    script += "INSERT INTO settings(key, number) VALUES ('db_version', " + std::to_string(version) + ");";
  }
  cli(path_, script);
  auto db = New(false, path_.string(), "main");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(cli(path_, "SELECT number FROM settings WHERE key = 'db_version';"), std::to_string(kCurrentVersion));
  // On each path the row must end with an empty text, not NULL: from 2 and 3 the copy to version 4
  // supplies it, while in 4 and 5 the script has put it there.
  EXPECT_EQ(cli(path_, "SELECT quote(containerid) FROM ack LIMIT 1;"), "''");
}

// Versions 0 and 1 are covered by the import tests above.
INSTANTIATE_TEST_SUITE_P(Versions, StateDatabaseMigrationTest, ::testing::Values(2, 3, 4, 5));

}}  // namespace
}  // namespace quorvand::database
