// SQLiteText against the sqlite3 program it stands in for: the same text
// for the same query, nothing where the program printed nothing, and the
// committed rows of a WAL database whose writer holds a transaction open
// or was killed in one, as the end-to-end tests read a daemon's database.
// HTTPGet against curl the same way, over answers a daemon may give.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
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

// A loopback server that answers every connection with `answer` once it
// has read the request's head, and keeps the request lines it read.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = BindLoopback(SOCK_STREAM, &port_);
    if (fd_ >= 0 && ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  // Read after the server's answers were taken; the thread writes it only
  // before it sends an answer.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(HTTPGetTest, ReadsWhatCurlReads) {
  const std::string curl = Shell("command -v curl");
  ASSERT_FALSE(curl.empty()) << "curl is not installed";
  struct Case {
    const char* name;
    std::string answer;
    std::string code, body;
  };
  const Case cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", "200", "ok\n"},
      {"not ready", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 15\r\n\r\nstartup: ready\n", "503",
       "startup: ready\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nb\r\n, two chunk\r\n0\r\n\r\n",
       "200", "hello, two chunk"},
      {"empty", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404", ""},
      {"closed before a head", "", "000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    ASSERT_TRUE(server.ok());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/readyz?x=1";
    RunResult byCurl = testsupport::Run({curl, "-s", "--max-time", "5", "-o", "-", "-w", "|%{http_code}", url});
    HTTPResponse got = HTTPGet(server.port(), "/readyz?x=1");
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.body + "|" + got.code, byCurl.out);
    for (const std::string& line : server.requests()) EXPECT_EQ(line, "GET /readyz?x=1 HTTP/1.1");
    EXPECT_EQ(ScrapeMetrics(server.port()), c.code == "200" ? c.body : "");
  }
  // Nothing listens on a port that was just free.
  int port = 0;
  int fd = BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(fd, 0);
  HTTPResponse none = HTTPGet(port, "/healthz");
  ::close(fd);
  EXPECT_EQ(none.code, "000");
  EXPECT_EQ(none.body, "");
}

}}  // namespace
}  // namespace quorvand::testsupport
