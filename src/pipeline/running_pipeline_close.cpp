// Closing a running pipeline: the four close operations, the close sequence
// they share, settling, the deadline task and lifting a drain.
#include "pipeline/running_pipeline.h"

#include "core/text/text.h"

namespace quorvand::pipeline {

namespace {

using namespace std::chrono_literals;

const char* boolText(bool b) { return b ? "true" : "false"; }

core::Result<void> alreadyClosed() { return core::Fail("already closed"); }

// What the until-acknowledged drain reports when settling ended because the
// output gave events back: they were never acknowledged and never will be.
const core::Error& errGaveBack() {
  static const core::Error e = core::Error::Wrap(
      ErrDrainAcksNotSettled.Message() + ": the output gave back events without sending them", ErrDrainAcksNotSettled);
  return e;
}

}  // namespace

core::Result<void> RunningPipeline::Close() {
  log_.Debug().Printf("received close event");
  int32_t expected = 0;
  if (!phase_.compare_exchange_strong(expected, 1)) return alreadyClosed();
  // The read loop ends at its next check and sources see their context
  // done.
  drainCtx_.Cancel();
  wakeReadTask();
  closeSequence(false);
  return core::Ok();
}

core::Result<void> RunningPipeline::DrainAndClose() {
  log_.Debug().Printf("received drain and close event");
  int32_t expected = 0;
  if (!phase_.compare_exchange_strong(expected, 2)) return alreadyClosed();
  wakeReadTask();
  closeSequence(true);
  return drainResult();
}

core::Result<void> RunningPipeline::DrainAndCloseUntilAcked() {
  log_.Debug().Printf("received drain and close event, waiting for every acknowledgement");
  int32_t expected = 0;
  if (!phase_.compare_exchange_strong(expected, 2)) return alreadyClosed();
  last_.store(true);
  settleUnbounded_.store(true);
  wakeReadTask();
  closeSequence(true);
  if (readerFailed_.load()) return core::Fail(ErrDrainReadFailed);
  // Settling waits for every acknowledgement, but also stops once the output
  // has acknowledged or given back everything it was handed: what it gave
  // back is never acknowledged, and is read again by the next reader.
  if (gaveBack_.load() && !fullyAcked()) return core::Fail(errGaveBack());
  return core::Ok();
}

core::Result<void> RunningPipeline::DrainAndCloseWithTimeout(core::WallTime deadline) {
  log_.Debug().Printf("received drain and close event with timeout at {}", core::text::FormatRFC3339Nano(deadline));
  int32_t expected = 0;
  if (!phase_.compare_exchange_strong(expected, 2)) return alreadyClosed();
  wakeReadTask();
  core::Signal lifted;
  const core::Signal readerDone = this->readerDone();
  {
    std::lock_guard lock(lateMu_);
    lifted_ = lifted;
    // Lifted before there was a signal to close.
    if (fate_.load() == 1) lifted.Close();
  }
  auto cut = std::make_shared<std::atomic<bool>>(false);
  deadlineTask_ = std::make_unique<core::Task>();
  deadlineTask_->Start(bgCtx_, [this, deadline, cut, lifted, readerDone](const core::Context& ctx) {
    deadlineTask(ctx, deadline, cut, lifted, readerDone);
  });
  closeSequence(true);
  // The read task has ended, so the deadline task has too, or is about to.
  deadlineTask_->Join();
  if (cut->load() && !readOnDone_.load()) return core::Fail(ErrDrainCutByDeadline);
  return drainResult();
}

core::Result<void> RunningPipeline::drainResult() const {
  if (readerFailed_.load()) return core::Fail(ErrDrainReadFailed);
  if (!fullyAcked()) return core::Fail(ErrDrainAcksNotSettled);
  return core::Ok();
}

void RunningPipeline::deadlineTask(const core::Context& ctx, core::WallTime deadline,
                                   const std::shared_ptr<std::atomic<bool>>& cut, const core::Signal& lifted,
                                   const core::Signal& readerDone) {
  const core::Duration left = deadline - clock_.Now();
  // Ends at the first of: the drain is lifted, the read task has finished
  // reading, the deadline.
  if (core::WaitAny({lifted, readerDone}, ctx, left) != core::kWaitTimedOut) return;
  if (lifted.Closed() || readerDone.Closed()) return;
  if (liftCheck()) {
    log_.Info().Printf("not cutting the drain of pipeline {} at its deadline: its source is gone, it reads on", name_);
    return;
  }
  int32_t expected = 0;
  if (!fate_.compare_exchange_strong(expected, 2)) return;  // lifted meanwhile
  log_.Info().Printf("closing pipeline {} because of closing timeout", name_);
  cut->store(true);
  drainCtx_.Cancel();
  wakeReadTask();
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

void RunningPipeline::closeSequence(bool draining) {
  log_.Debug().Printf("closing pipeline, draining = {}", boolText(draining));
  if (!draining) {
    drainCtx_.Cancel();
    wgClose_.Add(1);
    log_.Debug().Printf("closing input and pipes in background (no draining)");
    closeTask_ = std::make_unique<core::Task>();
    closeTask_->Start(core::Background(), [this](const core::Context&) { backgroundClose(); });
  }

  log_.Debug().Printf("waiting for closed inputs and pipes");
  wgClose_.Wait();
  log_.Debug().Printf("done waiting for closed inputs and pipes");
  joinReadTask();
  if (closeTask_) closeTask_->Join();

  for (;;) {
    log_.Debug().Printf("flushing output before close (draining={})", boolText(draining));
    output_->Flush(closingContext(), true);
    settle(draining);
    {
      std::lock_guard lock(lateMu_);
      if (!(draining && readOn_)) {
        outputClosed_ = true;
        break;
      }
      readOn_ = false;
      readOnRan_ = true;
    }
    log_.Info().Printf(
        "reading on past the cut: the source of pipeline {} is gone, and what its reader holds open is the last "
        "to read it",
        name_);
    // Under a context the cut did not end: nothing else cancels it.
    readLoop(*lastLink_, bgCtx_, nullptr, true, true);
    readOnDone_.store(true);
  }

  log_.Debug().Printf("closing output (draining={})", boolText(draining));
  if (auto* closer = dynamic_cast<Closer*>(output_.get())) {
    if (auto r = closer->Close(); !r) log_.Debug().Printf("failed to close output. {}", r.error().Message());
  }
  log_.Debug().Printf("output closed, persisting ack state");
  if (ackPersister_ != nullptr) ackPersister_->PersistAckState();
  if (draining) closeInputAndPipes();
  drainCtx_.Cancel();
  PipelinesNum()->Decrement();
}

void RunningPipeline::backgroundClose() {
  bool hasPredicate = false;
  {
    std::lock_guard lock(lateMu_);
    hasPredicate = liftWhen_ != nullptr && *liftWhen_;
  }
  // The input and pipes are closed only once the read loop has left Next:
  // an input's Close may free what Next uses. The read task's context is
  // cancelled already, so the loop ends at its next check.
  readerDone().Wait();
  if (hasPredicate) {
    if (liftCheck()) {
      log_.Info().Printf(
          "reading on at the close: the source of pipeline {} is gone, and what its reader holds open is the last "
          "to read it",
          name_);
      // Bounded, so that a source that keeps answering "waiting" cannot hold
      // the close forever.
      core::Context bounded = core::WithTimeout(bgCtx_, kSettleWindow);
      readLoop(*lastLink_, bounded, nullptr, true, true);
      bounded.Cancel();
    }
  }
  closeInputAndPipes();
  wgClose_.Done();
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

void RunningPipeline::settle(bool draining) {
  if (ackWaiter_ == nullptr) return;
  const core::SteadyTime deadline = core::SteadyAfter(clock_.Steady(), kSettleWindow);
  for (;;) {
    const bool inTime = settleUnbounded_.load() || clock_.Steady() < deadline || (draining && liftCheck());
    if (!inTime) {
      log_.Debug().Printf(
          "stopped waiting after {} for the output to acknowledge everything read (draining={}); the position "
          "persisted is the one acknowledged so far",
          core::text::FormatDuration(kSettleWindow), boolText(draining));
      return;
    }
    if (ackWaiter_->IsFullyAcked()) return;
    {
      std::lock_guard lock(lateMu_);
      if (readOn_) return;
    }
    if (!draining && handover_->settled()) {
      log_.Debug().Printf(
          "the output acknowledged everything it was handed; what the close discarded is read again by the next "
          "reader");
      return;
    }
    if (draining && (settleUnbounded_.load() || handover_->givenBack() != 0) && handover_->settled()) {
      // Waiting on would never end, or end only with the window: what the
      // output gave back is never acknowledged.
      log_.Info().Printf(
          "stopped waiting for acknowledgements: the output acknowledged or gave back everything it was handed; "
          "what it gave back is read again by the next reader");
      gaveBack_.store(true);
      return;
    }
    clock_.SleepFor(kSettlePoll, bgCtx_);
  }
}

}  // namespace quorvand::pipeline
