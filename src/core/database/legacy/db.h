// DB: the older table-file store that an earlier generation of the agent
// kept its state in, opened so that its rows can be read (and the store
// then dropped into a snapshot directory).
//
// A store is a directory of tables. Table TABLE lives in TABLE.tbl (its rows
// as of the last compaction) and TABLE.tbl.l (its write-ahead log: changes
// since). Both files are a version byte (1) followed by cells (value.h):
// the table file holds key and value cells, the log holds key, operation
// (byte 1 put, byte 2 delete) and, for a put, value.
//
//   auto store = legacy::OpenWithConfiguration(dataPath, {.CompactAt = 1 << 20});
//   if (!store) return store.error();
//   auto meta = (*store)->GetTable("meta");         // replays meta.tbl.l
//   if (meta) auto id = (*meta)->Get(Value::Byte(1));
//   (*store)->DropDatabase(true);                     // into snapshot-N/
//   (*store)->Close();
//
// Opening a table reads its files once: the table file, then every log in
// name order (a damaged log is applied up to the damage and renamed
// "corrupted-TABLE.tbl.l.N"; N is the Unix time in nanoseconds), and
// removes what an interrupted compaction left (TABLE.tbl.N). Writable
// tables then get a table file, a compaction when a log was replayed, and a
// fresh empty log written by a background task of the table; read-only
// stores change nothing on disk.
//
// Thread-safe: one reader-writer lock per store; opening tables and closing
// the store take it exclusively, reads share it. Table pointers stay valid
// until the store's Close, DropDatabase or destruction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channel.h"
#include "core/database/legacy/value.h"
#include "core/error.h"
#include "core/task.h"

namespace quorvand::core::database::legacy {

namespace internal {
struct Writer;
}

struct Configuration {
  // Size in bytes of a write-ahead log at which its table is compacted
  // after a record.
  std::int64_t CompactAt = 0;
  // Nothing on disk is changed: no log is replayed into the table file, no
  // file created, renamed or removed. Such a store cannot be dropped.
  bool ReadOnly = false;
  // The log is synchronised after every record written.
  bool Fsync = false;
};

class DB;

// One table of a store.
class Table {
 public:
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table();

  // The table file name, TABLE.tbl.
  const std::string& Name() const { return name_; }

  // Copies of all rows, in no defined order.
  std::vector<KeyValuePair> GetAll() const;
  // A copy of the value stored under the key's bytes (whatever the key's
  // cell type), or nothing.
  std::optional<Value> Get(const Value& key) const;

  // Record a put or a delete: the rows change at once and the record is
  // appended to the log by the table's background task (compacting the
  // table when the log reaches CompactAt). The agent itself never writes to
  // this store; these make stores for tests and tools. Fail on a read-only
  // store or a closed table.
  Result<void> Put(const Value& key, const Value& value);
  Result<void> Delete(const Value& key);

 private:
  friend class DB;
  using Record = std::vector<Value>;

  Table(DB& db, std::string name);

  Result<void> openFiles();
  Result<void> completeWritableOpen(const std::vector<std::string>& replayed, int corrupted);
  Result<void> submit(Record rec);
  void background();
  Result<void> compact();
  Result<void> compactIfRequired();
  Result<void> createWal();
  Result<void> close(bool compact);

  DB& db_;
  const std::string name_;
  // Rows by the raw bytes of their key; guarded by the store's lock.
  std::unordered_map<std::string, KeyValuePair> rows_;
  // Used by the background task while it runs, by close() after.
  std::unique_ptr<internal::Writer> wal_;
  // Made by a writable open and kept until the table is destroyed, so that
  // a Put racing with close finds it closed rather than gone.
  std::unique_ptr<Channel<Record>> queue_;
  Task writerTask_;
  // The background writer runs (between the open and close()).
  bool writing_ = false;
  // Keeps records in the order their rows changed.
  std::mutex submitMu_;
};

// Opens the store in directory `path`; nothing is read and no file touched
// yet. Fails with the error of looking at the path, or "DB location should
// be a directory".
Result<std::unique_ptr<DB>> OpenWithConfiguration(const std::string& path, Configuration config);

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the tables still open, without compaction (their logs stay).
  ~DB();

  // Opens the table on first use (see the header comment) and returns the
  // same table afterwards. The name must match ^[a-z_0-9]+$ ("invalid table
  // name %s"). Fails when the directory cannot be listed or, for a writable
  // store, when the table file or its log cannot be made; damaged files do
  // not fail it. Fails with "DB already closed" after Close.
  Result<Table*> GetTable(std::string_view name);

  // Closes every table with compaction (the log is removed when the
  // compaction succeeded). Fails with "DB already closed" the second time,
  // and with "failed to close Table %s. %s" per table that failed (joined,
  // one per line).
  Result<void> Close();

  // Closes every table without compaction (logs stay on disk), forgets
  // them, and moves every file whose name contains ".tbl" into a new
  // directory "snapshot-N" (N: Unix seconds) of the store directory
  // (snapshot true) or deletes them. Fails with "cannot drop database in
  // readonly mode" on a read-only store, with the first table's close
  // failure, "Failed to create snapshot directory. ..." or "failed to delete
  // all database files (tableName = )" (the other files are still moved).
  // The store stays open with no table; Close then has nothing to do.
  Result<void> DropDatabase(bool snapshot);

  // Closes every table as DropDatabase does, without compaction and
  // without moving or deleting any file, and marks the store closed: what
  // is on disk stays as the opens left it, to be dropped later by another
  // store over the same directory. Returns the first close failure.
  Result<void> CloseWithoutCompaction();

  const std::string& Path() const { return path_; }
  const Configuration& Config() const { return config_; }

 private:
  friend class Table;
  friend Result<std::unique_ptr<DB>> OpenWithConfiguration(const std::string&, Configuration);

  DB(std::string path, Configuration config) : path_(std::move(path)), config_(config) {}

  std::string filePath(std::string_view name) const;
  // Closes and forgets every table without compaction; the first failure.
  Result<void> closeTablesWithoutCompaction();
  Result<void> dropDBFiles(bool snapshot, std::string_view tableName);

  const std::string path_;
  const Configuration config_;
  mutable std::shared_mutex mu_;  // guards closed_, tables_ and every table's rows
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<Table>, std::less<>> tables_;
};

}  // namespace quorvand::core::database::legacy
