// Test doubles for the output packages' tests: an output that records what
// it is given (and can fail, block or offer a default metrics index), a
// builder over a ready output or an error, and an input that hands out
// scripted events and waits for their acknowledgements.
//
// Everything here is safe to use from the pipeline's tasks and the test at
// once; waits are bounded in real time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::output::testing {

// An event with a message and, when `acks` is given, a callback that adds
// one to it.
std::unique_ptr<Event> NewEvent(std::string_view message, std::atomic<int>* acks = nullptr);

class RecordingOutput : public pipeline::Output, public Closer {
 public:
  explicit RecordingOutput(std::string name) : name_(std::move(name)) {}

  void Flush(const Context& ctx, bool wait) override;
  core::Result<void> Initialize(const Context& ctx) override;
  std::string Name() const override { return name_; }
  // Records the event (and acknowledges it when AckOnPublish); waits while
  // blocked.
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override;
  core::Result<void> Close() override;

  // Set before use.
  std::optional<core::Error> initError;
  std::optional<core::Error> closeError;
  bool AckOnPublish = true;

  // Publishes wait (after counting as entered) until Unblock.
  void Block();
  void Unblock();
  // Waits until n publishes have begun; false when `bound` passed first.
  bool WaitEntered(int n, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits until n events have been recorded.
  bool WaitPublished(int n, std::chrono::milliseconds bound = std::chrono::seconds(10));

  // The events recorded, valid while the output lives.
  std::vector<const Event*> Events() const;
  int Published() const;
  int Flushes() const { return flushes_.load(); }
  int Initialized() const { return initialized_.load(); }
  int Closes() const { return closes_.load(); }
  // Publishes that arrived after the output was closed.
  int PublishedAfterClose() const { return afterClose_.load(); }
  // The output names of the contexts Initialize was called with.
  std::vector<std::string> InitNames() const;

 private:
  std::string name_;
  mutable std::mutex mu_;  // guards events_, blocked_, entered_, initNames_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<std::string> initNames_;
  bool blocked_ = false;
  int entered_ = 0;
  std::atomic<int> flushes_{0};
  std::atomic<int> initialized_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> afterClose_{0};
};

// A recording output that names a default metrics index.
class DefaultingOutput final : public RecordingOutput, public MetricsIndexDefaulter {
 public:
  DefaultingOutput(std::string name, std::string index) : RecordingOutput(std::move(name)), index_(std::move(index)) {}
  std::string DefaultMetricsIndex() override { return index_; }

 private:
  std::string index_;
};

// A builder that answers a ready output (or an error) and counts builds.
class FakeBuilder : public PipelineOutputBuilder {
 public:
  FakeBuilder(std::string name, std::shared_ptr<pipeline::Output> output)
      : name_(std::move(name)), output_(std::move(output)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string Name() const override { return name_; }

  std::optional<core::Error> buildError;
  int Builds() const { return builds_.load(); }

 private:
  std::string name_;
  std::shared_ptr<pipeline::Output> output_;
  std::atomic<int> builds_{0};
};

// A fake builder that names a default metrics index.
class DefaultingBuilder final : public FakeBuilder, public MetricsIndexDefaulter {
 public:
  DefaultingBuilder(std::string name, std::shared_ptr<pipeline::Output> output, std::string index)
      : FakeBuilder(std::move(name), std::move(output)), index_(std::move(index)) {}
  std::string DefaultMetricsIndex() override { return index_; }

 private:
  std::string index_;
};

// An input that waits for acknowledgements: hands out the events pushed,
// then ErrNoData; fully acknowledged when every event handed out was
// acknowledged.
class AckingInput final : public Input, public AckWaiter, public Closer {
 public:
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  std::string Name() const override { return "test-input"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override;
  bool IsFullyAcked() override { return acked_.load() == handed_.load(); }
  core::Result<void> Close() override;

  // Queues n events "line 0" ... with an acknowledgement callback each.
  void Push(int n);
  int Handed() const { return handed_.load(); }
  int Acked() const { return acked_.load(); }
  bool Closed() const { return closed_.load(); }
  // Waits until n events were acknowledged.
  bool WaitAcked(int n, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  std::mutex mu_;  // guards queue_, next_
  std::deque<std::unique_ptr<Event>> queue_;
  int next_ = 0;
  std::atomic<int> handed_{0};
  std::mutex ackMu_;  // with ackCv_, signals acknowledgements
  std::condition_variable ackCv_;
  std::atomic<int> acked_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace quorvand::pipeline::output::testing
