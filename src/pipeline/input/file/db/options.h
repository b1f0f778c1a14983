// Options: how an acknowledgement store behaves, and the rules derived from
// them that every store shares (the TTL limits and the refresh period).
//
//   db::Options o{.TTL = 24h, .Completeness = true};
//   if (auto r = db::CheckTTL(o.TTL); !r) return r;   // "db: the cleanup TTL ..."
//   core::Duration every = db::RefreshPeriod(o);       // 2h24m -> capped at 10m
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace quorvand::pipeline::input::file::db {

using namespace std::chrono_literals;

// The shortest TTL a store accepts (other than 0, which disables the cleanup).
inline constexpr core::Duration kMinimumTTL = 60s;
// The refresh period of held rows in a shared store or without a cleanup.
inline constexpr core::Duration kFixedRefreshPeriod = 15s;
// Bounds of the refresh period derived from the TTL.
inline constexpr core::Duration kMinimumRefreshPeriod = 1s;
inline constexpr core::Duration kMaximumRefreshPeriod = 10min;
// How often the TTL cleanup runs, the first time that long after start.
inline constexpr core::Duration kCleanupInterval = 10min;

struct Options {
  // Age after which rows are deleted by the cleanup; 0 disables the
  // cleanup. Negative, or between 0 and kMinimumTTL, is refused.
  core::Duration TTL{0};
  // Parent hashes are written and matched as 0; the store keeps no
  // directories (no look-ups by content, no left-open rows, no marker).
  bool WithoutParentDirHash = false;
  // Devices are written and matched as 0.
  bool WithoutDevID = false;
  // The refresh period of held rows is fixed at kFixedRefreshPeriod.
  bool Shared = false;
  // The store maintains the completeness marker of compressed generations.
  bool Completeness = false;
  // Time source of the store: the times written into rows and the marker,
  // and the waits of its background and heartbeat tasks. The system clock
  // when null. Must outlive the store.
  core::Clock* clock = nullptr;
  // The heartbeat that ends the completeness decision is written by the
  // heartbeat task as it starts rather than before the store is handed back.
  // After a restart it is the first write, which creates the write-ahead log
  // and waits for that file's sync; a daemon need not wait for it to start.
  bool FirstHeartbeatInBackground = false;
  // What a failed save says before SQLite's words: who keeps the database
  // from being written (another process holding it), or nothing for any
  // other error. Nothing is added when empty.
  std::function<std::string(const core::Error&)> HeldNote{};
};

// Refuses a negative TTL ("db: the cleanup TTL -1s is negative; zero
// disables the cleanup") and one above 0 but below kMinimumTTL ("db: the
// cleanup TTL 59s is below the minimum of 1m0s").
core::Result<void> CheckTTL(core::Duration ttl);

// kFixedRefreshPeriod when Shared is set or TTL is 0; otherwise TTL / 10
// within kMinimumRefreshPeriod and kMaximumRefreshPeriod.
core::Duration RefreshPeriod(const Options& options);

}  // namespace quorvand::pipeline::input::file::db
