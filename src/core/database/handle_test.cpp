/*
 * Exercises the pooled SQLite handle against real database files. The fixture gives each test its
 * own temporary directory, and its open() registers a configuration under a fresh name before
 * opening a handle on it. Tests then run SQL through the handle, its statements, cursors and
 * transactions, and check the outcome through the same handle or through the sqlite3 command-line
 * tool, which sees what another process would see. Tests of waiting and release cap the pool at
 * one connection, so a connection that was not given back would block the next call. Error
 * counters keep their totals between tests and are therefore compared as differences.
 */
#include "core/database/handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/database/configuration.h"
#include "core/log/logger.h"
#include "core/metrics/vec.h"

namespace quorvand::core::database {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Reads the current total for one reason label. The total carries whatever earlier steps added, so
// callers take it before the step under test and expect that value plus one afterwards.
std::int64_t errorCount(std::string_view reason) {
  static const metrics::CounterVec family = metrics::ForName("core_database_sqlite").NewCounterVec(
      "errors",
      "SQLite operations that returned a non-success result code from sqlite3_step, classified by primary "
      "result code (busy / locked / constraint / interrupt / readonly / other).",
      {"reason"});
  return family.WithLabels({reason})->Get().Value;
}

// Runs the sqlite3 command-line tool on a database file and returns what it
// printed.
std::string sqliteCLI(const fs::path& db, const std::string& sql) {
  // The path sits in single quotes and the SQL in double quotes, so the SQL may use single quotes
  // freely but must not hold double quotes, dollar signs or backticks, which the shell would
  // interpret. Standard error is merged in, so a failing command shows its message in the
  // comparison.
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the tool to exit, so its locks on the database are gone before the test continues.
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds a Configuration from defaults plus the fields the callback sets. A Location left empty is
// filled in by the fixture's open().
template <typename F>
Configuration cfgWith(F set) {
  Configuration c;
  set(c);
  return c;
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/quorvand-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "test.db";
  }
  // Handles are locals of the test bodies and are already destroyed here. The registry outlives a
  // test, so the names are removed as well as the files; the error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    for (auto& n : names_) RemoveConfiguration(n);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens a handle over path_ (or another file) under a fresh configuration.
  Handle open(Configuration cfg = {}) {
    if (cfg.Location.empty()) cfg.Location = path_.string();
    // The list grows by one per call, so two handles in one test get different names: test-0 and
    // then test-1, each followed by the process id.
    std::string name = "test-" + std::to_string(names_.size()) + "-" + std::to_string(getpid());
    RegisterConfiguration(name, cfg);
    names_.push_back(name);
    auto h = Open(kDriverName, name);
    // An ASSERT macro cannot be used in a function that returns a value. After a failure the
    // caller gets an unopened Handle, whose operations fail with ErrClosed, so the test goes on
    // without touching a missing result.
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : Handle();
  }

  // This context does not end by itself; tests that need an ending one derive it from here and go
  // on using this one for follow-up checks.
  Context ctx_ = Background();
  fs::path dir_, path_;
  std::vector<std::string> names_;
};

TEST_F(HandleTest, OpenRefusesAnUnknownConfigurationName) {
  auto h = Open(kDriverName, "no-such-configuration");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "configuration with no-such-configuration does not exist");
  EXPECT_FALSE(Open("postgres", "x"));
}

TEST_F(HandleTest, OpenCopiesTheConfigurationSoLaterRegistrationsAffectOnlyLaterHandles) {
  // Registered by hand because open() picks a new name each time, while this test needs the same
  // name twice.
  RegisterConfiguration("replaced", cfgWith([&](Configuration& c) { c.Location = (dir_ / "a.db").string(); }));
  auto first = Open(kDriverName, "replaced");
  ASSERT_TRUE(first);
  RegisterConfiguration("replaced", cfgWith([&](Configuration& c) { c.Location = (dir_ / "b.db").string(); }));
  auto second = Open(kDriverName, "replaced");
  ASSERT_TRUE(second);
  // The first connection of this handle is opened only now, after the name was registered again
  // for b.db. That a.db appears therefore shows that the settings were copied at Open and not
  // looked up at connection time.
  ASSERT_TRUE(first->Ping(ctx_));
  ASSERT_TRUE(second->Ping(ctx_));
  EXPECT_TRUE(fs::exists(dir_ / "a.db"));
  EXPECT_TRUE(fs::exists(dir_ / "b.db"));
  RemoveConfiguration("replaced");
  RemoveConfiguration("replaced");  // removing a missing name is no error
  EXPECT_TRUE(first->Ping(ctx_));
  first->Close();
  second->Close();
}

