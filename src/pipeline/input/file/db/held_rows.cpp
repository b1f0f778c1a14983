// Keeping the rows of held and kept files alive: Touch, Hold, Keep, Release
// and the refresh of held rows.
#include <vector>

#include "core/text/text.h"
#include "pipeline/input/file/db/errors.h"
#include "pipeline/input/file/db/internal.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"

namespace quorvand::pipeline::input::file::db {

using internal::bits;
using internal::logger;
using internal::statementContext;
using internal::unixSeconds;

// Queues the refresh and returns without writing. Ok means throttled or queued; a failed write is
// logged later by touchQueued.
core::Result<void> SQLiteAckDB::Touch(const FileID& id) {
  if (!throttle_.due(id)) return core::Ok();
  {
    // Released before touchMu_ is taken, so this function does not hold both locks at once.
    std::lock_guard lock(useMu_);
    if (closed_) return core::Fail(ErrClosed);
  }
  // Known at once as this process's, though written later.
  noteRefreshed(id);
  std::lock_guard lock(touchMu_);
  // One refresh a file however often it is asked before the task gets to
  // it.
  if (touchQueue_.insert(id).second) napping_.Cancel();
  return core::Ok();
}

// Swaps the queue out under the lock and writes without it, so a slow database does not block
// callers of Touch.
void SQLiteAckDB::touchQueued() {
  std::unordered_set<FileID> ids;
  {
    std::lock_guard lock(touchMu_);
    ids.swap(touchQueue_);
  }
  for (const FileID& id : ids) {
    if (auto r = touchNow(id); !r) logger().Debug().Printf("failed to refresh {}. {}", id, r.error().Message());
  }
}

// Asks the throttle again, since the file may have been refreshed after it was queued. The
// throttle is told after a successful write, so a failed one leaves the file due at once.
core::Result<void> SQLiteAckDB::touchNow(const FileID& id) {
  if (!throttle_.due(id)) return core::Ok();
  {
    Use use(*this);
    if (!use.ok()) return core::Fail(ErrClosed);
    if (auto r = touchLocked(id); !r) return r;
  }
  // The caller's identity as given, so that its next Touch finds it.
  throttle_.touched(id);
  return core::Ok();
}

// Must be called with a Use held. One clock reading serves both vouch and the rows, so the two
// agree.
core::Result<void> SQLiteAckDB::touchLocked(const FileID& id) {
  noteRefreshed(id);
  const core::WallTime now = clock_.Now();
  vouch(now);
  if (auto r = touchStmt_.Exec(statementContext(), unixSeconds(now), devOf(id), bits(id.Inode), parentOf(id)); !r)
    return core::Fail(r.error());
  return core::Ok();
}

void SQLiteAckDB::Hold(const FileID& id) {
  // Registered before the refresh is asked for, so the hold stands even when Touch fails.
  holds_.hold(id);
  if (auto r = Touch(id); !r) logger().Debug().Printf("failed to refresh the held {}. {}", id, r.error().Message());
}

void SQLiteAckDB::Keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone) {
  holds_.keep(id, names, std::move(gone));
  if (auto r = Touch(id); !r) logger().Debug().Printf("failed to refresh the kept {}. {}", id, r.error().Message());
}

void SQLiteAckDB::Release(const FileID& id) { holds_.release(id); }

// One failing file does not stop the others; the failures are collected and returned together, and
// the caller can skip its cleanup.
core::Result<void> SQLiteAckDB::refreshHeld(const core::Context& ctx) {
  const core::SteadyTime start = clock_.Steady();
  const std::vector<FileID> ids = holds_.alive(ctx);
  std::vector<core::Error> failures;
  for (const FileID& id : ids) {
    if (auto r = touchNow(id); !r)
      failures.push_back(core::Error::Wrap(fmt::format("refresh the held {}: {}", id, r.error().Message()), r.error()));
  }
  // Includes the time holds_.alive spent asking whether kept names are gone, which may block on
  // the file system.
  const core::Duration took = clock_.Steady() - start;
  const core::Duration period = refreshPeriod();
  if (took > period)
    logger().Warn().Printf(
        "refreshing {} held files took {}, longer than the {} between refreshes; the database is slow, and a TTL "
        "of {} leaves little room",
        ids.size(), core::text::FormatDuration(took), core::text::FormatDuration(period),
        core::text::FormatDuration(options_.TTL));
  if (failures.empty()) return core::Ok();
  // A single failure is returned as it is, so its message stays plain.
  if (failures.size() == 1) return core::Fail(failures.front());
  return core::Fail(core::Error::Join(std::move(failures)));
}

}  // namespace quorvand::pipeline::input::file::db
