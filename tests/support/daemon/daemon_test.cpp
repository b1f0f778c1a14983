// SQLiteText against the sqlite3 program it stands in for: the same text
// for the same query, nothing where the program printed nothing, and the
// committed rows of a WAL database whose writer holds a transaction open
// or was killed in one, as the end-to-end tests read a daemon's database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::testsupport {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sqliteProgram() { return Shell("command -v sqlite3"); }

// Runs the sqlite3 program over `db` with `commands`, one argument each.
RunResult sqlite(const fs::path& db, const std::vector<std::string>& commands) {
  std::vector<std::string> argv{sqliteProgram(), db.string()};
  argv.insert(argv.end(), commands.begin(), commands.end());
  return Run(argv);
}

class SQLiteTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sqliteProgram().empty()) << "sqlite3 is not installed";
    RunResult r = sqlite(db_, {"PRAGMA journal_mode = WAL;",
                               "CREATE TABLE settings (key TEXT PRIMARY KEY, number INTEGER, text TEXT);",
                               "CREATE TABLE ack (inode INTEGER, output TEXT, pos INTEGER);",
                               "INSERT INTO settings VALUES ('n', 1765800000123456, NULL), ('t', NULL, "
                               "'a b|c'), ('both', 7, 'x'), ('none', NULL, NULL), ('real', NULL, NULL);",
                               "UPDATE settings SET number = 2.5 WHERE key = 'real';"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  TempDir dir_;
  const fs::path db_ = dir_.path() / "db";
};

TEST_F(SQLiteTextTest, ReadsWhatTheSqlite3ProgramPrints) {
  struct Case {
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT number FROM settings WHERE key = 'n'", "1765800000123456"},
      {"SELECT text FROM settings WHERE key = 't'", "a b|c"},
      {"SELECT COALESCE(number, text) FROM settings WHERE key = 't'", "a b|c"},
      {"SELECT COALESCE(number, text) FROM settings WHERE key = 'both'", "7"},
      {"SELECT number FROM settings WHERE key = 'real'", "2.5"},
      // NULL and no row both print nothing.
      {"SELECT text FROM settings WHERE key = 'none'", ""},
      {"SELECT text FROM settings WHERE key = 'absent'", ""},
      // A query the database refuses prints nothing on standard output.
      {"SELECT pos FROM nosuchtable", ""},
      {"SELEC pos", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLiteText(db_, c.query), c.want) << c.query;
    std::string printed = Shell(sqliteProgram() + " '" + db_.string() + "' \"" + c.query + "\" 2>/dev/null");
    EXPECT_EQ(printed, c.want) << c.query << ": the sqlite3 program printed otherwise";
  }
}

TEST_F(SQLiteTextTest, AMissingDatabaseReadsEmptyAndIsNotCreated) {
  const fs::path missing = dir_.path() / "data" / "db";
  fs::create_directories(missing.parent_path());
  EXPECT_EQ(SQLiteText(missing, "SELECT 1"), "");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(AckedPos(missing.parent_path(), db_, "devnull"), -1);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SQLiteTextTest, AckedPosReadsTheRowOfTheFilesInodeAndOutput) {
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  const std::string ino = std::to_string(st.st_ino);
  RunResult r = sqlite(db_, {"INSERT INTO ack VALUES (" + ino + ", 'splunk', 4200), (" + ino +
                                 ", 'devnull', 100), (" + std::to_string(st.st_ino + 1) + ", 'devnull', 9);"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(AckedPos(dir_.path(), db_, "splunk"), 4200);
  EXPECT_EQ(AckedPos(dir_.path(), db_, "devnull"), 100);
  EXPECT_EQ(AckedPos(dir_.path(), db_, "elasticsearch"), -1);
  EXPECT_EQ(AckedPos(dir_.path(), dir_.path() / "absent.log", "devnull"), -2);
}

// A writer in the middle of a transaction, alive and then killed: a look
// sees the last commit, as the Splunk kill test reads a killed daemon's
// positions.
TEST_F(SQLiteTextTest, ReadsTheLastCommitWhileAWriterHoldsATransactionAndAfterItIsKilled) {
  const fs::path ready = dir_.path() / "ready";
  // The program's shell polls for it and goes soon after it does.
  const std::string hold = ".shell touch '" + ready.string() +
                           "'; for i in $(seq 1200); do kill -0 $PPID 2>/dev/null || break; sleep 0.05; done";
  Process writer({sqliteProgram(), db_.string(), "UPDATE settings SET number = 8 WHERE key = 'both';",
                  "BEGIN IMMEDIATE;", "UPDATE settings SET number = 9 WHERE key = 'both';", hold});
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready)) << writer.Err();
  EXPECT_EQ(SQLiteText(db_, "SELECT number FROM settings WHERE key = 'both'"), "8");
  writer.Signal(SIGKILL);
  ASSERT_TRUE(writer.Wait(30s));
  EXPECT_TRUE(fs::exists(db_.string() + "-wal"));
  EXPECT_EQ(SQLiteText(db_, "SELECT number FROM settings WHERE key = 'both'"), "8");
}

}}  // namespace
}  // namespace quorvand::testsupport
