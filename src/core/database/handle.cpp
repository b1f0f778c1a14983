/*
 * Pools SQLite connections and runs statements, cursors and transactions on them. A statement call
 * leases a connection from a Source, which is the Pool or an open TxState, compiles or finds its
 * statement, checks the arguments, runs it and gives the lease back; a cursor keeps its lease
 * until it closes. The end of a context closes a cursor or transaction at once, or leaves a flag
 * for whoever is using it. Locks nest in the order cursor, transaction, then statement cache or
 * pool, so code holding a later one must not take an earlier one.
 */
#include "core/database/handle.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/database/configuration.h"
#include "core/database/driver.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::database {
namespace internal {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("core/database/sqlite");
  return l;
}

// Called once ctx is known to have ended; ErrCanceled stands in when the context gives no error of
// its own.
core::Error ctxError(const Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return core::ErrCanceled;
}

// Refuses arguments the conversion cannot take and a count that differs from
// the statement's parameters, before anything is bound.
Result<void> checkArgs(const driver::Statement& st, std::span<const Arg> args) {
  // Positions are reported from 1, so a bad args[0] is named $1.
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto e = CheckArg(args[i])) return Fail(core::Error::WrapPrefix(fmt::format("sql: converting argument ${}: ", i + 1), *e));
  }
  if (st.NumInput() != static_cast<int>(args.size()))
    return Fail(fmt::format("sql: expected {} arguments, got {}", st.NumInput(), args.size()));
  return Ok();
}

}  // namespace

// A connection of the pool with the identity that statements cached for it
// are filed under.
struct PooledConn {
  // Taken from a counter that only grows, so a statement cached for a discarded connection is
  // never matched to a later one.
  std::uint64_t id = 0;
  std::unique_ptr<driver::Connection> conn;
  // Statements closed while the connection was in use; finalized when it
  // comes back (a connection is never touched by two tasks at once).
  std::vector<std::unique_ptr<driver::Statement>> finalizeOnRelease;
};

// Where an operation gets its connection: the pool, or a transaction.
class Source : public std::enable_shared_from_this<Source> {
 public:
  // Pool and TxState supply the three virtuals below; the calls built on them are shared. A
  // successful Lease must be paired with exactly one GiveBack.
  virtual ~Source() = default;
  // Exclusive use of a connection until GiveBack.
  virtual Result<PooledConn*> Lease(const Context& ctx) = 0;
  virtual void GiveBack(PooledConn* pc) = 0;
  // Finalizes st, compiled on connection id, as soon as no one uses it.
  virtual void FinalizeLater(std::uint64_t id, std::unique_ptr<driver::Statement> st) = 0;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<Cursor> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  SingleRow QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    // A failed Query is not lost: SingleRow keeps its error and reports it from the scan.
    return SingleRow(Query(ctx, sql, args));
  }
  Result<HandleStmt> Prepare(const Context& ctx, std::string_view sql);

  // Builds a cursor that holds the lease (and owns st when given) until it
  // is closed.
  Result<Cursor> StartCursor(const Context& ctx, PooledConn* pc, driver::Statement* st,
                             std::unique_ptr<driver::Statement> owned, std::span<const Arg> args);
};

// A lease that is given back on every path.
class LeaseGuard {
 public:
  // Shares ownership of the source, so the source is still there when the destructor gives the
  // connection back.
  LeaseGuard(std::shared_ptr<Source> src, PooledConn* pc) : src_(std::move(src)), pc_(pc) {}
  ~LeaseGuard() {
    if (pc_ != nullptr) src_->GiveBack(pc_);
  }
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  PooledConn* release() { return std::exchange(pc_, nullptr); }

 private:
  std::shared_ptr<Source> src_;
  PooledConn* pc_;
};

