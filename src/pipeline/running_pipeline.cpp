// The running pipeline's record, its read task and the read loop. The close
// operations are in running_pipeline_close.cpp.
#include "pipeline/running_pipeline.h"

#include <pthread.h>

#include <algorithm>

#include "core/text/text.h"
#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/stop.h"

namespace quorvand::pipeline {

namespace {

using namespace std::chrono_literals;

core::log::Logger& packageLogger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

// A context on `clock` that nothing cancels. Pipelines of the real clock
// share one: a process may tail thousands of files.
core::Context backgroundOn(core::Clock& clock) {
  if (&clock == &core::RealClock()) {
    static const core::Context* real = new core::Context(core::WithClock(core::Background(), core::RealClock()));
    return *real;
  }
  return core::WithClock(core::Background(), clock);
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
    links_.emplace_back(prev, pipe.get());
    prev = &links_.back();
  }
  lastLink_ = prev;

  ackWaiter_ = dynamic_cast<AckWaiter*>(input_.get());
  ackPersister_ = dynamic_cast<AckPersister*>(input_.get());
  // A stop the daemon ends itself (a layer waited past the deadline) does
  // not wait for this pipeline's close: what was acknowledged is written
  // from there, before the stores close.
  if (ackPersister_ != nullptr) stopCutSave_ = OnStopCut([p = ackPersister_] { p->PersistAckState(); });
  ackBatcher_ = dynamic_cast<AckBatcher*>(input_.get());
  acksWithinPublish_ = dynamic_cast<AcksWithinPublish*>(output_.get()) != nullptr;
  if (ackWaiter_ != nullptr) handover_ = std::make_shared<Handover>();

  bgCtx_ = backgroundOn(clock_);
  // Not a child of bgCtx_, which never ends: nothing to hear from it.
  drainCtx_ = core::WithClock(core::Background(), clock_);
}

RunningPipeline::~RunningPipeline() {
  ForgetStopCut(stopCutSave_.exchange(0));
  // A pipeline dropped without a close still stops reading and releases its
  // stages; a close that already ran makes this a no-op.
  if (phase_.load() == 0) (void)Close();
  std::shared_ptr<closeOp> op;
  {
    std::lock_guard lock(lateMu_);
    op = close_;
  }
  // A close begun without waiting (BeginClose) still uses the pipeline.
  if (op) waitClosed(*op);
  joinReadTask();
  if (readOnTask_) readOnTask_->Join();
}

Context RunningPipeline::closingContext() const {
  Context ctx(bgCtx_, outputName_);
  ctx.Closing = true;
  return ctx;
}

void RunningPipeline::publish(const Context& ctx, std::unique_ptr<Event> event) {
  // An output that settles the event before Publish returns leaves nothing
  // for the book to wait for: the handing and the book's share of the
  // acknowledgement would be all it costs.
  if (!handover_ || acksWithinPublish_ || !event->CanAck()) {
    output_->Publish(ctx, std::move(event));
    return;
  }
  handover_->handing(*event, handover_, handing_);
  // Whatever way Publish leaves, the task is not handing any more: what
  // handing noted for it (the book and the spares that acknowledgements
  // and snapshots on this task look at) must not outlive the call.
  struct endHanding {
    Handover* book;
    ~endHanding() { book->handed(); }
  } end{handover_.get()};
  output_->Publish(ctx, std::move(event));
}

namespace {
// How often a loop waiting for room in its output tries again besides its
// output's signal.
constexpr core::Duration kParkedRetry = std::chrono::seconds(2);

// Events a read loop reads between two looks at its context while the
// pipeline is not closing.
constexpr uint32_t kContextCheckEvery = 64;

// The read loop's acknowledgement batch and publish group: open while it
// publishes a run of events, closed before it sleeps or returns. Only for
// an input that batches acknowledgements (the line readers): its Next never
// waits for data to come (it says there is none), so a group it is read in
// ends as soon as the reading pauses. Another input's Next may wait on its
// stream for as long as nothing happens, with the records of the group
// held back meanwhile.
class ackBatch {
 public:
  explicit ackBatch(AckBatcher* b) : b_(b) {}
  ~ackBatch() { end(); }
  ackBatch(const ackBatch&) = delete;
  ackBatch& operator=(const ackBatch&) = delete;

