// RunningPipeline: what PipelineBuilder::Build returns — one input, its
// pipes and one output, driven by one read task, and the four ways to end
// it.
//
// The read task pulls events from the last link of the chain and publishes
// them to the output. When the source has nothing, it backs off: the first
// sleep after an event is the polling interval (1 s when the input sets
// none), each further sleep doubles up to the maximum polling interval,
// every sleep is shortened by the time since the last wake and lasts at
// least 1 ms, and a close wakes it at once. When the input waits for
// acknowledgements (AckWaiter), each event that carries one is recorded in
// the pipeline's hand-over book (handover_book.h) before the output gets it,
// unless the output settles every event within its Publish.
// The read task of a pipeline whose input is a PolledInput holds no thread
// of its own: it runs in turns on the shared read pool
// (running_pipeline_pool.h), its back-off a timer on the pipeline's clock.
// An input that takes acknowledgements in batches (AckBatcher) gets runs of
// at most kAckBatch events published within one batch; a batch ends before
// every sleep and when the loop ends.
//
// Ending it:
//   Close                     stops reading; input and pipes are closed
//                             before the output.
//   DrainAndClose             reads the source to its end first.
//   DrainAndCloseUntilAcked   drains as the source's last reader and waits
//                             without limit for the acknowledgements.
//   DrainAndCloseWithTimeout  drains until a deadline and cuts there.
// Each then flushes the output, gives it time to acknowledge what it was
// handed (settling: 10 s, or without limit), closes the output and lets the
// input persist its acknowledged position; with draining the input and the
// pipes are closed only after that. What the output was handed but did not
// acknowledge is not persisted, and the next reader of the source reads it
// again; the drains report that with the drain errors of errors.h. Every
// close operation after the first fails at once with "already closed".
//
// BeginClose (AsyncStreamCloser) starts any of the four and returns at once;
// the close then holds no thread while it waits: waiting for the read task
// to end, the drain's deadline, settling and the wait for the output's room
// are registrations on signals and timers of the pipeline's clock, and the
// steps between them run on the read pool. A read-on past the cut is a
// pooled read loop like the read task (a threaded pipeline's reads on a
// thread of its own, in place of its read task's, which has ended). No
// flush of the read task's end or of the close waits for the output: each
// runs inside a NoWaitScope (contracts.h, Output::Flush). The blocking close
// operations are BeginClose and a wait for its result. Closing the output
// and the input run on a pool worker as they are: an output shared between
// pipelines is closed by its owner, not here.
//
// The close operations block until the close is done, and may be called
// from any task (not from a stage's own operations). DrainOn, LiftDrainWhen,
// ReadAsLast and LeaveRun may be called from any task at any time.
// Destroying a pipeline that was never closed closes it; destroying one
// whose close began waits for that close to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "core/task.h"
#include "pipeline/contracts.h"
#include "pipeline/handover_book.h"

namespace quorvand::pipeline {

// How long a close waits for the output to acknowledge what it was handed
// (at the process's stop: until the stop's deadline instead).
inline constexpr core::Duration kSettleWindow = std::chrono::seconds(10);
// The most events published within one acknowledgement batch.
inline constexpr size_t kAckBatch = 64;
// How often settling looks again.
inline constexpr core::Duration kSettlePoll = std::chrono::milliseconds(50);

class RunningPipeline final : public Pipeline,
                              public StreamCloserWithTimeout,
                              public StreamCloserUntilAcked,
                              public AsyncStreamCloser,
                              public DrainLifter,
                              public DrainDeadlineAdvancer,
                              public LastReader,
                              public RunLeaver,
                              public AckWaiter,
                              public DrainDelivered {
 public:
  // The stages, built and initialised (PipelineBuilder::Build).
  struct Stages {
    std::string name;
    std::shared_ptr<Input> input;
    std::shared_ptr<const PipelineConfiguration> conf;
    std::vector<std::shared_ptr<Pipe>> pipes;  // chain order, pipeline-wide last
    std::shared_ptr<Output> output;
    core::Clock* clock = nullptr;
  };

  // Takes the stages; the read task starts with start().
  explicit RunningPipeline(Stages stages);
  ~RunningPipeline() override;

  RunningPipeline(const RunningPipeline&) = delete;
  RunningPipeline& operator=(const RunningPipeline&) = delete;

  // Starts the read task. A Streaming value other than StreamingContinues
  // and StreamingPaused is fatal.
  void start();

  core::Result<void> Close() override;
  core::Result<void> DrainAndClose() override;
  core::Result<void> DrainAndCloseUntilAcked() override;
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) override;
  void BeginClose(CloseKind kind, core::WallTime deadline, std::function<void(core::Result<void>)> done) override;
  void DrainOn() override;
  void LiftDrainWhen(std::function<bool()> predicate) override;
  void AdvanceDrainDeadline(core::WallTime by) override;
  void ReadAsLast() override;
  void LeaveRun(const std::string& run, std::function<void(std::vector<OpenLog>)> handOver) override;
  // Whether everything its input read is acknowledged (always, for an
  // input that does not wait for acknowledgements).
  bool IsFullyAcked() override { return fullyAcked(); }
  // Set as a drain's close has settled with everything acknowledged, before
  // it persists the positions (which may wait for the disk).
  bool DrainDeliveredAll() override { return drainDelivered_.load(); }