// Connections are reused last in, first out, and opened on demand up to the limit. One being
// opened or in use keeps its slot in numOpen_, and closing the pool leaves connections in use to
// be destroyed by Release.
class Pool : public Source {
 public:
  explicit Pool(Configuration cfg) : cfg_(std::move(cfg)) {}
  ~Pool() override { (void)Close(); }

  void SetMaxOpenConns(int n) {
    std::lock_guard lock(mu_);
    // Lowering the limit closes nothing; it only stops new connections until numOpen_ falls below
    // it. All waiters are woken because a higher limit may admit several.
    maxOpen_ = n;
    cv_.notify_all();
  }

  int OpenConnections() const {
    std::lock_guard lock(mu_);
    return numOpen_;
  }

  Result<std::unique_ptr<PooledConn>> Acquire(const Context& ctx) {
    if (ctx.Done()) return Fail(ctxError(ctx));
    core::Registration wake;  // declared before the lock: stopped after it is released
    bool watching = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(ErrClosed);
      if (!idle_.empty()) {
        std::unique_ptr<PooledConn> pc = std::move(idle_.back());
        idle_.pop_back();
        // Entered before the lock is dropped, so that a FinalizeLater arriving during the reset
        // queues its statement instead of finalizing it on a connection in use.
        inUse_[pc->id] = pc.get();
        // ResetSession may have to roll back a transaction, so it runs without blocking the rest
        // of the pool.
        lock.unlock();
        if (pc->conn->ResetSession()) return pc;
        // A connection that cannot be reset is discarded; try the next.
        lock.lock();
        // The slot is freed and a waiter woken before the connection is destroyed, again outside
        // the lock. The loop then starts over, since the pool may have changed meanwhile.
        inUse_.erase(pc->id);
        --numOpen_;
        cv_.notify_one();
        lock.unlock();
        pc.reset();
        lock.lock();
        continue;
      }
      if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
        // The slot is reserved before unlocking to open. With a limit of 1, the first caller
        // raises numOpen_ to 1, so a second finds 1 < 1 false and waits instead of opening
        // another.
        ++numOpen_;
        std::uint64_t id = ++nextId_;
        lock.unlock();
        auto c = driver::Connection::Open(cfg_);
        lock.lock();
        if (!c) {
          // Returns the reserved slot; without the notification a waiter could sleep on although
          // there is room again.
          --numOpen_;
          cv_.notify_one();
          return Fail(c.error());
        }
        auto pc = std::make_unique<PooledConn>();
        pc->id = id;
        pc->conn = std::move(*c);
        // If Close ran during the open, this connection is still handed out, and Release destroys
        // it when it comes back.
        inUse_[id] = pc.get();
        return pc;
      }
      // Checked only when there is neither an idle connection nor a free slot, so a caller woken
      // by both a release and a cancellation gets the connection.
      if (ctx.Done()) return Fail(ctxError(ctx));
      if (!watching && ctx.Cancellable()) {
        watching = true;
        // Registered once, and only by a caller that has to wait. The callback locks mu_, so mu_
        // is dropped for the registration, and the state is checked again before waiting.
        lock.unlock();
        wake = ctx.OnCancel([this] {
          // Taking the lock keeps the wake-up from falling between a waiter's Done check and its
          // wait, where it would be missed.
          std::lock_guard g(mu_);
          cv_.notify_all();
        });
        lock.lock();
        continue;
      }
      cv_.wait(lock);
    }
  }

  void Release(std::unique_ptr<PooledConn> pc) {
    std::unique_lock lock(mu_);
    // Leaving inUse_ and draining the queue happen under one lock, so a FinalizeLater either lands
    // in the queue before it is drained or finds the connection no longer in use.
    inUse_.erase(pc->id);
    for (auto& st : pc->finalizeOnRelease) st->Close();
    pc->finalizeOnRelease.clear();
    if (closed_ || !pc->conn->IsValid()) {
      // A waiter may open a replacement in the freed slot, so it is notified here too, not only
      // when a connection becomes idle.
      --numOpen_;
      cv_.notify_one();
      lock.unlock();
      pc.reset();
      return;
    }
    idle_.push_back(std::move(pc));
    cv_.notify_one();
  }

  Result<void> Close() {
    std::vector<std::unique_ptr<PooledConn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
      // Idle connections are taken out under the lock and closed after it. Those in use stay
      // counted until Release, and waiters wake to fail with ErrClosed.
      idle.swap(idle_);
      numOpen_ -= static_cast<int>(idle.size());
      cv_.notify_all();
    }
    std::vector<core::Error> errs;
    for (auto& pc : idle) {
      pc->finalizeOnRelease.clear();
      if (auto r = pc->conn->Close(); !r) errs.push_back(r.error());
    }
    if (errs.empty()) return Ok();
    if (errs.size() == 1) return Fail(errs[0]);
    return Fail(core::Error::Join(std::move(errs)));
  }

  Result<PooledConn*> Lease(const Context& ctx) override {
    auto pc = Acquire(ctx);
    if (!pc) return Fail(pc.error());
    // Ownership leaves the unique_ptr here and is taken up again in GiveBack; a pointer never
    // given back leaks its connection and its slot.
    return pc->release();
  }
  void GiveBack(PooledConn* pc) override { Release(std::unique_ptr<PooledConn>(pc)); }

  void FinalizeLater(std::uint64_t id, std::unique_ptr<driver::Statement> st) override {
    std::lock_guard lock(mu_);
    if (auto it = inUse_.find(id); it != inUse_.end()) {
      it->second->finalizeOnRelease.push_back(std::move(st));
      return;
    }
    // Idle (nobody can take it while the lock is held) or already closed
    // (close_v2 keeps a closed connection alive until its statements go).
    st->Close();
  }

 private:
  // Const, so Acquire can read it while opening a connection without the lock.
  const Configuration cfg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledConn>> idle_;
  // Non-owning: whoever acquired the connection owns it until Release.
  std::unordered_map<std::uint64_t, PooledConn*> inUse_;
  // Idle connections plus those in use and those being opened.
  int numOpen_ = 0;
  // Zero or less means no limit.
  int maxOpen_ = 0;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;
};

