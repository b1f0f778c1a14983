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
// When a layer still waits past the deadline (a close whose callback never
// comes, a read hung on a dead network file system), the daemon ends the
// stop itself kLayersGrace later: it first asks every pipeline still open
// to write what was acknowledged so far (SaveAtStopCut), then closes the
// stores, both within kCutBound, and exits.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/context.h"

namespace quorvand::pipeline {

// How long a stop lasts when no shutdown timeout is configured: long enough
// for a drain behind a merely slow output, short enough that a stalled one
// does not hold the process.
inline constexpr core::Duration kStopBound = std::chrono::seconds(10);

// How long past the stop's deadline the daemon lets the layers finish
// before it ends the stop whatever they still wait on: the layers end their
// own waits by the deadline, so this covers only the steps after those.
inline constexpr core::Duration kStopGrace = std::chrono::seconds(2);

// The part of kStopGrace kept for the steps of a stop the daemon ends
// itself (the saves of what was acknowledged, the stores' closes),
// together, whatever they wait on (a store whose disk stopped answering):
// the layers get the rest of the grace, so the stop ends by its deadline
// plus kStopGrace, and a second signal ends it within this bound.
inline constexpr core::Duration kCutBound = std::chrono::seconds(1);
// What the layers get past the deadline before the daemon ends the stop.
inline constexpr core::Duration kLayersGrace = kStopGrace - kCutBound;

// The stop's bound for a configured shutdown timeout: the timeout when it is
// positive, kStopBound otherwise.
core::Duration StopBound(core::Duration configured);

// Records `by` as the stop's deadline (a later call replaces it).
void BeginStop(core::WallTime by);
// Clears it, and then runs every AtStopEnd function.
void EndStop();
// The deadline of the stop under way; absent when none is.
std::optional<core::WallTime> StopDeadline();

// Notes that a close let something go at the stop's deadline that still
// runs (a source blocked in a look-up) and is joined only when its owner is
// destroyed: the daemon then ends the process without destroying it, as it
// does after a cut stop. BeginStop clears the note.
void NoteLetGoAtStop();
// Whether a close of the stop under way (or the last one) noted that.
bool LetGoAtStop();

// Registers `save`, which writes what its owner has had acknowledged so far
// to its store; it runs when the daemon ends a stop itself, before the
// stores close. Returns the registration's id (never 0). `save` must not
// call OnStopCut or ForgetStopCut.
uint64_t OnStopCut(std::function<void()> save);
// Withdraws a registration; once it returns, its `save` is not running and
// will not run. 0 and ids withdrawn already are ignored.
void ForgetStopCut(uint64_t id);
// Runs every registered `save` once, in registration order, on a task of
// its own, and withdraws them; waits for them until they all ran or `ctx`
// ends (the cut's grace), whatever a save waits on (a store that hangs):
// the task owns what it uses and finishes on its own. Returns how many ran
// to their end by then.
size_t SaveAtStopCut(const core::Context& ctx);

// Registers `sumUp` for the rest of the process: it runs at every EndStop,
// after the stop has closed everything. Reports of what a stop gave up that
// are held to a few lines a minute write their sum with it, instead of
// waiting for a minute the process does not live.
void AtStopEnd(std::function<void()> sumUp);

}  // namespace quorvand::pipeline
