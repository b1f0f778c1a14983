// SQLiteAckDB: the acknowledgement database over the `ack` table of a state
// database (the daemon's, or a per-volume one).
//
// For every file and output it keeps the position up to which delivery was
// acknowledged, and the read positions of container journals; it keeps the
// rows of held and kept files alive against its TTL cleanup, remembers the
// rows that an earlier process left open, and (with Completeness) keeps the
// marker from which second on the table is complete.
//
//   auto store = db::NewAckDB(handle, {.TTL = 24h, .Completeness = true});
//   if (!store) return store.error();     // "db: the cleanup TTL 59s is below ..."
//   (*store)->SavePosForOutput(id, "splunk", point);
//   ...
//   (*store)->Close();                    // then close the state database
//
// NewAckDB reads the rows left open and decides the completeness marker
// before it returns, that is before any row of this process is written; it
// starts a background task (held-row refresh and TTL cleanup) and, with the
// marker, a heartbeat task. Close cancels and joins both, writes a last
// heartbeat and finalizes every statement; operations after Close fail with
// ErrClosed and run no statement. The handle is used, not owned.
//
// Safe to call from many tasks at once: the statements are shared, and the
// handle's single connection runs them one at a time. No lock of the store
// is held against another caller across a statement. The refreshes of
// Touch, Hold and Keep are written by the background task, never by the
// caller's: a walk or a read that finds a file goes on while the disk of
// the state database does not answer.
//
// Given a second handle of its own (`reads`, read-only, on the same file),
// the store asks the look-ups of a reader's start on it (GetPosForOutput,
// FindByContent, LastSaved): over the write-ahead log they read the rows
// last committed while a write holds the first handle's connection, so a
// file found while a write hangs starts at once. The store owns that
// handle: Close closes it, after its statements.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/database/handle.h"
#include "core/task.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/file/db/batch_saves.h"
#include "pipeline/input/file/db/completeness.h"
#include "pipeline/input/file/db/content_lookup.h"
#include "pipeline/input/file/db/holds.h"
#include "pipeline/input/file/db/keep_alive.h"
#include "pipeline/input/file/db/options.h"
#include "pipeline/input/file/db/row_removal.h"
#include "pipeline/input/file/db/row_states.h"

namespace quorvand::pipeline::input::file::db {

class SQLiteAckDB;

// Opens the store over db (a state database at the current schema). Fails
// with the TTL messages of CheckTTL, "db: look for the row states: %w",
// "db: look for the prefix checksums: %w", "db: prepare: %w" or "db: read
// the rows left open: %w"; nothing stays prepared after a failure. A
// completeness marker that cannot be decided leaves the store working
// without it. `reads`: the handle for the look-ups (see above); without one
// they run on `db`.
core::Result<std::unique_ptr<SQLiteAckDB>> NewAckDB(core::database::Handle db, Options options,
                                                   std::optional<core::database::Handle> reads = std::nullopt);

class SQLiteAckDB final : public AckDB, public BatchSaves, public ContentLookup, public RowStates, public RowRemoval {
 public:
  // Closes the store (see Close).
  ~SQLiteAckDB() override;
  SQLiteAckDB(const SQLiteAckDB&) = delete;
  SQLiteAckDB& operator=(const SQLiteAckDB&) = delete;

  // FileAckDB. Look-ups rank the candidate rows (same device and inode,
  // parent hash equal to the asked one or 0, output the asked one, NULL or
  // "devnull"): the asked output first, then the asked parent hash, then the
  // newest, then the lowest position.
  core::Result<FileAckPoint> GetPosForOutput(const FileID& id, std::string_view output) override;
  void Hold(const FileID& id) override;
  void Keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone) override;
  void Release(const FileID& id) override;
  core::Result<void> SavePosForOutput(const FileID& id, std::string_view output, const FileAckPoint& point) override;
  core::Result<void> Touch(const FileID& id) override;

  // BatchSaves: the points in one transaction; when any of it fails, each
  // is written again on its own.
  std::vector<core::Result<void>> SavePosesForOutput(std::span<const PointSave> saves) override;

  // AckDB.
  core::Result<void> Close() override;
  core::Result<JournaldPos> GetJournaldPosForOutput(std::string_view container, std::string_view output) override;
  core::Result<void> SaveJournaldPosForOutput(std::string_view container, std::string_view output,
                                              std::string_view boot_id, std::uint64_t monotonic_usec,
                                              std::uint64_t realtime_usec) override;

  // ContentLookup.
  std::optional<core::WallTime> CompleteSince() override;
  core::Result<FileAckPoint> FindByContent(const FileID& id, std::string_view output,
                                           std::uint64_t checksum) override;
  void Incomplete(std::string_view reason) override;
  bool KeepsDirectories() override;
  core::Result<std::optional<core::WallTime>> LastSaved(const FileID& id, std::string_view output,
                                                        const std::unordered_set<FileID>& known) override;

