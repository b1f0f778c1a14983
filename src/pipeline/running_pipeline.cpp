// The running pipeline's record, its read task and the read loop. The close
// operations are in running_pipeline_close.cpp.
#include "pipeline/running_pipeline.h"

#include <pthread.h>

#include <algorithm>

#include "core/text/text.h"

namespace quorvand::pipeline {

namespace {

using namespace std::chrono_literals;

core::log::Logger& packageLogger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

}  // namespace

RunningPipeline::RunningPipeline(Stages stages)
    : log_(packageLogger().WithPrefix(stages.name + " - ")),
      input_(std::move(stages.input)),
      pipes_(std::move(stages.pipes)),
      output_(std::move(stages.output)),
      name_(std::move(stages.name)),
      conf_(std::move(stages.conf)),
      clock_(stages.clock != nullptr ? *stages.clock : core::RealClock()) {
  if (!conf_) conf_ = std::make_shared<const PipelineConfiguration>();
  // Output names are stable for the life of the output, so the read loop
  // asks once rather than per event.
  outputName_ = output_->Name();

  Source* prev = input_.get();
  links_.reserve(pipes_.size());
  for (const auto& pipe : pipes_) {
    links_.push_back(std::make_unique<pipeSource>(prev, pipe.get()));
    prev = links_.back().get();
  }
  lastLink_ = prev;

  ackWaiter_ = dynamic_cast<AckWaiter*>(input_.get());
  ackPersister_ = dynamic_cast<AckPersister*>(input_.get());
  ackBatcher_ = dynamic_cast<AckBatcher*>(input_.get());
  if (ackWaiter_ != nullptr) handover_ = std::make_shared<Handover>();

  bgCtx_ = core::WithClock(core::Background(), clock_);
  runCtx_ = core::WithCancel(bgCtx_);
  drainCtx_ = core::WithCancel(runCtx_);
}

RunningPipeline::~RunningPipeline() {
  // A pipeline dropped without a close still stops reading and releases its
  // stages; a close that already ran makes this a no-op.
  if (phase_.load() == 0) (void)Close();
  readTask_.Join();
  closeTask_.Join();
  deadlineTask_.Join();
}

void RunningPipeline::start() {
  if (conf_->Streaming != StreamingContinues && conf_->Streaming != StreamingPaused) {
    packageLogger().Fatal().Printf(
        "internal: pipeline: unexpected Streaming mode (must be StreamingPaused or StreamingContinues)");
  }
  wgClose_.Add(1);
  readTask_.Start(drainCtx_, [this](const core::Context& ctx) {
    // The thread name stands for a profiling label; the kernel keeps 15
    // bytes of it.
    std::string label = name_.substr(0, 15);
    pthread_setname_np(pthread_self(), label.c_str());
    log_.Debug().Printf("running");
    readLoop(*lastLink_, ctx, &chWake_, false, false);
    readerDone_.Close();
    output_->Flush(closingContext(), true);
    wgClose_.Done();
  });
}

Context RunningPipeline::closingContext() const {
  Context ctx(bgCtx_, outputName_);
  ctx.Closing = true;
  return ctx;
}

void RunningPipeline::publish(const Context& ctx, std::unique_ptr<Event> event) {
  if (!handover_ || !event->CanAck()) {
    output_->Publish(ctx, std::move(event));
    return;
  }
  handover_->handing(*event, handover_);
  output_->Publish(ctx, std::move(event));
  handover_->handed();
}

namespace {
// The read loop's acknowledgement batch: open while it publishes a run of
// events, closed before it sleeps or returns.
class ackBatch {
 public:
  explicit ackBatch(AckBatcher* b) : b_(b) {}
  ~ackBatch() { end(); }
  ackBatch(const ackBatch&) = delete;
  ackBatch& operator=(const ackBatch&) = delete;

  // Before an event is published.
  void begin() {
    if (b_ != nullptr && n_++ == 0) b_->BeginAckBatch();
  }
  // After it was published.
  void published() {
    if (n_ >= kAckBatch) end();
  }
  void end() {
    if (n_ == 0) return;
    n_ = 0;
    b_->EndAckBatch();
  }

 private:
  AckBatcher* b_;
  size_t n_ = 0;
};
}  // namespace

void RunningPipeline::sleepUntilWake(const core::Context& ctx, const core::Signal* wake, core::Duration d) {
  if (wake != nullptr) {
    core::WaitAny({*wake}, ctx, d);
  } else {
    ctx.WaitFor(d);
  }
}

void RunningPipeline::readLoop(Source& source, const core::Context& ctx, const core::Signal* wake, bool closing,
                               bool draining) {
  core::Duration p = conf_->Polling;
  if (p <= core::Duration::zero()) {
    p = 1s;
    log_.Warn().Printf("polling is not set for pipeline, using 1 second as default");
  }
  core::Duration c = conf_->MaxPolling > core::Duration::zero() ? conf_->MaxPolling : p;
  const core::Duration b = p / 2;
  core::Duration w = b;
  core::SteadyTime lastWake = clock_.Steady();
  const bool paused = conf_->Streaming == StreamingPaused;

  // One call context for the loop: the flags are set before each call, so
  // each call sees them as they are when it begins, and a pass allocates
  // nothing of its own.
  Context call(ctx, outputName_);
  ackBatch batch(ackBatcher_);

  for (;;) {
    if (ctx.Done()) return;
    const int32_t phase = phase_.load(std::memory_order_acquire);
    call.Closing = closing;
    call.Draining = draining;
    call.Stopping = closing || phase != 0;
    call.ReadOn = draining && last_.load(std::memory_order_acquire);

    auto next = source.Next(call);
    if (next) {
      if (*next) {
        if (log_.TraceEnabled()) log_.Trace().Printf("{}", std::string_view((*next)->Message));
        batch.begin();
        publish(call, std::move(*next));
        batch.published();
        w = b;
        if (!paused) continue;
      } else {
        // Neither an event nor an error: nothing to read now. Backing off as
        // for "no data" keeps such a source from being called in a busy loop.
        log_.Debug().Printf("got a nil event in pipeline {}", name_);
      }
      if (closing) return;
    } else {
      const core::Error& err = next.error();
      if (core::Is(err, ErrReadFailed)) {
        log_.Warn().Printf("the reader stopped before the end of its source. {}", err.Message());
        readerFailed_.store(true);
        return;
      }
      if (core::Is(err, ErrExhausted) || core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) {
        return;
      }
      if (core::Is(err, ErrNoData)) {
        if (closing) return;
      } else if (core::Is(err, ErrWaiting)) {
        // Backs off, even while closing.
      } else {
        log_.Error().Printf("failed to get next event in pipeline. {}", err.Message());
        if (closing) return;
      }
    }

    // Back-off.
    batch.end();
    w = std::min(2 * w, c);
    core::Duration d = std::max<core::Duration>(w - (clock_.Steady() - lastWake), 1ms);
    if (log_.TraceEnabled()) log_.Trace().Printf("sleeping for {}", core::text::FormatDuration(d));
    sleepUntilWake(ctx, wake, d);
    lastWake = clock_.Steady();
    if (!closing) {
      const int32_t now = phase_.load(std::memory_order_acquire);
      if (now != 0) {
        if (now == 2) {
          log_.Debug().Printf("closing with draining");
        } else {
          log_.Debug().Printf("closing without draining");
        }
        closing = true;
        draining = now == 2;
        wake = nullptr;
      }
    }
  }
}

}  // namespace quorvand::pipeline