  // Before an event is published.
  void begin() {
    if (b_ == nullptr || n_++ != 0) return;
    BeginPublishGroup();
    b_->BeginAckBatch();
  }
  // After it was published.
  void published() {
    if (n_ >= kAckBatch) end();
  }
  void end() {
    if (n_ == 0) return;
    n_ = 0;
    // The outputs hand on what they held first: what that settles on this
    // task (a record refused, callbacks released) joins the batch.
    EndPublishGroup();
    b_->EndAckBatch();
  }

 private:
  AckBatcher* b_;
  size_t n_ = 0;
};
}  // namespace

struct RunningPipeline::loopState {
  loopState(RunningPipeline& p, Source& source, const core::Context& ctx, const core::Signal* wake, bool closing,
            bool draining)
      : source(source),
        ctx(ctx),
        wake(wake),
        closing(closing),
        draining(draining),
        call(ctx, p.outputName_),
        batch(p.ackBatcher_) {}

  Source& source;
  const core::Context& ctx;
  const core::Signal* wake;
  bool closing;
  bool draining;
  core::Duration c{};  // the longest sleep
  core::Duration b{};  // half the polling interval
  core::Duration w{};  // the last sleep
  core::SteadyTime lastWake{};
  bool paused = false;
  // One call context for the loop: the flags are set before each call, so
  // each call sees them as they are when it begins, and a pass allocates
  // nothing of its own.
  Context call;
  ackBatch batch;
  // Events the loop may still read before it looks at its context again
  // (0: look before the next one).
  uint32_t unchecked = 0;
};

// The pooled read task: the main read loop in turns on the read pool. Between
// turns it is in exactly one place: a timer of the pipeline's clock, the
// pool's queue, a worker, or a signal of its output. A close or a
// cancellation of its context ends the back-off at once, as they end the
// threaded loop's wait: the pipeline pokes it (wakeReadTask) after each.
// Its turns publish without waiting (NoWaitScope): an output that has no
// room keeps what it was given (publish_group.h) and the loop gives its
// worker back, to go on with a turn once the output's signal closes, handing
// on what was kept before it reads anything more. A loop whose context
// ended hands that on at once: the output, which waits for nothing under an
// ended context, refuses what it has no room for, and the source reads it
// again after a restart.
//
// A read-on (the close's reading past a cut, or at a close without
// draining) is such a loop too, closing and draining from its start under a
// context of its own, with `onEnd` run where the read task would end.
class RunningPipeline::pooledLoop final : public ReadPoolJob, public std::enable_shared_from_this<pooledLoop> {
 public:
  explicit pooledLoop(RunningPipeline& p) : pooledLoop(p, p.drainCtx_, false, false, nullptr) {}
  pooledLoop(RunningPipeline& p, core::Context ctx, bool closing, bool draining, std::function<void()> onEnd)
      : p_(p), ctx_(std::move(ctx)), s_(p, *p.lastLink_, ctx_, nullptr, closing, draining), onEnd_(std::move(onEnd)) {
    p.initLoop(s_);
  }

  // Posts the first turn. A read-on's context ending ends its back-off or
  // its wait for the output at once, as a close pokes the read task.
  void begin() {
    if (onEnd_ && ctx_.Cancellable()) {
      std::weak_ptr<pooledLoop> weak = weak_from_this();
      core::Registration reg = ctx_.OnCancel([weak] {
        if (auto self = weak.lock()) self->poke();
      });
      std::lock_guard lock(mu_);
      cancelReg_ = std::move(reg);
    }
    PostReadTurn(shared_from_this());
  }

