/*
 * Keeps a directory of key-value tables with their rows in memory and their changes logged on
 * disk. A change passes through submit(), which alters the rows under the store's lock, then
 * through a bounded queue to background(), which appends it to the log and compacts the table once
 * the log is large enough. Reads are answered from memory. GetTable() loads a table on first use,
 * and close() has to stop the writer before another thread may touch the log. The writer does not
 * take the store's lock, so the store can wait for it while holding that lock.
 */
#include "core/database/legacy/db.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/context.h"
#include "core/database/legacy/files.h"
#include "core/metrics/metrics.h"
#include "core/syserr.h"

namespace quorvand::core::database::legacy {

using internal::logger;

namespace {

// Room for this many records between Put/Delete and the log writer.
constexpr std::size_t kQueueCapacity = 256;

// The name becomes part of a file name, so the letters allowed here leave out '/' and '.': neither
// "../x" nor "a.b" passes. An empty name is refused separately, because all_of is true for an
// empty range.
bool validTableName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Glob "*.tbl*" (every table) or "TABLE.tbl*".
bool matchesStoreFile(std::string_view name, std::string_view tableName) {
  // The search is not anchored, so files set aside as "corrupted-meta.tbl.l.N" match too and leave
  // with the rest of the store.
  if (tableName.empty()) return name.find(".tbl") != std::string_view::npos;
  // The dot in the prefix keeps longer names apart: for "meta" the prefix is "meta.tbl", which
  // fits "meta.tbl.l" but not "meta2.tbl".
  const std::string prefix = std::string(tableName) + ".tbl";
  return name.substr(0, prefix.size()) == prefix;
}

Result<void> joinErrors(std::vector<core::Error> errs) {
  if (errs.empty()) return Ok();
  // A lone error is handed back as it is, so its message gains no wrapping.
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(core::Error::Join(std::move(errs)));
}

}  // namespace

// ---------------------------------------------------------------- Table

Table::Table(DB& db, std::string name) : db_(db), name_(std::move(name)) {}

Table::~Table() {
  // A table still running its writer (the store was destroyed without
  // Close) stops it; the log keeps what was written.
  if (writing_ || wal_) (void)close(false);
}

std::vector<KeyValuePair> Table::GetAll() const {
  std::shared_lock lock(db_.mu_);
  std::vector<KeyValuePair> out;
  out.reserve(rows_.size());
  for (const auto& [k, kv] : rows_) out.push_back(kv);
  return out;
}

std::optional<Value> Table::Get(const Value& key) const {
  std::shared_lock lock(db_.mu_);
  auto it = rows_.find(key.Raw());
  if (it == rows_.end()) return std::nullopt;
  return it->second.Value;
}

Result<void> Table::Put(const Value& key, const Value& value) {
  return submit({key, Value::Byte(1), value});
}

Result<void> Table::Delete(const Value& key) { return submit({key, Value::Byte(2)}); }

Result<void> Table::submit(Record rec) {
  if (db_.config_.ReadOnly) return Fail(fmt::format("cannot write to table {} in readonly mode", name_));
  // Taken before the store's lock and held until the record is queued. Without it two puts to one
  // key could change the rows in one order and reach the log in the other, and a replay would
  // restore the older value.
  std::lock_guard order(submitMu_);
  {
    std::unique_lock lock(db_.mu_);
    // The queue is missing until a writable open has finished, and it stays in place but closed
    // after close(), hence the two checks.
    if (!queue_ || queue_->Closed()) return Fail(fmt::format("table {} is closed", name_));
    // Three cells are key, operation and value, so a put; a delete carries just key and operation.
    if (rec.size() == 3)
      rows_.insert_or_assign(rec[0].Raw(), KeyValuePair{rec[0], rec[2]});
    else
      rows_.erase(rec[0].Raw());
  }
  // Outside the store's lock: a full queue waits for the writer, which
  // never takes that lock.
  if (!queue_->Send(std::move(rec))) return Fail(fmt::format("table {} is closed", name_));
  return Ok();
}

Result<void> Table::openFiles() {
  auto files = internal::readTableFiles(db_.path_, name_, db_.config_.ReadOnly);
  if (!files) return Fail(files.error());
  rows_ = std::move(files->rows);
  if (db_.config_.ReadOnly) return Ok();
  return completeWritableOpen(files->replayed, files->corrupted);
}

Result<void> Table::completeWritableOpen(const std::vector<std::string>& replayed, int corrupted) {
  const std::string tablePath = db_.filePath(name_);
  // Makes sure a table file exists and closes it at once. EEXIST is the usual case of a table
  // opened before, whose file is kept as it is.
  if (auto w = internal::newWriter(tablePath); w) {
    if (auto r = internal::cleanWriter(*w, false); !r) return r;
  } else if (ErrnoOf(w.error()) != EEXIST) {
    return Fail(w.error());
  }

  // The replayed logs are unlinked after compact() has put their changes into the table file. In
  // the other order a crash in between would lose them, whereas now the logs are merely replayed
  // again.
  if (!replayed.empty() || corrupted > 0) {
    if (auto r = compact(); !r) return r;
    for (const std::string& log : replayed)
      if (::unlink(log.c_str()) != 0 && errno != ENOENT) logger().Debug().Printf("Failed to remove {}", log);
  }

  // The log and the queue have to exist before the task starts, since background() uses both
  // straight away and from then on owns wal_.
  if (auto r = createWal(); !r) return r;
  queue_ = std::make_unique<Channel<Record>>(kQueueCapacity);
  writerTask_.Start(Background(), [this](const Context&) { background(); });
  writing_ = true;
  return Ok();
}

// Writes the rows held in memory to a new file and renames it over the table file, so a reader
// finds either the old contents or the new. The writer must not be running and no other thread may
// change rows_ meanwhile: the open calls this before the task starts, close() after it has ended.
Result<void> Table::compact() {
  std::vector<KeyValuePair> rows;
  rows.reserve(rows_.size());
  for (const auto& [k, kv] : rows_) rows.push_back(kv);
  // The time suffix, as in "meta.tbl.1700000000000000000", marks the file as unfinished output,
  // which a later writable open removes if the rename did not happen.
  const std::string out = db_.filePath(fmt::format("{}.{}", name_, internal::nowNanos()));
  if (auto r = internal::writeAll(out, rows); !r) return r;
  if (::rename(out.c_str(), db_.filePath(name_).c_str()) != 0)
    return Fail(SysError("rename", out, errno));
  return Ok();
}

Result<void> Table::createWal() {
  // An old log is deleted here, so a caller must first have its records in the table file. Failing
  // to delete it is just logged; a new log that cannot be made is an error and leaves wal_ empty.
  if (wal_) {
    if (auto r = internal::cleanWriter(*wal_, true); !r)
      logger().Debug().Printf("Failed to clean old WAL file. {}", r.error().Message());
    wal_.reset();
  }
  auto w = internal::newWriter(db_.filePath(name_ + ".l"));
  if (!w) return Fail(w.error());
  wal_ = std::make_unique<internal::Writer>(std::move(*w));
  return Ok();
}

void Table::background() {
  logger().Debug().Printf("started background job for table {}", name_);
  while (std::optional<Record> rec = queue_->Receive()) {
    if (rec->empty()) continue;
    // wal_ is empty when an earlier compaction dropped the old log but could not start a new one.
    // Each later record tries again.
    if (!wal_) {
      if (auto r = createWal(); !r) {
        logger().Warn().Printf("failed to create a wal for {}", name_);
        continue;
      }
    }
    const std::int64_t before = wal_->size;
    for (const Value& cell : *rec) {
      std::int64_t n = 0;
      auto r = internal::writeValueToWriter(*wal_, cell, n);
      // Counts the bytes of a failed cell as well. If a record starts at 100, its first cell takes
      // 5 bytes and the second fails after 3, size is 108 until the rollback below cuts the file
      // and the count back to 100.
      wal_->size += n;
      if (!r) {
        logger().Error().Printf("failed to write a val for {} - {}", name_, r.error().Message());
        // A record is in the log whole or not at all.
        if (::ftruncate(wal_->fd, before) != 0)
          logger().Error().Printf(
              "failed to roll back a partially written record in the wal for {}, the write-ahead-log is mis-framed "
              "from the offset {} - {}",
              name_, before, ErrnoText(errno));
        wal_->size = before;
        break;
      }
    }
    if (db_.config_.Fsync && ::fsync(wal_->fd) != 0)
      logger().Warn().Printf("failed to fsync {} - {}", name_, ErrnoText(errno));
    if (auto r = compactIfRequired(); !r) logger().Warn().Printf("compact failed for {} - {}", name_, r.error().Message());
  }
  logger().Debug().Printf("finishing background job for table {}", name_);
}

// Runs on the writer's thread and rebuilds the table from its files instead of rows_. Reading
// rows_ would need the store's lock, which close() may be holding while it waits for this very
// thread.
Result<void> Table::compactIfRequired() {
  // The limit itself counts: with CompactAt at 1048576 a log of 1048575 bytes waits and one of
  // 1048576 is compacted. A CompactAt of 0 compacts after every record.
  if (!wal_ || wal_->size < db_.config_.CompactAt) return Ok();
  if (::fsync(wal_->fd) != 0) logger().Warn().Printf("failed to flush the wal file for table {}", name_);

  auto files = internal::readTableFiles(db_.path_, name_, db_.config_.ReadOnly);
  if (!files) return Fail(files.error());
  std::vector<KeyValuePair> rows;
  rows.reserve(files->rows.size());
  for (auto& [k, kv] : files->rows) rows.push_back(std::move(kv));

  const std::string out = db_.filePath(fmt::format("{}.{}", name_, internal::nowNanos()));
  if (auto r = internal::writeAll(out, rows); !r) return r;

  // The output must read back whole before it replaces the table file.
  internal::Rows check;
  std::optional<core::Error> bad;
  if (auto r = internal::readAll(out, check, false); !r) {
    logger().Error().Printf("Failed to compact the table {}. {}", name_, r.error().Message());
    bad = r.error();
  } else if (check.size() != rows.size()) {
    bad = core::Error(fmt::format("unexpected number of rows written. Expected = {}, written = {}", rows.size(),
                            check.size()));
  }
  // The table file and the log have not been touched yet, so giving up loses nothing. The log's
  // size is still at or over the limit, so the next record starts another attempt.
  if (bad) {
    internal::compactionFailures().Increment();
    if (::unlink(out.c_str()) != 0)
      logger().Debug().Printf("Failed to delete file after failed compaction {}", ErrnoText(errno));
    return Fail(*bad);
  }

  // The table file is replaced first and the log dropped second. A crash between the two replays
  // the old log over rows that already include it, which ends in the same rows.
  if (::rename(out.c_str(), db_.filePath(name_).c_str()) != 0) return Fail(SysError("rename", out, errno));
  return createWal();
}

// May be called again: once the writer has ended and wal_ is empty, a call without compaction does
// nothing. When compacting, the caller holds the store's lock, because compact() walks rows_.
Result<void> Table::close(bool compactIt) {
  if (writing_) {
    queue_->Close();
    logger().Debug().Printf("waiting for background job to finish");
    // Waits until the writer has left its loop, which closing the queue brings about. After this
    // wal_ belongs to the calling thread.
    writerTask_.Join();
    writing_ = false;
  }
  std::optional<core::Error> compactErr;
  bool compacted = false;
  if (compactIt && !db_.config_.ReadOnly) {
    if (auto r = compact(); !r) {
      logger().Error().Printf("Failed to compact table {}. {}", name_, r.error().Message());
      compactErr = r.error();
    } else {
      compacted = true;
    }
  }
  std::optional<core::Error> closeErr;
  if (wal_) {
    // The log is deleted just when the compaction succeeded; otherwise it is still the one place
    // on disk with the changes made since the last compaction.
    if (auto r = internal::cleanWriter(*wal_, compacted); !r) closeErr = r.error();
    wal_.reset();
  }
  if (compactErr) return Fail(*compactErr);
  if (closeErr) return Fail(*closeErr);
  return Ok();
}

// ---------------------------------------------------------------- DB

Result<std::unique_ptr<DB>> OpenWithConfiguration(const std::string& path, Configuration config) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("DB location should be a directory");
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  return std::unique_ptr<DB>(new DB(path, config));
}

