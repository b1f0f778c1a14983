/*
 * Keeps how far each file and journal container was read for an output, as rows of one ack table,
 * and answers where reading resumes. NewAckDB probes the optional columns, prepares the statements
 * from the answers, takes the rows an earlier process left open, and starts the background tasks
 * last. Reads and writes hold a Use while they run and fail with ErrClosed once closed_ is set;
 * Close waits for the running ones before it closes the statements under them. File identities
 * pass through devOf and parentOf on saving and on looking up, so both sides leave out the same
 * parts.
 */
#include "pipeline/input/file/db/sqlite_ack_db.h"

#include <array>
#include <unordered_map>

#include "core/database/errors.h"
#include "pipeline/input/file/db/errors.h"
#include "pipeline/input/file/db/internal.h"
#include "pipeline/input/file/db/sql.h"

namespace quorvand::pipeline::input::file::db {

namespace cdb = core::database;
using internal::bits;
using internal::fromUnix;
using internal::logger;
using internal::statementContext;
using internal::unbits;
using internal::unixSeconds;

namespace {

core::Clock& clockOf(const Options& o) { return o.clock != nullptr ? *o.clock : core::RealClock(); }

// Whether the ack table has the column.
core::Result<bool> hasColumn(cdb::Handle& db, std::string_view column) {
  // A count always yields one row, so a missing column reads as 0 and an error here means that the
  // query itself failed.
  std::int64_t n = 0;
  if (auto r = db.QueryRow(statementContext(), sql::kCountColumn, column).Scan(&n); !r) return core::Fail(r.error());
  return n > 0;
}

// The state of a stored readstate: 1 and 2 as they are, anything else
// (NULL, another number, a text) unknown.
RowState stateOf(const cdb::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i == 1) return RowState::kOpen;
    if (*i == 2) return RowState::kSettled;
  }
  return RowState::kUnknown;
}

// A stored linesums: its bytes when it holds bytes (or a text), else none.
std::string bytesOf(const cdb::Value& v) {
  if (const auto* b = std::get_if<cdb::Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  // Empty is also what saveArgs stores as NULL, so a point without line checksums comes back as it
  // was saved.
  return {};
}

}  // namespace

SQLiteAckDB::SQLiteAckDB(cdb::Handle db, Options options)
    : options_(options),
      clock_(clockOf(options)),
      throttle_(RefreshPeriod(options), clockOf(options)),
      db_(std::move(db)) {}

// Each failure returns an error and destroys the half-built store, whose destructor runs Close().
core::Result<std::unique_ptr<SQLiteAckDB>> NewAckDB(cdb::Handle db, Options options, std::optional<cdb::Handle> reads) {
  if (auto r = CheckTTL(options.TTL); !r) {
    // No store exists yet to own the second handle, so it is closed by hand; after this point
    // Close() does it.
    if (reads) (void)reads->Close();
    return core::Fail(r.error());
  }
  std::unique_ptr<SQLiteAckDB> s(new SQLiteAckDB(std::move(db), options));
  s->reads_ = std::move(reads);

  // The four probes come before prepare(): a statement that names a column the table lacks could
  // not be prepared.
  auto states = hasColumn(s->db_, sql::kReadStateColumn);
  if (!states) {
    // Marks the store closed before its destructor runs, here and in the failures below. Close()
    // then finds wasOpen false and writes no last heartbeat for a store that was never handed out.
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: look for the row states: ", states.error()));
  }
  s->states_ = *states;
  auto prefixes = hasColumn(s->db_, sql::kPrefixSumColumn);
  if (!prefixes) {
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: look for the prefix checksums: ", prefixes.error()));
  }
  s->prefixes_ = *prefixes;
  auto tails = hasColumn(s->db_, sql::kTailSumColumn);
  if (!tails) {
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: look for the tail checksums: ", tails.error()));
  }
  s->tails_ = *tails;
  auto lines = hasColumn(s->db_, sql::kLineSumsColumn);
  if (!lines) {
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: look for the line checksums: ", lines.error()));
  }
  s->lines_ = *lines;

  if (auto r = s->prepare(); !r) {
    s->closeStatements();
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: prepare: ", r.error()));
  }
  // Read before the store is handed out, so that a row this process saves as open is not taken for
  // one left by an earlier process.
  if (s->states_ && !options.WithoutParentDirHash) {
    if (auto r = s->takeLeftOpen(); !r) {
      s->closeStatements();
      s->closed_ = true;
      return core::Fail(core::Error::WrapPrefix("db: read the rows left open: ", r.error()));
    }
  }
  // Must precede start(), which runs the heartbeat task only when completeness_ exists.
  if (options.Completeness && !options.WithoutParentDirHash) s->decideCompleteness(s->clock_.Now());
  if (auto r = s->start(); !r) {
    s->closeStatements();
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: ", r.error()));
  }
  return s;
}