  const std::string& name() const { return name_; }
  // The names of the pipes in chain order, the pipeline-wide pipes last.
  std::vector<std::string> PipeNames() const {
    std::vector<std::string> names;
    for (const auto& pipe : pipes_) names.push_back(pipe->Name());
    return names;
  }
  // The hand-over book, or null when the input is not an AckWaiter.
  const std::shared_ptr<Handover>& handover() const { return handover_; }
  // Whether the read task runs in turns on the read pool (true) or on a
  // thread of its own; false before start().
  bool pooled() const { return pooled_ != nullptr; }

 private:
  // One link of the chain: the pipe, pulling from the link before it.
  class pipeSource final : public Source {
   public:
    pipeSource(Source* prev, Pipe* pipe) : prev_(prev), pipe_(pipe) {}
    core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override { return pipe_->Next(ctx, *prev_); }

   private:
    Source* prev_;
    Pipe* pipe_;
  };

  // A read loop between its turns (the .cpp), and the pooled read task.
  struct loopState;
  class pooledLoop;
  // A close under way (running_pipeline_close.cpp).
  struct closeOp;
  // kParked: the output parked what the turn published (publish_group.h),
  // and the loop reads on only once that is handed on.
  enum class turnEnd { kDone, kSleep, kParked };

  // Pulls from `source` under `ctx` until the loop ends (see the .cpp).
  // `wake`, when given, cuts sleeps short while the loop is not closing.
  void readLoop(Source& source, const core::Context& ctx, const core::Signal* wake, bool closing, bool draining);
  // One turn of a loop: reads until the loop ends (kDone), backs off
  // (kSleep, for `sleep`) or the output parked what it was given (kParked).
  // The acknowledgement batch is closed either way.
  turnEnd turn(loopState& s, core::Duration& sleep);
  void initLoop(loopState& s);
  // After a back-off's sleep: notes the wake and whether a close began.
  void afterSleep(loopState& s);
  // What the read task does once its loop ended.
  void readTaskDone();
  // Waits for the read task, threaded or pooled.
  void joinReadTask();
  void publish(const Context& ctx, std::unique_ptr<Event> event);
  void sleepUntilWake(const core::Context& ctx, const core::Signal* wake, core::Duration d);
  Context closingContext() const;
  // Flushes the output without waiting for it (the read task's end and the
  // close's flush).
  void flushNoWait();
  // Ends a back-off of the read task at once: after the phase left 0 or a
  // context of the loop was cancelled.
  void wakeReadTask();
  // Closed once the first read loop has returned and the read task flushed
  // the output.
  core::Signal readerDone();

  // Runs a step of a close on the read pool (see the .cpp for a process
  // whose pool is unusable), and the same `d` from now on the clock.
  static void runStep(std::function<void()> fn);
  void runStepAfter(core::Duration d, std::function<void()> fn);
  // Starts a close of `kind` and waits for its result.
  core::Result<void> closeAndWait(CloseKind kind, core::WallTime deadline);
  static void waitClosed(closeOp& op);

