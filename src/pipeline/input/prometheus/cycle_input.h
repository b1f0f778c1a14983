// cycleInput: what the scrape input and the own-metrics input share, the
// read cycle of an input that reads one exposition per polling interval.
//
// One call of Next does one step: hand out a queued metric event; end a
// hand-out with ErrNoData (the pipeline then waits one polling interval);
// start a reading (startReading, given by the concrete input); pull samples
// until one makes an event, or the samples packed so far fill a piece,
// whose metric events are then handed out before the reading goes on; at
// the stream's end queue the packed metric events. Close marks the input closed; it takes effect at the next reading
// start or end, and metric events already queued are still handed out.
//
// Next, Initialize and Name run on the pipeline's read task; Close may come
// from any task.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/input/prometheus/emitter.h"
#include "pipeline/input/prometheus/parser.h"

namespace quorvand::pipeline::input::prometheus {

class cycleInput : public Input, public Closer {
 public:
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override;
  core::Result<void> Close() override;

  // The annotations the input gives its events.
  const EventAnnotations& annotations() const { return annotations_; }

 protected:
  cycleInput(std::string logName, EventAnnotations annotations, core::Duration interval,
             std::unique_ptr<sampleEmitter> emitter, core::regexpx::Regexp whitelist, core::regexpx::Regexp blacklist);

  // Starts a reading: its parser, or an error that Next returns as it is.
  virtual core::Result<std::unique_ptr<Parser>> startReading(const Context& ctx) = 0;
  // The parser has ended (it is already dropped): release what the
  // reading held.
  virtual void endReading() {}
  // A reading came to its normal end.
  virtual void readingAnswered() {}
  // The parser of a reading has ended, normally or not; it is dropped
  // next.
  virtual void readingEnded(const Parser& p) { (void)p; }
  // The parser failed mid-stream with err (the emitter's scrape is already
  // abandoned).
  virtual void readingFailed(const core::Error& err) { (void)err; }

  sampleEmitter& emitter() { return *emitter_; }
  // Whether a reading is under way (its parser not yet at its end).
  bool reading() const { return parser_ != nullptr; }
  const Parser* parser() const { return parser_.get(); }
  // Drops the reading under way as Close's wait would not: its parser and
  // what endReading releases go, and its packed metric events with them;
  // the next Next ends the cycle (ErrNoData). For the task that owns Next,
  // or another one while Next cannot run.
  void dropReading();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::string logName_;
  EventAnnotations annotations_;
  core::Duration interval_;
  std::unique_ptr<sampleEmitter> emitter_;
  core::regexpx::Regexp whitelist_;
  core::regexpx::Regexp blacklist_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Parser> parser_;
  // A reading was dropped: the next call ends the cycle.
  bool dropped_ = false;
  // The sample being passed along; its buffers serve the next one.
  Metric sample_;
  int64_t count_ = 0;
};

}  // namespace quorvand::pipeline::input::prometheus