DB::~DB() {
  std::unique_lock lock(mu_);
  // Closing here, while the lock is held, leaves the table destructors run by clear() with nothing
  // to stop.
  for (auto& [name, t] : tables_) (void)t->close(false);
  tables_.clear();
}

std::string DB::filePath(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

Result<Table*> DB::GetTable(std::string_view name) {
  // Held for the whole open, so two callers asking for the same new table cannot both replay its
  // files. Reads of other tables wait meanwhile.
  std::unique_lock lock(mu_);
  if (!validTableName(name)) return Fail(fmt::format("invalid table name {}", name));
  if (closed_) return Fail("DB already closed");
  if (auto it = tables_.find(name); it != tables_.end()) return it->second.get();
  // The table carries the suffix in its own name ("meta.tbl"), while tables_ is keyed by the bare
  // "meta". A table that fails to open is not entered, so a later call starts afresh.
  std::unique_ptr<Table> t(new Table(*this, std::string(name) + ".tbl"));
  if (auto r = t->openFiles(); !r) {
    (void)t->close(false);
    return Fail(r.error());
  }
  Table* raw = t.get();
  tables_.emplace(std::string(name), std::move(t));
  return raw;
}

Result<void> DB::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("DB already closed");
  std::vector<core::Error> errs;
  // One table's failure does not stop the others from being closed; the errors are gathered and
  // joined. The closed tables stay in tables_, where a Put on them is refused.
  for (auto& [name, t] : tables_)
    if (auto r = t->close(true); !r) errs.emplace_back(fmt::format("failed to close Table {}. {}", name, r.error().Message()));
  closed_ = true;
  return joinErrors(std::move(errs));
}

