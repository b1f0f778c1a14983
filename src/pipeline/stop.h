// The process's stop: one deadline for every wait of a daemon's shutdown.
// The daemon sets it as its shutdown begins (BeginStop) and clears it when
// it returns (EndStop); the closes that wait on something outside the
// process without a bound of their own use it, so their waits share it
// instead of adding up: a watcher's drains end by it, and an output's close
// gives the requests it still has on the wire until then (not its grace on
// top of the watchers' bound). Without a stop under way nothing changes.
//
//   pipeline::BeginStop(clock.Now() + bound);
//   ... the shutdown group closes inputs, watchers, outputs ...
//   pipeline::EndStop();
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.h"

namespace quorvand::pipeline {

// How long a stop lasts when no shutdown timeout is configured: long enough
// for a drain behind a merely slow output, short enough that a stalled one
// does not hold the process.
inline constexpr core::Duration kStopBound = std::chrono::seconds(10);

// Records `by` as the stop's deadline (a later call replaces it).
void BeginStop(core::WallTime by);
// Clears it.
void EndStop();
// The deadline of the stop under way; absent when none is.
std::optional<core::WallTime> StopDeadline();

}  // namespace quorvand::pipeline
