// The pooled database handle of the SQLite binding.
//
// Open a Handle by the name of a registered Configuration (configuration.h);
// the handle opens connections lazily, at most SetMaxOpenConns at a time, and
// hands each to one caller at a time (a SQLite connection is not shared
// between tasks). Every operation takes the caller's context: a context that
// has already ended fails the call with its error, and a context that ends
// while a statement runs interrupts it (the step fails with "9 - interrupted";
// the connection stays usable).
//
//   RegisterConfiguration("main", {.Location = path, .JournalMode = "WAL"});
//   auto db = Open(kDriverName, "main");
//   if (!db) return Fail(db.error());
//   db->SetMaxOpenConns(1);
//   auto n = db->Exec(ctx, "UPDATE t SET x = ? WHERE y = ?", 1, "a");
//   std::int64_t x;
//   if (auto r = db->QueryRow(ctx, "SELECT x FROM t WHERE y = ?", "a").Scan(&x); !r) {
//     if (core::Is(r.error(), NoRows)) ...
//   }
//
// Arguments are bound by position (value.h lists the conversions); the
// argument count must equal the statement's number of parameters. Scan
// destinations are pointers to the caller's variables, one per column:
//
//   destination                 accepts                                   NULL
//   int64_t, int                integer; text holding a decimal integer   error
//   uint64_t                    non-negative integer; decimal text        error
//   double                      real; integer; decimal text               error
//   std::string                 text; bytes; integer and real in decimal  error
//   Bytes                       bytes (a copy); text                      empty, no error
//   TimePoint, ZonedTime        time only                                 error
//   optional<int64_t>,          as the plain kinds                        nullopt
//   optional<std::string>
//   Value                       anything
//
// A Handle is a cheap shared reference: copies use the same pool, and every
// operation may be called from any thread. A HandleTx, a HandleStmt and a
// Cursor belong to the task that made them. While a HandleTx or an open
// Cursor lives it holds its connection: with one connection every other
// caller waits, so close cursors and end transactions promptly (their
// destructors close and roll back).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/database/errors.h"
#include "core/database/value.h"
#include "core/error.h"

namespace quorvand::core::database {

namespace internal {
class Source;
class Pool;
struct CursorState;
struct StmtState;
struct TxState;
}  // namespace internal

// The driver name that Open accepts.
inline constexpr std::string_view kDriverName = "sqlite3";

// The outcome of an Exec.
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t RowsAffected() const { return rowsAffected; }
};

// The rows of a query. Next steps to the next row (false at the end or on an
// error, and the cursor then closes itself); Scan reads the current row;
// Err tells why the iteration ended (none at a normal end; the context's
// error when the context ended between rows). Close is idempotent and also
// done by the destructor. Moving transfers the rows.
class Cursor {
 public:
  Cursor() = default;
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  bool Next();
  template <typename... D>
  Result<void> Scan(D*... dests) {
    std::array<Dest, sizeof...(D)> d{Dest(dests)...};
    return ScanDests(d);
  }
  Result<void> ScanDests(std::span<const Dest> dests);
  std::optional<core::Error> Err() const;
  Result<std::vector<std::string>> Columns();
  Result<void> Close();

 private:
  friend class internal::Source;
  explicit Cursor(std::shared_ptr<internal::CursorState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::CursorState> s_;
};

// The outcome of QueryRow: Scan reads the first row and closes the cursor;
// it reports NoRows when there was no row, or the error of the query.
class SingleRow {
 public:
  template <typename... D>
  Result<void> Scan(D*... dests) {
    std::array<Dest, sizeof...(D)> d{Dest(dests)...};
    return ScanDests(d);
  }
  Result<void> ScanDests(std::span<const Dest> dests);
  // The error of the query itself, if it failed before any row was read.
  std::optional<core::Error> Err() const { return err_; }

  // The outcome of a query, as the handle builds it.
  explicit SingleRow(Result<Cursor> r);