Result<void> DB::closeTablesWithoutCompaction() {
  std::optional<core::Error> first;
  std::map<std::string, std::unique_ptr<Table>, std::less<>> tables;
  {
    std::unique_lock lock(mu_);
    // Taking the tables out under the lock lets the slow closing happen without it. They are
    // destroyed when this function returns, and with them every pointer GetTable() gave out.
    tables.swap(tables_);
  }
  for (auto& [name, t] : tables)
    if (auto r = t->close(false); !r && !first) first = r.error();
  if (first) return Fail(*first);
  return Ok();
}

Result<void> DB::DropDatabase(bool snapshot) {
  if (config_.ReadOnly) return Fail("cannot drop database in readonly mode");
  // The writers must have ended before the files move, and a failed close stops the drop with all
  // files still in place.
  if (auto r = closeTablesWithoutCompaction(); !r) return r;
  return dropDBFiles(snapshot, "");
}

Result<void> DB::CloseWithoutCompaction() {
  auto r = closeTablesWithoutCompaction();
  std::unique_lock lock(mu_);
  closed_ = true;
  return r;
}

Result<void> DB::dropDBFiles(bool snapshot, std::string_view tableName) {
  std::shared_lock lock(mu_);
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return Fail(SysError("open", path_, errno));
  std::vector<std::string> files;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && matchesStoreFile(n, tableName)) files.emplace_back(n);
    // readdir() returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call. It is saved below before closedir() can change it.
    errno = 0;
  }
  const int listErr = errno;
  ::closedir(d);
  if (listErr != 0) return Fail(SysError("readdir", path_, listErr));
  std::sort(files.begin(), files.end());

  std::string snapshotDir;
  if (snapshot) {
    // The name has a resolution of one second, so a second snapshot within the same second fails
    // at mkdir() before any file is moved. It holds no ".tbl", which keeps earlier snapshots out
    // of later drops.
    snapshotDir = tableName.empty() ? fmt::format("snapshot-{}", internal::nowSeconds())
                                    : fmt::format("snapshot-{}-{}", tableName, internal::nowSeconds());
    const std::string dir = filePath(snapshotDir);
    int rc;
    do {
      rc = ::mkdir(dir.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      core::Error err = SysError("mkdir", dir, errno);
      logger().Error().Printf("Failed to create snapshot directory. {}", err.Message());
      return Fail(err);
    }
  }

  bool failed = false;
  for (const std::string& f : files) {
    if (!tableName.empty() && internal::getTableNameFromFile(f) != tableName) continue;
    const std::string from = filePath(f);
    int rc;
    std::string op;
    if (snapshot) {
      const std::string to = (std::filesystem::path(filePath(snapshotDir)) / f).string();
      rc = ::rename(from.c_str(), to.c_str());
      op = "rename";
    } else {
      rc = ::unlink(from.c_str());
      op = "remove";
    }
    if (rc != 0) {
      logger().Warn().Printf("Failed to delete/rename database file {}. {}", from,
                             SysError(op, from, errno).Message());
      // Noted and carried on, so that one stubborn file does not keep the others from being moved
      // or deleted.
      failed = true;
    }
  }
  if (failed) return Fail(fmt::format("failed to delete all database files (tableName = {})", tableName));
  return Ok();
}

}  // namespace quorvand::core::database::legacy
