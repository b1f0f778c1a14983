// The shared state errors by which a source tells the read loop what is
// going on, and the drain errors by which a close tells its caller what was
// left undone.
//
// They are sentinels: made once, at start-up, and recognised by identity
// through any number of wrapping or joining layers with core::Is, never by
// their text:
//
//   auto next = source.Next(ctx);
//   if (!next && core::Is(next.error(), pipeline::ErrNoData)) { ... back off ... }
//
// A wrapping error reads as the error it wraps, a colon and the rest
// ("no data: the next line is another stream's"), and core::Is finds the
// wrapped error in it. All of them are immutable and safe to share.
#pragma once

#include <optional>

#include "core/error.h"

namespace quorvand::pipeline {

class Context;

// Nothing is ready now; the read loop backs off.
inline const core::Error ErrNoData = core::Error::Sentinel("no data");
// The source waits for something before it can go on or end; the read loop
// backs off, even while closing.
inline const core::Error ErrWaiting = core::Error::Sentinel("waiting");
// The source is read to its end; the read loop ends.
inline const core::Error ErrExhausted = core::Error::Sentinel("exhausted");
// The reader failed and cannot go on; the read loop ends and a drain
// reports ErrDrainReadFailed.
inline const core::Error ErrReadFailed = core::Error::Sentinel("read failed before the end of the source");
// The next line belongs to another stream. It is a kind of ErrNoData, but
// pipes that hold events back must not release them for it (ReleaseHeld).
inline const core::Error ErrOtherStream =
    core::Error::Wrap(ErrNoData.Message() + ": the next line is another stream's", ErrNoData);

// The cause of the four drain errors below: a drain left something behind
// that the next reader of the source has to read again.
inline const core::Error ErrDrainIncomplete = core::Error::Sentinel("drain did not complete");
// DrainAndCloseWithTimeout: the deadline fired before the source was read
// to its end.
inline const core::Error ErrDrainCutByDeadline = core::Error::Wrap(
    ErrDrainIncomplete.Message() + ": the deadline fired before the source was read to its end", ErrDrainIncomplete);
// The read loop ended on ErrReadFailed.
inline const core::Error ErrDrainReadFailed = core::Error::Wrap(
    ErrDrainIncomplete.Message() + ": the reader failed before the end of its source", ErrDrainIncomplete);
// The input waits for acknowledgements and was not fully acknowledged when
// the close gave up waiting.
inline const core::Error ErrDrainAcksNotSettled = core::Error::Wrap(
    ErrDrainIncomplete.Message() + ": what was read was not acknowledged within the close's settle window",
    ErrDrainIncomplete);
// A drain handed its source to a reader that reads on (the read-on handlers
// of the object watchers return it).
inline const core::Error ErrDrainReadingOn = core::Error::Wrap(
    ErrDrainIncomplete.Message() + ": the source is gone and its open descriptors read on", ErrDrainIncomplete);

// Tells a pipe that holds events back (fold, patterns, repeat, hold) whether
// to release what it holds, given the error its upstream just returned:
//   ErrExhausted                -> true
//   ErrOtherStream              -> false (even while closing)
//   ErrNoData or ErrWaiting     -> ctx.Closing
//   anything else, or no error  -> false
bool ReleaseHeld(const Context& ctx, const std::optional<core::Error>& err);
bool ReleaseHeld(const Context& ctx, const core::Error& err);

}  // namespace quorvand::pipeline
