/*
 * Puts fragments back together until one ends in a newline. Next returns a whole line directly
 * when nothing is held, and otherwise collects fragments in buf_ until the newline, the interval,
 * the size limit or an idle source ends the group. Such an end can leave two events ready at once;
 * the second then waits in pending_ for the following call.
 */
#include "pipeline/pipes/partial/partial.h"

#include "core/coarse_clock.h"
#include "core/context.h"

namespace quorvand::pipeline::pipes::partial {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes/partial");
  return l;
}

core::metrics::Histogram* mergedBytes() {
  static auto* h = core::metrics::GetHistogramWithBuckets(
      "pipe_partial_merges_size_bytes_rate",
      "Size in bytes of multi-line events emitted by the partial pipe (single-line passthroughs are not observed). "
      "Useful for spotting pipelines whose reassembled records have grown unexpectedly large.",
      {128, 256, 1024, 5120, 30720});
  return h;
}

core::metrics::Histogram* mergedLines() {
  static auto* h = core::metrics::GetHistogramWithBuckets(
      "pipe_partial_merges_size_lines_rate",
      "Number of partial fragments combined into each completed event by the partial pipe (single-line "
      "passthroughs are not observed). Useful for spotting pipelines whose reassembled records span unexpectedly "
      "many fragments.",
      {2, 5, 10, 30, 100});
  return h;
}

// An empty message counts as complete, so with nothing held it passes through and never starts a
// group.
bool complete(const Event& ev) { return ev.Message.empty() || ev.Message.view().back() == '\n'; }

class pipeBuilder final : public PipeBuilder {
 public:
  pipeBuilder(core::Duration interval, core::Duration wait, int64_t maxSize)
      : interval_(interval), wait_(wait), maxSize_(maxSize) {}
  core::Result<std::shared_ptr<Pipe>> Build() override {
    return std::shared_ptr<Pipe>(std::make_shared<pipe>(interval_, wait_, maxSize_));
  }

 private:
  core::Duration interval_;
  core::Duration wait_;
  int64_t maxSize_;
};

}  // namespace

pipe::pipe(core::Duration interval, core::Duration wait, int64_t maxSize)
    : interval_(interval), wait_(wait), maxSize_(maxSize), gauge_(kName),
      buf_({}, mergedBytes(), mergedLines()),
      cuts_(logger(), std::string(kName)) {}

std::shared_ptr<PipeBuilder> NewPipeBuilder(core::Duration interval, core::Duration wait, int64_t maxSize) {
  return std::make_shared<pipeBuilder>(interval, wait, maxSize);
}

core::Result<std::unique_ptr<Event>> pipe::Next(const Context& ctx, Source& source) {
  // Returned before the source is read, which keeps events in order. The move leaves pending_
  // null, so the event goes out once.
  if (pending_) return std::move(pending_);
  // Read per call, so the coarse reading: waits are many milliseconds.
  const core::WallTime now = core::CoarseNow(ctx.GetClock());
  for (;;) {
    auto next = source.Next(ctx);
    if (!next) {
      if (buf_.Held() && buf_.FlushOnIdle(ctx, next.error(), now, wait_)) return buf_.Emit();
      return next;
    }
    std::unique_ptr<Event> ev = std::move(*next);
    if (!ev) {
      if (buf_.Held() && buf_.FlushOnIdle(ctx, ErrNoData, now, wait_)) return buf_.Emit();
      return std::unique_ptr<Event>();
    }
    if (ev->Dropped()) {
      if (!buf_.Held()) return ev;
      buf_.Event->AckFrom(*ev);
      continue;
    }
    if (!buf_.Held()) {
      if (complete(*ev)) return ev;
      buf_.Start(std::move(ev), now);
      continue;
    }
    const bool late = ev->Time > buf_.Ref + interval_;
    // The buffer has an empty separator, so the sizes simply add up; a sum equal to maxSize_ still
    // joins.
    if (late || buf_.Size + static_cast<int64_t>(ev->Message.size()) > maxSize_) {
      // An event that is both late and too large counts as late, and no cut is noted for it.
      if (!late) cuts_.Note(ctx, *buf_.Event, buf_.Size, maxSize_);
      auto out = buf_.Emit();
      // A complete event must not be started as a group, or the next fragment would be joined on
      // after its newline.
      if (complete(*ev)) {
        pending_ = std::move(ev);
      } else {
        buf_.Start(std::move(ev), now);
      }
      return out;
    }
    // Unlike in complete(), an empty message does not count as an end here: it joins the held
    // group and the group stays open.
    const bool ends = !ev->Message.empty() && ev->Message.view().back() == '\n';
    buf_.Append(*ev);
    if (ends) return buf_.Emit();
  }
}

}  // namespace quorvand::pipeline::pipes::partial