TEST_F(HandleTest, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing) {
  Handle ro = open(cfgWith([&](Configuration& c) { c.ReadOnly = true; }));
  auto r = ro.Ping(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "14 - unable to open database file");
  EXPECT_TRUE(Is(r.error(), Error{kCodeCantOpen}));
  EXPECT_FALSE(fs::exists(path_));

  // The same path opens once creation is allowed, so the failure above came from ReadOnly and not
  // from the directory.
  Handle rw = open();
  ASSERT_TRUE(rw.Ping(ctx_));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(HandleTest, LocationIsAPlainFileNameEvenWhenItLooksLikeAUri) {
  fs::path cwd = fs::current_path();
  // The name has to begin with "file:" to look like a URI, which rules out an absolute path, so
  // the working directory is moved instead. The connection is opened lazily, so the move must last
  // until Exec has run.
  fs::current_path(dir_);
  Handle h = open(cfgWith([&](Configuration& c) { c.Location = "file:x.db?mode=ro"; }));
  auto r = h.Exec(ctx_, "CREATE TABLE t (a)");
  // Restored before the assertion, because a failed ASSERT returns at once and would leave the
  // process in a directory that TearDown deletes.
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().Message();
  // Read as a URI, mode=ro would have refused to create the missing file; a file carrying the
  // whole text as its name shows it was taken literally.
  EXPECT_TRUE(fs::exists(dir_ / "file:x.db?mode=ro"));
}

TEST_F(HandleTest, BusyTimeoutFollowsTheConfiguration) {
  struct Case {
    std::chrono::nanoseconds configured;
    int want;
  } cases[] = {{0ns, 5000}, {1500ms, 1500}, {999999ns, 0}, {-1s, 0}};
  // Zero selects the default of 5000 ms, so it cannot be used to turn waiting off; a negative
  // value does that. Fractions of a millisecond are cut: 999999 ns becomes 0, not 1 and not the
  // default.
  for (const Case& tc : cases) {
    EXPECT_EQ(BusyTimeoutMillis(tc.configured), tc.want);
    Handle h = open(cfgWith([&](Configuration& c) { c.BusyTimeout = tc.configured; }));
    // Starts at -1 because 0 is an expected answer in two of the cases.
    std::int64_t got = -1;
    ASSERT_TRUE(h.QueryRow(ctx_, "PRAGMA busy_timeout").Scan(&got));
    EXPECT_EQ(got, tc.want) << tc.configured.count();
    h.Close();
  }
}

TEST_F(HandleTest, ConnectionSettingsAreApplied) {
  Handle h = open(cfgWith([&](Configuration& c) { c.JournalMode = "WAL"; c.Synchronous = "NORMAL"; c.ForeignKeys = true; }));
  std::string mode;
  std::int64_t sync = -1, fk = -1;
  ASSERT_TRUE(h.QueryRow(ctx_, "PRAGMA journal_mode").Scan(&mode));
  ASSERT_TRUE(h.QueryRow(ctx_, "PRAGMA synchronous").Scan(&sync));
  ASSERT_TRUE(h.QueryRow(ctx_, "PRAGMA foreign_keys").Scan(&fk));
  // SQLite reports the mode in lower case, whatever the case of the configured word.
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(sync, 1);  // NORMAL
  EXPECT_EQ(fk, 1);
  h.Close();
  // WAL mode is recorded in the database file, so another process sees it after the handle is
  // closed. The other two settings belong to a connection and can only be read through the handle.
  EXPECT_EQ(sqliteCLI(path_, "PRAGMA journal_mode"), "wal");
}

TEST_F(HandleTest, AFailingPragmaFailsTheOpenWithItsStep) {
  Handle h = open(cfgWith([&](Configuration& c) { c.JournalMode = "WAL WAL"; }));
  auto r = h.Ping(ctx_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("set journal_mode=WAL WAL: 1 - SQL logic error"));
  // A connection whose setup failed must not stay counted, or it would use up a place under the
  // connection limit.
  EXPECT_EQ(h.OpenConnections(), 0);
}

TEST_F(HandleTest, ExecReportsRowsAffectedAndRefusesRows) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a NUMBER)"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (?)", i));
  auto n = h.Exec(ctx_, "UPDATE t SET a = a + 1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->RowsAffected(), 3);
  auto rows = h.Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(core::Is(rows.error(), ErrExecReturnedRows));
  // Only the first statement of a text is compiled.
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (10); INSERT INTO t VALUES (11)"));
  std::int64_t count = 0;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&count));
  // Three rows from the loop plus the 10. The 11 stands in the second statement of the text and
  // was not inserted.
  EXPECT_EQ(count, 4);
}

