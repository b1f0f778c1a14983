// The contracts of a pipeline's stages: inputs, pipes and outputs, their
// builders, the optional roles a stage may have, and the small package
// operations that pipes and outputs share.
//
// A pipeline is one input, an ordered chain of pipes and one output, driven
// by one read task that pulls events from the end of the chain and publishes
// them to the output (builder.h, running_pipeline.h). The contracts are
// pull-based: a stage asks its upstream for the next event with Next and
// gets back exactly one of
//   - an event (a non-null pointer),
//   - no event and no error (a null pointer; the read loop backs off),
//   - an error: a state error of errors.h (maybe wrapped), the error of the
//     cancellation context, or any other failure.
// Nothing is pushed through the chain except at its end, where the read
// loop hands each event to the output's Publish, which takes it over.
//
// Closing is not part of any contract. A stage that holds resources also
// implements the Closer role, which the pipeline finds with a cast
// (dynamic_cast<Closer*>) when it closes; the same holds for the other
// optional roles below (AckWaiter, AckPersister, LastReader, RunLeaver, the
// metrics-index defaulters). A stage without a role is simply not asked.
//
// Threads: the operations of one pipeline's stages are called from that
// pipeline's read task, except that outputs shared by several pipelines get
// Publish and Flush from many read tasks at once, the closing task calls
// Flush and the close operations, and outputs acknowledge (event.h) from
// their own tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "core/unique_fd.h"
#include "pipeline/annotations.h"
#include "pipeline/context.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"

namespace quorvand::pipeline {

// How the read loop goes on after an event. Other values are a fatal error
// when the pipeline starts.
enum StreamingType : int {
  // Read on while the source yields events (the zero value).
  StreamingContinues = 0,
  // After every event pause as if the source had no data: at most one event
  // per polling period (periodic snapshot inputs).
  StreamingPaused = 1,
};

// What an input's Initialize hands back; shared, read-only, by every stage
// of the pipeline.
struct PipelineConfiguration {
  // Base interval of the read loop's back-off; 0 = not set (1 s is used).
  core::Duration Polling{0};
  // Cap of the back-off; 0 = the same as Polling.
  core::Duration MaxPolling{0};
  StreamingType Streaming = StreamingContinues;
  // Default annotations of the input's events; may be null.
  std::shared_ptr<const EventAnnotations> Annotations;
  // Events of this input are exempt from throughput caps.
  bool ThruputExempt = false;
};

// ---- the contracts ---------------------------------------------------------

// What a pipe pulls from: an input, or the link to the pipe before it.
class Source {
 public:
  virtual ~Source() = default;
  // One event, or no event (null) and no error, or an error. An error never
  // comes with an event.
  virtual core::Result<std::unique_ptr<Event>> Next(const Context& ctx) = 0;
};

// The head of a pipeline.
class Input : public Source {
 public:
  // Called once, before the first Next. On success returns the pipeline's
  // configuration, never null.
  virtual core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) = 0;
  // Stable for the life of the input.
  virtual std::string Name() const = 0;
};

class PipelineInputBuilder {
 public:
  virtual ~PipelineInputBuilder() = default;
  virtual core::Result<std::shared_ptr<Input>> Build() = 0;
};

// A stage of the chain that pulls from the stage before it.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Called once, before the first Next, with the input's configuration.
  virtual core::Result<void> Initialize(const Context& ctx,
                                        const std::shared_ptr<const PipelineConfiguration>& conf) = 0;
  // Stable for the life of the pipe.
  virtual std::string Name() const = 0;
  // Pulls from `source` and answers as Source::Next does.
  virtual core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) = 0;
};

// A per-event pipe: called once per event that is not dropped, in pipeline
// order; changes the event in place. PipeStream turns it into a Pipe.
class PipeProcessor {
 public:
  virtual ~PipeProcessor() = default;
  virtual std::string Name() const = 0;
  virtual void Process(const Context& ctx, Event& event) = 0;
};

class PipeBuilder {
 public:
  virtual ~PipeBuilder() = default;
  virtual core::Result<std::shared_ptr<Pipe>> Build() = 0;
};

class Output;

// A pipe builder that can build its pipe for a given output (the
// event-count pipe); the pipeline builder prefers BuildFor.
class OutputAwareBuilder : public PipeBuilder {
 public:
  virtual core::Result<std::shared_ptr<Pipe>> BuildFor(const std::shared_ptr<Output>& output) = 0;
};

// The end of a pipeline.
class Output {
 public:
  virtual ~Output() = default;
  // Pushes out what the output holds. With `wait` set the output waits for
  // it to be sent, bounding the wait with WithFlushBudget; the pipeline
  // calls it so, with ctx.Closing set, when its read task ends and before it
  // closes the output.
  // Called inside a NoWaitScope (publish_group.h: PublishMayPark() is true
  // on the calling task) a Flush never waits, whatever `wait` says: it
  // starts sending what it can without waiting for room (a flush marker
  // goes in only where there is room at once; what stays behind goes out
  // with the output's own timers) and returns. The pipeline flushes so at
  // the end of every read task and in every close, so that a stalled
  // output holds neither a pool worker nor the close.
  virtual void Flush(const Context& ctx, bool wait) = 0;
  virtual core::Result<void> Initialize(const Context& ctx) = 0;
  // Stable for the life of the output.
  virtual std::string Name() const = 0;
  // Takes the event over. The output acknowledges it (Event::Ack) once the
  // destination accepted it, or gives it back (Event::Refuse) when it does
  // not send it.
  virtual void Publish(const Context& ctx, std::unique_ptr<Event> event) = 0;
};