  void Run() override {
    if (!parked_.empty()) {
      if (!handOnParked()) return;
      if (finishing_) {
        end();
        return;
      }
    }
    if (slept_) p_.afterSleep(s_);
    slept_ = false;
    core::Duration d{};
    turnEnd te;
    {
      NoWaitScope noWait;
      te = p_.turn(s_, d);
    }
    if (HasParked()) {
      parked_ = TakeParked();
      finishing_ = te == turnEnd::kDone;
      // Whatever the close did meanwhile is seen after the wait, as after a
      // back-off.
      slept_ = true;
      if (!handOnParked()) return;
      if (finishing_) {
        end();
        return;
      }
      PostReadTurn(shared_from_this());
      return;
    }
    if (te == turnEnd::kDone) {
      end();
      return;
    }
    slept_ = true;
    std::lock_guard lock(mu_);
    if (s_.ctx.Done() || (!s_.closing && p_.phase_.load(std::memory_order_acquire) != 0)) {
      // What the threaded loop's wait would end at once.
      PostReadTurn(shared_from_this());
      return;
    }
    asleep_ = true;
    core::SteadyTime when = core::SteadyAfter(p_.clock_.Steady(), d);
    if (&p_.clock_ == &core::RealClock()) when = ReadPoolWake(when, d);
    timer_ = p_.clock_.Schedule(when, [self = shared_from_this()] { self->due(); });
  }

  // A read-on runs only within a close.
  bool Closing() const noexcept override { return p_.phase_.load(std::memory_order_relaxed) != 0; }

  // Returns once the read task is done (readTaskDone ran).
  void waitFinished() const { finished_.wait(false, std::memory_order_acquire); }

  // Ends the back-off now, when the loop sleeps and its timer has not
  // fired yet, or the wait for its output; a turn under way sees the close
  // itself.
  void poke() {
    {
      std::lock_guard lock(mu_);
      if (parkedWait_) {
        parkedWait_ = false;
        ++parkedGen_;
        if (parkedTimer_ != 0) p_.clock_.Unschedule(parkedTimer_);
        parkedTimer_ = 0;
      } else {
        if (!asleep_ || !p_.clock_.Unschedule(timer_)) return;
        asleep_ = false;
        timer_ = 0;
      }
    }
    PostReadTurn(shared_from_this());
  }

 private:
  // Hands on what the output kept, oldest first. False when some of it
  // still has no room: the loop then waits for the output's signal (the
  // last thing its turn does).
  bool handOnParked() {
    dropWakeRegistration();
    const bool ended = s_.ctx.Done();
    while (!parked_.empty()) {
      Parked& first = parked_.front();
      if (ended) {
        first.records->HandOn();
      } else if (!first.records->TryHandOn(first.wake)) {
        waitParked(first.wake);
        return false;
      }
      parked_.erase(parked_.begin());
    }
    return true;
  }

