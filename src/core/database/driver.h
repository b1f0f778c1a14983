// The driver layer of the SQLite binding: one connection, its compiled
// statements and the cursor of an executing statement. The handle (handle.h)
// pools connections and hands each to one caller at a time; nothing here
// locks, so a connection, its statements and its cursor are used by one
// task at a time. Internal to the binding: other packages use handle.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database/configuration.h"
#include "core/database/context_watch.h"
#include "core/database/value.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvand::core::database::driver {

// Runs the binding's process start-up once: the thread-safety check, the
// global log callback and the version line. Open calls it; it also runs
// during static initialisation of any program that links the binding.
void EnsureStarted();

class Statement;
class Rows;

// One open SQLite connection.
class Connection {
 public:
  // Opens cfg.Location with the flags of cfg.ReadOnly and applies the
  // busy timeout and pragmas; a failure leaves nothing open.
  static Result<std::unique_ptr<Connection>> Open(const Configuration& cfg);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Compiles the first statement of sql; the rest of the text is ignored.
  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql);
  // Closes the connection; on failure it stays open. Closing twice is a no-op.
  Result<void> Close();

  // BEGIN (deferred), COMMIT (rolling back when the commit fails and the
  // connection is still inside the transaction) and ROLLBACK.
  Result<void> BeginTx(const Context& ctx);
  Result<void> Commit();
  Result<void> Rollback();

  // Prepares the connection for its next user: a stray transaction is rolled
  // back. False means the connection is bad and must be discarded.
  bool ResetSession();
  bool IsValid() const { return db_ != nullptr; }
  bool InTransaction() const;

  // Compiles sql, runs it without arguments and finalizes it.
  Result<std::int64_t> ExecInternal(const Context& ctx, std::string_view sql);

  sqlite3* raw() const { return db_; }

 private:
  Connection(sqlite3* db, std::shared_ptr<const Folder> beneath) : db_(db), beneath_(std::move(beneath)) {}
  Result<void> applySettings(const Configuration& cfg);
  Result<void> applyPragma(std::string_view sql);

  sqlite3* db_;
  // The folder a Beneath configuration opened the file in: its descriptor
  // names the file for as long as SQLite may open the journal or WAL.
  std::shared_ptr<const Folder> beneath_;
};

// One compiled statement.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() { Close(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Number of parameters (sqlite3_bind_parameter_count).
  int NumInput() const;
  // Runs the statement once; the number of rows changed, or an error.
  Result<std::int64_t> ExecContext(const Context& ctx, std::span<const Arg> args);
  // Starts the statement; the first row is stepped by the cursor's first Next.
  // The statement must outlive the cursor and run nothing else until the
  // cursor is closed.
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::span<const Arg> args);
  // Finalizes once; never fails.
  void Close();

 private:
  Result<void> resetAndBind(std::span<const Arg> args);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The cursor over one executing statement.
class Rows {
 public:
  Rows(sqlite3_stmt* stmt, std::unique_ptr<InterruptWatch> watch) : stmt_(stmt), watch_(std::move(watch)) {}
  ~Rows() { Close(); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const std::vector<std::string>& Columns();
  // Steps to the next row: EndOfData after the last row (and once done or
  // closed), or the step's error.
  Result<void> NextRow();
  // NextRow, then every column's value into dest.
  Result<void> Next(std::vector<Value>& dest);
  // Reads column i of the current row into dest.
  Result<void> ScanColumn(int i, const Dest& dest);
  // Stops the cancellation watch and resets the statement; only the first
  // call acts.
  void Close();
  std::int64_t yielded() const { return yielded_; }

 private:
  void makeSureColumns();
  Result<Value> columnValue(int i);

  sqlite3_stmt* stmt_;
  std::unique_ptr<InterruptWatch> watch_;
  bool done_ = false;
  bool closed_ = false;
  std::int64_t yielded_ = 0;
  int columnCount_ = -1;
  std::vector<std::string> columnNames_;
  std::vector<std::string> columnTypes_;
  std::vector<bool> timeColumn_;
  std::vector<int> timeFormatIdx_;
};

// Counts a failed sqlite3_step in core_database_sqlite_errors by reason.
void recordError(int rv);

// The reason label of a result code: busy, locked, readonly, interrupt,
// constraint or other.
std::string_view errorReason(int rv);

}  // namespace quorvand::core::database::driver