// ---- cursors ----

struct CursorState {
  std::shared_ptr<Source> src;
  PooledConn* pc = nullptr;
  // Empty when the statement belongs to a prepared statement's cache; the cursor then only borrows
  // it.
  std::unique_ptr<driver::Statement> ownedStmt;
  std::unique_ptr<driver::Rows> rows;
  Context ctx;

  std::mutex mu;  // held while the cursor steps or scans
  bool closed = false;
  bool hasRow = false;
  // Stays empty when the rows simply ran out or the cursor was closed by its owner.
  std::optional<core::Error> err;
  // Atomic because the context callback sets it without holding mu.
  std::atomic<bool> cancelPending{false};
  // Declared last, so it is destroyed first, before the mutex and fields its callback uses.
  core::Registration onEnd;

  // Releases everything; the first error given is kept as the cursor's Err.
  void closeLocked(std::optional<core::Error> why) {
    if (closed) return;
    closed = true;
    hasRow = false;
    if (why && !err) err = std::move(why);
    // The order matters: the cursor resets the statement, the statement is finalized, and only
    // then may another task get the connection.
    if (rows) rows->Close();
    rows.reset();
    ownedStmt.reset();
    if (pc != nullptr) src->GiveBack(std::exchange(pc, nullptr));
  }

  // The owner's half of closing on the context's end: the callback could not
  // take the lock because the owner held it.
  void settlePending() {
    // The callback sets the flag before it tries the lock. If the try fails, the holder of the
    // lock can see the flag after unlocking, so a cancellation is not lost between the two.
    // Settling a cursor that is already closed does nothing.
    if (!cancelPending.load()) return;
    std::lock_guard lock(mu);
    closeLocked(ctxError(ctx));
  }
};