core::Result<void> SQLiteAckDB::prepare() {
  // Kept as a member because SavePosesForOutput prepares the same text again inside its
  // transaction.
  insertSQL_ = sql::Insert(states_, prefixes_, tails_, lines_);
  const std::string& insert = insertSQL_;
  const std::string query = sql::Query(states_, prefixes_, tails_, lines_);
  struct Planned {
    cdb::HandleStmt* stmt;
    std::string_view text;
    // A look-up of a reader's start: on the handle no write holds.
    bool lookUp = false;
  };
  // The texts are views into insertSQL_, the local query and constants, all of which outlive the
  // loop. The journal look-up is not flagged, so it stays on db_.
  std::vector<Planned> plan = {
      {&insertStmt_, insert},
      {&queryStmt_, query, true},
      {&touchStmt_, sql::kTouch},
      {&insertJournaldStmt_, sql::kInsertJournald},
      {&queryJournaldStmt_, sql::kQueryJournald},
      {&cleanupStmt_, sql::kCleanup},
      {&findByContentStmt_, sql::kFindByContent, true},
      {&lastSavedStmt_, sql::kLastSaved, true},
      {&forgetStmt_, sql::kForget},
  };
  if (states_) plan.push_back({&settleStmt_, sql::kSettle});
  for (const Planned& p : plan) {
    // Without a second handle the look-ups share db_ with the writes.
    auto st = (p.lookUp && reads_ ? *reads_ : db_).Prepare(statementContext(), p.text);
    if (!st) return core::Fail(st.error());
    *p.stmt = std::move(*st);
    // Recorded only once prepared: if the third statement fails, closeStatements() finds exactly
    // the first two.
    stmts_.push_back(p.stmt);
  }
  return core::Ok();
}

// When this is not called completeness_ stays null, which vouch, CompleteSince and Incomplete take
// as nothing to keep.
void SQLiteAckDB::decideCompleteness(core::WallTime now) {
  completeness_ = std::make_unique<Completeness>(db_, clock_, options_.TTL);
  completeness_->decide(now, options_.FirstHeartbeatInBackground);
}

core::Result<void> SQLiteAckDB::start() {
  // The tasks wait on the store's clock, so that a test can drive them.
  ctx_ = core::WithCancel(core::WithClock(core::Background(), clock_));
  // The task works on this object through a bare pointer, so the store must not go away before
  // Close() has joined it.
  if (auto r = backgroundTask_.Start(ctx_, [this](const core::Context& ctx) { background(ctx); }); !r) return r;
  if (completeness_) {
    Completeness* c = completeness_.get();
    if (auto r = heartbeatTask_.Start(ctx_, [c](const core::Context& ctx) { c->beating(ctx); }); !r) {
      // The first task already runs on a store that the caller is about to destroy, so it is
      // stopped before the error is returned.
      backgroundTask_.Stop();
      return r;
    }
  }
  return core::Ok();
}

SQLiteAckDB::~SQLiteAckDB() { (void)Close(); }

// Runs its steps once, however often it is called, and reports success even when closing a handle
// fails, which is only logged. The order matters: tasks end first, then operations, then the last
// heartbeat, then the statements.
core::Result<void> SQLiteAckDB::Close() {
  std::call_once(closeOnce_, [this] {
    // Cancelled before the joins, since the tasks run on this context and would otherwise have no
    // signal to end.
    ctx_.Cancel();
    backgroundTask_.Join();
    heartbeatTask_.Join();
    bool wasOpen;
    {
      // No write can slip in after the last heartbeat: new operations find
      // the store closed, and those under way end first.
      std::unique_lock lock(useMu_);
      // Read before it is overwritten: a failed construction has already set closed_.
      wasOpen = !closed_;
      closed_ = true;
      // Waiting gives up the lock, so that running operations can finish. With closed_ set first,
      // new ones cannot keep the count above zero.
      unused_.wait(lock, [&] { return inUse_ == 0; });
    }
    if (completeness_ && wasOpen) completeness_->heartbeat();
    // Closed before reads_, because some of the statements were prepared on that handle.
    closeStatements();
    if (reads_) {
      if (auto r = reads_->Close(); !r)
        logger().Debug().Printf("failed to close the look-ups' handle. {}", r.error().Message());
    }
  });
  return core::Ok();
}

