// The daemon's side of unified-log collection: one feed owns the
// `log-reader` child, sends it the reader configuration with the resume
// point, reads its lines and starts it again 10 s after each run. Two
// inputs sit on the feed:
//   - "macos-logs": one event per forwarded entry and per noise sample; it
//     starts and stops the feed, keeps the resume point under
//     "macos.logs.resume" and answers the acknowledgement roles;
//   - "macos-log-counts" (only with Counts): one metric event per count
//     record of the child.
//
//   LogsOptions o{.Annotations = a, .Reader = cfg, .State = state};
//   auto ins = NewLogInputs(std::move(o));  // {logs, counts or null}
//
// The resume point is the time of the oldest entry the outputs have not
// acknowledged (or the child's floor, whichever is earlier): a restarted
// child, or the next daemon, reads again from there, so nothing
// unacknowledged is lost. Acknowledgements may arrive in any order; an
// entry leaves custody only once it and every entry before it were
// acknowledged.
//
// Threads: the feed runs one task (and per run a relay and a watcher); the
// inputs' Next run on their pipelines' read tasks; acknowledgements come
// from the outputs' tasks. The two queues are the only hand-over.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/childproc/childproc.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/state.h"
#include "pipeline/input/macos/unified_log_reader.h"

namespace quorvand::pipeline::input::macos {

// The running child as the feed sees it. closeStdin and signal may be
// called from any task; wait once, from the task that started it.
class helperProcess {
 public:
  virtual ~helperProcess() = default;
  // The write end of the child's standard input; -1 once closed.
  virtual int stdinFd() = 0;
  virtual void closeStdin() = 0;
  // Read ends of its standard output and error, open until destruction.
  virtual int stdoutFd() = 0;
  virtual int stderrFd() = 0;
  // Waits for the child to end; its exit ("exit status 1", "signal:
  // killed") as the error when it did not succeed.
  virtual core::Result<void> wait() = 0;
  // Sends sig, ignoring failures; never reaches a reaped child.
  virtual void signal(int sig) = 0;
};

using helperStarter = std::function<core::Result<std::unique_ptr<helperProcess>>(const core::Context&)>;

// Starts this program with the single argument `log-reader` and three
// pipes; the output pipes are given up 10 s after the process ended. The
// context is not tied to the child: the feed stops it itself.
core::Result<std::unique_ptr<helperProcess>> startHelper(const core::Context& ctx);

// startHelper for any program (tests point opts.Path at their own).
core::Result<std::unique_ptr<helperProcess>> startChildHelper(core::childproc::Options opts);

// One line of the child's output (without its newline): an entry, a count
// record and the floor, each optional; the decoder's message when the line
// is not such JSON.
core::Result<logWire> parseFeedLine(std::string_view line);

// An entry received from the child and not yet released.
struct custodyEntry {
  uint64_t seq = 0;
  int64_t at = 0;  // nanoseconds since the Unix epoch
  bool acked = false;
};

// The feed's custody of entries and what the resume point is made of:
// acked, floor, seq, handed and custody under one lock. Reached by the
// feed task, the read task of "macos-logs" and the outputs'
// acknowledgements.
class custodyBook {
 public:
  explicit custodyBook(core::Clock& clock) : clock_(clock) {}
  // A new entry at time at with the line's floor; its sequence number.
  uint64_t received(int64_t at, int64_t floor);
  void setFloor(int64_t floor);
  void setAcked(int64_t v);
  // The entry n became an event.
  void hand(uint64_t n);
  // The output acknowledged entry n; custody is released over the
  // acknowledged prefix only.
  void ack(uint64_t n);
  // Entries handed to the pipeline and not yet acknowledged.
  size_t pending() const;
  // The smallest value above 0 among acked, the custody's times and the
  // floor; 0 when none.
  int64_t resume() const;

 private:
  core::Clock& clock_;
  mutable std::mutex mu_;
  int64_t acked_ = 0;
  int64_t floor_ = 0;
  uint64_t seq_ = 0;
  uint64_t handed_ = 0;
  std::deque<custodyEntry> custody_;
};

struct LogsOptions {
  // Annotations of the log events; also the pipeline's default ones.
  EventAnnotations Annotations;
  // Source type of noise-sample events.
  std::string SamplesType;
  // Base fields of every event of both inputs (copied); may be null.
  std::shared_ptr<EventFields> Fields;
  // Build the "macos-log-counts" input.
  bool Counts = false;
  EventAnnotations CountsAnnotations;
  // Sent to the child; its Resume is replaced on every start.
  LogReaderConfig Reader;
  // Keeps the resume point; may be null.
  std::shared_ptr<macos::State> State;
  // Starts the child; startHelper when empty.
  helperStarter helper;
};

struct LogInputs {
  std::shared_ptr<Input> logs;
  std::shared_ptr<Input> counts;  // null without Counts
};

// Fails with "macos: the log input has no pack and no noise sampler".
// Nothing starts before the logs input's Initialize.
core::Result<LogInputs> NewLogInputs(LogsOptions o);

// NewLogInputs on the given clock (null: the real clock, which must
// outlive the inputs).
core::Result<LogInputs> newLogInputs(LogsOptions o, core::Clock* clock);

}  // namespace quorvand::pipeline::input::macos
