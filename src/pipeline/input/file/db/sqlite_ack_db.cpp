#include "pipeline/input/file/db/sqlite_ack_db.h"

#include <algorithm>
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

// The names of the ack table's columns.
core::Result<std::vector<std::string>> columnsOfAck(cdb::Handle& db) {
  auto cur = db.Query(statementContext(), sql::kTableInfo);
  if (!cur) return core::Fail(cur.error());
  std::vector<std::string> names;
  while (cur->Next()) {
    cdb::Value cid, type, notNull, fallback, key;
    std::string name;
    if (auto r = cur->Scan(&cid, &name, &type, &notNull, &fallback, &key); !r) return core::Fail(r.error());
    names.push_back(std::move(name));
  }
  if (auto e = cur->Err()) return core::Fail(*e);
  (void)cur->Close();
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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

}  // namespace

SQLiteAckDB::SQLiteAckDB(cdb::Handle db, Options options)
    : options_(options),
      clock_(clockOf(options)),
      throttle_(RefreshPeriod(options), clockOf(options)),
      db_(std::move(db)) {}

core::Result<std::unique_ptr<SQLiteAckDB>> NewAckDB(cdb::Handle db, Options options) {
  if (auto r = CheckTTL(options.TTL); !r) return core::Fail(r.error());
  std::unique_ptr<SQLiteAckDB> s(new SQLiteAckDB(std::move(db), options));

  // One look at the columns answers both questions; a failure is reported
  // as the first one's.
  auto columns = columnsOfAck(s->db_);
  if (!columns) {
    s->closed_ = true;
    return core::Fail(core::Error::WrapPrefix("db: look for the row states: ", columns.error()));
  }
  s->states_ = contains(*columns, sql::kReadStateColumn);
  s->prefixes_ = contains(*columns, sql::kPrefixSumColumn);

  if (auto r = s->prepare(); !r) {
    s->closeStatements();
    s->closed_ = true;
    return core::Fail(r.error());
  }
  if (s->states_ && !options.WithoutParentDirHash) {
    if (auto r = s->takeLeftOpen(); !r) {
      s->closeStatements();
      s->closed_ = true;
      return core::Fail(core::Error::WrapPrefix("db: read the rows left open: ", r.error()));
    }
  }
  if (options.Completeness && !options.WithoutParentDirHash) s->decideCompleteness(s->clock_.Now());
  s->start();
  return s;
}

core::Result<void> SQLiteAckDB::prepare() {
  const std::pair<cdb::HandleStmt*, std::string> plan[] = {
      {&queryStmt_, sql::Query(states_, prefixes_)},
      {&insertStmt_, sql::Insert(states_, prefixes_)},
      {&touchStmt_, std::string(sql::kTouch)},
      {&insertJournaldStmt_, std::string(sql::kInsertJournald)},
      {&queryJournaldStmt_, std::string(sql::kQueryJournald)},
      {&cleanupStmt_, std::string(sql::kCleanup)},
      {&findByContentStmt_, std::string(sql::kFindByContent)},
      {&lastSavedStmt_, std::string(sql::kLastSaved)},
      {&settleStmt_, std::string(sql::kSettle)},
  };
  for (const auto& [stmt, text] : plan) {
    if (stmt == &settleStmt_ && !states_) continue;
    planned_[nPlanned_].stmt = stmt;
    planned_[nPlanned_].text = text;
    ++nPlanned_;
  }
  // The lookup is prepared now, as every reader's first question: a table
  // that cannot answer it fails the construction.
  return ready(queryStmt_);
}

core::Result<void> SQLiteAckDB::ready(cdb::HandleStmt& st) {
  planned* p = nullptr;
  for (size_t i = 0; i < nPlanned_ && p == nullptr; ++i)
    if (planned_[i].stmt == &st) p = &planned_[i];
  if (p == nullptr) return core::Fail("db: prepare: the statement is not one of this store's");
  if (p->done.load(std::memory_order_acquire)) return core::Ok();
  std::lock_guard lock(prepareMu_);
  if (p->done.load(std::memory_order_relaxed)) return core::Ok();
  auto prepared = db_.Prepare(statementContext(), p->text);
  if (!prepared) return core::Fail(core::Error::WrapPrefix("db: prepare: ", prepared.error()));
  st = std::move(*prepared);
  stmts_.push_back(&st);
  p->done.store(true, std::memory_order_release);
  return core::Ok();
}