  // Takes its own handle of the signal: once mu_ is given up, a close may
  // post the next turn (poke), which hands on and drops parked_ while this
  // registers.
  void waitParked(core::Signal wake) {
    uint64_t gen = 0;
    bool ended = false;
    // Tried again now and then as well, whatever the signal does. Every
    // wake-up known to be lost is mended (see the context's look below);
    // this stays as a safety net, so that a wake-up an output ever misses
    // costs a loop two seconds rather than a stall for good.
    core::SteadyTime when = core::SteadyAfter(p_.clock_.Steady(), kParkedRetry);
    if (&p_.clock_ == &core::RealClock()) when = ReadPoolWake(when, kParkedRetry);
    {
      std::lock_guard lock(mu_);
      // A close cancels the loop's context and then pokes it; a poke that
      // came before this wait was marked found no wait to end (the turn
      // looked at the context before it tried its output). The context is
      // looked at again under the lock the poke takes: either the poke
      // comes after and ends this wait, or the context ended already and
      // the loop goes on at once, to give back what it parked.
      ended = s_.ctx.Done();
      if (!ended) {
        parkedWait_ = true;
        gen = ++parkedGen_;
        parkedTimer_ = p_.clock_.Schedule(when, [self = shared_from_this(), gen] { self->unpark(gen); });
      }
    }
    if (ended) {
      PostReadTurn(shared_from_this());
      return;
    }
    // May run at once, on this task: the turn posted then is this one's
    // next, and nothing here touches the loop after the registration but
    // under mu_.
    core::Registration reg = wake.OnClose([self = shared_from_this(), gen] { self->unpark(gen); });
    {
      std::lock_guard lock(mu_);
      // Kept only while this wait lasts: a later turn may have begun a wait
      // of its own meanwhile, whose registration this must not replace.
      if (parkedWait_ && parkedGen_ == gen) {
        wakeReg_ = std::move(reg);
        return;
      }
    }
    reg.Stop();
  }

  void unpark(uint64_t gen) {
    {
      std::lock_guard lock(mu_);
      if (!parkedWait_ || parkedGen_ != gen) return;
      parkedWait_ = false;
      if (parkedTimer_ != 0) p_.clock_.Unschedule(parkedTimer_);
      parkedTimer_ = 0;
    }
    PostReadTurn(shared_from_this());
  }

  // The registration of a wait that ended holds the loop alive from its
  // signal: dropped as the next turn begins.
  void dropWakeRegistration() {
    core::Registration reg;
    {
      std::lock_guard lock(mu_);
      reg = std::move(wakeReg_);
    }
    reg.Stop();
  }

  void due() {
    {
      std::lock_guard lock(mu_);
      if (!asleep_) return;
      asleep_ = false;
      timer_ = 0;
    }
    PostReadTurn(shared_from_this());
  }

  void end() {
    dropWakeRegistration();
    {
      core::Registration reg;
      {
        std::lock_guard lock(mu_);
        reg = std::move(cancelReg_);
      }
      reg.Stop();
    }
    if (onEnd_) {
      // What follows a read-on may end the close and free the pipeline:
      // nothing here touches it after this.
      std::function<void()> then = std::move(onEnd_);
      finished_.store(true, std::memory_order_release);
      finished_.notify_all();
      then();
      return;
    }
    p_.readTaskDone();
    // The pipeline keeps this loop (pooled_) until it has seen the flag,
    // so the flag outlives the wait.
    finished_.store(true, std::memory_order_release);
    finished_.notify_all();
  }