void SQLiteAckDB::closeStatements() {
  for (cdb::HandleStmt* st : stmts_) {
    if (auto r = st->Close(); !r) logger().Debug().Printf("failed to close statement. {}", r.error().Message());
  }
  // Emptied so that a second call does nothing: a failed NewAckDB closes the statements and its
  // destructor comes here again.
  stmts_.clear();
}

FileID SQLiteAckDB::adjusted(const FileID& id) const {
  return FileID{options_.WithoutDevID ? 0 : id.Dev, id.Inode, options_.WithoutParentDirHash ? 0 : id.ParentDirHash};
}
// The column is signed, so the bits are kept and not the number: 18446744073709551615 is stored as
// -1, and unbits turns such values back.
std::int64_t SQLiteAckDB::devOf(const FileID& id) const { return options_.WithoutDevID ? 0 : bits(id.Dev); }
// A row saved with 0 here is still found by a later look-up with a real hash, since the statements
// also accept parentdirhash = 0.
std::int64_t SQLiteAckDB::parentOf(const FileID& id) const {
  return options_.WithoutParentDirHash ? 0 : bits(id.ParentDirHash);
}

void SQLiteAckDB::vouch(core::WallTime t) {
  if (completeness_) completeness_->vouch(t);
}

// An empty note, or no HeldNote at all, leaves the error as it came.
core::Result<void> SQLiteAckDB::saveFailed(const core::Error& err) const {
  if (options_.HeldNote) {
    if (std::string note = options_.HeldNote(err); !note.empty()) return core::Fail(core::Error::WrapPrefix(note, err));
  }
  return core::Fail(err);
}

// Fills the arguments in the order in which sql::Insert lists the columns and returns how many are
// in use: seven fixed ones, then one for each optional column present. With only readstate and
// tailsum, the state is args[7], the tail args[8] and the result 9. A new optional column needs
// the same place in both functions and a larger array.
size_t SQLiteAckDB::saveArgs(const FileID& id, std::string_view output, const FileAckPoint& point,
                             core::WallTime now, std::array<cdb::Arg, 11>& args) {
  args = {devOf(id), bits(id.Inode), parentOf(id), output, point.Pos, unixSeconds(now), bits(point.CheckSum)};
  size_t n = 7;
  if (states_) {
    noteRefreshed(id);
    // An unknown state is stored as NULL, which stateOf reads back as unknown. The other enum
    // values must stay the numbers that stateOf and the SQL texts test for, 1 and 2.
    args[n++] = point.State == RowState::kUnknown ? cdb::Arg() : cdb::Arg(static_cast<int>(point.State));
  }
  // Zero means no checksum and is stored as NULL; GetPosForOutput turns NULL back into zero.
  if (prefixes_) args[n++] = point.Prefix == 0 ? cdb::Arg() : cdb::Arg(bits(point.Prefix));
  if (tails_) args[n++] = point.Tail == 0 ? cdb::Arg() : cdb::Arg(bits(point.Tail));
  const std::span<const std::uint8_t> lines(reinterpret_cast<const std::uint8_t*>(point.Lines.data()),
                                            point.Lines.size());
  if (lines_) args[n++] = point.Lines.empty() ? cdb::Arg() : cdb::Arg(lines);
  return n;
}

core::Result<void> SQLiteAckDB::SavePosForOutput(const FileID& id, std::string_view output, const FileAckPoint& point) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  // One reading of the clock serves both the completeness marker and the row's timestamp.
  const core::WallTime now = clock_.Now();
  vouch(now);
  std::array<cdb::Arg, 11> args;
  const size_t n = saveArgs(id, output, point, now, args);
  if (auto r = insertStmt_.ExecArgs(statementContext(), std::span(args.data(), n)); !r) return saveFailed(r.error());
  return core::Ok();
}