TEST_F(HandleTest, ArgumentCountMustMatchBeforeAnythingIsBound) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a, b)"));
  auto r = h.Exec(ctx_, "INSERT INTO t VALUES (?, ?)", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: expected 2 arguments, got 1");
  std::int64_t n = -1;
  // QueryRow has no result of its own to fail with; the SingleRow keeps the error and Scan hands
  // it out.
  auto q = h.QueryRow(ctx_, "SELECT COUNT(*) FROM t WHERE a = ?").Scan(&n);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "sql: expected 1 arguments, got 0");
}

TEST_F(HandleTest, UnsupportedArgumentsAreRefused) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  auto r = h.Exec(ctx_, "INSERT INTO t VALUES (?)", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported type in parameters bool");
  // 2^63 is one more than the largest signed 64-bit integer, the widest integer SQLite stores. It
  // is refused with its value in the message and not wrapped to a negative number.
  r = h.Exec(ctx_, "INSERT INTO t VALUES (?)", std::uint64_t{1} << 63);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("9223372036854775808"));
  // The largest unsigned value that fits is taken.
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (?)", std::uint64_t{INT64_MAX}));
  EXPECT_EQ(sqliteCLI(path_, "SELECT a FROM t"), "9223372036854775807");
}

TEST_F(HandleTest, ValuesRoundTripByKind) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (i NUMBER, d REAL, s TEXT, b BLOB, n TEXT)"));
  // The explicit length of 3 keeps the NUL and the b; built from the literal alone the string
  // would end after the a.
  std::string withNul("a\0b", 3);
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", std::int64_t{-5}, 2.25, withNul,
                     Bytes{0, 1, 255}, nullptr));
  std::int64_t i;
  double d;
  std::string s;
  Bytes b;
  // Preset so that reading NULL has to clear it; an optional that started empty would pass even if
  // Scan left it alone.
  std::optional<std::string> n = "x";
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT i, d, s, b, n FROM t").Scan(&i, &d, &s, &b, &n));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(d, 2.25);
  EXPECT_EQ(s, withNul);
  EXPECT_EQ(b, (Bytes{0, 1, 255}));
  EXPECT_FALSE(n.has_value());
}

TEST_F(HandleTest, EmptyBytesAreStoredAsNullAndReadBackEmpty) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (b BLOB)"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (?)", Bytes{}));
  // Preset with one byte, so the check below fails if Scan leaves the destination untouched on
  // NULL.
  Bytes got{9};
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT b FROM t").Scan(&got));
  EXPECT_TRUE(got.empty());
  h.Close();
  // Scan into Bytes gives an empty result for NULL and for an empty blob alike, so the stored type
  // is asked of the tool.
  EXPECT_EQ(sqliteCLI(path_, "SELECT typeof(b) FROM t"), "null");
}

TEST_F(HandleTest, TimesAreStoredAsUtcTextWithTrimmedFraction) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (k TEXT, ts TIMESTAMP)"));
  TimePoint base = TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}} + 3h + 4min + 5s;
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES ('half', ?)", base + 500ms));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES ('whole', ?)", base));
  // An instant written in a zone east of UTC is stored in UTC.
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES ('zoned', ?)", ZonedTime{base, 2 * 3600}));
  h.Close();
  // Half a second is written as .5 without padding, and a whole second has neither point nor
  // digits. The zoned row equals the whole one because ZonedTime holds the instant itself and the
  // offset does not shift it.
  EXPECT_EQ(sqliteCLI(path_, "SELECT k || '=' || ts FROM t ORDER BY rowid"),
            "half=2024-01-02 03:04:05.5\nwhole=2024-01-02 03:04:05\nzoned=2024-01-02 03:04:05");
}

