/*
 * Splits a container's events by stdout and stderr and joins them again, so that each stream can
 * have its own processor or pipe. The stream comes from a text field of the event or, where asked,
 * from its acknowledgement stream, which ackStream sets from that field earlier on. The pulling
 * split is streamPipe: two filteredSource views share one slot that holds the event or error last
 * read, and each view takes only events of its own stream. Events that name neither stream pass
 * through unchanged.
 */
#include "pipeline/watcher/factories/containerlogs/stream.h"

#include <variant>

#include "core/log/logger.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {

namespace {

core::log::Logger& logger() {
  // The logger is looked up at the first call and kept as a reference for later ones.
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/watcher");
  return l;
}

bool isStdStream(std::string_view s) { return s == kStdOut || s == kStdErr; }

// The stream a split routes `ev` by; empty when it names none.
std::string_view routeStream(const Event& ev, std::string_view field, bool byAck) {
  if (byAck) return ev.AckStream();
  return StreamByField(ev, field).value_or(std::string_view{});
}

// Closes stderr, then stdout; a failure is logged and the other side is
// still closed.
template <typename T>
void closeSides(const std::shared_ptr<T>& stdoutSide, const std::shared_ptr<T>& stderrSide) {
  // The cast gives null both for a missing side and for one that is no Closer, so either is
  // skipped.
  if (auto* c = dynamic_cast<Closer*>(stderrSide.get())) {
    if (auto r = c->Close(); !r) logger().Warn().Printf("failed to close stderr pipe. {}", r.error().Message());
  }
  if (auto* c = dynamic_cast<Closer*>(stdoutSide.get())) {
    if (auto r = c->Close(); !r) logger().Warn().Printf("failed to close stdout pipe. {}", r.error().Message());
  }
}

}  // namespace

// The view points into the event's field and is valid only while that field is unchanged. A field
// that is missing or not text gives nullopt.
std::optional<std::string_view> StreamByField(const Event& ev, std::string_view field) {
  if (!ev.EventFields) return std::nullopt;
  const FieldValue* v = ev.EventFields->V.get(field);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
  if (const auto* r = std::get_if<TextRef>(v); r && *r) return std::string_view(**r);
  return std::nullopt;
}

void ackStream::Process(const Context&, Event& event) {
  auto s = StreamByField(event, field_);
  // Any other value leaves the acknowledgement stream as it was.
  if (s && isStdStream(*s)) event.SetAckStream(*s);
}

void StreamProcessor::Process(const Context& ctx, Event& event) {
  auto s = StreamByField(event, Field);
  if (!s) return;
  if (*s == kStdOut) {
    if (StdOut) StdOut->Process(ctx, event);
  } else if (*s == kStdErr) {
    if (StdErr) StdErr->Process(ctx, event);
  }
}

core::Result<void> StreamProcessor::Close() {
  closeSides(StdOut, StdErr);
  return core::Ok();
}

core::Result<std::unique_ptr<Event>> filteredSource::Next(const Context& ctx) {
  // Reads from the source only when the slot is empty, so an event waiting for the other side is
  // not overwritten. Each fill or removal raises moves, by which streamPipe sees progress.
  if (!result_.e && !result_.err) {
    auto next = source_.Next(ctx);
    ++result_.moves;
    if (next) {
      result_.e = std::move(*next);
    } else {
      result_.err = next.error();
    }
  }
  if (result_.err || !result_.e) {
    if (result_.e) ++result_.moves;
    result_.e.reset();
    // The error is copied and stays in the slot, so that the other view gets it too; streamPipe
    // clears it.
    if (result_.err) return std::unexpected(*result_.err);
    return std::unique_ptr<Event>();
  }
  if (routeStream(*result_.e, field_, byAck_) == stream_) {
    ++result_.moves;
    return std::move(result_.e);
  }
  // The event stays in the slot for the other view.
  return std::unexpected(ErrOtherStream);
}

core::Result<std::unique_ptr<Event>> streamPipe::Next(const Context& ctx, Source& source) {
  filteredSource outView(source, kStdOut, result_, field_, byAck_);
  filteredSource errView(source, kStdErr, result_, field_, byAck_);
  for (;;) {
    const uint64_t before = result_.moves;
    // A side without a stage reads its view directly. If a stderr event is read here, this side
    // gets ErrOtherStream and the stderr side below takes the event.
    auto out = stdout_ ? stdout_->Next(ctx, outView) : outView.Next(ctx);
    if (out) return out;
    auto err = stderr_ ? stderr_->Next(ctx, errView) : errView.Next(ctx);
    if (err) return err;
    // Neither view accepts such an event, so it is handed on here; otherwise it would block the
    // slot.
    if (result_.e && !isStdStream(routeStream(*result_.e, field_, byAck_))) {
      result_.err.reset();
      ++result_.moves;
      return std::move(result_.e);
    }
    // The source's error goes out only after both sides have seen it and had no event left to
    // give, so a stage can first release lines it holds.
    if (result_.err) {
      core::Error e = std::move(*result_.err);
      result_.err.reset();
      return std::unexpected(std::move(e));
    }
    // Both sides answered without taking from or filling the slot: asking
    // them again would spin the read task on the same answer.
    if (result_.moves == before) return std::unexpected(ErrNoData);
  }
}

core::Result<void> streamPipe::Close() {
  closeSides(stdout_, stderr_);
  return core::Ok();
}

core::Result<std::shared_ptr<Pipe>> StreamPipeBuilder::Build() {
  std::shared_ptr<Pipe> out;
  std::shared_ptr<Pipe> err;
  if (StdOut) {
    auto p = StdOut->Build();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }
  if (StdErr) {
    auto p = StdErr->Build();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }
  return std::make_shared<streamPipe>(Field, ByAckStream, std::move(out), std::move(err));
}

core::Result<std::unique_ptr<Event>> SourcePipe::Next(const Context& ctx, Source& source) {
  auto next = source.Next(ctx);
  if (!next || !*next) return next;
  Event& ev = **next;
  auto s = StreamByField(ev, Field);
  if (!s) return next;
  const EventAnnotations* ann = nullptr;
  std::string_view stream;
  if (*s == kStdOut) {
    ann = &StdOutAnnotations;
    stream = kStdOut;
  } else if (*s == kStdErr) {
    ann = &StdErrAnnotations;
    stream = kStdErr;
  } else {
    return next;
  }
  // Replaces the annotations as a whole; values set by earlier stages do not survive.
  ev.EditAnnotations() = *ann;
  if (ev.CanAck()) ev.SplitAckID(stream);
  return next;
}

}  // namespace quorvand::pipeline::watcher::factories::containerlogs
