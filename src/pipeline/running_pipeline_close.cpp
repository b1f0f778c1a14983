// Closing a running pipeline: the four close operations, the close steps
// they share, settling, the deadline and lifting a drain.
#include "pipeline/running_pipeline.h"

#include <algorithm>
#include <deque>

#include "core/text/text.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/stop.h"

namespace quorvand::pipeline {

namespace {

using namespace std::chrono_literals;

const char* boolText(bool b) { return b ? "true" : "false"; }

// What the until-acknowledged drain reports when settling ended because the
// output gave events back: they were never acknowledged and never will be.
const core::Error& errGaveBack() {
  static const core::Error e = core::Error::Wrap(
      ErrDrainAcksNotSettled.Message() + ": the output gave back events without sending them", ErrDrainAcksNotSettled);
  return e;
}

}  // namespace

// A close under way. Between its steps it is in exactly one place: the
// registration on the read task's end, a timer of the pipeline's clock
// (settling's next look), a read-on loop, or a step on the read pool.
struct RunningPipeline::closeOp {
  CloseKind kind = CloseKind::kClose;
  bool draining = false;
  core::WallTime deadline{};
  std::function<void(core::Result<void>)> done;
  // Closed once the close has ended, before `done` runs.
  core::Signal finished;
  // The end of the settle window of the current settling, and its length.
  core::SteadyTime settleDeadline{};
  core::Duration settleWindow{};
  // The wait for the read task's end.
  core::Registration readerReg;