 private:
  std::optional<core::Error> err_;
  Cursor cursor_;
};

// A statement compiled once and run any number of times (on whichever
// connection the pool hands out, compiling it there on first use). Close
// finalizes it; the destructor closes. Statements prepared on a transaction
// run on its connection and are closed when the transaction ends.
class HandleStmt {
 public:
  HandleStmt() = default;
  HandleStmt(HandleStmt&&) noexcept = default;
  HandleStmt& operator=(HandleStmt&&) noexcept;
  ~HandleStmt();

  template <typename... A>
  Result<ExecResult> Exec(const Context& ctx, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return ExecArgs(ctx, a);
  }
  template <typename... A>
  Result<Cursor> Query(const Context& ctx, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryArgs(ctx, a);
  }
  template <typename... A>
  SingleRow QueryRow(const Context& ctx, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryRowArgs(ctx, a);
  }
  Result<ExecResult> ExecArgs(const Context& ctx, std::span<const Arg> args);
  Result<Cursor> QueryArgs(const Context& ctx, std::span<const Arg> args);
  SingleRow QueryRowArgs(const Context& ctx, std::span<const Arg> args);
  Result<void> Close();

 private:
  friend class internal::Source;
  friend class HandleTx;
  explicit HandleStmt(std::shared_ptr<internal::StmtState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::StmtState> s_;
};

// A transaction: holds one connection from Begin until Commit or Rollback.
// If the context given to Begin ends first, the transaction is rolled back
// and its connection released (later calls fail with the context's error).
// Destroying an unfinished transaction rolls it back.
class HandleTx {
 public:
  HandleTx() = default;
  HandleTx(HandleTx&&) noexcept = default;
  HandleTx& operator=(HandleTx&&) noexcept;
  ~HandleTx();

  template <typename... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return ExecArgs(ctx, sql, a);
  }
  template <typename... A>
  SingleRow QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryRowArgs(ctx, sql, a);
  }
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  SingleRow QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<HandleStmt> Prepare(const Context& ctx, std::string_view sql);

  // COMMIT; when it fails and the connection is still inside the
  // transaction, it is rolled back (logged at WARN) and the commit's error
  // returned. ErrTxDone once finished.
  Result<void> Commit();
  // ROLLBACK; ErrTxDone once finished.
  Result<void> Rollback();

 private:
  friend class Handle;
  explicit HandleTx(std::shared_ptr<internal::TxState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::TxState> s_;
};

class Handle {
 public:
  // A handle that is not open: every operation fails with ErrClosed.
  Handle() = default;

  // At most n connections open at once (n <= 0: no limit, the default).
  void SetMaxOpenConns(int n);

  // Obtains a connection (opening one if none is open) and releases it.
  Result<void> Ping(const Context& ctx);

  template <typename... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return ExecArgs(ctx, sql, a);
  }
  template <typename... A>
  Result<Cursor> Query(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryArgs(ctx, sql, a);
  }
  template <typename... A>
  SingleRow QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryRowArgs(ctx, sql, a);
  }
  // Runs sql once; fails with ErrExecReturnedRows when it yields a row.
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<Cursor> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  SingleRow QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<HandleStmt> Prepare(const Context& ctx, std::string_view sql);
  // BEGIN TRANSACTION (deferred) on a connection held until the end.
  Result<HandleTx> Begin(const Context& ctx);

  // Closes the idle connections and refuses further use (ErrClosed);
  // connections still in use close when they are released.
  Result<void> Close();

  // Connections open now (in use or idle); for tests and diagnostics.
  int OpenConnections() const;

 private:
  friend Result<Handle> Open(std::string_view, std::string_view);
  explicit Handle(std::shared_ptr<internal::Pool> p) : pool_(std::move(p)) {}
  std::shared_ptr<internal::Pool> pool_;
};

// Opens a handle for driver kDriverName with the configuration registered
// under configuration_name (copied now; later registry changes do not
// affect it). Fails with "configuration with %s does not exist" for a name
// that is not registered. No connection is opened yet.
Result<Handle> Open(std::string_view driver_name, std::string_view configuration_name);

}  // namespace quorvand::core::database
