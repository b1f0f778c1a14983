// The hold buffer of the join and partial pipes: one group of events being
// put back together into one.
//
// The first event of a group is the one that is emitted; every event
// appended after it gives up its message (moved into the buffer, not
// copied) and hands its acknowledgement to the first, so that acknowledging
// the emitted event acknowledges every line in it, and no line before the
// event that carries it is delivered. Emit joins the messages once, with
// the separator between them; a one-line group goes out as it came and
// observes no histogram.
//
//   hold::Buffer buf(sep, bytesHist, linesHist);
//   buf.Start(std::move(ev), now);
//   buf.Append(*next);                 // next's acknowledgement moves over
//   std::unique_ptr<Event> out = buf.Emit();
//
// Belongs to one pipe, used by that pipeline's read task only: no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/log/logger.h"
#include "pipeline/context.h"
#include "pipeline/event.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::pipes::hold {

// The line list is kept for the next group up to this many entries.
inline constexpr size_t kKeepLines = 256;

class Buffer {
 public:
  Buffer(std::string separator, core::metrics::Histogram* mergedBytes, core::metrics::Histogram* mergedLines)
      : Separator(std::move(separator)), mergedBytes_(mergedBytes), mergedLines_(mergedLines) {}

  // The first event of the held group; null when nothing is held.
  std::unique_ptr<pipeline::Event> Event;
  // Wall time from which the idle wait is measured.
  core::WallTime Since{};
  // Event time from which the interval limit is measured.
  pipeline::Time Ref{};
  // Bytes the joined message will have.
  int64_t Size = 0;
  // Put between lines when joining.
  const std::string Separator;

  bool Held() const { return Event != nullptr; }

  // Starts a group with `ev` (nothing may be held) at wall time `now`.
  void Start(std::unique_ptr<pipeline::Event> ev, core::WallTime now);
  // Adds `ev` to the held group: its message moves into the buffer and the
  // held event takes over its acknowledgement. `ev` is spent afterwards.
  void Append(pipeline::Event& ev);
  // The held event with the joined message, or null when nothing is held;
  // the buffer is empty afterwards.
  std::unique_ptr<pipeline::Event> Emit();
  // Whether the source error `err` of a call at wall time `now` releases the
  // held group: when the pipeline's release rule says so (ReleaseHeld), or
  // when the source had no data (ErrNoData, which ErrOtherStream wraps, or
  // ErrWaiting) for longer than `idle` since Since. Other errors never do.
  bool FlushOnIdle(const Context& ctx, const core::Error& err, core::WallTime now, core::Duration idle) const;

 private:
  core::metrics::Histogram* mergedBytes_;
  core::metrics::Histogram* mergedLines_;
  // The messages of the group, in order, once it has more than one line
  // (lines_[0] is then the first event's); empty while the first event
  // alone is held, with its message.
  std::vector<MessageBytes> lines_;
};

// The warnings of a pipe whose groups are let out because the next piece
// would pass the maximum size: the joined event is cut there and the rest
// goes out as events of its own. A record that never ends (a line without a
// newline, continuation lines without end) is cut again and again, so a few
// are told in full a minute and the rest summed up (pipeline::ReportLimiter).
//
//   hold::CutReports cuts(logger, "join");
//   if (tooLarge) cuts.Note(ctx, *buf.Event, buf.Size, maxSize);
//
// Belongs to one pipe, used by that pipeline's read task only; the limiter
// is made at the first cut with the clock of that call's context, which
// must outlive the pipe.
class CutReports {
 public:
  CutReports(core::log::Logger& log, std::string pipe) : log_(log), pipe_(std::move(pipe)) {}
  // The held group (`held`, `size` bytes so far) is let out because the
  // next piece would make it pass `maxSize`.
  void Note(const Context& ctx, const pipeline::Event& held, int64_t size, int64_t maxSize);

 private:
  core::log::Logger& log_;
  const std::string pipe_;
  std::unique_ptr<ReportLimiter> limiter_;
};

}  // namespace quorvand::pipeline::pipes::hold