  // Guards what follows. The deadline's step holds it throughout, so that
  // once readingEnded is set no deadline step touches the pipeline again.
  std::mutex mu;
  bool readingEnded = false;
  uint64_t deadlineTimer = 0;
  // The deadline's timer was set (or found it due) with `deadline`; a
  // deadline brought forward before that is simply read then.
  bool armed = false;
  bool cut = false;
};

namespace {

// The steps queued on this thread while it runs steps itself (a process
// whose read pool is unusable), or null.
thread_local std::deque<std::function<void()>>* inlineSteps = nullptr;

}  // namespace

void RunningPipeline::runStep(std::function<void()> fn) {
  if (ReadPoolUsable()) {
    PostReadCall(std::move(fn));
    return;
  }
  // A child forked without exec has neither the pool's workers nor the
  // clock's timer task: the close runs on the task that began it, one step
  // after another (not nested, however long settling polls), and waits
  // where the steps would wait.
  if (inlineSteps != nullptr) {
    inlineSteps->push_back(std::move(fn));
    return;
  }
  std::deque<std::function<void()>> steps;
  inlineSteps = &steps;
  steps.push_back(std::move(fn));
  while (!steps.empty()) {
    std::function<void()> next = std::move(steps.front());
    steps.pop_front();
    next();
  }
  inlineSteps = nullptr;
}

void RunningPipeline::runStepAfter(core::Duration d, std::function<void()> fn) {
  if (!ReadPoolUsable()) {
    runStep([this, d, fn = std::move(fn)] {
      clock_.SleepFor(d, bgCtx_);
      fn();
    });
    return;
  }
  clock_.Schedule(core::SteadyAfter(clock_.Steady(), d), [fn = std::move(fn)]() mutable { runStep(std::move(fn)); });
}

core::Result<void> RunningPipeline::Close() { return closeAndWait(CloseKind::kClose, {}); }

core::Result<void> RunningPipeline::DrainAndClose() { return closeAndWait(CloseKind::kDrain, {}); }

core::Result<void> RunningPipeline::DrainAndCloseUntilAcked() { return closeAndWait(CloseKind::kDrainUntilAcked, {}); }

core::Result<void> RunningPipeline::DrainAndCloseWithTimeout(core::WallTime deadline) {
  return closeAndWait(CloseKind::kDrainWithTimeout, deadline);
}

core::Result<void> RunningPipeline::closeAndWait(CloseKind kind, core::WallTime deadline) {
  struct result {
    core::Signal ready;
    std::optional<core::Result<void>> r;
  };
  auto res = std::make_shared<result>();
  BeginClose(kind, deadline, [res](core::Result<void> r) {
    res->r = std::move(r);
    res->ready.Close();
  });
  res->ready.Wait();
  return std::move(*res->r);
}

void RunningPipeline::waitClosed(closeOp& op) { op.finished.Wait(); }

void RunningPipeline::BeginClose(CloseKind kind, core::WallTime deadline,
                                 std::function<void(core::Result<void>)> done) {
  switch (kind) {
    case CloseKind::kClose:
      log_.Debug().Printf("received close event");
      break;
    case CloseKind::kDrain:
      log_.Debug().Printf("received drain and close event");
      break;
    case CloseKind::kDrainUntilAcked:
      log_.Debug().Printf("received drain and close event, waiting for every acknowledgement");
      break;
    case CloseKind::kDrainWithTimeout:
      log_.Debug().Printf("received drain and close event with timeout at {}",
                          core::text::FormatRFC3339Nano(deadline));
      break;
  }
  const int32_t phase = kind == CloseKind::kClose ? 1 : kind == CloseKind::kDrainUntilAcked ? 3 : 2;
  int32_t expected = 0;
  if (!phase_.compare_exchange_strong(expected, phase)) {
    done(AlreadyClosed());
    return;
  }
  auto op = std::make_shared<closeOp>();
  op->kind = kind;
  op->draining = kind != CloseKind::kClose;
  op->done = std::move(done);
  {
    std::lock_guard lock(lateMu_);
    // A deadline brought forward before the close holds for it as well.
    op->deadline = kind == CloseKind::kDrainWithTimeout && drainBy_ && *drainBy_ < deadline ? *drainBy_ : deadline;
    close_ = op;
  }
  if (kind == CloseKind::kClose) {
    // The read loop ends at its next check and sources see their context
    // done.
    drainCtx_.Cancel();
  } else if (kind == CloseKind::kDrainUntilAcked) {
    // The read loop knows it reads as the last one from the phase; these
    // are for the settling and a later DrainOn.
    last_.store(true);
    settleUnbounded_.store(true);
  } else if (kind == CloseKind::kDrainWithTimeout) {
    std::lock_guard lock(lateMu_);
    lifted_.emplace();
    // Lifted before there was a signal to close.
    if (fate_.load() == 1) lifted_->Close();
  }
  wakeReadTask();
  closeBegun(op);
}

core::Result<void> RunningPipeline::closeResult(const closeOp& op) const {
  switch (op.kind) {
    case CloseKind::kClose:
      return core::Ok();
    case CloseKind::kDrain:
      return drainResult();
    case CloseKind::kDrainUntilAcked:
      if (readerFailed_.load()) return core::Fail(ErrDrainReadFailed);
      // Settling waits for every acknowledgement, but also stops once the
      // output has acknowledged or given back everything it was handed:
      // what it gave back is never acknowledged, and is read again by the
      // next reader.
      if (gaveBack_.load() && !fullyAcked()) return core::Fail(errGaveBack());
      return core::Ok();
    case CloseKind::kDrainWithTimeout:
      if (op.cut && !readOnDone_.load()) return core::Fail(ErrDrainCutByDeadline);
      return drainResult();
  }
  return core::Ok();
}

core::Result<void> RunningPipeline::drainResult() const {
  if (readerFailed_.load()) return core::Fail(ErrDrainReadFailed);
  if (!fullyAcked()) return core::Fail(ErrDrainAcksNotSettled);
  return core::Ok();
}

void RunningPipeline::closeBegun(const std::shared_ptr<closeOp>& op) {
  log_.Debug().Printf("closing pipeline, draining = {}", boolText(op->draining));
  if (!op->draining) {
    drainCtx_.Cancel();
    log_.Debug().Printf("closing input and pipes in background (no draining)");
  }
  log_.Debug().Printf("waiting for closed inputs and pipes");
  const core::Signal ended = readerDone();
  const bool withDeadline = op->kind == CloseKind::kDrainWithTimeout;
  if (!ReadPoolUsable()) {
    std::optional<core::Signal> lifted;
    if (withDeadline) {
      std::lock_guard lock(lateMu_);
      lifted = lifted_;
    }
    runStep([this, op, ended, lifted] {
      if (lifted) {
        const core::Duration left = op->deadline - clock_.Now();
        if (core::WaitAny({*lifted, ended}, bgCtx_, left) == core::kWaitTimedOut) deadlineDue(op);
      }
      ended.Wait();
      closeReaderEnded(op);
    });
    return;
  }
  if (withDeadline) {
    // Ends with the first of: the drain is lifted, the read task ended, the
    // deadline; the first two are seen when it comes due.
    if (armDeadline(op)) runStep([this, op] { deadlineDue(op); });
  }
  core::Registration reg = ended.OnClose([this, op] { runStep([this, op] { closeReaderEnded(op); }); });
  // Ran at once when the read task had ended: reg is empty then. No step
  // touches it before the close ends.
  op->readerReg = std::move(reg);
}

bool RunningPipeline::armDeadline(const std::shared_ptr<closeOp>& op) {
  std::lock_guard lock(op->mu);
  op->armed = true;
  if (op->readingEnded) return false;
  if (op->deadlineTimer != 0) clock_.Unschedule(op->deadlineTimer);
  op->deadlineTimer = 0;
  const core::Duration left = op->deadline - clock_.Now();
  // Due already: looked at without waiting for a tick of the clock.
  if (left <= core::Duration::zero()) return true;
  op->deadlineTimer = clock_.Schedule(core::SteadyAfter(clock_.Steady(), left),
                                      [this, op] { runStep([this, op] { deadlineDue(op); }); });
  return false;
}

void RunningPipeline::AdvanceDrainDeadline(core::WallTime by) {
  std::shared_ptr<closeOp> op;
  {
    std::lock_guard lock(lateMu_);
    if (drainBy_ && *drainBy_ <= by) return;
    drainBy_ = by;
    op = close_;
  }
  // A close without the pool reads its deadline once, on its own task; the
  // drain begun after this reads drainBy_.
  if (!op || op->kind != CloseKind::kDrainWithTimeout || !ReadPoolUsable()) return;
  {
    std::lock_guard lock(op->mu);
    if (op->readingEnded || op->deadline <= by) return;
    op->deadline = by;
    if (!op->armed) return;
  }
  log_.Debug().Printf("the drain of pipeline {} now ends by {}", name_, core::text::FormatRFC3339Nano(by));
  if (armDeadline(op)) runStep([this, op] { deadlineDue(op); });
}

void RunningPipeline::deadlineDue(const std::shared_ptr<closeOp>& op) {
  std::lock_guard lock(op->mu);
  // Reading ended: the close is past its deadline's concern, and may be
  // over and the pipeline gone.
  if (op->readingEnded) return;
  op->deadlineTimer = 0;
  {
    std::lock_guard late(lateMu_);
    if (readerEnded_) return;
  }
  if (fate_.load() == 1) return;  // lifted
  if (liftCheck()) {
    log_.Info().Printf("not cutting the drain of pipeline {} at its deadline: its source is gone, it reads on", name_);
    return;
  }
  int32_t expected = 0;
  if (!fate_.compare_exchange_strong(expected, 2)) return;  // lifted meanwhile
  log_.Info().Printf("closing pipeline {} because of closing timeout", name_);
  op->cut = true;
  drainCtx_.Cancel();
  wakeReadTask();
}

void RunningPipeline::closeReaderEnded(const std::shared_ptr<closeOp>& op) {
  {
    std::lock_guard lock(op->mu);
    op->readingEnded = true;
    if (op->deadlineTimer != 0) clock_.Unschedule(op->deadlineTimer);
    op->deadlineTimer = 0;
  }
  joinReadTask();
  if (!op->draining) {
    // The input and pipes are closed only once the read loop has left
    // Next: an input's Close may free what Next uses.
    bool hasPredicate = false;
    {
      std::lock_guard lock(lateMu_);
      hasPredicate = liftWhen_ != nullptr && *liftWhen_;
    }
    if (hasPredicate && liftCheck()) {
      log_.Info().Printf(
          "reading on at the close: the source of pipeline {} is gone, and what its reader holds open is the last "
          "to read it",
          name_);
      // Bounded, so that a source that keeps answering "waiting" cannot
      // hold the close forever.
      core::Context bounded = core::WithTimeout(bgCtx_, settleWindowNow());
      readOnThen(bounded, [this, op, bounded]() mutable {
        bounded.Cancel();
        closeInputAndPipes();
        log_.Debug().Printf("done waiting for closed inputs and pipes");
        closeFlushAndSettle(op);
      });
      return;
    }
    closeInputAndPipes();
  }
  log_.Debug().Printf("done waiting for closed inputs and pipes");
  closeFlushAndSettle(op);
}

void RunningPipeline::closeFlushAndSettle(const std::shared_ptr<closeOp>& op) {
  log_.Debug().Printf("flushing output before close (draining={})", boolText(op->draining));
  flushNoWait();
  if (ackWaiter_ == nullptr) {
    closeSettled(op);
    return;
  }
  // Each settling, also the one after a read-on, has its own window; a
  // stop that brought the drains forward bounds it too, so that a drain cut
  // at the stop's deadline does not hold the stop for another window.
  core::Duration window = settleWindowNow();
  {
    std::lock_guard lock(lateMu_);
    if (drainBy_)
      window = std::clamp(std::chrono::duration_cast<core::Duration>(*drainBy_ - clock_.Now()),
                          core::Duration::zero(), window);
  }
  op->settleWindow = window;
  op->settleDeadline = core::SteadyAfter(clock_.Steady(), window);
  closeSettleCheck(op);
}

core::Duration RunningPipeline::settleWindowNow() const {
  // At the process's stop the wait for acknowledgements lasts until the
  // stop's deadline: a configured shutdown timeout longer than the window
  // is time an operator gave a peer to come back, and the stop ends as soon
  // as everything is acknowledged anyway. Without one the deadline is the
  // window's own length from the stop's start.
  if (auto stop = StopDeadline())
    return std::max(std::chrono::duration_cast<core::Duration>(*stop - clock_.Now()), core::Duration::zero());
  return kSettleWindow;
}

void RunningPipeline::closeSettleCheck(const std::shared_ptr<closeOp>& op) {
  if (settleDone(*op)) {
    closeSettled(op);
    return;
  }
  runStepAfter(kSettlePoll, [this, op] { closeSettleCheck(op); });
}

void RunningPipeline::closeSettled(const std::shared_ptr<closeOp>& op) {
  bool readOn = false;
  {
    std::lock_guard lock(lateMu_);
    readOn = op->draining && readOn_;
    if (readOn) {
      readOn_ = false;
      readOnRan_ = true;
    } else {
      outputClosed_ = true;
    }
  }
  if (!readOn) {
    closeFinish(op);
    return;
  }
  log_.Info().Printf(
      "reading on past the cut: the source of pipeline {} is gone, and what its reader holds open is the last "
      "to read it",
      name_);
  // Under a context the cut did not end: nothing else cancels it.
  readOnThen(bgCtx_, [this, op] {
    readOnDone_.store(true);
    closeFlushAndSettle(op);
  });
}

void RunningPipeline::closeFinish(const std::shared_ptr<closeOp>& op) {
  log_.Debug().Printf("closing output (draining={})", boolText(op->draining));
  if (auto* closer = dynamic_cast<Closer*>(output_.get())) {
    if (auto r = closer->Close(); !r) log_.Debug().Printf("failed to close output. {}", r.error().Message());
  }
  log_.Debug().Printf("output closed, persisting ack state");
  if (op->draining) {
    // Settled: what is left is the write of the positions, which may wait
    // for a disk that hangs; whoever judges what the drain delivered need
    // not wait for it.
    const bool ok = [&] {
      std::lock_guard lock(op->mu);
      return closeResult(*op).has_value();
    }();
    if (ok && fullyAcked()) drainDelivered_.store(true);
  }
  if (ackPersister_ != nullptr) ackPersister_->PersistAckState();
  ForgetStopCut(stopCutSave_.exchange(0));
  if (op->draining) closeInputAndPipes();
  drainCtx_.Cancel();
  PipelinesNum()->Decrement();
  core::Result<void> r = [&] {
    std::lock_guard lock(op->mu);
    return closeResult(*op);
  }();
  std::function<void(core::Result<void>)> done = std::move(op->done);
  op->finished.Close();
  // The pipeline may be gone from here on.
  done(std::move(r));
}

bool RunningPipeline::liftCheck() {
  std::shared_ptr<std::function<bool()>> pred;
  {
    std::lock_guard lock(lateMu_);
    pred = liftWhen_;
  }
  if (pred && *pred && (*pred)()) {
    DrainOn();
    return true;
  }
  return false;
}

void RunningPipeline::DrainOn() {
  last_.store(true);
  settleUnbounded_.store(true);
  int32_t expected = 0;
  if (fate_.compare_exchange_strong(expected, 1)) {
    std::lock_guard lock(lateMu_);
    if (lifted_) lifted_->Close();
    return;
  }
  if (expected == 2) {
    // The drain was cut already: read on past the cut, unless the output is
    // closed by now.
    std::lock_guard lock(lateMu_);
    if (!readOnRan_ && !outputClosed_) readOn_ = true;
  }
}

void RunningPipeline::LiftDrainWhen(std::function<bool()> predicate) {
  auto p = std::make_shared<std::function<bool()>>(std::move(predicate));
  std::lock_guard lock(lateMu_);
  liftWhen_ = std::move(p);
}

void RunningPipeline::ReadAsLast() {
  if (auto* r = dynamic_cast<LastReader*>(input_.get())) r->ReadAsLast();
}

void RunningPipeline::LeaveRun(const std::string& run, std::function<void(std::vector<OpenLog>)> handOver) {
  if (auto* r = dynamic_cast<RunLeaver*>(input_.get())) r->LeaveRun(run, std::move(handOver));
}

void RunningPipeline::closeInputAndPipes() {
  if (auto* closer = dynamic_cast<Closer*>(input_.get())) {
    if (auto r = closer->Close(); !r) log_.Debug().Printf("failed to close input. {}", r.error().Message());
  }
  for (const auto& pipe : pipes_) {
    if (auto* closer = dynamic_cast<Closer*>(pipe.get())) {
      if (auto r = closer->Close(); !r) log_.Debug().Printf("failed to close pipe. {}", r.error().Message());
    }
  }
}

bool RunningPipeline::settleDone(closeOp& op) {
  const bool draining = op.draining;
  const bool inTime = settleUnbounded_.load() || clock_.Steady() < op.settleDeadline || (draining && liftCheck());
  if (!inTime) {
    log_.Debug().Printf(
        "stopped waiting after {} for the output to acknowledge everything read (draining={}); the position "
        "persisted is the one acknowledged so far",
        core::text::FormatDuration(op.settleWindow), boolText(draining));
    return true;
  }
  if (ackWaiter_->IsFullyAcked()) return true;
  {
    std::lock_guard lock(lateMu_);
    if (readOn_) return true;
  }
  if (!draining && handover_->settled()) {
    log_.Debug().Printf(
        "the output acknowledged everything it was handed; what the close discarded is read again by the next "
        "reader");
    return true;
  }
  if (draining && (settleUnbounded_.load() || handover_->givenBack() != 0) && handover_->settled()) {
    // Waiting on would never end, or end only with the window: what the
    // output gave back is never acknowledged.
    log_.Info().Printf(
        "stopped waiting for acknowledgements: the output acknowledged or gave back everything it was handed; "
        "what it gave back stays unacknowledged: read again from the acknowledged position while its source is "
        "there, told as lost by the source's owner when the source is gone");
    gaveBack_.store(true);
    return true;
  }
  return false;
}

}  // namespace quorvand::pipeline