// Gives one result for each save, in the same order. It tries a single transaction first and falls
// back to separate saves when that cannot be completed.
std::vector<core::Result<void>> SQLiteAckDB::SavePosesForOutput(std::span<const PointSave> saves) {
  std::vector<core::Result<void>> out;
  out.reserve(saves.size());
  auto oneByOne = [&] {
    out.clear();
    for (const PointSave& s : saves) out.push_back(SavePosForOutput(*s.ID, s.Output, *s.Point));
    return std::move(out);
  };
  // A single point gains nothing from a transaction, and an empty list gives an empty result.
  if (saves.size() < 2) return oneByOne();
  {
    // The block ends this Use, the statement and the transaction before the points are saved one
    // by one, each under a Use of its own.
    Use use(*this);
    if (!use.ok()) {
      out.assign(saves.size(), core::Fail(ErrClosed));
      return out;
    }
    const core::WallTime now = clock_.Now();
    // Before the transaction, and everything that takes a lock: while it
    // lasts the transaction holds the connection that a heartbeat, or
    // whoever holds such a lock, may be waiting for.
    vouch(now);
    std::vector<std::array<cdb::Arg, 11>> args(saves.size());
    std::vector<size_t> counts(saves.size());
    for (size_t i = 0; i < saves.size(); ++i)
      counts[i] = saveArgs(*saves[i].ID, saves[i].Output, *saves[i].Point, now, args[i]);
    auto tx = db_.Begin(statementContext());
    if (!tx) return oneByOne();
    // insertStmt_ was prepared on the handle and not on this transaction, so the text is prepared
    // anew here.
    auto stmt = tx->Prepare(statementContext(), insertSQL_);
    bool whole = stmt.has_value();
    // Stops at the first failure. If the second of three points fails, the third is not tried,
    // nothing is committed, and all three are saved again singly, so the first and third can still
    // succeed.
    for (size_t i = 0; whole && i < saves.size(); ++i)
      whole = stmt->ExecArgs(statementContext(), std::span(args[i].data(), counts[i])).has_value();
    if (whole && tx->Commit()) {
      out.assign(saves.size(), core::Ok());
      return out;
    }
    // Whatever failed, nothing of the transaction stays: each point is
    // written again on its own, so that each is told its own outcome.
    (void)tx->Rollback();
  }
  return oneByOne();
}

core::Result<void> SQLiteAckDB::Forget(const FileID& id, std::string_view output) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  // Deleting no row is no error, so forgetting an unknown file succeeds.
  if (auto r = forgetStmt_.Exec(statementContext(), devOf(id), bits(id.Inode), parentOf(id), output); !r)
    return core::Fail(r.error());
  return core::Ok();
}

core::Result<FileAckPoint> SQLiteAckDB::GetPosForOutput(const FileID& id, std::string_view output) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const std::int64_t parent = parentOf(id);
  std::int64_t pos = 0, checksum = 0;
  cdb::Value state, lines;
  // NULL is expected here: from a point saved without the checksum, or from a table without the
  // column.
  std::optional<std::int64_t> prefix, tail;
  // Output and parent are bound twice, first to filter and then to rank. For "splunk", its own row
  // from time 100 wins over a 'devnull' row from time 200.
  auto r = queryStmt_.QueryRow(statementContext(), devOf(id), bits(id.Inode), parent, output, output, parent)
               .Scan(&pos, &checksum, &state, &prefix, &tail, &lines);
  if (!r) {
    // An unknown file is a normal answer, not a failure; callers tell the two apart by Found.
    if (core::Is(r.error(), cdb::NoRows)) return FileAckPoint{};
    return core::Fail(r.error());
  }
  return FileAckPoint{.Pos = pos,
                      .CheckSum = unbits(checksum),
                      .Prefix = prefix ? unbits(*prefix) : 0,
                      .Tail = tail ? unbits(*tail) : 0,
                      .Lines = bytesOf(lines),
                      .State = stateOf(state),
                      .Found = true};
}

core::Result<FileAckPoint> SQLiteAckDB::FindByContent(const FileID& id, std::string_view output,
                                                      std::uint64_t checksum) {
  if (options_.WithoutParentDirHash) return core::Fail(ErrNoDirectories);
  // Zero would match any other file's row stored with a zero checksum, so it counts as not found
  // without a query.
  if (checksum == 0) return FileAckPoint{};
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const std::int64_t parent = parentOf(id);
  std::int64_t pos = 0, sum = 0;
  // The file's own inode is bound only to be excluded: the match must be another file's row on the
  // same device.
  auto r = findByContentStmt_
               .QueryRow(statementContext(), devOf(id), bits(checksum), bits(id.Inode), parent, output, output, parent)
               .Scan(&pos, &sum);
  if (!r) {
    if (core::Is(r.error(), cdb::NoRows)) return FileAckPoint{};
    return core::Fail(r.error());
  }
  return FileAckPoint{.Pos = pos, .CheckSum = unbits(sum), .Found = true};
}