Result<Cursor> Source::StartCursor(const Context& ctx, PooledConn* pc, driver::Statement* st,
                                   std::unique_ptr<driver::Statement> owned, std::span<const Arg> args) {
  // Takes over the caller's lease from the first line, so callers release their own guard when
  // calling; otherwise a failure here would give the connection back twice.
  LeaseGuard guard(shared_from_this(), pc);
  // Declared after the guard: a statement that is not handed on is finalized
  // before the connection goes back.
  std::unique_ptr<driver::Statement> ownedHere = std::move(owned);
  if (auto r = checkArgs(*st, args); !r) return Fail(r.error());
  auto rows = st->QueryContext(ctx, args);
  if (!rows) return Fail(rows.error());
  auto s = std::make_shared<CursorState>();
  s->src = shared_from_this();
  // From here closeLocked gives the connection back, not the guard.
  s->pc = guard.release();
  s->ownedStmt = std::move(ownedHere);
  s->rows = std::move(*rows);
  s->ctx = ctx;
  if (ctx.Cancellable()) {
    // A raw pointer, because a shared one held by the callback would keep the state alive through
    // its own registration.
    CursorState* raw = s.get();
    s->onEnd = ctx.OnCancel([raw] {
      raw->cancelPending.store(true);
      // Only tries the lock, so the cancelling thread does not wait for a step in progress. In
      // that case Next closes the cursor itself once its step returns.
      std::unique_lock lock(raw->mu, std::try_to_lock);
      if (lock.owns_lock()) raw->closeLocked(ctxError(raw->ctx));
    });
  }
  return Cursor(std::move(s));
}

Result<ExecResult> Source::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx.Done()) return Fail(ctxError(ctx));
  auto pc = Lease(ctx);
  if (!pc) return Fail(pc.error());
  // Declared before the statement, so on every return the statement is finalized before the
  // connection goes back.
  LeaseGuard guard(shared_from_this(), *pc);
  auto st = (*pc)->conn->Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto r = checkArgs(**st, args); !r) return Fail(r.error());
  auto n = (*st)->ExecContext(ctx, args);
  (*st)->Close();
  if (!n) return Fail(n.error());
  return ExecResult{*n};
}

Result<Cursor> Source::Query(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx.Done()) return Fail(ctxError(ctx));
  auto pc = Lease(ctx);
  if (!pc) return Fail(pc.error());
  LeaseGuard guard(shared_from_this(), *pc);
  auto st = (*pc)->conn->Prepare(sql);
  if (!st) return Fail(st.error());
  // Read before the call, because argument evaluation order is unspecified and moving *st first
  // would leave get() null.
  driver::Statement* raw = st->get();
  return StartCursor(ctx, guard.release(), raw, std::move(*st), args);
}

// ---- prepared statements ----

struct StmtState {
  std::shared_ptr<Source> src;
  std::string sql;
  std::mutex mu;  // guards the cache, not the statements' use
  bool closed = false;
  // One statement per connection id: after use on connections 1 and 3 it holds two entries.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<driver::Statement>>> cache;

  // The statement compiled on pc, compiling it there on first use.
  Result<driver::Statement*> on(PooledConn* pc) {
    std::lock_guard lock(mu);
    if (closed) return Fail("sql: statement is closed");
    for (auto& [id, st] : cache)
      if (id == pc->id) return st.get();
    auto st = pc->conn->Prepare(sql);
    if (!st) return Fail(st.error());
    cache.emplace_back(pc->id, std::move(*st));
    // Stays valid when the vector grows, since the entry moves but the statement it points to does
    // not.
    return cache.back().second.get();
  }

  void close() {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<driver::Statement>>> all;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      // Emptied under the lock but finalized after it. FinalizeLater may lock the transaction, and
      // a finishing transaction locks this mutex while holding its own, so holding both here could
      // deadlock.
      all.swap(cache);
    }
    for (auto& [id, st] : all) src->FinalizeLater(id, std::move(st));
  }
};