// An output thread weighed by the "weighted" threads algorithm.
class WeightedOutput : public Output {
 public:
  virtual int64_t Weight() = 0;
};

// An output that routes each event to one of several named outputs.
class OutputRouter : public Output {
 public:
  virtual std::string RouteName(const Event& event) = 0;
};

class PipelineOutputBuilder {
 public:
  virtual ~PipelineOutputBuilder() = default;
  virtual core::Result<std::shared_ptr<Output>> Build() = 0;
  virtual std::string Name() const = 0;
};

// Outputs or builders that name a default metrics index.
class MetricsIndexDefaulter {
 public:
  virtual ~MetricsIndexDefaulter() = default;
  virtual std::string DefaultMetricsIndex() = 0;
};

// The same, per output name.
class OutputMetricsIndexDefaulter {
 public:
  virtual ~OutputMetricsIndexDefaulter() = default;
  virtual std::string DefaultMetricsIndexFor(std::string_view outputName) = 0;
};

// ---- optional roles ----------------------------------------------------------

// A stage (input, pipe, output, pipe processor) that holds resources.
// Close releases them; it is called once, by the pipeline's close.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual core::Result<void> Close() = 0;
};

// An input that waits for its events to be acknowledged. A pipeline keeps a
// hand-over book only for such inputs, and its close settles on
// IsFullyAcked. Called from the closing task; must be safe beside Next and
// the acknowledgements.
class AckWaiter {
 public:
  virtual ~AckWaiter() = default;
  virtual bool IsFullyAcked() = 0;
};

// An input that stores how far its source was acknowledged; the close calls
// PersistAckState after the output is closed.
class AckPersister {
 public:
  virtual ~AckPersister() = default;
  virtual void PersistAckState() = 0;
};

// An input that can read its source to the end as its last reader.
class LastReader {
 public:
  virtual ~LastReader() = default;
  virtual void ReadAsLast() = 0;
};

// A log file held open and handed from one reader to the next. Move-only:
// the descriptor has one owner at a time, so a hand-over never leaves a
// second holder that could close it again. Dropping an OpenLog closes its
// file silently; CloseLogs closes and tells a failure.
struct OpenLog {
  std::string Path;
  // The open file descriptor, or none.
  core::UniqueFd File;
  // Supplied and interpreted by the readers that hand logs over; may be
  // empty.
  std::function<bool(int file)> Shed;

  // True when the file's status can be read and its link count is 0 (it
  // was removed from its directory while held open).
  bool Deleted() const;
};

// Closes every file of `logs`, in order. An entry without a file, or whose
// close fails, is logged as a warning "failed to close <path>. <error>" and
// the rest are still closed. The entries are left holding no file.
void CloseLogs(std::vector<OpenLog>& logs);

// An input that can leave the logs it holds open to the next run of its
// workload: it calls `handOver` with them.
class RunLeaver {
 public:
  virtual ~RunLeaver() = default;
  virtual void LeaveRun(const std::string& run, std::function<void(std::vector<OpenLog>)> handOver) = 0;
};

// A closable unit that tells on its own what a stop makes it give up (a
// folder watcher's removed files, each with its loss tag), and whose owner
// may tell that loss for the whole unit instead: once told so, it tells
// none of it again, so that every line given up is told once, under one
// tag.
class LossToldByOwner {
 public:
  virtual ~LossToldByOwner() = default;
  // The owner told (or is telling) as lost everything the unit still holds.
  virtual void OwnerToldLoss() = 0;
};

// ---- what closes a running pipeline -------------------------------------------

// Every running pipeline, and other closable units (watcher handlers).
// Close stops without draining; DrainAndClose reads the source to its end
// first. Both wait until the close is done; a second close of any kind
// fails at once with "already closed".
class StreamCloser : public virtual Closer {
 public:
  virtual core::Result<void> DrainAndClose() = 0;
};

// What PipelineBuilder::Build returns (running_pipeline.h).
class Pipeline : public virtual StreamCloser {};

class StreamCloserWithTimeout : public virtual StreamCloser {
 public:
  // Drains until the wall time `deadline`, then cuts the drain.
  virtual core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) = 0;
};

class StreamCloserUntilAcked {
 public:
  virtual ~StreamCloserUntilAcked() = default;
  // Drains as the last reader and waits without limit for acknowledgements.
  virtual core::Result<void> DrainAndCloseUntilAcked() = 0;
};

// What every close operation after the first returns, at once, changing
// nothing: a new error "already closed" each time.
core::Result<void> AlreadyClosed();

// Which of the close operations above a BeginClose runs.
enum class CloseKind { kClose, kDrain, kDrainUntilAcked, kDrainWithTimeout };