  RunningPipeline& p_;
  core::Context ctx_;  // the loop's (loopState keeps a reference)
  loopState s_;
  std::function<void()> onEnd_;  // a read-on's; null for the read task
  core::Registration cancelReg_;  // a read-on's context's, under mu_
  bool slept_ = false;  // the turn begins after a back-off
  // What the output kept, oldest first; the loop reads on once it is empty,
  // or ends when finishing_.
  std::vector<Parked> parked_;
  bool finishing_ = false;
  std::mutex mu_;  // guards asleep_, timer_, parkedWait_, parkedGen_ and wakeReg_
  bool asleep_ = false;
  uint64_t timer_ = 0;
  bool parkedWait_ = false;  // waiting for parked_'s first signal
  uint64_t parkedGen_ = 0;   // tells the wait's wake-up from an earlier one's
  uint64_t parkedTimer_ = 0;  // the wait's retry on the clock
  core::Registration wakeReg_;
  std::atomic<bool> finished_{false};
};

void RunningPipeline::start() {
  if (conf_->Streaming != StreamingContinues && conf_->Streaming != StreamingPaused) {
    packageLogger().Fatal().Printf(
        "internal: pipeline: unexpected Streaming mode (must be StreamingPaused or StreamingContinues)");
  }
  if (dynamic_cast<PolledInput*>(input_.get()) != nullptr && ReadPoolUsable()) {
    log_.Debug().Printf("running on the read pool");
    pooled_ = std::make_shared<pooledLoop>(*this);
    pooled_->begin();
    return;
  }
  chWake_.emplace();
  if (phase_.load() != 0) chWake_->Close();
  readTask_ = std::make_unique<core::Task>();
  readTask_->Start(drainCtx_, [this](const core::Context& ctx) {
    // The thread name stands for a profiling label; the kernel keeps 15
    // bytes of it.
    std::string label = name_.substr(0, 15);
    pthread_setname_np(pthread_self(), label.c_str());
    log_.Debug().Printf("running");
    readLoop(*lastLink_, ctx, &*chWake_, false, false);
    readTaskDone();
  });
}

void RunningPipeline::readTaskDone() {
  flushNoWait();
  std::optional<core::Signal> done;
  {
    std::lock_guard lock(lateMu_);
    readerEnded_ = true;
    done = readerDone_;
  }
  // Last: a close waiting for it may end, and free the pipeline, from here.
  if (done) done->Close();
}

void RunningPipeline::flushNoWait() {
  {
    NoWaitScope noWait;
    output_->Flush(closingContext(), true);
  }
  // An output parks in a flush only what the calling task held back in a
  // publish group, and no group is open here; whatever it is, it is handed
  // on before the output is closed.
  if (HasParked()) [[unlikely]] {
    for (Parked& p : TakeParked()) p.records->HandOn();
  }
}

void RunningPipeline::readOnThen(const core::Context& ctx, std::function<void()> then) {
  if (dynamic_cast<PolledInput*>(input_.get()) != nullptr && ReadPoolUsable()) {
    auto loop = std::make_shared<pooledLoop>(*this, ctx, true, true, std::move(then));
    loop->begin();
    return;
  }
  // An input whose Next may wait for data reads on a thread of its own, as
  // its read task did; the read task has ended by now.
  if (readOnTask_) readOnTask_->Join();
  readOnTask_ = std::make_unique<core::Task>();
  readOnTask_->Start(ctx, [this, then = std::move(then)](const core::Context& c) {
    readLoop(*lastLink_, c, nullptr, true, true);
    // Not on this thread: what follows may end the close, and the
    // pipeline's end joins this task.
    runStep(then);
  });
}

void RunningPipeline::joinReadTask() {
  if (pooled_) {
    pooled_->waitFinished();
  } else if (readTask_) {
    readTask_->Join();
  }
}

core::Signal RunningPipeline::readerDone() {
  std::lock_guard lock(lateMu_);
  if (!readerDone_) {
    readerDone_.emplace();
    if (readerEnded_) readerDone_->Close();
  }
  return *readerDone_;
}

void RunningPipeline::wakeReadTask() {
  if (chWake_) chWake_->Close();
  if (pooled_) pooled_->poke();
}

void RunningPipeline::sleepUntilWake(const core::Context& ctx, const core::Signal* wake, core::Duration d) {
  if (wake != nullptr) {
    core::WaitAny({*wake}, ctx, d);
  } else {
    ctx.WaitFor(d);
  }
}

void RunningPipeline::initLoop(loopState& s) {
  core::Duration p = conf_->Polling;
  if (p <= core::Duration::zero()) {
    p = 1s;
    log_.Warn().Printf("polling is not set for pipeline, using 1 second as default");
  }
  s.c = conf_->MaxPolling > core::Duration::zero() ? conf_->MaxPolling : p;
  s.b = p / 2;
  s.w = s.b;
  s.lastWake = clock_.Steady();
  s.paused = conf_->Streaming == StreamingPaused;
}

void RunningPipeline::readLoop(Source& source, const core::Context& ctx, const core::Signal* wake, bool closing,
                               bool draining) {
  loopState s(*this, source, ctx, wake, closing, draining);
  initLoop(s);
  core::Duration d{};
  for (;;) {
    const turnEnd end = turn(s, d);
    if (end == turnEnd::kDone) return;
    // A task of its own waits in its output rather than parking.
    if (end == turnEnd::kParked) continue;
    sleepUntilWake(s.ctx, s.wake, d);
    afterSleep(s);
  }
}

RunningPipeline::turnEnd RunningPipeline::turn(loopState& s, core::Duration& sleep) {
  struct closeBatch {
    ackBatch& b;
    ~closeBatch() { b.end(); }
  } closer{s.batch};
  Context& call = s.call;
  // Every turn looks at its context before it reads.
  s.unchecked = 0;
  for (;;) {
    const int32_t phase = phase_.load(std::memory_order_acquire);
    // The context is looked at once per run of events while the pipeline
    // runs undisturbed, and before every event once it closes: whatever
    // cancels the read task's context (a close, a drain cut at its
    // deadline) moves the phase first, and the look was a call and a
    // shared load per line.
    // The call's flags are set there too: the phase only ever leaves 0,
    // and the loop drains only while closing, so between two looks they
    // stay as they were.
    if (s.unchecked == 0 || phase != 0 || s.closing) {
      if (s.ctx.Done()) return turnEnd::kDone;
      s.unchecked = kContextCheckEvery;
      call.Closing = s.closing;
      call.Draining = s.draining;
      call.Stopping = s.closing || phase != 0;
      call.ReadOn = s.draining && (phase == 3 || last_.load(std::memory_order_acquire));
    }
    --s.unchecked;

    auto next = s.source.Next(call);
    if (next) {
      if (*next) {
        if (log_.TraceEnabled()) log_.Trace().Printf("{}", std::string_view((*next)->Message));
        s.batch.begin();
        publish(call, std::move(*next));
        s.batch.published();
        // Nothing more is read until what the output kept is handed on.
        if (HasParked()) [[unlikely]] return turnEnd::kParked;
        s.w = s.b;
        if (!s.paused) continue;
      } else {
        // Neither an event nor an error: nothing to read now. Backing off as
        // for "no data" keeps such a source from being called in a busy loop.
        log_.Debug().Printf("got a nil event in pipeline {}", name_);
      }
      if (s.closing) return turnEnd::kDone;
    } else {
      const core::Error& err = next.error();
      if (core::Is(err, ErrReadFailed)) {
        log_.Warn().Printf("the reader stopped before the end of its source. {}", err.Message());
        readerFailed_.store(true);
        return turnEnd::kDone;
      }
      if (core::Is(err, ErrExhausted) || core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) {
        return turnEnd::kDone;
      }
      if (core::Is(err, ErrNoData)) {
        if (s.closing) return turnEnd::kDone;
      } else if (core::Is(err, ErrWaiting)) {
        // Backs off, even while closing.
      } else {
        log_.Error().Printf("failed to get next event in pipeline. {}", err.Message());
        if (s.closing) return turnEnd::kDone;
      }
    }

    // Back-off.
    s.batch.end();
    s.w = std::min(2 * s.w, s.c);
    sleep = std::max<core::Duration>(s.w - (clock_.Steady() - s.lastWake), 1ms);
    if (log_.TraceEnabled()) log_.Trace().Printf("sleeping for {}", core::text::FormatDuration(sleep));
    return turnEnd::kSleep;
  }
}

void RunningPipeline::afterSleep(loopState& s) {
  s.lastWake = clock_.Steady();
  if (s.closing) return;
  const int32_t now = phase_.load(std::memory_order_acquire);
  if (now == 0) return;
  if (now >= 2) {
    log_.Debug().Printf("closing with draining");
  } else {
    log_.Debug().Printf("closing without draining");
  }
  s.closing = true;
  s.draining = now >= 2;
  s.wake = nullptr;
}

}  // namespace quorvand::pipeline