  // The steps of a close (running_pipeline_close.cpp).
  void closeBegun(const std::shared_ptr<closeOp>& op);
  void closeReaderEnded(const std::shared_ptr<closeOp>& op);
  void closeFlushAndSettle(const std::shared_ptr<closeOp>& op);
  void closeSettleCheck(const std::shared_ptr<closeOp>& op);
  // How long a settling begun now may wait for acknowledgements.
  core::Duration settleWindowNow() const;
  void closeSettled(const std::shared_ptr<closeOp>& op);
  void closeFinish(const std::shared_ptr<closeOp>& op);
  // Sets the deadline's timer from op->deadline, replacing one set before;
  // true when it is due already.
  bool armDeadline(const std::shared_ptr<closeOp>& op);
  void deadlineDue(const std::shared_ptr<closeOp>& op);
  // Reads the source on under `ctx`, closing and draining, on the pool (or a
  // thread of its own for an input that is not polled), then runs `then`.
  void readOnThen(const core::Context& ctx, std::function<void()> then);
  // Settling's answer now: true when it ends (see the .cpp).
  bool settleDone(closeOp& op);
  bool liftCheck();
  void closeInputAndPipes();
  bool fullyAcked() const { return ackWaiter_ == nullptr || ackWaiter_->IsFullyAcked(); }
  // The result of a drain, from what the close saw.
  core::Result<void> drainResult() const;
  // The result of a close of `kind`, from what it saw.
  core::Result<void> closeResult(const closeOp& op) const;

  core::log::Logger log_;
  std::shared_ptr<Input> input_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<pipeSource> links_;  // never grows after the constructor
  Source* lastLink_ = nullptr;
  std::shared_ptr<Output> output_;
  std::string outputName_;
  std::string name_;
  std::shared_ptr<const PipelineConfiguration> conf_;
  core::Clock& clock_;

  // The roles of the input and output, found once.
  AckWaiter* ackWaiter_ = nullptr;
  AckPersister* ackPersister_ = nullptr;
  // The registration of the input's save at a stop the daemon cuts (0: none
  // or withdrawn); withdrawn once the close has saved, or at destruction.
  std::atomic<uint64_t> stopCutSave_{0};
  AckBatcher* ackBatcher_ = nullptr;
  // The output settles each event within Publish (AcksWithinPublish):
  // nothing is recorded in the hand-over book.
  bool acksWithinPublish_ = false;

  // A context on the pipeline's clock that nothing cancels (one for all
  // pipelines of the real clock).
  core::Context bgCtx_;
  // The read task's, on the pipeline's clock: a close without draining, a
  // drain cut at its deadline and the end of every close cancel it.
  core::Context drainCtx_;

  // Every pipeline a process tails has the fields below, however quiet:
  // what only a close or a threaded read task uses is made when it is
  // needed.
  // 0 running, 1 closing, 2 closing with draining, 3 closing with draining
  // as the last reader: a drain until acknowledged says both in one store,
  // so the read loop never finds it draining but not yet the last reader.
  std::atomic<int32_t> phase_{0};
  std::optional<core::Signal> chWake_;  // a threaded read task's: closed once when the phase leaves 0
  std::atomic<bool> readerFailed_{false};
  std::atomic<bool> settleUnbounded_{false};
  std::atomic<bool> last_{false};
  std::atomic<int32_t> fate_{0};  // 0 undecided, 1 drain lifted, 2 drain cut
  std::atomic<bool> readOnDone_{false};
  // Settling ended because everything handed was acknowledged or given
  // back while the input was still not fully acknowledged.
  std::atomic<bool> gaveBack_{false};
  // See DrainDeliveredAll.
  std::atomic<bool> drainDelivered_{false};

  // Guards the fields up to pooled_. None of the functions that take it
  // calls out while holding it (the predicate runs outside).
  mutable std::mutex lateMu_;
  std::shared_ptr<std::function<bool()>> liftWhen_;
  // Closed when the drain is lifted; made by the close with a deadline.
  std::optional<core::Signal> lifted_;
  // Closed when the read task has ended (readerEnded_); made by the first
  // close that waits for it.
  std::optional<core::Signal> readerDone_;
  bool readerEnded_ = false;
  bool readOn_ = false;
  bool readOnRan_ = false;
  bool outputClosed_ = false;
  // The close under way, once one began.
  std::shared_ptr<closeOp> close_;
  // The latest end of any drain with a deadline (AdvanceDrainDeadline).
  std::optional<core::WallTime> drainBy_;

  std::shared_ptr<Handover> handover_;
  // The read task's references to the book's current key (publish only).
  HandoverKeySpares handing_;

  // The pooled read task (a PolledInput's pipeline), else null.
  std::shared_ptr<pooledLoop> pooled_;

  // Last, so that they are stopped before anything they use goes away.
  // Made when started: the threaded read task, and a threaded pipeline's
  // read-on past the cut or at the close.
  std::unique_ptr<core::Task> readTask_;
  std::unique_ptr<core::Task> readOnTask_;
};

}  // namespace quorvand::pipeline
