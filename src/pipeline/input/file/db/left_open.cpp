// The rows an earlier process left open, and the store's background task
// with the TTL cleanup.
#include <algorithm>

#include "core/database/errors.h"
#include "pipeline/input/file/db/errors.h"
#include "pipeline/input/file/db/internal.h"
#include "pipeline/input/file/db/sql.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"

namespace quorvand::pipeline::input::file::db {

namespace cdb = core::database;
using internal::bits;
using internal::fromUnix;
using internal::logger;
using internal::statementContext;
using internal::unbits;
using internal::unixSeconds;

// Rebuilds the left-open maps from the database. It fills them without leftOpenMu_, so it has to
// finish before other threads use them. A failed query leaves the maps as they were; an error
// while reading fails the call with the rows read so far still in them.
core::Result<void> SQLiteAckDB::takeLeftOpen() {
  auto cur = db_.Query(statementContext(), sql::kSelectLeftOpen);
  if (!cur) return core::Fail(cur.error());
  leftOpen_.clear();
  leftOpenFiles_.clear();
  refreshed_.clear();
  while (cur->Next()) {
    std::int64_t dev = 0, inode = 0, parent = 0, pos = 0, checksum = 0;
    std::string output;
    std::optional<std::int64_t> timestamp;
    if (!cur->Scan(&dev, &inode, &parent, &output, &pos, &checksum, &timestamp)) continue;
    // A row without a timestamp has no Saved value for Settle() to pass on, so it is left out,
    // like one that does not scan.
    if (!timestamp) continue;
    const FileID id{unbits(dev), unbits(inode), unbits(parent)};
    leftOpenFiles_.insert(id);
    leftOpen_[LeftOpenKey{dev, parent, output}].push_back(Row{
        .ID = id,
        .Point = {.Pos = pos, .CheckSum = unbits(checksum), .Prefix = 0, .State = RowState::kOpen, .Found = true},
        .Saved = fromUnix(*timestamp)});
  }
  if (auto e = cur->Err()) return core::Fail(*e);
  (void)cur->Close();
  return core::Ok();
}

// The key holds no inode, so rows of several files of one directory can come back. No match gives
// an empty list, not an error.
core::Result<std::vector<Row>> SQLiteAckDB::LeftOpen(const FileID& id, std::string_view output) {
  if (options_.WithoutParentDirHash) return core::Fail(ErrNoDirectories);
  if (!states_) return core::Fail(ErrNoStates);
  auto it = leftOpen_.find(LeftOpenKey{devOf(id), bits(id.ParentDirHash), std::string(output)});
  if (it == leftOpen_.end()) return std::vector<Row>{};
  return it->second;
}

void SQLiteAckDB::noteRefreshed(const FileID& id) {
  // The left-open set never changes after construction: most stores have
  // nothing to note and skip the lock.
  if (leftOpen_.empty()) return;
  // Settle() looks the file up by its adjusted ID, so that form has to go in.
  const FileID a = adjusted(id);
  std::lock_guard lock(leftOpenMu_);
  if (leftOpenFiles_.contains(a)) refreshed_.insert(a);
}

core::Result<bool> SQLiteAckDB::Settle(const Row& row, std::string_view output, bool exact) {
  if (!states_) return core::Fail(ErrNoStates);
  const FileID a = adjusted(row.ID);
  if (exact) {
    std::lock_guard lock(leftOpenMu_);
    // After a refresh the row may no longer be as it was loaded, so an exact settle stops before
    // it reaches the database.
    if (refreshed_.contains(a)) return false;
  }
  Use use(*this);
  if (!use.ok()) return core::Fail(ErrClosed);
  auto r = settleStmt_.Exec(statementContext(), bits(a.Dev), bits(a.Inode), bits(a.ParentDirHash), output,
                            row.Point.Pos, bits(row.Point.CheckSum), exact ? 1 : 0, unixSeconds(row.Saved));
  if (!r) return core::Fail(r.error());
  return r->RowsAffected() > 0;
}

void SQLiteAckDB::background(const core::Context& ctx) {
  core::Clock& clock = ctx.GetClock();
  const core::Duration period = refreshPeriod();
  const bool cleans = options_.TTL > core::Duration::zero();
  const core::SteadyTime start = clock.Steady();
  core::SteadyTime nextRefresh = start + period;
  core::SteadyTime nextCleanup = cleans ? start + kCleanupInterval : core::kForever;
  // Ticks that fell due while the task was busy wait, at most one of each.
  bool refreshDue = false, cleanupDue = false;
  auto tick = [](core::SteadyTime now, core::SteadyTime& next, core::Duration every, bool& due) {
    if (next > now) return;
    due = true;
    // Skips the ticks already past and stays on the grid: with next at 10, every 10 and now 37,
    // the step is 10 * (27 / 10 + 1) = 30 and next becomes 40.
    next += every * ((now - next) / every + 1);
  };
  for (;;) {
    if (ctx.Done()) break;
    const core::SteadyTime now = clock.Steady();
    tick(now, nextRefresh, period, refreshDue);
    if (cleans) tick(now, nextCleanup, kCleanupInterval, cleanupDue);
    // Cleanup goes first and refreshes the held files itself before it deletes. After either job
    // the loop looks at ctx and the clock afresh.
    if (cleanupDue) {
      cleanupDue = false;
      cleanup(ctx);
      continue;
    }
    if (refreshDue) {
      refreshDue = false;
      if (auto r = refreshHeld(ctx); !r) logger().Debug().Printf("{}", r.error().Message());
      continue;
    }
    // Until the next tick or a refresh Touch queues.
    core::Context nap;
    bool queued;
    {
      std::lock_guard lock(touchMu_);
      queued = !touchQueue_.empty();
      // The queue check and the publishing of napping_ share one lock, so whoever queues a refresh
      // under touchMu_ afterwards has a nap to cancel. With the two apart, a refresh queued in
      // between could wait for the next tick.
      if (!queued) nap = napping_ = core::WithCancel(ctx);
    }
    if (!queued) {
      (void)clock.SleepUntil(std::min(nextRefresh, nextCleanup), nap);
      nap.Cancel();
    }
    touchQueued();
  }
  logger().Debug().Printf("got a signal to close the background job");
}

void SQLiteAckDB::cleanup(const core::Context& ctx) {
  logger().Debug().Printf("starting cleanup");
  // Fixed before the refresh, so the time the refresh takes does not move the cutoff toward the
  // rows it stamps.
  const core::WallTime cutoff = clock_.Now() - std::chrono::duration_cast<core::WallTime::duration>(options_.TTL);
  if (auto r = refreshHeld(ctx); !r) {
    // A held file whose rows could not be refreshed might lose them.
    logger().Warn().Printf("skipping the cleanup: {}", r.error().Message());
    return;
  }
  Use use(*this);
  if (!use.ok()) return;
  // Rounding down to whole seconds can only move the cutoff earlier: 100.9 becomes 100.
  auto r = cleanupStmt_.Exec(statementContext(), unixSeconds(cutoff));
  if (!r) {
    logger().Warn().Printf("failed to execute cleanup statement. {}", r.error().Message());
    return;
  }
  if (logger().DebugEnabled()) logger().Debug().Printf("finished cleanup - deleted {} rows", r->RowsAffected());
}

}  // namespace quorvand::pipeline::input::file::db
