/*
 * Works out from which second the ack table can be relied on, and keeps that answer and a
 * heartbeat in the settings store. decide() compares the newest row with the last heartbeat; after
 * that vouch() notes each write and wakes beating(), which calls heartbeat() to save both keys.
 * Incomplete() moves the time forward in memory and leaves saving to that task. mu_ is held only
 * to copy or change fields, not during a database write, so readers of the time do not wait for
 * the disk.
 */
#include "pipeline/input/file/db/completeness.h"

#include <algorithm>

#include "core/database/errors.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/input/file/db/sql.h"

namespace quorvand::pipeline::input::file::db {

namespace {

namespace cdb = core::database;
using std::chrono::seconds;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/file");
  return l;
}

std::int64_t unixSeconds(core::WallTime t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

core::WallTime fromUnix(std::int64_t s) { return core::WallTime(seconds(s)); }

std::string rfc3339(core::WallTime t) {
  return core::text::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// Raises a to v, never lowering it.
void raise(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  // A failed exchange reloads cur, so the loop also ends when another task has stored a higher
  // value.
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

core::WallTime ceilSecond(core::WallTime t) {
  // The settings key holds whole seconds, so 10.2 becomes 11 and 10.0 stays 10; rounding down
  // would claim part of a second that is not covered.
  core::WallTime f = std::chrono::floor<seconds>(t);
  return f == t ? t : f + seconds(1);
}

Completeness::Completeness(cdb::Handle db, core::Clock& clock, core::Duration ttl)
    : store_(db), db_(std::move(db)), ttl_(ttl), clock_(&clock) {}

// A failed read returns with known_ still false, which makes CompleteSince() give nothing and
// heartbeat() write nothing.
void Completeness::decide(core::WallTime nowArg, bool beatLater) {
  const core::Context bg = core::Background();
  std::optional<std::int64_t> newest;
  if (auto r = db_.QueryRow(bg, sql::kSelectNewest).Scan(&newest); !r) {
    logger().Warn().Printf(
        "cannot tell when the ack database was last written; compressed generations with no checkpoint are not "
        "read. {}",
        r.error().Message());
    return;
  }
  if (newest) raise(newest_, *newest);

  std::optional<std::int64_t> completeSince, alive;
  for (auto [key, dest] : {std::pair{sql::kCompleteSinceKey, &completeSince}, std::pair{sql::kAliveKey, &alive}}) {
    auto v = store_.GetInt64(bg, key);
    if (v) {
      *dest = *v;
    } else if (!core::Is(v.error(), cdb::EndOfData)) {
      // EndOfData only means the key was never saved and leaves the optional empty; other errors
      // stop the decision.
      logger().Warn().Printf(
          "cannot read the completeness marker of the ack database; compressed generations with no checkpoint "
          "are not read. {}",
          v.error().Message());
      return;
    }
  }

  const core::WallTime now = ceilSecond(nowArg);
  core::WallTime since;
  std::optional<core::WallTime> marker;
  if (!completeSince) {
    if (!newest) {
      since = now;
      marker = now;
      logger().Debug().Printf("the ack database is new: compressed generations from before this start are not read");
    } else {
      since = fromUnix(*newest + kUnknownWriterMarginSeconds);
      // With the newest row at 1000, since is 1006. If now is 1050, the saved marker is 1050 while
      // this run still uses 1006.
      marker = std::max(since, now);
      logger().Debug().Printf(
          "the ack database was last written by an agent that did not read compressed generations, at {}: "
          "compressed generations that began before {} are read only where their checkpoint is found, so that "
          "nothing already delivered is sent again",
          rfc3339(fromUnix(*newest)), rfc3339(since));
    }
  } else if (!newest || (alive && *alive >= *newest - kAliveToleranceSeconds)) {
    // A row may be two seconds past the heartbeat: with alive at 1000, a newest row at 1002 keeps
    // the saved time, while 1003 goes to the branch below and gives 1009. Rows without any
    // heartbeat go there too.
    since = fromUnix(*completeSince);
  } else {
    since = fromUnix(*newest + kUnknownWriterMarginSeconds);
    marker = std::max(since, now);
    logger().Debug().Printf(
        "the ack database was written at {}, after the last heartbeat of the agent that read compressed "
        "generations \u2014 an agent that does not read them ran since, or that one crashed: compressed "
        "generations that began before {} are read only where their checkpoint is found, so that nothing already "
        "delivered is sent again",
        rfc3339(fromUnix(*newest)), rfc3339(since));
  }

  {
    std::lock_guard lock(mu_);
    since_ = since;
    known_ = true;
    if (marker) {
      marker_ = *marker;
      pending_ = true;
    }
  }
  if (beatLater) {
    firstBeat_.store(true);
    return;
  }
  heartbeat();
}

void Completeness::vouch(core::WallTime t) {
  const std::int64_t u = unixSeconds(t);
  raise(newest_, u);
  stamped_.store(true);
  // The kick follows the flag, so a task that has just found itself idle still wakes. A full
  // channel already holds a wake-up, so a refused send loses nothing.
  kickNow();
  // Before a row can get too far ahead of the saved heartbeat, the writer beats itself: with alive
  // at 100, a write at 101 leaves it to the task, one at 102 beats here.
  if (u - alive_.load() > 1) {
    std::lock_guard lock(vouching_);
    // Checked again under the lock, since a writer ahead may have beaten already. tried_ limits a
    // failing heartbeat to one attempt for the same write second.
    if (u - alive_.load() > 1 && tried_.load() != u) {
      tried_.store(u);
      heartbeat();
    }
  }
}

void Completeness::heartbeat() {
  const core::Context bg = core::Background();
  std::lock_guard beat(beat_);
  core::WallTime marker;
  bool known, pending;
  {
    std::lock_guard lock(mu_);
    marker = marker_;
    known = known_;
    pending = pending_;
  }
  if (!known) return;
  // The marker goes before the heartbeat: a fresh heartbeat beside an old marker would make the
  // next decide() accept the old time. Hence a failed marker write returns without beating.
  if (pending) {
    if (auto r = store_.SaveInt64(bg, sql::kCompleteSinceKey, unixSeconds(marker)); !r) {
      if (!markerWarned_) {
        markerWarned_ = true;
        logger().Warn().Printf(
            "cannot write the completeness marker of the ack database; tried again with every heartbeat. {}",
            r.error().Message());
      } else {
        logger().Debug().Printf("cannot write the completeness marker of the ack database. {}", r.error().Message());
      }
      kickNow();
      return;
    }
    markerWarned_ = false;
    bool still;
    {
      std::lock_guard lock(mu_);
      // Incomplete() may have moved the marker during the write; then it stays pending.
      if (marker_ == marker) pending_ = false;
      still = pending_;
    }
    if (still) {
      // The marker moved while it was written: write the new one first.
      kickNow();
      return;
    }
  }
  const std::int64_t t = unixSeconds(now());
  if (auto r = store_.SaveInt64(bg, sql::kAliveKey, t); !r) {
    // Makes due() true on the next turn, so the beat is retried even without new writes.
    stamped_.store(true);
    kickNow();
    logger().Debug().Printf("cannot write the heartbeat of the completeness marker. {}", r.error().Message());
    return;
  }
  // Set only after a successful save, so alive_ does not run ahead of the stored key.
  alive_.store(t);
}

bool Completeness::idle() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
  }
  // Only looks at stamped_; due() is what clears it.
  return !stamped_.load() && newest_.load() <= alive_.load();
}

bool Completeness::due() {
  // Cleared before the beat runs, so a write arriving during the beat causes another one.
  const bool wasStamped = stamped_.exchange(false);
  bool pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  return wasStamped || pending || newest_.load() > alive_.load();
}

void Completeness::beating(const core::Context& ctx) {
  if (firstBeat_.exchange(false)) heartbeat();
  for (;;) {
    if (idle() && !kick_.Receive(ctx)) return;
    // Waiting before the beat lets a burst of writes share one. A leftover kick costs just one
    // turn, in which due() finds nothing to write.
    if (!ctx.WaitFor(kHeartbeatInterval)) return;
    if (due()) heartbeat();
  }
}

std::optional<core::WallTime> Completeness::CompleteSince() {
  core::WallTime since;
  {
    std::lock_guard lock(mu_);
    if (!known_) return std::nullopt;
    since = since_;
  }
  if (ttl_ > core::Duration::zero()) {
    const core::WallTime floor = now() - std::chrono::duration_cast<core::WallTime::duration>(ttl_);
    // With since at 1000, a TTL of 600 and now at 2000, the result is 1400; since_ itself is
    // unchanged.
    return std::max(since, floor);
  }
  return since;
}

void Completeness::Incomplete(std::string_view reason) {
  const core::WallTime n = ceilSecond(now());
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    // Repeated calls within the same second move nothing, and neither does a call while undecided.
    if (known_ && since_ < n) {
      since_ = n;
      marker_ = std::max(marker_, n);
      pending_ = true;
      moved = true;
    }
  }
  if (!moved) return;
  logger().Debug().Printf("compressed generations that began before now are read only where their checkpoint is found: {}",
                          reason);
  // Written by the heartbeat task: the caller reads files, and a write
  // may hang.
  kickNow();
}

}  // namespace quorvand::pipeline::input::file::db