// Finds the newest save in id's directory among files not in known. Each inode first settles on
// one timestamp, where a row of the asked output beats a NULL or 'devnull' one even if older; the
// largest of these is the answer. With inode 7 saved for the output at 100 and for 'devnull' at
// 200, and inode 8 for 'devnull' at 150, the result is 150.
core::Result<std::optional<core::WallTime>> SQLiteAckDB::LastSaved(const FileID& id, std::string_view output,
                                                                   const std::unordered_set<FileID>& known) {
  if (options_.WithoutParentDirHash) return core::Fail(ErrNoDirectories);
  const std::int64_t dev = devOf(id);
  // Inode numbers mean something only within a device, so known files of other devices are left
  // out. The bits are kept signed to compare with the column.
  std::unordered_set<std::int64_t> knownInodes;
  for (const FileID& k : known)
    if (devOf(k) == dev) knownInodes.insert(bits(k.Inode));

  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  auto cur = lastSavedStmt_.Query(statementContext(), dev, parentOf(id), output);
  if (!cur) return core::Fail(cur.error());

  struct Kept {
    std::int64_t timestamp;
    bool exact;
  };
  std::unordered_map<std::int64_t, Kept> perInode;
  while (cur->Next()) {
    std::int64_t inode = 0;
    std::optional<std::string> rowOutput;
    std::optional<std::int64_t> timestamp;
    // A row that cannot be scanned is passed over and does not fail the whole answer.
    if (!cur->Scan(&inode, &rowOutput, &timestamp)) continue;
    if (knownInodes.contains(inode) || !timestamp) continue;
    const bool exact = rowOutput && *rowOutput == output;
    auto [it, added] = perInode.try_emplace(inode, Kept{*timestamp, exact});
    if (added) continue;
    Kept& k = it->second;
    // The asked output's row replaces a fallback whatever their times; only rows of equal rank are
    // compared by time.
    if (exact && !k.exact) {
      k = Kept{*timestamp, true};
    } else if (exact == k.exact && *timestamp > k.timestamp) {
      k.timestamp = *timestamp;
    }
  }
  // Next() also ends the loop on a failure, so without this check a partial read would pass for a
  // full one.
  if (auto e = cur->Err()) return core::Fail(*e);
  (void)cur->Close();
  std::optional<std::int64_t> newest;
  for (const auto& [inode, k] : perInode)
    if (!newest || k.timestamp > *newest) newest = k.timestamp;
  // No unknown file with a timestamp: a success that holds no time.
  if (!newest) return std::optional<core::WallTime>{};
  return std::optional<core::WallTime>{fromUnix(*newest)};
}

bool SQLiteAckDB::KeepsDirectories() { return !options_.WithoutParentDirHash; }

bool SQLiteAckDB::KeepsStates() { return states_; }

std::optional<core::WallTime> SQLiteAckDB::CompleteSince() {
  if (!completeness_) return std::nullopt;
  return completeness_->CompleteSince();
}

void SQLiteAckDB::Incomplete(std::string_view reason) {
  if (!completeness_) return;
  // Held during the write as well, so Close() waits for it before its last heartbeat.
  Use use(*this);
  // After Close the marker's keys are no longer written.
  if (!use.ok()) return;
  completeness_->Incomplete(reason);
}

// A journal position has no file identity: the statement stores 0 for device, inode and directory,
// and the container and output tell the rows apart.
core::Result<void> SQLiteAckDB::SaveJournaldPosForOutput(std::string_view container, std::string_view output,
                                                         std::string_view boot_id, std::uint64_t monotonic_usec,
                                                         std::uint64_t realtime_usec) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const core::WallTime now = clock_.Now();
  vouch(now);
  if (auto r = insertJournaldStmt_.Exec(statementContext(), container, output, boot_id, bits(monotonic_usec),
                                        bits(realtime_usec), unixSeconds(now));
      !r)
    return saveFailed(r.error());
  return core::Ok();
}

core::Result<JournaldPos> SQLiteAckDB::GetJournaldPosForOutput(std::string_view container, std::string_view output) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  std::optional<std::string> boot;
  std::optional<std::int64_t> mono, real;
  auto r = queryJournaldStmt_.QueryRow(statementContext(), container, output, output).Scan(&boot, &mono, &real);
  if (!r) {
    if (core::Is(r.error(), cdb::NoRows)) return JournaldPos{};
    return core::Fail(r.error());
  }
  // Journal columns that are NULL come back as an empty boot id and zero times.
  return JournaldPos{boot.value_or(""), mono ? unbits(*mono) : 0, real ? unbits(*real) : 0};
}

}  // namespace quorvand::pipeline::input::file::db