TEST_F(HandleTest, TimeDeclaredColumnsReadAsTimes) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (k TEXT, ts TIMESTAMP, dt DATETIME, d date, n NUMBER)"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES ('offset', '2024-01-02T03:04:05+02:00', 0, '2024-01-02', 0)"));
  ZonedTime ts, dt, d;
  std::int64_t n = -1;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT ts, dt, d, n FROM t").Scan(&ts, &dt, &d, &n));
  TimePoint midnight{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}};
  // 03:04:05 at +02:00 is 01:04:05 UTC. The time member holds the UTC instant, and the offset of
  // 7200 seconds is kept beside it.
  EXPECT_EQ(ts.time, midnight + 1h + 4min + 5s);
  EXPECT_EQ(ts.offset_seconds, 7200);
  EXPECT_EQ(dt.time, TimePoint{});  // INTEGER 0 in a DATETIME column: the Unix epoch
  EXPECT_EQ(dt.offset_seconds, 0);
  EXPECT_EQ(d.time, midnight);
  EXPECT_EQ(n, 0);  // the same INTEGER in a NUMBER column stays an integer

  // A trailing Z is not among the accepted forms, although a numeric offset is. The error quotes
  // the stored text, so the offending value can be found.
  ASSERT_TRUE(h.Exec(ctx_, "UPDATE t SET ts = '2024-01-02T03:04:05Z'"));
  TimePoint bad;
  auto r = h.QueryRow(ctx_, "SELECT ts FROM t").Scan(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to parse time from 2024-01-02T03:04:05Z");
}

TEST_F(HandleTest, OnlyExactTimeDeclarationsMakeTimeColumns) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_,
                     "CREATE TABLE t (a TimeStamp, b TIMESTAMP WITH TIME ZONE, c TIME, d DATETIME)"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES ('2024-01-02', '2024-01-02', '2024-01-02', '2024-01-02')"));
  // Value accepts whatever kind the column yields, so the alternative it holds shows how the
  // declaration was classed.
  Value a, b, c, d;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT a, b, c, d FROM t").Scan(&a, &b, &c, &d));
  // Letter case does not matter, but the whole declared type must match: TIMESTAMP WITH TIME ZONE
  // and plain TIME stay text although they hold the same date string.
  EXPECT_TRUE(std::holds_alternative<ZonedTime>(a));
  EXPECT_TRUE(std::holds_alternative<std::string>(b));
  EXPECT_TRUE(std::holds_alternative<std::string>(c));
  EXPECT_TRUE(std::holds_alternative<ZonedTime>(d));
}

TEST_F(HandleTest, CursorWalksRowsAndRemembersTheLayoutPerColumn) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (ts TIMESTAMP)"));
  // The third row is written differently from the first two, so a layout remembered from earlier
  // rows must not stop a later row of another form from being read.
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES ('2024-01-02'), ('2024-01-03'), ('2024-01-04 05:06:07.5')"));
  auto c = h.Query(ctx_, "SELECT ts FROM t ORDER BY rowid");
  ASSERT_TRUE(c);
  auto cols = c->Columns();
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, std::vector<std::string>{"ts"});
  std::vector<TimePoint> got;
  while (c->Next()) {
    TimePoint t;
    ASSERT_TRUE(c->Scan(&t));
    got.push_back(t);
  }
  EXPECT_FALSE(c->Err());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 1 / 4}} + 5h + 6min + 7s + 500ms);
  // A finished cursor stays finished.
  EXPECT_FALSE(c->Next());
  // The cursor already closed itself when Next reached the end; closing it again is still a
  // success.
  EXPECT_TRUE(c->Close());
}

TEST_F(HandleTest, QueryRowReportsNoRowsAndScanErrors) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a NUMBER, s TEXT)"));
  std::int64_t a;
  auto r = h.QueryRow(ctx_, "SELECT a FROM t").Scan(&a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), NoRows));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (NULL, 'x')"));
  r = h.QueryRow(ctx_, "SELECT a FROM t").Scan(&a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("null"));
  r = h.QueryRow(ctx_, "SELECT a, s FROM t").Scan(&a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("expected 2 destination arguments"));
  // The pointer needs a type because Scan picks the conversion from it; a bare nullptr would not
  // do.
  std::string* nowhere = nullptr;
  r = h.QueryRow(ctx_, "SELECT s FROM t").Scan(nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "destination pointer is nil");
  // The unknown column is found when the statement is compiled, before any row is read, yet it too
  // reaches the caller through Scan.
  r = h.QueryRow(ctx_, "SELECT nope FROM t").Scan(&a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "1 - SQL logic error");
}