Result<HandleStmt> Source::Prepare(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(ctxError(ctx));
  auto pc = Lease(ctx);
  if (!pc) return Fail(pc.error());
  LeaseGuard guard(shared_from_this(), *pc);
  auto s = std::make_shared<StmtState>();
  s->src = shared_from_this();
  s->sql = std::string(sql);
  // Compiled right away, so faulty SQL fails in Prepare and not at the first use.
  if (auto st = s->on(*pc); !st) return Fail(st.error());
  return HandleStmt(std::move(s));
}

// ---- transactions ----

struct TxState : Source {
  // Shared, so the connection has a pool to return to even after the Handle is gone.
  std::shared_ptr<Pool> pool;
  // Owned from Begin until finishLocked moves it back to the pool; null once done is true.
  std::unique_ptr<PooledConn> pc;
  Context ctx;  // the context given to Begin

  std::mutex mu;  // guards the fields below; never held across a statement
  // Leases now out. They all share the one connection, so an Exec beside an open cursor makes it
  // 2.
  int busy = 0;
  bool done = false;
  // Set when the context ends while busy is above 0; the last GiveBack then rolls back.
  bool cancelPending = false;
  bool rollbackPending = false;
  // Why the transaction ended, as reported to later Lease calls.
  std::optional<core::Error> endErr;
  // Weak, so a statement its owner has dropped is not kept alive until the transaction ends.
  std::vector<std::weak_ptr<StmtState>> stmts;
  std::vector<std::unique_ptr<driver::Statement>> finalizeWhenIdle;
  core::Registration onEnd;

  ~TxState() override {
    // Stopped before mu is locked, because the callback locks mu as well.
    onEnd.Stop();
    std::lock_guard lock(mu);
    if (!done) (void)finishLocked(false, ErrTxDone);
  }

  // Ends the transaction with COMMIT or ROLLBACK and gives the connection
  // back to the pool.
  Result<void> finishLocked(bool commit, std::optional<core::Error> why) {
    // Needs mu held, done still false and no lease out, since it finalizes the statements and
    // moves the connection away.
    done = true;
    endErr = std::move(why);
    // Cached statements are finalized before the COMMIT or ROLLBACK. Marking them closed makes
    // their own later close a no-op, so nothing is finalized twice.
    for (auto& w : stmts) {
      if (auto s = w.lock()) {
        std::lock_guard g(s->mu);
        s->closed = true;
        s->cache.clear();  // the connection is ours: finalize now
      }
    }
    stmts.clear();
    finalizeWhenIdle.clear();
    Result<void> r = commit ? pc->conn->Commit() : pc->conn->Rollback();
    // The connection goes back even when the COMMIT or ROLLBACK failed; the next Acquire resets it
    // and discards it if that fails.
    pool->Release(std::move(pc));
    return r;
  }

  Result<PooledConn*> Lease(const Context& ctx) override {
    std::lock_guard lock(mu);
    if (done) return Fail(endErr ? *endErr : ErrTxDone);
    // Checks the context given to Begin. The operation's own context needs no look here, because
    // callers have checked it and this Lease never waits for a connection.
    if (this->ctx.Done()) return Fail(ctxError(this->ctx));
    (void)ctx;
    ++busy;
    return pc.get();
  }

  void GiveBack(PooledConn*) override {
    std::lock_guard lock(mu);
    --busy;
    // The end of the last lease is the first moment a postponed ending can run. If both flags are
    // set, the cancellation goes first and sets done, so later calls report the context's error.
    if (busy == 0) {
      finalizeWhenIdle.clear();
      if (cancelPending && !done) (void)finishLocked(false, ctxError(ctx));
      if (rollbackPending && !done) (void)finishLocked(false, ErrTxDone);
    }
  }

