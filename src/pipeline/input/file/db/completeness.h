// Completeness: the marker that tells from which second on the
// acknowledgement database is complete, that is every row written since was
// written by an agent that keeps this marker. A compressed log generation
// that began after that second and has no checkpoint was never read; one
// from before is read only where its checkpoint is found.
//
// The marker lives in two settings keys ("rotated.compressed.complete_since"
// and the heartbeat "rotated.compressed.alive", both Unix seconds) and in
// this record. The SQL store makes one when its option Completeness is set,
// decides it at construction, vouches for every write before the write runs,
// runs the heartbeat task, and writes a last heartbeat when it closes:
//
//   Completeness c(db, clock, ttl);
//   c.decide(clock.Now());
//   task.Start(ctx, [&](const core::Context& ctx) { c.beating(ctx); });
//   ...  c.vouch(now); stmt.Exec(...);             // every write
//   task.Stop(); c.heartbeat();                    // at close
//
// Thread-safe: writers call vouch() from many tasks and never block on the
// heartbeat task; heartbeats are serialised among themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/database/handle.h"
#include "settings/store.h"

namespace quorvand::pipeline::input::file::db {

// The table's rows may be up to this much newer than the last heartbeat of
// an agent that kept the marker (it beats about once a second).
inline constexpr std::int64_t kAliveToleranceSeconds = 2;
// How far past the newest row of an unknown writer the marker is put.
inline constexpr std::int64_t kUnknownWriterMarginSeconds = 6;
// How long the heartbeat task waits between heartbeats while writes go on.
inline constexpr core::Duration kHeartbeatInterval = std::chrono::seconds(1);

// t when it is a whole second, else the next whole second.
core::WallTime ceilSecond(core::WallTime t);

class Completeness {
 public:
  // A record over the store's handle, undecided. `clock` gives now() and
  // must outlive the record; `ttl` bounds CompleteSince (0: no bound).
  Completeness(core::database::Handle db, core::Clock& clock, core::Duration ttl);
  Completeness(const Completeness&) = delete;
  Completeness& operator=(const Completeness&) = delete;

  // Decides the complete-since time from the table's newest integer
  // timestamp and the two settings keys, then runs a heartbeat (with
  // `beatLater`, beating() runs it first thing instead). When the table or
  // the keys cannot be read the record stays undecided (logged at WARN):
  // CompleteSince gives nothing for the life of the process.
  void decide(core::WallTime now, bool beatLater = false);

  // Called by every write before its statement runs, with its write time.
  void vouch(core::WallTime t);

  // Writes a pending marker, then the heartbeat key with now(). Nothing
  // while undecided. Failures are logged and retried by the heartbeat task.
  void heartbeat();

  // The heartbeat task: runs the heartbeat decide() left to it, then wakes
  // on writes, beats about once a second while they go on and once more
  // after the last, writes nothing while idle. Returns when ctx ends.
  void beating(const core::Context& ctx);

  // The complete-since time (raised to now minus the TTL when there is
  // one); nullopt while undecided.
  std::optional<core::WallTime> CompleteSince();

  // Moves the complete-since time up to the current second (never back) at
  // once, and has the heartbeat task write it; logs `reason` at DEBUG when
  // it moved.
  void Incomplete(std::string_view reason);

  // The record's current time.
  core::WallTime now() const { return clock_.load()->Now(); }

  // Read by the heartbeat task: nothing to write / something to write.
  bool idle();
  bool due();

 private:
  void kickNow() { (void)kick_.TrySend(1); }

  settings::Store store_;
  core::database::Handle db_;
  const core::Duration ttl_;

  std::mutex mu_;  // guards since_, known_, marker_, pending_
  core::WallTime since_{};
  bool known_ = false;
  core::WallTime marker_{};
  bool pending_ = false;

  std::mutex beat_;  // serialises heartbeats; guards markerWarned_
  bool markerWarned_ = false;

  std::atomic<std::int64_t> alive_{0};
  std::atomic<bool> stamped_{false};
  std::atomic<std::int64_t> tried_{0};
  core::Channel<int> kick_{1};
  std::mutex vouching_;  // serialises heartbeats run from writers
  std::atomic<std::int64_t> newest_{0};
  std::atomic<bool> firstBeat_{false};  // decide() left its heartbeat to beating()
  std::atomic<core::Clock*> clock_;
};

}  // namespace quorvand::pipeline::input::file::db