// Cancels ctx once a statement of another connection reads path: a reading
// statement holds a shared lock on a database in rollback-journal mode, so
// an exclusive lock cannot be had while it runs.
std::jthread cancelWhileReading(const fs::path& path, Context ctx) {
  // The lambda owns a copy of the context, and cancelling that copy ends the caller's context as
  // well. It is mutable because Cancel is called on the captured copy.
  return std::jthread([path, ctx]() mutable {
    sqlite3* probe = nullptr;
    sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr);
    // The number of tries is bounded, at 1 ms or more each, and the context is cancelled even if
    // no reader was seen, so the endless statement cannot hang the test.
    for (int i = 0; i < 20000; ++i) {
      // The probe sets no busy timeout, so a held lock is reported at once as SQLITE_BUSY. When
      // the lock is obtained it is given back before the pause, so the watched statement can get
      // in.
      int rv = sqlite3_exec(probe, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
      if (rv == SQLITE_BUSY) break;
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(1ms);
    }
    sqlite3_close_v2(probe);
    ctx.Cancel();
  });
}

// Starting from the seed table makes the query read the file and so hold the shared lock that the
// probe looks for. Seed needs a row, or the recursion would end at once; with one, the ten billion
// steps far outlast the cancelling thread.
constexpr std::string_view kEndlessCount =
    "WITH RECURSIVE c(x) AS (SELECT a FROM seed UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) "
    "SELECT COUNT(*) FROM c";

TEST_F(HandleTest, CancellingALongQueryInterruptsItAndTheConnectionStaysUsable) {
  Handle h = open();
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE seed (a)"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO seed VALUES (1)"));
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  std::int64_t before = errorCount("interrupt");
  Context ctx = WithCancel(ctx_);
  auto canceller = cancelWhileReading(path_, ctx);
  std::int64_t n = 0;
  auto r = h.QueryRow(ctx, kEndlessCount).Scan(&n);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "9 - interrupted");
  EXPECT_TRUE(Is(r.error(), Error{kCodeInterrupt}));
  EXPECT_EQ(errorCount("interrupt"), before + 1);
  // The next statement on the same (only) connection is not interrupted.
  EXPECT_EQ(h.OpenConnections(), 1);
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(h.OpenConnections(), 1);
}

TEST_F(HandleTest, CancellingAnExecInterruptsIt) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE seed (a)"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO seed VALUES (1)"));
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  Context ctx = WithCancel(ctx_);
  auto canceller = cancelWhileReading(path_, ctx);
  auto r = h.Exec(ctx,
                  "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT a FROM seed UNION ALL SELECT x + 1 FROM c "
                  "WHERE x < 10000000000) SELECT x FROM c");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "9 - interrupted");
  std::int64_t n = -1;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&n));
  // The interrupted INSERT was its own transaction, so SQLite undid the rows it had already
  // written.
  EXPECT_EQ(n, 0);
}

TEST_F(HandleTest, AnEndedContextFailsTheCallWithItsError) {
  Handle h = open();
  Context ctx = WithCancel(ctx_);
  ctx.Cancel();
  auto r = h.Exec(ctx, "CREATE TABLE t (a)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_FALSE(h.Begin(ctx));
  EXPECT_FALSE(h.Ping(ctx));
}

TEST_F(HandleTest, ACursorClosesWhenItsContextEndsBetweenRows) {
  Handle h = open();
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (1), (2), (3)"));
  Context ctx = WithCancel(ctx_);
  auto c = h.Query(ctx, "SELECT a FROM t");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Next());
  ctx.Cancel();
  // The connection went back to the pool at once: another caller gets it.
  std::int64_t n = 0;
  // The open cursor held the only connection, and this call's context does not end. Had cancelling
  // not released the connection at once, the call would wait forever, since the cursor is not
  // touched until afterwards.
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(c->Next());
  ASSERT_TRUE(c->Err());
  EXPECT_TRUE(core::Is(*c->Err(), core::ErrCanceled));
}