void SQLiteAckDB::decideCompleteness(core::WallTime now) {
  completeness_ = std::make_unique<Completeness>(db_, clock_, options_.TTL);
  completeness_->decide(now, options_.FirstHeartbeatInBackground);
}

void SQLiteAckDB::start() {
  // The tasks wait on the store's clock, so that a test can drive them.
  ctx_ = core::WithCancel(core::WithClock(core::Background(), clock_));
  backgroundTask_.Start(ctx_, [this](const core::Context& ctx) { background(ctx); });
  if (completeness_) {
    Completeness* c = completeness_.get();
    heartbeatTask_.Start(ctx_, [c](const core::Context& ctx) { c->beating(ctx); });
  }
}

SQLiteAckDB::~SQLiteAckDB() { (void)Close(); }

core::Result<void> SQLiteAckDB::Close() {
  std::call_once(closeOnce_, [this] {
    ctx_.Cancel();
    backgroundTask_.Join();
    heartbeatTask_.Join();
    bool wasOpen;
    {
      // No write can slip in after the last heartbeat: new operations find
      // the store closed, and those under way end first.
      std::unique_lock lock(useMu_);
      wasOpen = !closed_;
      closed_ = true;
      unused_.wait(lock, [&] { return inUse_ == 0; });
    }
    if (completeness_ && wasOpen) completeness_->heartbeat();
    closeStatements();
  });
  return core::Ok();
}

void SQLiteAckDB::closeStatements() {
  std::lock_guard lock(prepareMu_);
  for (cdb::HandleStmt* st : stmts_) {
    if (auto r = st->Close(); !r) logger().Debug().Printf("failed to close statement. {}", r.error().Message());
  }
  stmts_.clear();
}

FileID SQLiteAckDB::adjusted(const FileID& id) const {
  return FileID{options_.WithoutDevID ? 0 : id.Dev, id.Inode, options_.WithoutParentDirHash ? 0 : id.ParentDirHash};
}
std::int64_t SQLiteAckDB::devOf(const FileID& id) const { return options_.WithoutDevID ? 0 : bits(id.Dev); }
std::int64_t SQLiteAckDB::parentOf(const FileID& id) const {
  return options_.WithoutParentDirHash ? 0 : bits(id.ParentDirHash);
}

void SQLiteAckDB::vouch(core::WallTime t) {
  if (completeness_) completeness_->vouch(t);
}

core::Result<void> SQLiteAckDB::SavePosForOutput(const FileID& id, std::string_view output, const FileAckPoint& point) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const core::WallTime now = clock_.Now();
  vouch(now);
  std::array<cdb::Arg, 9> args = {devOf(id),  bits(id.Inode),           parentOf(id),
                                  output,     point.Pos,                unixSeconds(now),
                                  bits(point.CheckSum)};
  size_t n = 7;
  if (states_) {
    noteRefreshed(id);
    args[n++] = point.State == RowState::kUnknown ? cdb::Arg() : cdb::Arg(static_cast<int>(point.State));
  }
  if (prefixes_) args[n++] = point.Prefix == 0 ? cdb::Arg() : cdb::Arg(bits(point.Prefix));
  if (auto p = ready(insertStmt_); !p) return core::Fail(p.error());
  if (auto r = insertStmt_.ExecArgs(statementContext(), std::span(args.data(), n)); !r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<FileAckPoint> SQLiteAckDB::GetPosForOutput(const FileID& id, std::string_view output) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const std::int64_t parent = parentOf(id);
  std::int64_t pos = 0, checksum = 0;
  cdb::Value state;
  std::optional<std::int64_t> prefix;
  if (auto p = ready(queryStmt_); !p) return core::Fail(p.error());
  auto r = queryStmt_.QueryRow(statementContext(), devOf(id), bits(id.Inode), parent, output, output, parent)
               .Scan(&pos, &checksum, &state, &prefix);
  if (!r) {
    if (core::Is(r.error(), cdb::NoRows)) return FileAckPoint{};
    return core::Fail(r.error());
  }
  return FileAckPoint{.Pos = pos,
                      .CheckSum = unbits(checksum),
                      .Prefix = prefix ? unbits(*prefix) : 0,
                      .State = stateOf(state),
                      .Found = true};
}

