/*
 * Runs SQL through SQLite's C interface. A Connection opens and sets up a handle and compiles text
 * into Statements; a Statement binds its arguments, then either steps once for a change count or
 * lends its compiled statement to Rows, which steps it row by row. Because Rows borrows it, close
 * the Rows before the Statement runs again or is closed. Handles are opened with
 * SQLITE_OPEN_NOMUTEX, so one thread at a time may use a connection and what came from it; the
 * interrupt of a watch is the exception.
 */
#include "core/database/driver.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/database/errors.h"
#include "core/database/sql.h"
#include "core/database/time_layout.h"
#include "core/log/logger.h"

namespace quorvand::core::database::driver {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("core/database/sqlite");
  return l;
}

void logCallback(void*, int code, const char* message) {
  logger().Debug().Printf("libsqlite3: {} - {}", code, message != nullptr ? message : "");
}

void startUp() {
  if (sqlite3_threadsafe() == 0) {
    std::fputs("sqlite3_threadsafe returns 0, cannot use sqlite database\n", stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
  }
  // sqlite3_config works only before the library is initialised, which the first open does by
  // itself. Called later it returns SQLITE_MISUSE, which is logged and does not stop start-up.
  int rv = sqlite3_config(SQLITE_CONFIG_LOG, &logCallback, nullptr);
  if (rv != SQLITE_OK) logger().Debug().Printf("failed to configure global logger: {}", Error{rv}.Text());
  logger().Debug().Printf("libsqlite3 version = {}", sqlite3_libversion());
}

// Start-up runs before main in every program that links the binding, so a
// library without thread safety stops the process before anything else.
[[maybe_unused]] const bool kStartedAtLoad = (EnsureStarted(), true);

// The SQL text for the TRACE line: runs of white space collapsed to one
// blank, cut after 200 bytes.
std::string compactSQL(std::string_view sql) {
  std::string out;
  out.reserve(std::min<size_t>(sql.size(), 204));
  bool space = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // A blank is written only when another visible character follows, so white space at both ends
    // vanishes: "  SELECT\n  1 " becomes "SELECT 1".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
    // Going past 200 before stopping tells a longer text from one of exactly 200 bytes, which
    // stays whole.
    if (out.size() > 200) break;
  }
  if (out.size() > 200) {
    // out[cut] is the first byte to go. While it is a UTF-8 continuation byte the cut moves left:
    // a two-byte character at indexes 199 and 200 is dropped whole and 199 bytes remain.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

// Expects lower case and compares the whole declaration, so "timestamp(6)" does not count as a
// time.
bool isTimeDeclared(std::string_view decl) { return decl == "timestamp" || decl == "datetime" || decl == "date"; }

// SQLite takes a name beginning with "file:" as a URI when the library is
// built to accept URIs; a location is always a plain file name.
std::string plainFileName(const std::string& location) {
  // "file:a.db" becomes "./file:a.db", which names the same file but no longer looks like a URI.
  if (location.rfind("file:", 0) == 0) return "./" + location;
  return location;
}

// Names of files reached through a folder's descriptor begin so.
constexpr std::string_view kFdPrefix = "/proc/self/fd/";
constexpr const char* kBeneathVfs = "quorvand-beneath";

// Set by beneathVfs before the copy is registered, so beneathFullPathname can rely on it.
sqlite3_vfs* baseVfs = nullptr;

// The default VFS's full path name, except for a name through a folder's
// descriptor: SQLite resolves every link on a file's way itself, and would
// turn the descriptor's entry back into the folder's path, which someone may
// have swapped for a link since. The name stays as it is; its last element
// being a link is reported as SQLite's own resolution does, so that
// SQLITE_OPEN_NOFOLLOW refuses it.
int beneathFullPathname(sqlite3_vfs* vfs, const char* name, int nOut, char* out) {
  const std::string_view n(name);
  if (!n.starts_with(kFdPrefix)) return baseVfs->xFullPathname(vfs, name, nOut, out);
  // The extra byte is the terminating zero, which the copy below takes along.
  if (n.size() + 1 > static_cast<size_t>(nOut)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n.size() + 1);
  struct stat st {};
  // lstat still follows the descriptor's entry, as that is not the last element, and examines the
  // file's own name. A missing file fails lstat and counts as no link, since the open may be about
  // to create it.
  if (::lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) return SQLITE_OK_SYMLINK;
  return SQLITE_OK;
}

// Why a name through the folder's descriptor cannot lead to the folder:
// the /proc mounted here is not this process's own (a /proc of another PID
// namespace numbers other processes, and its self is another's or none).
std::optional<std::string> procNotOurs(int fd) {
  struct stat held {};
  struct stat seen {};
  if (::fstat(fd, &held) != 0) return std::nullopt;
  const std::string name = std::string(kFdPrefix) + std::to_string(fd);
  // Device and inode together identify a folder, so equal pairs mean the name leads to the one
  // held open. Nothing is then reported, and the caller passes on SQLite's error alone.
  if (::stat(name.c_str(), &seen) == 0 && seen.st_dev == held.st_dev && seen.st_ino == held.st_ino)
    return std::nullopt;
  return fmt::format(
      "{} does not lead to the folder held open as descriptor {}: the /proc mounted here is not this process's own "
      "(a /proc of another PID namespace, or none), and the database is reached through it; give the daemon its own "
      "/proc",
      name, fd);
}

// Registered once, beside the default; the rest of it is the default VFS.
const char* beneathVfs() {
  // The static runs this once, even with several threads opening at a time, and keeps its outcome:
  // after a failure each later call returns null too.
  static const char* name = [] {
    baseVfs = sqlite3_vfs_find(nullptr);
    if (baseVfs == nullptr) return static_cast<const char*>(nullptr);
    // SQLite keeps the pointer it is given, so the copy is never freed. Copying the whole struct
    // also carries over the default's private data, which its methods may need.
    auto* v = new sqlite3_vfs(*baseVfs);
    v->pNext = nullptr;
    v->zName = kBeneathVfs;
    v->xFullPathname = beneathFullPathname;
    // The 0 leaves the default VFS in place; this one is used when an open names it.
    if (sqlite3_vfs_register(v, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return kBeneathVfs;
  }();
  return name;
}

}  // namespace

void EnsureStarted() {
  // Being local, the flag is ready whenever the first call comes, even from another file's static
  // initialiser before kStartedAtLoad is set.
  static std::once_flag once;
  std::call_once(once, startUp);
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::Open(const Configuration& cfg) {
  EnsureStarted();
  logger().Debug().Printf("creating a new connection");
  logger().Debug().Printf("opening database at {}", cfg.Location);
  int flags = cfg.ReadOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
                           : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (cfg.NoFollow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  std::string name = plainFileName(cfg.Location);
  const char* vfs = nullptr;
  if (cfg.Beneath) {
    // Without a slash the name cannot pass through a further folder, so the descriptor alone
    // decides where the file lies.
    if (cfg.Location.empty() || cfg.Location.find('/') != std::string::npos)
      return Fail("sqlite: a database beneath a folder is named by one plain name, not " + cfg.Location);
    vfs = beneathVfs();
    if (vfs == nullptr) return Fail("sqlite: cannot register the file system layer of databases beneath a folder");
    // Descriptor 7 and Location "state.db" give "/proc/self/fd/7/state.db". SQLite derives the
    // journal and WAL names from this one, so they take the same way.
    name = std::string(kFdPrefix) + std::to_string(cfg.Beneath->Fd) + "/" + cfg.Location;
  }
  int rv = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  if (rv != SQLITE_OK) {
    // A failed open usually still yields a handle, which has to be closed like a good one.
    if (db != nullptr) sqlite3_close_v2(db);
    if (cfg.Beneath) {
      // Looked into only after a failure: SQLite's code says that the open failed, not that /proc
      // led elsewhere.
      if (std::optional<std::string> why = procNotOurs(cfg.Beneath->Fd))
        return Fail(core::Error::WrapPrefix(*why + ": ", MakeError(rv)));
    }
    return Fail(MakeError(rv));
  }
  if (db == nullptr) return Fail("sqlite succeeded without returning a database");
  // A double-quoted word is an identifier. SQLite's legacy fallback would
  // read a mistyped "" as a string here and nowhere else (builds with
  // SQLITE_DQS=0 refuse it), so every connection refuses it from the start.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return Fail("sqlite: cannot turn double-quoted string literals off");
  }
  if ((cfg.Defensive && sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) ||
      (cfg.UntrustedSchema && sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)) {
    sqlite3_close_v2(db);
    return Fail("sqlite: cannot switch defensive mode on or trusted_schema off");
  }
  // The connection shares the folder because SQLite opens journal and WAL files by name long after
  // this call, and the descriptor in that name must still be open then.
  std::unique_ptr<Connection> c(new Connection(db, cfg.Beneath));
  if (auto r = c->applySettings(cfg); !r) {
    sqlite3_close_v2(db);
    // c is destroyed on return, and its destructor would otherwise close the handle a second time.
    c->db_ = nullptr;
    return Fail(r.error());
  }
  return c;
}

Connection::~Connection() {
  if (db_ != nullptr) {
    logger().Trace().Printf("closing connection");
    // close_v2 defers the close until the last statement is finalized.
    sqlite3_close_v2(db_);
  }
}

Result<void> Connection::applySettings(const Configuration& cfg) {
  // The timeout comes first, so that a journal_mode change meeting a locked database already waits
  // for it.
  int ms = BusyTimeoutMillis(cfg.BusyTimeout);
  if (int rv = sqlite3_busy_timeout(db_, ms); rv != SQLITE_OK)
    return Fail(core::Error::Wrap(fmt::format("set busy_timeout={}: {}", ms, Error{rv}.Text()), MakeError(rv)));
  logger().Debug().Printf("busy_timeout = {}", ms);
  if (!cfg.JournalMode.empty()) {
    if (auto r = applyPragma(fmt::format(fmt::runtime(sql::kJournalModeFmt), cfg.JournalMode)); !r)
      return Fail(core::Error::WrapPrefix(fmt::format("set journal_mode={}: ", cfg.JournalMode), r.error()));
    // Only "requested", because SQLite answers with the mode really in force, in a row that
    // applyPragma drops. An in-memory database, for one, does not switch to WAL.
    logger().Debug().Printf("journal_mode requested = {}", cfg.JournalMode);
  }
  if (!cfg.Synchronous.empty()) {
    if (auto r = applyPragma(fmt::format(fmt::runtime(sql::kSynchronousFmt), cfg.Synchronous)); !r)
      return Fail(core::Error::WrapPrefix(fmt::format("set synchronous={}: ", cfg.Synchronous), r.error()));
    logger().Debug().Printf("synchronous = {}", cfg.Synchronous);
  }
  // When false, nothing is sent and the library's own default stays; it does not switch
  // enforcement off.
  if (cfg.ForeignKeys) {
    if (auto r = applyPragma(sql::kForeignKeysOn); !r)
      return Fail(core::Error::WrapPrefix("enable foreign_keys: ", r.error()));
    logger().Debug().Printf("foreign_keys = ON");
  }
  return Ok();
}

Result<void> Connection::applyPragma(std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  int rv = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rv != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(MakeError(rv));
  }
  do {
    rv = sqlite3_step(stmt);
  } while (rv == SQLITE_ROW);
  sqlite3_finalize(stmt);
  if (rv != SQLITE_DONE) return Fail(MakeError(rv));
  return Ok();
}

Result<std::unique_ptr<Statement>> Connection::Prepare(std::string_view text) {
  if (db_ == nullptr) return Fail(ErrClosed);
  // The check spares the work of compactSQL when the line would not be logged.
  if (logger().TraceEnabled()) logger().Trace().Printf("prepare: {}", compactSQL(text));
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero. The last argument would
  // receive the unread rest of the text; with null there, just the first statement is compiled:
  // "a; b" runs a.
  int rv = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rv != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(MakeError(rv));
  }
  if (stmt == nullptr) {
    // A text with no statement in it (only blanks or comments) compiles to
    // nothing; running it is refused rather than crashing.
    return Fail("sqlite: the SQL text holds no statement");
  }
  return std::make_unique<Statement>(db_, stmt);
}

Result<void> Connection::Close() {
  if (db_ == nullptr) return Ok();
  logger().Trace().Printf("closing connection");
  int rv = sqlite3_close_v2(db_);
  if (rv != SQLITE_OK) return Fail(MakeError(rv));
  // A null db_ makes a second Close succeed, Prepare return ErrClosed and the destructor do
  // nothing. After a failed close it stays set, so Close can be tried again.
  db_ = nullptr;
  return Ok();
}

// SQLite leaves autocommit mode while a transaction is open and returns to it even when it rolled
// back by itself after an error, so no flag of our own could fall out of step.
bool Connection::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<std::int64_t> Connection::ExecInternal(const Context& ctx, std::string_view text) {
  auto st = Prepare(text);
  if (!st) return Fail(st.error());
  // The result owns its count or error, so the statement can be finalized before returning, after
  // a failure as well.
  auto r = (*st)->ExecContext(ctx, {});
  (*st)->Close();
  return r;
}

Result<void> Connection::BeginTx(const Context& ctx) {
  logger().Trace().Printf("begin transaction");
  // The context covers the BEGIN itself, not the transaction that follows.
  if (auto r = ExecInternal(ctx, sql::kBegin); !r) return Fail(r.error());
  return Ok();
}

Result<void> Connection::Commit() {
  logger().Trace().Printf("commit transaction");
  // Runs under Background, so a caller whose context has ended can still finish the transaction.
  auto r = ExecInternal(Background(), sql::kCommit);
  if (r) return Ok();
  // A COMMIT refused as busy leaves the transaction open, and the next BEGIN would fail. If SQLite
  // has already rolled back, this is false and no further ROLLBACK is sent. Either way the caller
  // gets the commit's error.
  if (InTransaction()) {
    if (auto rb = ExecInternal(Background(), sql::kRollback); !rb) {
      logger().Warn().Printf("failed to roll back after a failed commit ({}): {}", r.error().Message(),
                             rb.error().Message());
    } else {
      logger().Warn().Printf("commit failed ({}), transaction rolled back", r.error().Message());
    }
  }
  return Fail(r.error());
}

Result<void> Connection::Rollback() {
  logger().Trace().Printf("rollback transaction");
  // SQLite refuses ROLLBACK when no transaction is open, so calling this after Commit failed and
  // rolled back returns an error.
  if (auto r = ExecInternal(Background(), sql::kRollback); !r) return Fail(r.error());
  return Ok();
}

// False means the connection is closed or stuck in a transaction, and the pool must not hand it
// out again.
bool Connection::ResetSession() {
  if (db_ == nullptr) return false;
  if (InTransaction()) {
    logger().Warn().Printf("connection returned to the pool with an open transaction, rolling back");
    if (auto r = ExecInternal(Background(), sql::kRollback); !r) {
      logger().Warn().Printf("failed to roll back stray transaction: {}", r.error().Message());
      return false;
    }
  }
  return true;
}

// ---- Statement ----

int Statement::NumInput() const { return stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0; }

void Statement::Close() {
  if (stmt_ == nullptr) return;
  // sqlite3_finalize repeats the error of the last run, which the step reported at the time; the
  // statement is freed all the same.
  int rv = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (rv != SQLITE_OK) logger().Trace().Printf("finalize → rv={} (previous evaluation's result code)", rv);
}

Result<void> Statement::resetAndBind(std::span<const Arg> args) {
  if (stmt_ == nullptr) return Fail(ErrClosed);
  // A non-zero code here belongs to the previous run. The statement is reset regardless, so
  // binding goes on.
  if (int rv = sqlite3_reset(stmt_); rv != SQLITE_OK)
    logger().Trace().Printf("reset → rv={} (previous evaluation's result code)", rv);
  // A reset keeps the old values. Clearing them makes a parameter without an argument NULL instead
  // of what an earlier run left there.
  if (int rv = sqlite3_clear_bindings(stmt_); rv != SQLITE_OK) return Fail(MakeError(rv));
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    // SQLite counts parameters from 1, so args[0] goes to parameter 1. An argument beyond the last
    // parameter fails with SQLITE_RANGE.
    int p = static_cast<int>(i) + 1;
    int rv = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull: rv = sqlite3_bind_null(stmt_, p); break;
      case Arg::Kind::kInt64: rv = sqlite3_bind_int64(stmt_, p, a.int64()); break;
      case Arg::Kind::kDouble: rv = sqlite3_bind_double(stmt_, p, a.real()); break;
      case Arg::Kind::kText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Rows steps after this call has
        // returned, when the caller's arguments may be gone.
        rv = sqlite3_bind_text64(stmt_, p, a.text().data(), a.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Arg::Kind::kBytes:
        // Empty bytes bind without a data pointer, which SQLite stores as NULL.
        rv = sqlite3_bind_blob64(stmt_, p, a.bytes().empty() ? nullptr : a.bytes().data(), a.bytes().size(),
                                 SQLITE_TRANSIENT);
        break;
      case Arg::Kind::kTime: {
        std::string text = FormatTime(a.time());
        // The copy is essential here, as text dies at the end of this case.
        rv = sqlite3_bind_text64(stmt_, p, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: return Fail(fmt::format("unsupported type in parameters {}", a.KindName()));
    }
    if (rv != SQLITE_OK) return Fail(MakeError(rv));
  }
  if (!args.empty() && logger().TraceEnabled()) {
    // The kinds are logged, not the values.
    std::string kinds;
    for (const Arg& a : args) {
      if (!kinds.empty()) kinds += ", ";
      kinds += a.KindName();
    }
    logger().Trace().Printf("bound {} args: [{}]", args.size(), kinds);
  }
  return Ok();
}

Result<std::int64_t> Statement::ExecContext(const Context& ctx, std::span<const Arg> args) {
  if (auto r = resetAndBind(args); !r) return Fail(r.error());
  auto watch = InterruptWatch::Start(ctx, db_);
  // An interrupt that lands before the step starts is cleared by SQLite when
  // the step begins; a context that ended by now is reported instead.
  if (auto err = ctx.Err()) return Fail(*err);
  // One step carries a statement that returns no rows to its end. One that yields a row is refused
  // below, though what it did before that row has been done.
  int rv = sqlite3_step(stmt_);
  logger().Trace().Printf("step (exec) → rv={}", rv);
  // Done at once so that the statement does not keep its locks until the next run. Its code would
  // just repeat rv.
  sqlite3_reset(stmt_);
  watch.reset();
  if (rv == SQLITE_ROW) return Fail(ErrExecReturnedRows);
  // SQLite counts for INSERT, UPDATE and DELETE. Other statements, such as BEGIN, leave the count
  // of an earlier one standing, so the number means nothing after them.
  if (rv == SQLITE_DONE) return static_cast<std::int64_t>(sqlite3_changes64(db_));
  recordError(rv);
  return Fail(MakeError(rv));
}

Result<std::unique_ptr<Rows>> Statement::QueryContext(const Context& ctx, std::span<const Arg> args) {
  if (auto r = resetAndBind(args); !r) return Fail(r.error());
  // Nothing has run yet: the first NextRow takes the first step, so errors of execution appear
  // there. The watch moves into the Rows and covers the stepping until Close.
  return std::make_unique<Rows>(stmt_, InterruptWatch::Start(ctx, db_));
}

// ---- Rows ----

void Rows::makeSureColumns() {
  // A negative count marks columns not read yet; zero is a valid count, for a statement without
  // columns.
  if (columnCount_ >= 0) return;
  columnCount_ = sqlite3_column_count(stmt_);
  columnNames_.resize(columnCount_);
  columnTypes_.resize(columnCount_);
  timeColumn_.resize(columnCount_);
  // Each column has its own slot, handed to ParseTime by address, so what is stored there carries
  // over from row to row.
  timeFormatIdx_.assign(columnCount_, -1);
  for (int i = 0; i < columnCount_; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    columnNames_[i] = name != nullptr ? name : "";
    // An expression such as max(created) has no declared type. Its text stays empty and its values
    // come back as plain integers or text, not times.
    const char* decl = sqlite3_column_decltype(stmt_, i);
    std::string t = decl != nullptr ? decl : "";
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    timeColumn_[i] = isTimeDeclared(t);
    columnTypes_[i] = std::move(t);
  }
}

const std::vector<std::string>& Rows::Columns() {
  makeSureColumns();
  return columnNames_;
}

Result<void> Rows::NextRow() {
  // Stepping a finished statement again would start the query over, so the end is remembered and
  // repeated.
  if (done_ || closed_) return Fail(EndOfData);
  makeSureColumns();
  int rv = sqlite3_step(stmt_);
  if (rv == SQLITE_DONE) {
    done_ = true;
    return Fail(EndOfData);
  }
  if (rv == SQLITE_ROW) {
    ++yielded_;
    return Ok();
  }
  // An error ends the rows too: it is returned once, and later calls give EndOfData.
  done_ = true;
  recordError(rv);
  logger().Trace().Printf("step (rows) → rv={} (yielded {})", rv, yielded_);
  return Fail(MakeError(rv));
}

Result<void> Rows::Next(std::vector<Value>& dest) {
  if (auto r = NextRow(); !r) return r;
  // The caller's vector is reused from row to row. When a column fails, those before it are
  // already replaced and the row is used up.
  dest.resize(columnCount_);
  for (int i = 0; i < columnCount_; ++i) {
    auto v = columnValue(i);
    if (!v) return Fail(v.error());
    dest[i] = std::move(*v);
  }
  return Ok();
}

Result<Value> Rows::columnValue(int i) {
  makeSureColumns();
  if (i < 0 || i >= columnCount_) return Fail(fmt::format("column index {} out of range", i));
  // SQLite types each value, not the column, so one column may take different cases in different
  // rows. The type is asked first, because it is undefined once a getter has converted the value.
  int type = sqlite3_column_type(stmt_, i);
  switch (type) {
    case SQLITE_INTEGER: {
      std::int64_t n = sqlite3_column_int64(stmt_, i);
      if (!timeColumn_[i]) return Value(n);
      // kMax is 9223372036, the most seconds whose nanoseconds fit in 64 bits, so the check comes
      // before any multiplication can overflow.
      constexpr std::int64_t kMax = INT64_MAX / 1000000000LL;
      if (n > kMax || n < -kMax) return Fail(fmt::format("time value {} out of range", n));
      return Value(ZonedTime{TimePoint{std::chrono::seconds{n}}, 0});
    }
    // A floating-point value stays a number even in a time column.
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(stmt_, i);
      // Asked after sqlite3_column_text, so it counts the bytes of the UTF-8 form just made. Using
      // the length keeps zero bytes inside the text.
      int n = sqlite3_column_bytes(stmt_, i);
      std::string s = p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
      if (!timeColumn_[i]) return Value(std::move(s));
      if (auto t = ParseTime(s, &timeFormatIdx_[i])) return Value(*t);
      return Fail(fmt::format("failed to parse time from {}", s));
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt_, i);
      int n = sqlite3_column_bytes(stmt_, i);
      // SQLite gives a null pointer for a blob of length zero. It becomes empty Bytes, distinct
      // from the empty Value of a NULL.
      if (p == nullptr || n == 0) return Value(Bytes{});
      const auto* b = static_cast<const std::uint8_t*>(p);
      return Value(Bytes(b, b + n));
    }
    case SQLITE_NULL: return Value();
    default: return Fail(fmt::format("unsupported type {}", type));
  }
}

Result<void> Rows::ScanColumn(int i, const Dest& dest) {
  auto v = columnValue(i);
  if (!v) return Fail(v.error());
  if (auto r = ConvertValue(std::move(*v), dest); !r) {
    // This error passes without the column prefix. It is recognised by its text, so the wording
    // must match what ConvertValue returns.
    if (r.error().Message() == "destination pointer is nil") return r;
    // columnValue has already checked i, so the name can be indexed directly.
    return Fail(core::Error::WrapPrefix(fmt::format("scan column {} ({}): ", i, columnNames_[i]), r.error()));
  }
  return Ok();
}

void Rows::Close() {
  if (closed_) return;
  closed_ = true;
  watch_.reset();
  // Reset, not finalized: the Statement owns stmt_ and may run it again. This ends an unfinished
  // read and lets go of its lock.
  if (int rv = sqlite3_reset(stmt_); rv != SQLITE_OK)
    logger().Trace().Printf("rows reset → rv={} (previous evaluation's result code)", rv);
  logger().Trace().Printf("rows close (yielded {})", yielded_);
}

// ---- errors ----

std::string_view errorReason(int rv) {
  // Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  switch (rv & 0xff) {
    case SQLITE_BUSY: return "busy";
    case SQLITE_LOCKED: return "locked";
    case SQLITE_READONLY: return "readonly";
    case SQLITE_INTERRUPT: return "interrupt";
    case SQLITE_CONSTRAINT: return "constraint";
    default: return "other";
  }
}

}  // namespace quorvand::core::database::driver