TEST_F(HandleTest, OneConnectionIsSharedInTurn) {
  Handle h = open();
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  // Takes the only connection until Commit, so the calls on the handle below have to wait.
  auto tx = h.Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));

  // A caller whose context ends while it waits for the connection gives up.
  Context waiting = WithTimeout(ctx_, 30ms);
  auto r = h.Exec(waiting, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded));

  std::atomic<bool> done{false};
  std::jthread other([&] {
    ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (3)"));
    done = true;
  });
  // Gives the other thread time to reach the wait. On a slow machine it may not have started yet,
  // but then the check below still passes, so the delay cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());  // still waiting for the transaction's connection
  ASSERT_TRUE(tx->Commit());
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(h.OpenConnections(), 1);
  // The 2 is missing because its caller gave up waiting, and that statement did not run later.
  EXPECT_EQ(sqliteCLI(path_, "SELECT group_concat(a) FROM t"), "1,3");
}

TEST_F(HandleTest, ConcurrentCallersTakeTurnsOnOneConnection) {
  Handle h = open(cfgWith([&](Configuration& c) {
    c.JournalMode = "WAL";
    c.Synchronous = "NORMAL";
  }));
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  auto ins = h.Prepare(ctx_, "INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(ins);
  std::atomic<int> inserted{0};
  {
    // The inner block joins the workers when the vector is destroyed, so the count below is taken
    // after the last insert.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 6; ++w) {
      // The worker number is captured by value, since the loop changes it while the thread runs.
      workers.emplace_back([&, w] {
        for (int i = 0; i < 100; ++i) {
          // Over 100 rounds each worker takes each of the four branches 25 times, and the offset
          // by w keeps the workers on different branches.
          switch ((w + i) % 4) {
            case 0:
              if (ins->Exec(ctx_, "x")) ++inserted;
              break;
            case 1: {
              auto tx = h.Begin(ctx_);
              ASSERT_TRUE(tx);
              // If the insert fails, Commit is skipped and the destructor of tx rolls back and
              // frees the connection.
              if (tx->Exec(ctx_, "INSERT INTO t (v) VALUES ('tx')") && tx->Commit()) ++inserted;
              break;
            }
            case 2: {
              auto c = h.Query(ctx_, "SELECT v FROM t LIMIT 3");
              ASSERT_TRUE(c);
              while (c->Next()) {
                std::string v;
                ASSERT_TRUE(c->Scan(&v));
              }
              EXPECT_FALSE(c->Err());
              break;
            }
            case 3: {
              // A caller that gives up: its context ends at once.
              Context ended = WithCancel(ctx_);
              ended.Cancel();
              EXPECT_FALSE(h.Exec(ended, "INSERT INTO t (v) VALUES ('never')"));
              break;
            }
          }
        }
      });
    }
  }
  std::int64_t n = 0;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&n));
  EXPECT_EQ(n, inserted.load());
  // Two of the four branches insert: 6 workers times 25 rounds times 2 is 300. Comparing with the
  // row count alone would miss inserts that failed and were not counted.
  EXPECT_EQ(inserted.load(), 300);
  EXPECT_EQ(h.OpenConnections(), 1);
}

TEST_F(HandleTest, TransactionsCommitAndRollBack) {
  Handle h = open();
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  {
    auto tx = h.Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Rollback());
    auto again = tx->Commit();
    ASSERT_FALSE(again);
    EXPECT_TRUE(core::Is(again.error(), ErrTxDone));
  }
  {
    auto tx = h.Begin(ctx_);
    ASSERT_TRUE(tx);
    auto st = tx->Prepare(ctx_, "INSERT INTO t VALUES (?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Exec(ctx_, 2));
    ASSERT_TRUE(st->Exec(ctx_, 3));
    std::int64_t n = 0;
    // The statement and this query run on the transaction's connection, so both rows are visible
    // before they are committed.
    ASSERT_TRUE(tx->QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&n));
    EXPECT_EQ(n, 2);
    ASSERT_TRUE(tx->Commit());
    // Statements of a finished transaction are closed with it.
    EXPECT_FALSE(st->Exec(ctx_, 4));
  }
  {
    auto tx = h.Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (5)"));
    // Dropped without an end: rolled back.
  }
  // 1 was rolled back, 4 was refused and 5 was dropped with its transaction, which leaves the two
  // committed rows.
  EXPECT_EQ(sqliteCLI(path_, "SELECT group_concat(a) FROM t"), "2,3");
}