core::Result<FileAckPoint> SQLiteAckDB::FindByContent(const FileID& id, std::string_view output,
                                                      std::uint64_t checksum) {
  if (options_.WithoutParentDirHash) return core::Fail(ErrNoDirectories);
  if (checksum == 0) return FileAckPoint{};
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const std::int64_t parent = parentOf(id);
  std::int64_t pos = 0, sum = 0;
  if (auto p = ready(findByContentStmt_); !p) return core::Fail(p.error());
  auto r = findByContentStmt_
               .QueryRow(statementContext(), devOf(id), bits(checksum), bits(id.Inode), parent, output, output, parent)
               .Scan(&pos, &sum);
  if (!r) {
    if (core::Is(r.error(), cdb::NoRows)) return FileAckPoint{};
    return core::Fail(r.error());
  }
  return FileAckPoint{.Pos = pos, .CheckSum = unbits(sum), .Found = true};
}

core::Result<std::optional<core::WallTime>> SQLiteAckDB::LastSaved(const FileID& id, std::string_view output,
                                                                   const std::unordered_set<FileID>& known) {
  if (options_.WithoutParentDirHash) return core::Fail(ErrNoDirectories);
  const std::int64_t dev = devOf(id);
  std::unordered_set<std::int64_t> knownInodes;
  for (const FileID& k : known)
    if (devOf(k) == dev) knownInodes.insert(bits(k.Inode));

  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  if (auto p = ready(lastSavedStmt_); !p) return core::Fail(p.error());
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
    if (!cur->Scan(&inode, &rowOutput, &timestamp)) continue;
    if (knownInodes.contains(inode) || !timestamp) continue;
    const bool exact = rowOutput && *rowOutput == output;
    auto [it, added] = perInode.try_emplace(inode, Kept{*timestamp, exact});
    if (added) continue;
    Kept& k = it->second;
    if (exact && !k.exact) {
      k = Kept{*timestamp, true};
    } else if (exact == k.exact && *timestamp > k.timestamp) {
      k.timestamp = *timestamp;
    }
  }
  if (auto e = cur->Err()) return core::Fail(*e);
  (void)cur->Close();
  std::optional<std::int64_t> newest;
  for (const auto& [inode, k] : perInode)
    if (!newest || k.timestamp > *newest) newest = k.timestamp;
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
  Use use(*this);
  // After Close the marker's keys are no longer written.
  if (!use.ok()) return;
  completeness_->Incomplete(reason);
}

core::Result<void> SQLiteAckDB::SaveJournaldPosForOutput(std::string_view container, std::string_view output,
                                                         std::string_view boot_id, std::uint64_t monotonic_usec,
                                                         std::uint64_t realtime_usec) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  const core::WallTime now = clock_.Now();
  vouch(now);
  if (auto p = ready(insertJournaldStmt_); !p) return core::Fail(p.error());
  if (auto r = insertJournaldStmt_.Exec(statementContext(), container, output, boot_id, bits(monotonic_usec),
                                        bits(realtime_usec), unixSeconds(now));
      !r)
    return core::Fail(r.error());
  return core::Ok();
}

core::Result<JournaldPos> SQLiteAckDB::GetJournaldPosForOutput(std::string_view container, std::string_view output) {
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  std::optional<std::string> boot;
  std::optional<std::int64_t> mono, real;
  if (auto p = ready(queryJournaldStmt_); !p) return core::Fail(p.error());
  auto r = queryJournaldStmt_.QueryRow(statementContext(), container, output, output).Scan(&boot, &mono, &real);
  if (!r) {
    if (core::Is(r.error(), cdb::NoRows)) return JournaldPos{};
    return core::Fail(r.error());
  }
  return JournaldPos{boot.value_or(""), mono ? unbits(*mono) : 0, real ? unbits(*real) : 0};
}

}  // namespace quorvand::pipeline::input::file::db
