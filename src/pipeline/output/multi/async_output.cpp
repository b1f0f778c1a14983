#include "pipeline/output/multi/async_output.h"

#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/thread_start.h"
#include "pipeline/publish_group.h"

namespace quorvand::pipeline::output::multi {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output");
  return l;
}

size_t capacityOf(int64_t capacity) {
  return static_cast<size_t>(capacity > 0 ? capacity : kDefaultBufferSize);
}

}  // namespace

AsyncOutput::AsyncOutput(std::string name, std::shared_ptr<pipeline::Output> output, int64_t capacity,
                         core::Clock& clock)
    : name_(std::move(name)),
      output_(std::move(output)),
      clock_(clock),
      ch_(capacityOf(capacity)),
      reporter_(name_, clock) {
  if (auto t = core::StartThread("an output's queue", [this] { send(); })) {
    sender_ = std::move(*t);
  } else {
    direct_ = true;
    done_.Close();
  }
}

AsyncOutput::~AsyncOutput() {
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      closing_ = true;
      ch_.Close();
    }
  }
  if (sender_.joinable()) sender_.join();
}

std::shared_ptr<AsyncOutput> NewAsyncOutput(std::string name, std::shared_ptr<pipeline::Output> output,
                                            int64_t capacity, core::Clock& clock) {
  return std::make_shared<AsyncOutput>(std::move(name), std::move(output), capacity, clock);
}

namespace {

// Runs fn with ctx that also ends when stop ends. A context that can never
// end is replaced by stop itself, so the common case costs nothing.
template <typename Fn>
void underStop(const Context& ctx, const core::Context& stop, Fn&& fn) {
  Context bounded = ctx;
  if (!ctx.Cancellable()) {
    bounded.SetCancellation(stop);
    fn(bounded);
    return;
  }
  core::Context child = core::WithCancel(ctx.Cancellation());
  core::Registration onStop = stop.OnCancel([child]() mutable { child.Cancel(); });
  bounded.SetCancellation(child);
  fn(bounded);
}

}  // namespace

void AsyncOutput::send() {
  while (std::optional<asyncEvent> item = ch_.Receive()) {
    if (item->flush) {
      if (!abandon_.load()) {
        underStop(item->ctx, stop_, [&](const Context& c) { output_->Flush(c, item->flushSubmit); });
      }
      item->flushDone->Close();
      continue;
    }
    if (abandon_.load()) {
      giveBack(std::move(item->event));
      continue;
    }
    underStop(item->ctx, stop_, [&](const Context& c) { output_->Publish(c, std::move(item->event)); });
  }
  done_.Close();
}

void AsyncOutput::lose(std::unique_ptr<Event> event) {
  if (!event) return;
  if (!event->Dropped()) reporter_.Drop();
  event->Ack();
}

void AsyncOutput::giveBack(std::unique_ptr<Event> event) {
  if (event) event->Refuse();
}

void AsyncOutput::Publish(const Context& ctx, std::unique_ptr<Event> event) {
  std::unique_lock lock(mu_);
  if (closing_) {
    lock.unlock();
    giveBack(std::move(event));
    return;
  }
  if (direct_) {
    lock.unlock();
    underStop(ctx, stop_, [&](const Context& c) { output_->Publish(c, std::move(event)); });
    return;
  }
  asyncEvent item{.ctx = ctx, .event = std::move(event), .flush = false, .flushSubmit = false, .flushDone = {}};
  if (ch_.TrySend(std::move(item))) return;
  lock.unlock();
  lose(std::move(item.event));
}

void AsyncOutput::Flush(const Context& ctx, bool wait) {
  core::Signal flushDone;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    asyncEvent item{.ctx = ctx, .event = nullptr, .flush = true, .flushSubmit = wait, .flushDone = flushDone};
    queued = !direct_ && ch_.TrySend(std::move(item));
  }
  if (!queued) {
    // The queue is full: flush directly rather than wait behind it.
    output_->Flush(ctx, wait);
    return;
  }
  // A task that must not wait (contracts.h, Output::Flush) leaves the
  // flush to the output's own task.
  if (PublishMayPark()) return;
  core::WaitAny({flushDone}, ctx);
}

void AsyncOutput::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    ch_.Close();
  }
  const core::Context waitCtx = core::WithClock(core::Background(), clock_);
  if (core::WaitAny({done_}, waitCtx, closeTimeout) != 0) {
    logger().Warn().Printf("output {} close timed out after {}, some buffered events may be lost", name_,
                           core::text::FormatDuration(closeTimeout));
    // The output is closed only once the sending task has ended: it drops
    // what is still queued, and the publish in progress ends with its
    // context (an output waiting for room gives its event back).
    abandon_.store(true);
    stop_.Cancel();
    done_.Wait();
  }
  if (auto* c = dynamic_cast<Closer*>(output_.get())) {
    if (auto r = c->Close(); !r) logger().Warn().Printf("failed to close the output {}. {}", name_, r.error().Message());
  }
  reporter_.WarnPending();
}

}  // namespace quorvand::pipeline::output::multi