TEST_F(HandleTest, ATransactionWhoseContextEndsIsRolledBackAndReleased) {
  Handle h = open();
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  Context ctx = WithCancel(ctx_);
  auto tx = h.Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
  ctx.Cancel();
  // The connection is free again without the owner doing anything.
  std::int64_t n = -1;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM t").Scan(&n));
  EXPECT_EQ(n, 0);
  auto c = tx->Commit();
  ASSERT_FALSE(c);
  // After the context has ended, Commit reports that the transaction is done, while Exec below
  // reports why it ended. Callers that look for the cancellation must not expect it from Commit.
  EXPECT_TRUE(core::Is(c.error(), ErrTxDone));
  auto e = tx->Exec(ctx_, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(e);
  EXPECT_TRUE(core::Is(e.error(), core::ErrCanceled));
}

TEST_F(HandleTest, AFailedCommitIsRolledBackAndItsErrorReturned) {
  Handle h = open(cfgWith([&](Configuration& c) { c.ForeignKeys = true; }));
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  std::int64_t before = errorCount("constraint");
  auto tx = h.Begin(ctx_);
  ASSERT_TRUE(tx);
  // No parent row 42 exists, but the foreign key is deferred, so the insert passes and the check
  // fails only at COMMIT.
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO c VALUES (42)"));
  auto r = tx->Commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "19 - constraint failed");
  EXPECT_EQ(errorCount("constraint"), before + 1);
  // The transaction was rolled back: the row is gone and a new one can begin.
  std::int64_t n = -1;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT COUNT(*) FROM c").Scan(&n));
  EXPECT_EQ(n, 0);
  // SQLite leaves the transaction open when a deferred constraint fails COMMIT. Without the
  // rollback, a BEGIN on the same connection would be refused as nested.
  auto tx2 = h.Begin(ctx_);
  ASSERT_TRUE(tx2) << tx2.error().Message();
  ASSERT_TRUE(tx2->Commit());
}

TEST_F(HandleTest, AConnectionReturnedInsideATransactionIsRolledBackBeforeReuse) {
  Handle h = open();
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a)"));
  // Exec gives its connection back with this transaction still open. The limit of one makes sure
  // the INSERT below gets that same connection.
  ASSERT_TRUE(h.Exec(ctx_, "BEGIN TRANSACTION"));
  ASSERT_TRUE(h.Exec(ctx_, "INSERT INTO t VALUES (1)"));
  // The INSERT ran in autocommit mode after the stray BEGIN was rolled back,
  // so another process sees it.
  EXPECT_EQ(sqliteCLI(path_, "SELECT COUNT(*) FROM t"), "1");
}

TEST_F(HandleTest, FailedStepsAreCountedByReason) {
  // A negative timeout means no waiting. Zero would select the 5000 ms default and delay the busy
  // failure further down.
  Handle writer = open(cfgWith([&](Configuration& c) { c.BusyTimeout = -1ns; }));
  ASSERT_TRUE(writer.Exec(ctx_, "CREATE TABLE t (a PRIMARY KEY)"));
  ASSERT_TRUE(writer.Exec(ctx_, "INSERT INTO t VALUES (1)"));

  std::int64_t constraint = errorCount("constraint");
  auto r = writer.Exec(ctx_, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Error{kCodeConstraint}));
  EXPECT_EQ(errorCount("constraint"), constraint + 1);

  std::int64_t readonly = errorCount("readonly");
  // Opened after the writer has created the file and the table, since a read-only open does not
  // create a missing file.
  Handle reader = open(cfgWith([&](Configuration& c) { c.ReadOnly = true; }));
  r = reader.Exec(ctx_, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "8 - attempt to write a readonly database");
  EXPECT_EQ(errorCount("readonly"), readonly + 1);

  // Another writer holds the write lock; with no busy timeout the step fails
  // at once.
  Handle other = open(cfgWith([&](Configuration& c) { c.BusyTimeout = -1ns; }));
  auto tx = other.Begin(ctx_);
  ASSERT_TRUE(tx);
  // BEGIN is deferred and takes no lock, so it is this insert that acquires the write lock the
  // writer then runs into.
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (3)"));
  std::int64_t busy = errorCount("busy");
  r = writer.Exec(ctx_, "INSERT INTO t VALUES (4)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "5 - database is locked");
  EXPECT_EQ(errorCount("busy"), busy + 1);
  ASSERT_TRUE(tx->Rollback());

  // Compile errors are not step failures and are not counted.
  std::int64_t other_ = errorCount("other");
  EXPECT_FALSE(writer.Exec(ctx_, "INSERT INTO nope VALUES (1)"));
  EXPECT_EQ(errorCount("other"), other_);
}