  // RowStates.
  bool KeepsStates() override;
  core::Result<std::vector<Row>> LeftOpen(const FileID& id, std::string_view output) override;
  core::Result<bool> Settle(const Row& row, std::string_view output, bool exact) override;

  // RowRemoval.
  core::Result<void> Forget(const FileID& id, std::string_view output) override;

  // The period at which held rows are refreshed (RefreshPeriod of the
  // options).
  core::Duration refreshPeriod() const { return throttle_.interval(); }

 private:
  friend core::Result<std::unique_ptr<SQLiteAckDB>> NewAckDB(core::database::Handle db, Options options,
                                                             std::optional<core::database::Handle> reads);

  // Key of the left-open index: device and parent hash as stored, output.
  using LeftOpenKey = std::tuple<std::int64_t, std::int64_t, std::string>;

  SQLiteAckDB(core::database::Handle db, Options options);

  core::Result<void> prepare();
  core::Result<void> takeLeftOpen();
  void decideCompleteness(core::WallTime now);
  // Starts the background tasks; an error when the system gave no thread.
  core::Result<void> start();
  void closeStatements();

  void vouch(core::WallTime t);
  // The arguments of the insert statement that saves `point` at `now`;
  // their number.
  size_t saveArgs(const FileID& id, std::string_view output, const FileAckPoint& point, core::WallTime now,
                  std::array<core::database::Arg, 11>& args);
  // A save's error, with what options_.HeldNote says of it.
  core::Result<void> saveFailed(const core::Error& err) const;
  void noteRefreshed(const FileID& id);
  core::Result<void> touchLocked(const FileID& id);
  // Touch's write, on the task that calls it.
  core::Result<void> touchNow(const FileID& id);
  // Writes the refreshes Touch left to the background task.
  void touchQueued();
  core::Result<void> refreshHeld(const core::Context& ctx);
  void background(const core::Context& ctx);
  void cleanup(const core::Context& ctx);

  // The identity as stored under the options: device and parent hash 0
  // where they are not kept.
  FileID adjusted(const FileID& id) const;
  std::int64_t devOf(const FileID& id) const;
  std::int64_t parentOf(const FileID& id) const;

  const Options options_;
  core::Clock& clock_;
  // The context of the background and heartbeat tasks; cancelled by Close.
  core::Context ctx_;
  core::Task backgroundTask_;
  std::mutex touchMu_;  // guards touchQueue_ and napping_
  std::unordered_set<FileID> touchQueue_;
  // The background task's sleep; Touch ends it when it queues a refresh.
  core::Context napping_;
  core::Task heartbeatTask_;
  std::once_flag closeOnce_;

  // Counts the operations that run statements, so that Close finalizes
  // the statements only once none runs and none starts any more. Once
  // closed_ is set new operations are refused at once, so a stream of
  // callers cannot hold Close up.
  class Use;
  std::mutex useMu_;  // guards closed_ and inUse_
  std::condition_variable unused_;
  bool closed_ = false;
  int inUse_ = 0;

  core::database::HandleStmt insertStmt_, queryStmt_, touchStmt_, insertJournaldStmt_, queryJournaldStmt_,
      cleanupStmt_, findByContentStmt_, lastSavedStmt_, settleStmt_, forgetStmt_;
  // The text of insertStmt_, prepared again on a transaction of its own
  // for a batch.
  std::string insertSQL_;
  // Every statement prepared, in preparation order.
  std::vector<core::database::HandleStmt*> stmts_;

  // The table has readstate.
  bool states_ = false;
  // Filled once at construction, read without a lock afterwards.
  std::map<LeftOpenKey, std::vector<Row>> leftOpen_;
  std::mutex leftOpenMu_;  // guards the two sets below
  std::unordered_set<FileID> leftOpenFiles_;
  std::unordered_set<FileID> refreshed_;
  // The table has prefixsum.
  bool prefixes_ = false;
  // The table has tailsum.
  bool tails_ = false;
  // The table has linesums.
  bool lines_ = false;

  KeepAlive throttle_;
  std::unique_ptr<Completeness> completeness_;
  Holds holds_;
  core::database::Handle db_;
  // The look-ups' own read-only handle, closed by Close.
  std::optional<core::database::Handle> reads_;
};

// One operation's use of the statements; ok() is false once the store is
// closed.
class SQLiteAckDB::Use {
 public:
  explicit Use(SQLiteAckDB& s) : s_(s) {
    std::lock_guard lock(s_.useMu_);
    ok_ = !s_.closed_;
    if (ok_) ++s_.inUse_;
  }
  ~Use() {
    if (!ok_) return;
    std::lock_guard lock(s_.useMu_);
    if (--s_.inUse_ == 0) s_.unused_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const { return ok_; }

 private:
  SQLiteAckDB& s_;
  bool ok_ = false;
};

}  // namespace quorvand::pipeline::input::file::db
