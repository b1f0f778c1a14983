// Fakes for the pipeline runtime's tests: a scripted input (with and without
// the acknowledgement roles), a pass-through processor that marks the events
// it sees, an output that acknowledges, holds or gives back what it gets, a
// journal of the stages' calls in the order they happened, and a capture of
// the package's log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::fakes {

// Calls of the stages, in the order they happened, from any thread.
class Journal {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  // Position of the first entry equal to `entry`, or -1.
  int IndexOf(const std::string& entry) const;
  int Count(const std::string& entry) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// The flags a stage saw on one call.
struct SeenFlags {
  bool Closing = false, Draining = false, Stopping = false, ReadOn = false;
  std::string OutputName;
};

// An event with a message (no acknowledgement).
std::unique_ptr<Event> NewEvent(std::string_view message);

// An input whose Next answers from a queue of events, then with `whenEmpty`
// (ErrNoData unless changed), or with `next` when that is set.
class FakeInput : public Input, public Closer {
 public:
  explicit FakeInput(Journal* journal = nullptr) : journal_(journal) { conf.Polling = std::chrono::seconds(1); }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  std::string Name() const override { return "fake-input"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override;
  core::Result<void> Close() override;

  void Push(std::unique_ptr<Event> event);
  int Calls() const { return calls_.load(); }
  std::vector<SeenFlags> Seen() const;

  // Set before the pipeline is built; polls every second unless changed.
  PipelineConfiguration conf;
  std::optional<core::Error> initError;
  std::optional<core::Error> closeError;
  // Answered when the queue is empty; nullopt answers with no event and no
  // error.
  std::optional<core::Error> whenEmpty = ErrNoData;
  // When set, answers every call instead of the queue (called on the read
  // task).
  std::function<core::Result<std::unique_ptr<Event>>(const Context&, int call)> next;

 protected:
  Journal* journal_;

 private:
  mutable std::mutex mu_;  // guards queue_, seen_, whenEmpty reads
  std::deque<std::unique_ptr<Event>> queue_;
  std::vector<SeenFlags> seen_;
  std::atomic<int> calls_{0};
};

// A FakeInput that waits for acknowledgements: MakeEvent gives each event an
// acknowledgement callback; it is fully acknowledged when every event made
// was acknowledged.
class AckingInput : public FakeInput, public AckWaiter, public AckPersister {
 public:
  explicit AckingInput(Journal* journal = nullptr) : FakeInput(journal) {}

  // An event of stream `ackID` that counts its acknowledgement.
  std::unique_ptr<Event> MakeEvent(std::string_view message, std::string ackID = "file-a");
  // MakeEvent and Push.
  void PushAcked(std::string_view message, std::string ackID = "file-a") { Push(MakeEvent(message, std::move(ackID))); }

  bool IsFullyAcked() override { return acked_->load() >= made_.load(); }
  void PersistAckState() override;

  int Acked() const { return acked_->load(); }
  int Made() const { return made_.load(); }

 private:
  std::atomic<int> made_{0};
  std::shared_ptr<std::atomic<int>> acked_ = std::make_shared<std::atomic<int>>(0);
};

// A per-event processor that appends its name and "," to the event's Writer
// and journals its close.
class MarkProcessor : public PipeProcessor, public Closer {
 public:
  explicit MarkProcessor(std::string name, Journal* journal = nullptr) : name_(std::move(name)), journal_(journal) {}
  std::string Name() const override { return name_; }
  void Process(const Context&, Event& event) override;
  core::Result<void> Close() override;

 private:
  std::string name_;
  Journal* journal_;
};

// PipeStream over a MarkProcessor.
std::shared_ptr<Pipe> MarkPipe(std::string name, Journal* journal = nullptr);

class FakeOutput : public Output, public Closer {
 public:
  enum class Mode { kAck, kHold, kRefuse };
  explicit FakeOutput(Journal* journal = nullptr, std::string name = "fake-output")
      : journal_(journal), name_(std::move(name)) {}

  void Flush(const Context& ctx, bool wait) override;
  core::Result<void> Initialize(const Context&) override;
  std::string Name() const override { return name_; }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override;
  core::Result<void> Close() override;

  void SetMode(Mode mode) { mode_.store(mode); }
  // Acknowledges, or gives back, every event held so far, in order.
  void AckHeld();
  void RefuseHeld();
  // Messages published, and the Writer marks of each event, in order.
  std::vector<std::string> Messages() const;
  std::vector<std::string> Marks() const;
  std::vector<SeenFlags> FlushFlags() const;
  int Published() const { return published_.load(); }
  // Waits (real time, bounded) until n events were published.
  bool WaitPublished(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  std::optional<core::Error> initError;

 private:
  Journal* journal_;
  std::string name_;
  std::atomic<Mode> mode_{Mode::kAck};
  mutable std::mutex mu_;  // guards the lists
  std::vector<std::string> messages_;
  std::vector<std::string> marks_;
  std::vector<SeenFlags> flushes_;
  std::vector<std::unique_ptr<Event>> held_;
  std::atomic<int> published_{0};
};

// Sends the leveled log lines to a temporary file while it lives, with the
// pipeline package at `level` (and everything else at info).
class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  // Lines containing `part`.
  std::vector<std::string> Lines(std::string_view part) const;
  int Count(std::string_view part) const { return static_cast<int>(Lines(part).size()); }
  // Waits (real time, bounded) until `n` lines contain `part`.
  bool WaitFor(std::string_view part, int n = 1, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  std::FILE* out_;
};

// Polls `done` every millisecond of real time, at most `bound`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10));

// Advances `clock` by `step` at a time, with a short real pause between
// steps so that sleepers can move on, until done() or `steps` ran out.
bool Drive(core::FakeClock& clock, const std::function<bool()>& done,
           core::Duration step = std::chrono::milliseconds(50), int steps = 20000,
           std::chrono::microseconds pause = std::chrono::microseconds(100));

}  // namespace quorvand::pipeline::fakes