  void FinalizeLater(std::uint64_t id, std::unique_ptr<driver::Statement> st) override {
    std::lock_guard lock(mu);
    // Once the transaction has ended, the connection may already serve another task, so the pool
    // decides when to finalize.
    if (!done && pc && pc->id == id) {
      if (busy > 0)
        finalizeWhenIdle.push_back(std::move(st));
      else
        st.reset();
      return;
    }
    pool->FinalizeLater(id, std::move(st));
  }

  void onContextEnd() {
    std::lock_guard lock(mu);
    if (done) return;
    // A lease in use must not lose its connection, so the rollback is left to GiveBack.
    if (busy > 0) {
      cancelPending = true;
      return;
    }
    (void)finishLocked(false, ctxError(ctx));
  }

  Result<void> end(bool commit) {
    // As in the destructor, stopped before mu is taken.
    onEnd.Stop();
    std::lock_guard lock(mu);
    // Also the answer when the context already ended the transaction: Commit then returns
    // ErrTxDone, while new statements get the context's error.
    if (done) return Fail(ErrTxDone);
    if (busy > 0) {
      // A cursor of the transaction is still open on its connection: the
      // transaction cannot end under it, and is rolled back when it closes.
      rollbackPending = true;
      return Fail("sql: transaction has an open cursor; it is rolled back when the cursor is closed");
    }
    // Covers a context that ended without its callback having finished the transaction: even a
    // Commit becomes a rollback.
    if (ctx.Done()) {
      (void)finishLocked(false, ctxError(ctx));
      return Fail(ctxError(ctx));
    }
    return finishLocked(commit, ErrTxDone);
  }
};

}  // namespace internal

using internal::CursorState;

// ---- Cursor ----

Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&& o) noexcept {
  // The cursor being replaced is closed first, so its connection is given back.
  if (this != &o) {
    (void)Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
Cursor::~Cursor() { (void)Close(); }

bool Cursor::Next() {
  if (!s_) return false;
  // Settles a cancellation that arrived since the last call, for example during a scan.
  s_->settlePending();
  bool more = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    if (s_->ctx.Done()) {
      s_->closeLocked(internal::ctxError(s_->ctx));
      return false;
    }
    auto r = s_->rows->NextRow();
    if (r) {
      s_->hasRow = true;
      more = true;
    } else {
      // Running out of rows is a normal end and leaves Err empty; any other failure is kept. Both
      // close the cursor, so a loop that runs to the end has already given its connection back.
      s_->closeLocked(core::Is(r.error(), EndOfData) ? std::nullopt : std::optional<core::Error>(r.error()));
    }
  }
  // Settles a cancellation that came during the step. A row may have been read, but the cursor is
  // then closed and the result is false.
  s_->settlePending();
  std::lock_guard lock(s_->mu);
  return more && !s_->closed;
}

Result<void> Cursor::ScanDests(std::span<const Dest> dests) {
  if (!s_) return Fail("sql: Rows are closed");
  // Held for the whole scan, so a cancellation cannot reset the statement while its columns are
  // being read.
  std::lock_guard lock(s_->mu);
  if (s_->closed) return Fail(s_->err ? *s_->err : core::Error("sql: Rows are closed"));
  if (!s_->hasRow) return Fail("sql: Scan called without calling Next");
  int n = static_cast<int>(s_->rows->Columns().size());
  if (static_cast<int>(dests.size()) != n)
    return Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}", n, dests.size()));
  // Stops at the first column that fails; destinations before it are already written, and the
  // cursor stays open.
  for (int i = 0; i < n; ++i)
    if (auto r = s_->rows->ScanColumn(i, dests[i]); !r) return r;
  return Ok();
}

std::optional<core::Error> Cursor::Err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Result<std::vector<std::string>> Cursor::Columns() {
  if (!s_) return Fail("sql: Rows are closed");
  std::lock_guard lock(s_->mu);
  if (s_->closed) return Fail("sql: Rows are closed");
  // Returns a copy, which outlives the cursor.
  return s_->rows->Columns();
}