// A closer whose close holds no thread while it waits: it waits on signals
// and timers, and the work between its waits runs on the read pool or a
// bounded task set. BeginClose starts the close of `kind` (`deadline` is
// read for kDrainWithTimeout only) and returns at once; `done` is called
// exactly once, from any task and possibly before BeginClose returns, with
// what the blocking operation of the same kind would have returned. The
// blocking operations of such a closer are BeginClose and a wait for done;
// a second close of any kind, blocking or not, fails with "already closed".
// `done` must not block: a caller that waits hands the result to a signal.
// `done` may run on a worker of the read pool; the closer may be destroyed
// from inside it. Destroying the closer before `done` ran waits for the
// close to end.
class AsyncStreamCloser {
 public:
  virtual ~AsyncStreamCloser() = default;
  virtual void BeginClose(CloseKind kind, core::WallTime deadline,
                          std::function<void(core::Result<void>)> done) = 0;
};

// A closer whose drains with a deadline can be made to end sooner: a stop
// asked while a deleted unit still drains brings that drain's deadline
// forward to the stop's own. From the call on, every drain with a deadline
// of the closer, under way or begun later, is cut by `by` at the latest;
// an earlier deadline stays. The settling of every close, drain or not
// (the wait for the output's acknowledgements after the reading), ends by
// `by` as well, so the whole close keeps the stop's bound; what it leaves
// unacknowledged is not persisted, as after any settling that ran out. A closer that holds others passes
// it on. It never waits, and may be called from any task, more than once.
class DrainDeadlineAdvancer {
 public:
  virtual ~DrainDeadlineAdvancer() = default;
  virtual void AdvanceDrainDeadline(core::WallTime by) = 0;
};

// AdvanceDrainDeadline on `c` when it has that role; nothing otherwise.
inline void AdvanceDrainDeadlineOf(Closer& c, core::WallTime by) {
  if (auto* a = dynamic_cast<DrainDeadlineAdvancer*>(&c)) a->AdvanceDrainDeadline(by);
}

class DrainLifter {
 public:
  virtual ~DrainLifter() = default;
  // Declares the pipeline the last reader of its source: its drain is not
  // cut and reads on to the end.
  virtual void DrainOn() = 0;
  // Registers the predicate asked, when it matters, whether to lift the
  // drain; a later call replaces it. It may be called from any task, and is
  // asked on workers of the read pool: it answers without waiting.
  virtual void LiftDrainWhen(std::function<bool()> predicate) = 0;
};

// A closable unit whose drain tells, before its close has ended, that it
// read its source to the end and the output acknowledged all of it: what
// may then still run is the write of its positions, which a stop bounds
// and a crash repeats (a bounded duplicate, never a loss).
class DrainDelivered {
 public:
  virtual ~DrainDelivered() = default;
  // True once a drain has settled with everything read acknowledged and no
  // read failure; false before, and for a close that did not drain. Never
  // waits: safe from any task, a timer's included.
  virtual bool DrainDeliveredAll() = 0;
};

// ---- package operations ----------------------------------------------------------

// A Pipe made from one PipeProcessor: Next pulls one event from the source,
// passes an error on, passes a dropped event on unprocessed and runs the
// processor on any other. Close closes the processor when it is a Closer.
class PipeStream final : public Pipe, public Closer {
 public:
  explicit PipeStream(std::shared_ptr<PipeProcessor> processor) : processor_(std::move(processor)) {}

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return processor_->Name(); }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override {
    auto next = source.Next(ctx);
    if (next && *next && !(*next)->Dropped()) processor_->Process(ctx, **next);
    return next;
  }
  core::Result<void> Close() override;

  const std::shared_ptr<PipeProcessor>& processor() const { return processor_; }

 private:
  std::shared_ptr<PipeProcessor> processor_;
};

// The "pipelines_num" gauge: pipelines currently running.
core::metrics::Gauge* PipelinesNum();
// The "pipe" gauge family (label "name"): live pipe instances per kind.
const core::metrics::GaugeVec& PipeGaugeFamily();
// The "pipe_error" counter family (label "name"): events a pipe failed to
// process.
const core::metrics::CounterVec& PipeErrorFamily();

// A pipe's contribution to the "pipe" family: pipe processors hold one,
// made for their kind name, and close it when the pipe closes (the series
// goes down by one). Closing twice, or a PipeGauge without a tracker, does
// nothing. Safe from any thread.
class PipeGauge {
 public:
  PipeGauge() = default;
  // Counts one more live pipe of `kind` in the "pipe" family.
  explicit PipeGauge(std::string_view kind);
  explicit PipeGauge(std::unique_ptr<core::metrics::GaugeTracker> tracker) : tracker_(std::move(tracker)) {}

  core::Result<void> Close() {
    if (tracker_) tracker_->Close();
    return core::Ok();
  }

 private:
  std::unique_ptr<core::metrics::GaugeTracker> tracker_;
};

// Field names that metrics dimensions never carry under a custom prefix.
const std::set<std::string, std::less<>>& omittedPrefixedDimensions();

}  // namespace quorvand::pipeline
