// AsyncOutput: a bounded queue in front of an output, so that whoever
// publishes (one pipeline's read task, carrying many workloads' events)
// never waits for that output.
//
//   auto q = multi::NewAsyncOutput("splunk::prod", prod, 100);
//   q->Publish(ctx, std::move(event));   // never blocks
//   q->Flush(ctx, true);                 // waits until what was queued is handed over and flushed
//   q->Close();                          // drains (up to 30 s), then closes the output
//
// One sending task takes the queued events in order and publishes them to
// the output. When the queue is full the event is lost: it is acknowledged
// (its input's position moves on: delivery through a queue is at most once
// for a saturated output), counted in "multioutput_dropped_events" and
// warned about at most once a minute, the line ending with the loss tag
// " [loss=output_dropped events=<n>]". An event that a pipe already dropped
// is acknowledged without being counted.
//
// Close stops taking events and waits up to 30 s for the sending task to
// hand over what is queued. When that time runs out it warns "output <name>
// close timed out after 30s, some buffered events may be lost"; the task
// then gives up the rest (each refused: given back unacknowledged, so that
// its source reads it again after a restart) and Close
// waits for the publish in progress to return: the sending task publishes
// under a context that the queue cancels at that moment, so an output
// whose Publish waits for room (a collector that is down) gives its event
// back and returns. The output is closed only after the sending task has
// ended, so it never gets an event after its close. Events published after
// Close are refused as well.
//
// Publish, Flush and Close are safe from any task; Close is meant to be
// called once (later calls return at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/signal.h"
#include "pipeline/contracts.h"
#include "pipeline/output/multi/drop_reporter.h"

namespace quorvand::pipeline::output::multi {

// How long Close waits for the queue to drain.
inline constexpr core::Duration closeTimeout = std::chrono::seconds(30);
// The queue capacity used when none (0 or less) is given.
inline constexpr int64_t kDefaultBufferSize = 100;

class AsyncOutput {
 public:
  // Starts the sending task. A capacity of 0 or less means 100. The clock
  // times the close and the drop warnings (tests drive a FakeClock, which
  // must outlive the queue).
  AsyncOutput(std::string name, std::shared_ptr<pipeline::Output> output, int64_t capacity,
              core::Clock& clock = core::RealClock());
  // Without a Close: stops taking events and waits for the sending task to
  // hand over what is queued; the output is left open.
  ~AsyncOutput();
  AsyncOutput(const AsyncOutput&) = delete;
  AsyncOutput& operator=(const AsyncOutput&) = delete;

  // Queues the event without waiting, or drops it (see the file comment).
  void Publish(const Context& ctx, std::unique_ptr<Event> event);
  // Queues a flush and waits until it has been done (or ctx ends). With a
  // full queue the output is flushed from the calling task instead. After
  // Close: nothing.
  void Flush(const Context& ctx, bool wait);
  // See the file comment. Never fails; a failure to close the output is
  // logged.
  void Close();

  const std::string& Name() const { return name_; }
  const std::shared_ptr<pipeline::Output>& Output() const { return output_; }
  // The most events the queue holds.
  size_t Capacity() const { return ch_.Capacity(); }
  // Events dropped so far (full queue).
  int64_t Dropped() const { return reporter_.Dropped(); }

 private:
  struct asyncEvent {
    Context ctx;
    std::unique_ptr<Event> event;
    bool flush = false;
    bool flushSubmit = false;
    std::optional<core::Signal> flushDone;
  };

  void send();
  // Acknowledges an event that will not be sent, counting it unless a pipe
  // already dropped it.
  void lose(std::unique_ptr<Event> event);
  // Refuses an event that will not be sent (after the close, or given up at
  // its end).
  static void giveBack(std::unique_ptr<Event> event);

  std::string name_;
  std::shared_ptr<pipeline::Output> output_;
  core::Clock& clock_;
  core::Channel<asyncEvent> ch_;
  core::Signal done_;
  std::mutex mu_;  // guards closing_ and the sends to ch_
  bool closing_ = false;
  // Set when Close gave up waiting: the sending task discards the rest.
  std::atomic<bool> abandon_{false};
  // Cancelled when Close gives up waiting; every publish and flush of the
  // sending task runs under it as well as under its own context.
  core::Context stop_ = core::WithCancel(core::Background());
  dropReporter reporter_;
  // Without a thread of its own (none to be had when it was made) the
  // queue hands each event and flush straight to the output.
  bool direct_ = false;
  std::jthread sender_;
};

// A queue of `capacity` events in front of `output`, named after it.
std::shared_ptr<AsyncOutput> NewAsyncOutput(std::string name, std::shared_ptr<pipeline::Output> output,
                                            int64_t capacity, core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::output::multi
