/*
 * Collects the messages of a group under its first event and joins them when the group is
 * released. Start, any number of Appends and one Emit make a cycle, and Size is kept up to date so
 * that callers can test a limit before appending. CutReports limits the warnings about groups cut
 * at such a limit.
 */
#include "pipeline/pipes/internal/hold/hold.h"

#include <fmt/format.h>

#include "pipeline/errors.h"

namespace quorvand::pipeline::pipes::hold {

void Buffer::Start(std::unique_ptr<pipeline::Event> ev, core::WallTime now) {
  Since = now;
  Ref = ev->Time;
  Size = static_cast<int64_t>(ev->Message.size());
  // The first message stays in its event until a second line comes: most
  // groups are one line, which then go out without being moved twice.
  lines_.clear();
  Event = std::move(ev);
}

void Buffer::Append(pipeline::Event& ev) {
  Size += static_cast<int64_t>(Separator.size() + ev.Message.size());
  // On the first Append the held event's own message moves in first, which keeps the list in
  // arrival order.
  if (lines_.empty()) lines_.push_back(std::move(Event->Message));
  lines_.push_back(std::move(ev.Message));
  Event->AckFrom(ev);
}

std::unique_ptr<pipeline::Event> Buffer::Emit() {
  if (!Event) return nullptr;
  // Moving the event out leaves Event null, so Held() turns false and a second Emit returns null.
  std::unique_ptr<pipeline::Event> out = std::move(Event);
  if (lines_.empty()) {
    // One line: its message never left it.
  } else {
    MessageBytes& msg = out->Message;
    msg.clear();
    msg.reserve(static_cast<size_t>(Size));
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) msg.append(Separator);
      msg.append(lines_[i]);
    }
    mergedBytes_->Value(static_cast<double>(msg.size()));
    mergedLines_->Value(static_cast<double>(lines_.size()));
  }
  Size = 0;
  // clear() keeps the capacity, so after a very long group the swap with an empty vector gives the
  // memory back.
  if (lines_.capacity() > kKeepLines) {
    std::vector<MessageBytes>().swap(lines_);
  } else {
    lines_.clear();
  }
  return out;
}

bool Buffer::FlushOnIdle(const Context& ctx, const core::Error& err, core::WallTime now, core::Duration idle) const {
  if (ReleaseHeld(ctx, err)) return true;
  // Strictly later: a wait of exactly `idle` does not release the group yet.
  if (core::Is(err, ErrNoData) || core::Is(err, ErrWaiting)) return now > Since + idle;
  return false;
}

void CutReports::Note(const Context& ctx, const pipeline::Event& held, int64_t size, int64_t maxSize) {
  // The size in the limiter's text is that of the first cut, so maxSize should stay the same for
  // one pipe.
  if (!limiter_) {
    limiter_ = std::make_unique<ReportLimiter>(
        log_, ctx.GetClock(), fmt::format("events cut at the maximum size of {} bytes by the {} pipe", maxSize, pipe_));
  }
  if (!limiter_->Admit()) return;
  const std::string& source = held.Annotations.Source;
  log_.Warn().Printf("{}: an event{} reached the maximum size of {} bytes ({} bytes joined), cut there; the rest goes "
                     "out as the next event",
                     pipe_, source.empty() ? std::string() : " of " + source, maxSize, size);
}

}  // namespace quorvand::pipeline::pipes::hold
