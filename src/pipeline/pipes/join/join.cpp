/*
 * Groups lines into records one event at a time, with the open group kept in buf_ between calls.
 * Next pulls from the source until it has something to return; it asks beginsRecord about a line
 * only while a group is held, because that method reads the held event. A line that ends a group
 * becomes the start of the next one, so it leaves in a later call at the earliest.
 */
#include "pipeline/pipes/join/join.h"

#include "core/coarse_clock.h"
#include "core/context.h"

namespace quorvand::pipeline::pipes::join {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes/join");
  return l;
}

core::metrics::Histogram* mergedBytes() {
  static auto* h = core::metrics::GetHistogramWithBuckets(
      "pipe_join_merges_size_bytes_rate",
      "Size in bytes of multi-line events emitted by the join pipe (single-line passthroughs are not observed). "
      "Useful for spotting pipelines whose joined records have grown unexpectedly large.",
      {128, 256, 1024, 5120, 30720});
  return h;
}

core::metrics::Histogram* mergedLines() {
  static auto* h = core::metrics::GetHistogramWithBuckets(
      "pipe_join_merges_size_lines_rate",
      "Number of source lines combined into each multi-line event by the join pipe (single-line passthroughs are "
      "not observed). Useful for spotting pipelines whose joined records span unexpectedly many lines.",
      {2, 5, 10, 30, 100});
  return h;
}

class pipeBuilder final : public PipeBuilder {
 public:
  explicit pipeBuilder(Config conf) : conf_(std::move(conf)) {}
  core::Result<std::shared_ptr<Pipe>> Build() override {
    auto p = NewPipe(conf_);
    if (!p) return std::unexpected(p.error());
    return std::shared_ptr<Pipe>(std::move(*p));
  }

 private:
  Config conf_;
};

}  // namespace

pipe::pipe(Config conf)
    : conf_(std::move(conf)),
      pattern_(conf_.Pattern),
      gauge_(kName),
      buf_(conf_.Separator, mergedBytes(), mergedLines()),
      cuts_(logger(), std::string(kName)) {}

core::Result<std::shared_ptr<pipe>> NewPipe(Config conf) {
  if (!conf.Pattern) return core::Fail("join: event pattern is required");
  if (!conf.Separator.empty() && !conf.Terminator.empty()) {
    return core::Fail("join: separator and terminator are mutually exclusive");
  }
  return std::make_shared<pipe>(std::move(conf));
}

std::shared_ptr<PipeBuilder> NewPipeBuilder(Config conf) { return std::make_shared<pipeBuilder>(std::move(conf)); }

bool pipe::beginsRecord(const Event& ev, bool& cut) {
  const Event& held = *buf_.Event;
  if (ev.Emitter != held.Emitter) return true;
  std::string_view line = ev.Message.view();
  // Only this local view is shortened, so the joined message keeps the removed characters. With
  // Terminator "\r\n", "START\r\n" is matched as "START"; a line made up solely of terminator
  // characters gives npos and is matched as an empty one.
  if (!conf_.Terminator.empty()) {
    size_t end = line.find_last_not_of(conf_.Terminator);
    line = line.substr(0, end == std::string_view::npos ? 0 : end + 1);
  }
  if (pattern_.Match(line)) return true;
  if (ev.Time > buf_.Ref + conf_.Interval) return true;
  // Tested last, so cut is true only when size alone ends the record. The separator counts: with
  // 18 bytes held, a 1-byte separator, a 3-byte line and MaxSize 20, 18 + 1 + 3 = 22 begins a new
  // record, while a sum of exactly 20 would join.
  cut = buf_.Size + static_cast<int64_t>(buf_.Separator.size() + ev.Message.size()) > conf_.MaxSize;
  return cut;
}

core::Result<std::unique_ptr<Event>> pipe::Next(const Context& ctx, Source& source) {
  core::Clock& clock = ctx.GetClock();
  // Read per call, so the coarse reading: waits are many milliseconds.
  const core::WallTime now = core::CoarseNow(clock);
  for (;;) {
    auto next = source.Next(ctx);
    if (!next) {
      // When FlushOnIdle says no, the error goes to the caller and the group stays held for the
      // next call.
      if (buf_.Held() && buf_.FlushOnIdle(ctx, next.error(), now, conf_.Wait)) return buf_.Emit();
      return next;
    }
    std::unique_ptr<Event> ev = std::move(*next);
    if (!ev) {
      // Nothing now, and no error: the idle rule as for "no data".
      if (buf_.Held() && buf_.FlushOnIdle(ctx, ErrNoData, now, conf_.Wait)) return buf_.Emit();
      return std::unique_ptr<Event>();
    }
    if (ev->Dropped()) {
      if (!buf_.Held()) return ev;
      // Consumed: its acknowledgement completes with the held group.
      buf_.Event->AckFrom(*ev);
      continue;
    }
    if (!buf_.Held()) {
      buf_.Start(std::move(ev), now);
      continue;
    }
    bool cut = false;
    if (!beginsRecord(*ev, cut)) {
      buf_.Append(*ev);
      if (conf_.GapBased) {
        buf_.Ref = ev->Time;
        buf_.Since = core::CoarseNow(clock);
      }
      continue;
    }
    if (cut) cuts_.Note(ctx, *buf_.Event, buf_.Size, conf_.MaxSize);
    // Emit comes before Start, since both work on the one buffer and the finished group has to
    // leave it first.
    auto out = buf_.Emit();
    buf_.Start(std::move(ev), now);
    return out;
  }
}

}  // namespace quorvand::pipeline::pipes::join