Result<void> Cursor::Close() {
  if (!s_) return Ok();
  s_->onEnd.Stop();
  std::lock_guard lock(s_->mu);
  // Adds no error, so one recorded earlier can still be read through Err.
  s_->closeLocked(std::nullopt);
  return Ok();
}

// ---- SingleRow ----

SingleRow::SingleRow(Result<Cursor> r) {
  if (r)
    cursor_ = std::move(*r);
  else
    err_ = r.error();
}

Result<void> SingleRow::ScanDests(std::span<const Dest> dests) {
  if (err_) return Fail(*err_);
  // Only the first row is read and any further rows are ignored.
  if (!cursor_.Next()) {
    auto e = cursor_.Err();
    (void)cursor_.Close();
    // No row and no error means an empty result. A second scan after a successful one ends here
    // too, with NoRows, because the cursor is closed.
    return Fail(e ? *e : NoRows);
  }
  // The result is held until the cursor is closed, so the connection returns even when the scan
  // fails.
  auto r = cursor_.ScanDests(dests);
  (void)cursor_.Close();
  return r;
}

// ---- HandleStmt ----

HandleStmt& HandleStmt::operator=(HandleStmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
HandleStmt::~HandleStmt() { (void)Close(); }

Result<ExecResult> HandleStmt::ExecArgs(const Context& ctx, std::span<const Arg> args) {
  if (!s_) return Fail("sql: statement is closed");
  if (ctx.Done()) return Fail(internal::ctxError(ctx));
  auto pc = s_->src->Lease(ctx);
  if (!pc) return Fail(pc.error());
  internal::LeaseGuard guard(s_->src, *pc);
  // The lease comes first because the statement to use depends on which connection was given. It
  // stays cached afterwards, unlike the one Source::Exec compiles.
  auto st = s_->on(*pc);
  if (!st) return Fail(st.error());
  if (auto r = internal::checkArgs(**st, args); !r) return Fail(r.error());
  auto n = (*st)->ExecContext(ctx, args);
  if (!n) return Fail(n.error());
  return ExecResult{*n};
}

Result<Cursor> HandleStmt::QueryArgs(const Context& ctx, std::span<const Arg> args) {
  if (!s_) return Fail("sql: statement is closed");
  if (ctx.Done()) return Fail(internal::ctxError(ctx));
  auto pc = s_->src->Lease(ctx);
  if (!pc) return Fail(pc.error());
  internal::LeaseGuard guard(s_->src, *pc);
  auto st = s_->on(*pc);
  if (!st) return Fail(st.error());
  // Passes no owned statement. If this handle is closed while the cursor is open, FinalizeLater
  // holds the statement back until the connection is released.
  return s_->src->StartCursor(ctx, guard.release(), *st, nullptr, args);
}

SingleRow HandleStmt::QueryRowArgs(const Context& ctx, std::span<const Arg> args) {
  return SingleRow(QueryArgs(ctx, args));
}

Result<void> HandleStmt::Close() {
  if (s_) s_->close();
  s_.reset();
  return Ok();
}

// ---- HandleTx ----

HandleTx& HandleTx::operator=(HandleTx&& o) noexcept {
  if (this != &o) {
    // After a Commit this gets ErrTxDone, which is ignored, so replacing a finished transaction is
    // harmless.
    if (s_) (void)Rollback();
    s_ = std::move(o.s_);
  }
  return *this;
}

HandleTx::~HandleTx() {
  // An abandoned transaction is rolled back so that its connection returns
  // to the pool even while prepared statements of it are still around.
  if (s_) (void)Rollback();
}

Result<ExecResult> HandleTx::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!s_) return Fail(ErrTxDone);
  return s_->Exec(ctx, sql, args);
}

SingleRow HandleTx::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  // Reported by the scan, as SingleRow has no other way to fail.
  if (!s_) return SingleRow(Result<Cursor>(std::unexpected(ErrTxDone)));
  return s_->QueryRow(ctx, sql, args);
}