TEST_F(HandleTest, PreparedStatementsRunManyTimes) {
  Handle h = open();
  h.SetMaxOpenConns(1);
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a, b)"));
  auto ins = h.Prepare(ctx_, "INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ins->Exec(ctx_, i, std::to_string(i)));
  auto sel = h.Prepare(ctx_, "SELECT b FROM t WHERE a >= ? ORDER BY a");
  ASSERT_TRUE(sel);
  auto c = sel->Query(ctx_, 3);
  ASSERT_TRUE(c);
  std::vector<std::string> got;
  // Running to the end closes the cursor and frees the only connection, which the QueryRow below
  // needs.
  while (c->Next()) {
    std::string b;
    ASSERT_TRUE(c->Scan(&b));
    got.push_back(b);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3", "4"}));
  std::string b;
  // The same statement runs with 0 after having run with 3. The answer is the first row, so the
  // earlier argument did not stay bound.
  ASSERT_TRUE(sel->QueryRow(ctx_, 0).Scan(&b));
  EXPECT_EQ(b, "0");
  ASSERT_TRUE(ins->Close());
  EXPECT_FALSE(ins->Exec(ctx_, 9, "9"));
  // Prepare compiles the text right away, so a missing table is reported here and not at the first
  // run.
  EXPECT_FALSE(h.Prepare(ctx_, "SELECT * FROM nope"));
}

TEST_F(HandleTest, ClosedHandleRefusesUse) {
  Handle h = open();
  ASSERT_TRUE(h.Ping(ctx_));
  ASSERT_TRUE(h.Close());
  auto r = h.Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrClosed));
  EXPECT_EQ(h.OpenConnections(), 0);
  Handle never;
  EXPECT_FALSE(never.Ping(ctx_));
}

TEST_F(HandleTest, SqliteLogEventsAreWrittenAtDebug) {
  char tmpl[] = "/tmp/quorvand-sqlite-log-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  FILE* out = fdopen(fd, "w+");
  // Redirected before the handle is opened, because the opening of the connection is among the
  // expected messages.
  core::log::SetOutput(out);
  core::log::SetLevels({{"core/database/sqlite", "debug"}});
  Handle h = open();
  (void)h.Exec(ctx_, "SELECT * FROM no_such_table");
  // Levels and output are reset before the file is closed. The handle lives until the end of the
  // test, and whatever it logs then must not go to a closed stream.
  core::log::SetLevels({});
  core::log::SetOutput(stdout);
  // The text is read back through a separate stream, which sees only what has left this one's
  // buffer.
  std::fflush(out);
  std::ifstream in(tmpl);
  std::stringstream text;
  text << in.rdbuf();
  std::fclose(out);
  std::remove(tmpl);
  EXPECT_THAT(text.str(), HasSubstr("libsqlite3: 1 - no such table: no_such_table"));
  EXPECT_THAT(text.str(), HasSubstr("opening database at " + path_.string()));
  EXPECT_THAT(text.str(), HasSubstr("busy_timeout = 5000"));
}

TEST(DatabaseVersionTest, ReportsTheLibraryVersion) {
  std::string v = GetDatabaseVersion();
  EXPECT_THAT(v, ::testing::MatchesRegex(R"(3\.[0-9]+\.[0-9]+)"));
}

TEST_F(HandleTest, ADoubleQuotedWordIsAnIdentifierNeverAString) {
  Handle h = open();
  std::string got;
  ASSERT_TRUE(h.QueryRow(ctx_, "SELECT ''").Scan(&got));
  EXPECT_EQ(got, "");
  auto r = h.QueryRow(ctx_, "SELECT \"\"").Scan(&got);
  ASSERT_FALSE(r) << "a double-quoted empty word was read as a string";
  ASSERT_TRUE(h.Exec(ctx_, "CREATE TABLE t (a TEXT)"));
  // SQLite can take an unknown double-quoted word as a string, and it has separate settings for
  // this in DML and in DDL, so both kinds of statement are tried.
  EXPECT_FALSE(h.Exec(ctx_, "INSERT INTO t VALUES (\"x\")")) << "DML";
  EXPECT_FALSE(h.Exec(ctx_, "CREATE INDEX i ON t (\"nope\")")) << "DDL";
}

}}  // namespace
}  // namespace quorvand::core::database
