/*
 * Copies settings and file positions from the older table store into the newer database and drops
 * the old files in a separate, later step. InstallV1Import registers a callback that runs importV1
 * inside a transaction; importV1 checks that the database lies in the data path, opens the old
 * store and runs one copy function per table. It then leaves the directory in the shared Pending
 * state, from which FinishV1Import takes it to drop the store. FinishV1Import must therefore run
 * only after that transaction has committed, since a rollback would otherwise leave neither copy.
 */
#include "core/database/legacy/import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/context.h"
#include "core/database/handle.h"
#include "core/database/legacy/db.h"
#include "core/database/legacy/files.h"
#include "core/database/legacy/sql.h"
#include "core/log/logger.h"
#include "database/database.h"

namespace quorvand::core::database::legacy {

namespace {

namespace fs = std::filesystem;

log::Logger& logger() {
  static log::Logger& l = log::ForName("quorvand/database");
  return l;
}

// The import only reads; it opens the store writable because a read-only
// store cannot be dropped afterwards.
constexpr Configuration kImportConfiguration{.CompactAt = 1048576, .ReadOnly = false, .Fsync = false};

// The directory whose store was imported by a migration that may not have
// committed yet.
struct Pending {
  std::mutex mu;  // guards store
  std::optional<std::string> store;
};
// Allocated once and never deleted, so no destructor runs at exit while another thread may still
// use the mutex.
Pending& pending() {
  static Pending* p = new Pending();
  return *p;
}

void setPending(std::optional<std::string> dir) {
  Pending& p = pending();
  std::lock_guard lock(p.mu);
  p.store = std::move(dir);
}

// Device and inode numbers decide when both paths can be examined, so a path through a symbolic
// link still matches its target. Otherwise the absolute paths are compared as text after
// normalising, which makes "/a/./b" equal to "/a/b" but does not follow links.
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec;
  const fs::path pa = fs::absolute(a, ec).lexically_normal();
  const fs::path pb = fs::absolute(b, ec).lexically_normal();
  return pa.native() == pb.native();
}

// Whether the directory holds a file of the older store, "*.tbl". A
// directory that cannot be listed holds none.
bool hasOlderStore(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Only the table files count; a log such as "meta.tbl.l" on its own does not make a store.
    if (std::string_view(e->d_name).ends_with(".tbl")) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

const Context& statementContext() {
  static const Context ctx = Background();
  return ctx;
}

// One settings value of a table: the value under `key`, converted and
// saved; a missing key is skipped, a value that does not convert is logged
// and skipped. Only a failing statement fails the table.
template <typename Convert>
Result<void> copyValue(HandleTx& tx, Table& t, std::uint8_t key, std::string_view what, std::string_view sql,
                       std::string_view setting, Convert convert) {
  // Settings rows are keyed by a single byte cell, so key 1 in the meta table finds the id and key
  // 2 the creation time.
  std::optional<Value> v = t.Get(Value::Byte(key));
  if (!v) return Ok();
  auto converted = convert(*v);
  if (!converted) {
    logger().Warn().Printf("cannot get {} value from v1 database: {}", what, converted.error().Message());
    return Ok();
  }
  if (auto r = tx.Exec(statementContext(), sql, setting, *converted); !r) return Fail(r.error());
  return Ok();
}

Result<void> copyMeta(DB& store, HandleTx& tx) {
  auto t = store.GetTable("meta");
  if (!t) return Fail(t.error());
  if (auto r = copyValue(tx, **t, 1, "id", sql::kSaveText, "instanceID", [](const Value& v) { return v.AsString(); });
      !r)
    return r;
  return copyValue(tx, **t, 2, "createdAt", sql::kSaveTimestamp, "createdAt",
                   [](const Value& v) { return v.AsTime(); });
}

// Unsigned values are stored as the signed integer with the same bits.
Result<std::int64_t> bitsOf(const Value& v) {
  auto u = v.AsUInt64();
  if (!u) return Fail(u.error());
  // For example 18446744073709551615 is stored as -1, and casting that back to unsigned gives the
  // first number again.
  return static_cast<std::int64_t>(*u);
}

// A failing statement ends this table, but the values saved before it are not undone here:
// importV1 logs the failure and goes on in the same transaction.
Result<void> copyJournald(DB& store, HandleTx& tx) {
  auto t = store.GetTable("journald");
  if (!t) return Fail(t.error());
  if (auto r = copyValue(tx, **t, 1, "journald (bootid)", sql::kSaveText, "journald_bootid",
                         [](const Value& v) { return v.AsString(); });
      !r)
    return r;
  if (auto r = copyValue(tx, **t, 2, "journald (realtimeusec)", sql::kSaveNumber, "journald_realtimeusec", bitsOf);
      !r)
    return r;
  return copyValue(tx, **t, 3, "journald (monotonicusec)", sql::kSaveNumber, "journald_monotonicusec", bitsOf);
}

Result<void> copyDockerEvents(DB& store, HandleTx& tx) {
  auto t = store.GetTable("docker_events");
  if (!t) return Fail(t.error());
  if (auto r = copyValue(tx, **t, 1, "docker_events (acktimestamp)", sql::kSaveNumber, "dockerevents_acktimestamp",
                         [](const Value& v) { return v.AsInt64(); });
      !r)
    return r;
  // The hash is kept as the bytes it was stored with, whatever its type.
  return copyValue(tx, **t, 2, "docker_events (acksha)", sql::kSaveBlob, "dockerevents_acksha",
                   [](const Value& v) -> Result<Bytes> { return Bytes(v.Raw().begin(), v.Raw().end()); });
}

// The parent stays 0 when the stored key has only two cells.
struct v1FileKey {
  std::uint64_t dev = 0, inode = 0, parent = 0;
};

Result<v1FileKey> decodeV1FileKey(const Value& v) {
  auto cells = v.AsArray();
  if (!cells) return Fail(cells.error());
  // The check also keeps the loop below inside the three entries of fields. An array of 2049 and
  // 131 gives dev 2049, inode 131 and parent 0.
  if (cells->size() != 2 && cells->size() != 3)
    return Fail(fmt::format("unexpected v1 file-key array length {}", cells->size()));
  v1FileKey k;
  std::uint64_t* fields[] = {&k.dev, &k.inode, &k.parent};
  for (std::size_t i = 0; i < cells->size(); ++i) {
    auto u = (*cells)[i].AsUInt64();
    if (!u) return Fail(u.error());
    *fields[i] = *u;
  }
  return k;
}

struct v1Pos {
  std::int64_t pos = 0;
  Time saved{};
  std::uint64_t checksum = 0;
};

// The cells are the position, the time it was saved and, in the longer form, a checksum, which
// stays 0 when it is absent. One cell of the wrong type fails the whole value, and copyFileAcks
// then skips that row.
Result<v1Pos> decodeV1Pos(const Value& v) {
  auto cells = v.AsArray();
  if (!cells) return Fail(cells.error());
  if (cells->size() != 2 && cells->size() != 3)
    return Fail(fmt::format("unexpected v1 pos array length {}", cells->size()));
  v1Pos p;
  auto pos = (*cells)[0].AsInt64();
  if (!pos) return Fail(pos.error());
  p.pos = *pos;
  auto saved = (*cells)[1].AsTime();
  if (!saved) return Fail(saved.error());
  p.saved = *saved;
  if (cells->size() == 3) {
    auto sum = (*cells)[2].AsUInt64();
    if (!sum) return Fail(sum.error());
    p.checksum = *sum;
  }
  return p;
}

// Copies the rows through one prepared statement. A row that cannot be decoded is logged and
// skipped, while a failing statement ends the loop and is returned.
Result<void> copyFileAcks(DB& store, HandleTx& tx) {
  auto t = store.GetTable("file_ackdb");
  if (!t) return Fail(t.error());
  const std::vector<KeyValuePair> rows = (*t)->GetAll();
  if (rows.empty()) return Ok();
  auto stmt = tx.Prepare(statementContext(), sql::kInsertAck);
  if (!stmt) return Fail(stmt.error());
  logger().Debug().Printf("migrating {} rows from v1 file_ackdb", rows.size());
  Result<void> result = Ok();
  for (const KeyValuePair& kv : rows) {
    auto key = decodeV1FileKey(kv.Key);
    if (!key) {
      logger().Debug().Printf("failed to decode file key: {}", key.error().Message());
      continue;
    }
    auto pos = decodeV1Pos(kv.Value);
    if (!pos) {
      logger().Debug().Printf("failed to decode pos: {}", pos.error().Message());
      continue;
    }
    // Rounds down rather than toward zero, which matters for times before 1970: -1.5 seconds
    // becomes -2, where a plain duration_cast would give -1.
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(pos->saved).time_since_epoch().count();
    // The unsigned numbers keep their bits in the signed casts, as in bitsOf. The fourth parameter
    // is null because a decoded v1 row has only three key fields and three position fields.
    if (auto r = stmt->Exec(statementContext(), static_cast<std::int64_t>(key->dev),
                            static_cast<std::int64_t>(key->inode), static_cast<std::int64_t>(key->parent), nullptr,
                            pos->pos, seconds, static_cast<std::int64_t>(pos->checksum));
        !r) {
      result = Fail(r.error());
      break;
    }
  }
  // Reached after a failed insert as well, so the statement is closed on both paths. A failing
  // close is only logged and does not change the result.
  if (auto r = stmt->Close(); !r) logger().Warn().Printf("failed to close prepared statement: {}", r.error().Message());
  return result;
}

Result<void> importV1(const std::string& dataPath, std::string_view location, HandleTx& tx) {
  // Cleared first, so that a run which returns early or fails to open the store cannot leave a
  // directory from an earlier run to be dropped.
  setPending(std::nullopt);
  const fs::path parent = fs::path(location).parent_path();
  // A location without a folder, such as "x.db", has an empty parent path and means the current
  // directory.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  // Beside any other database (a volume's), "*.tbl" files are the
  // application's own.
  if (!sameDirectory(dir, dataPath)) return Ok();
  // From here on the data path as the daemon holds it (the path through its
  // folder's descriptor), never the folder's name again.
  if (!hasOlderStore(dataPath)) {
    logger().Debug().Printf("database path does not contain a v1 database, ignoring");
    return Ok();
  }

  auto store = OpenWithConfiguration(dataPath, kImportConfiguration);
  // A store that cannot be opened fails the import, unlike a table that cannot be copied.
  if (!store) return Fail(core::Error::WrapPrefix("open v1 db: ", store.error()));

  struct step {
    std::string_view table;
    Result<void> (*copy)(DB&, HandleTx&);
  };
  // Each table is copied on its own: a failure is logged and the next one still runs, so it does
  // not fail the import.
  for (const step& s : {step{"meta", copyMeta}, step{"journald", copyJournald},
                        step{"docker_events", copyDockerEvents}, step{"file_ackdb", copyFileAcks}}) {
    if (auto r = s.copy(**store, tx); !r)
      logger().Warn().Printf("failed to copy data from {} table of v1 database: {}", s.table, r.error().Message());
  }

  // The files stay where they are until the migration has committed.
  if (auto r = (*store)->CloseWithoutCompaction(); !r)
    logger().Debug().Printf("failed to close v1 db: {}", r.error().Message());
  // Set last, after the store is closed, because FinishV1Import opens the same directory again to
  // drop it.
  setPending(dataPath);
  return Ok();
}

}  // namespace

// The call alone is enough: the counter is looked up the first time bytesWritten runs, which fixes
// its place among the registered families.
void RegisterMetrics() { internal::bytesWritten(); }

// The callback owns its copy of the path, so it stays valid after this function returns. Any
// directory still pending from before is forgotten.
void InstallV1Import(std::string dataPath) {
  setPending(std::nullopt);
  ::quorvand::database::SetV1Importer(
      [dataPath = std::move(dataPath)](std::string_view location, HandleTx& tx) {
        return importV1(dataPath, location, tx);
      });
}

void FinishV1Import() {
  std::optional<std::string> dir;
  {
    Pending& p = pending();
    std::lock_guard lock(p.mu);
    // Taken and cleared under the lock, so a second call finds nothing to drop. This also means
    // that a failed open or drop below is not tried again by calling this once more.
    dir = std::exchange(p.store, std::nullopt);
  }
  if (!dir) return;
  auto store = OpenWithConfiguration(*dir, kImportConfiguration);
  if (!store) {
    logger().Warn().Printf("failed to drop v1 database after import: {}", store.error().Message());
    return;
  }
  // The store is closed even when the drop fails. Both failures are only logged, as the imported
  // data is already committed by then.
  if (auto r = (*store)->DropDatabase(true); !r)
    logger().Warn().Printf("failed to drop v1 database after import: {}", r.error().Message());
  if (auto r = (*store)->Close(); !r) logger().Debug().Printf("failed to close v1 db: {}", r.error().Message());
}

}  // namespace quorvand::core::database::legacy
