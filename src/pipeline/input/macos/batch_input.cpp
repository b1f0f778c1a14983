/*
 * Turns one read of many records into a queue of events that later calls drain. Next checks for
 * closing, then the queue, then the time since the last pass, and reads again only when all three
 * let it through, so a new pass starts only after the previous one is used up.
 */
#include "pipeline/input/macos/batch_input.h"

#include "pipeline/errors.h"

namespace quorvand::pipeline::input::macos {

const core::Context& contextOf(const pipeline::Context& ctx) { return ctx.Cancellation(); }

std::shared_ptr<const PipelineConfiguration> inputConfiguration(const EventAnnotations& annotations,
                                                                core::Duration polling, core::Duration maxPolling,
                                                                StreamingType streaming) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = polling;
  conf->MaxPolling = maxPolling;
  conf->Streaming = streaming;
  conf->Annotations = std::make_shared<const EventAnnotations>(annotations);
  return conf;
}

batchInput::batchInput(std::string name, EventAnnotations annotations, core::Duration interval,
                       std::shared_ptr<EventFields> fields, readFunc read, std::function<void()> release,
                       const core::Clock* clock)
    : name_(std::move(name)),
      annotations_(std::move(annotations)),
      interval_(interval),
      fields_(fields ? std::move(fields) : std::make_shared<EventFields>()),
      read_(std::move(read)),
      clock_(clock != nullptr ? *clock : core::RealClock()),
      release_(std::move(release)) {}

core::Result<std::shared_ptr<const PipelineConfiguration>> batchInput::Initialize(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Starts the wait from the priming pass: with a 60s interval, Next first reads 30s later.
  last_ = Instant::Now(clock_);
  (void)read_(contextOf(ctx), last_);
  return inputConfiguration(annotations_, interval_, interval_);
}

core::Result<std::unique_ptr<Event>> batchInput::Next(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrNoData);
  if (!events_.empty()) {
    auto ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  const Instant t = Instant::Now(clock_);
  // Half an interval leaves room for polls that come a little early: at 60s, a call after 59s
  // still reads, where a full-interval test would skip it.
  if (t - last_ < interval_ / 2) return core::Fail(ErrNoData);
  // Moved before the read, so a pass that is dropped below still uses up its turn and is not
  // retried at once.
  last_ = t;
  const core::Context& rctx = contextOf(ctx);
  std::vector<record> records = read_(rctx, t);
  if (rctx.Err()) return core::Fail(ErrNoData);
  for (const auto& r : records) {
    if (!r.empty()) events_.push_back(r.event(fields_, t.Time(), annotations_));
  }
  if (events_.empty()) {
    // Swapping with a fresh deque gives back storage that an emptied one may keep.
    std::deque<std::unique_ptr<Event>>().swap(events_);
    return core::Fail(ErrNoData);
  }
  auto ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

core::Result<void> batchInput::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  events_.clear();
  // The exchange empties release_ before the call, so a second Close finds nothing to run.
  if (release_) std::exchange(release_, nullptr)();
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::macos