Result<HandleStmt> HandleTx::Prepare(const Context& ctx, std::string_view sql) {
  if (!s_) return Fail(ErrTxDone);
  auto st = s_->Source::Prepare(ctx, sql);
  if (!st) return st;
  // Locked only now, because the Lease and GiveBack inside Prepare take the same non-recursive
  // mutex.
  std::lock_guard lock(s_->mu);
  // Filed so that the statement is finalized when the transaction ends.
  if (st->s_) s_->stmts.push_back(st->s_);
  return st;
}

Result<void> HandleTx::Commit() {
  if (!s_) return Fail(ErrTxDone);
  return s_->end(true);
}

Result<void> HandleTx::Rollback() {
  if (!s_) return Fail(ErrTxDone);
  return s_->end(false);
}

// ---- Handle ----

void Handle::SetMaxOpenConns(int n) {
  if (pool_) pool_->SetMaxOpenConns(n);
}

int Handle::OpenConnections() const { return pool_ ? pool_->OpenConnections() : 0; }

Result<void> Handle::Ping(const Context& ctx) {
  if (!pool_) return Fail(ErrClosed);
  if (ctx.Done()) return Fail(internal::ctxError(ctx));
  // Runs no statement: it succeeds when a connection can be opened, or an idle one reset.
  auto pc = pool_->Acquire(ctx);
  if (!pc) return Fail(pc.error());
  pool_->Release(std::move(*pc));
  return Ok();
}

Result<ExecResult> Handle::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!pool_) return Fail(ErrClosed);
  return pool_->Exec(ctx, sql, args);
}

Result<Cursor> Handle::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!pool_) return Fail(ErrClosed);
  return pool_->Query(ctx, sql, args);
}

SingleRow Handle::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return SingleRow(QueryArgs(ctx, sql, args));
}

Result<HandleStmt> Handle::Prepare(const Context& ctx, std::string_view sql) {
  if (!pool_) return Fail(ErrClosed);
  return pool_->Source::Prepare(ctx, sql);
}

Result<HandleTx> Handle::Begin(const Context& ctx) {
  if (!pool_) return Fail(ErrClosed);
  if (ctx.Done()) return Fail(internal::ctxError(ctx));
  auto pc = pool_->Acquire(ctx);
  if (!pc) return Fail(pc.error());
  if (auto r = (*pc)->conn->BeginTx(ctx); !r) {
    pool_->Release(std::move(*pc));
    return Fail(r.error());
  }
  auto s = std::make_shared<internal::TxState>();
  s->pool = pool_;
  // The pool still counts this connection as in use. With a limit of 1, a call on the Handle waits
  // until the transaction ends.
  s->pc = std::move(*pc);
  s->ctx = ctx;
  if (ctx.Cancellable()) {
    internal::TxState* raw = s.get();
    // Registered last, since the callback needs the pool, the connection and the context in place.
    s->onEnd = ctx.OnCancel([raw] { raw->onContextEnd(); });
  }
  return HandleTx(std::move(s));
}

Result<void> Handle::Close() {
  if (!pool_) return Ok();
  // pool_ is kept, so later calls reach Acquire and fail there with ErrClosed.
  return pool_->Close();
}

Result<Handle> Open(std::string_view driver_name, std::string_view configuration_name) {
  driver::EnsureStarted();
  if (driver_name != kDriverName)
    return Fail(fmt::format("sql: unknown driver {}", core::text::Quote(driver_name)));
  auto cfg = LookupConfiguration(configuration_name);
  if (!cfg) return Fail(fmt::format("configuration with {} does not exist", configuration_name));
  internal::logger().Debug().Printf("creating connector for configuration {}", core::text::Quote(configuration_name));
  // Opens no connection yet; a database that cannot be opened shows up at the first use or Ping.
  return Handle(std::make_shared<internal::Pool>(std::move(*cfg)));
}

}  // namespace quorvand::core::database
