// Weighted output threads: the "weighted" threads algorithm of a configured
// output. Each new pipeline gets the thread that carried the fewest message
// bytes during the last minute (ties to the thread earliest in the list),
// and keeps it for its life.
//
//   auto b = weighted::NewWeightedThreadsBuilder("splunk", threads);
//   factory->Register("splunk", b);
//   ...
//   b->Close();   // at the shutdown order of the outputs: closes the threads
//
// Each thread is wrapped (NewWeightedOutput) so that every Publish offers
// the length of the event's message to the thread's counting task through a
// queue of 60 without waiting (a full queue loses the weight, never the
// event); the task adds it to a one-minute window of 60 one-second buckets.
// Build hands the chosen thread out in a nopCloser, so closing a pipeline
// leaves the shared thread open.
//
// Publish, Weight and Build are safe from any number of tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/task.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::output::weighted {

// Capacity of a thread's weight queue, and the seconds of its window.
inline constexpr size_t kWeightQueue = 60;
inline constexpr int kWindowSeconds = 60;

// The current time in whole seconds since the Unix epoch.
using TimeFunc = std::function<int64_t()>;

// One weighted thread. Also a Closer: Close stops the counting task and
// closes the thread when it is a Closer.
class weightedOutput final : public WeightedOutput, public Closer {
 public:
  weightedOutput(std::shared_ptr<pipeline::Output> wrapped, TimeFunc timeFunc);
  ~weightedOutput() override;

  void Flush(const Context& ctx, bool wait) override { wrapped_->Flush(ctx, wait); }
  core::Result<void> Initialize(const Context& ctx) override { return wrapped_->Initialize(ctx); }
  std::string Name() const override { return wrapped_->Name(); }
  // Offers the message length to the counting task, then publishes.
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override;
  // The message bytes counted in the last 60 seconds.
  int64_t Weight() override;
  core::Result<void> Close() override;

  const std::shared_ptr<pipeline::Output>& Wrapped() const { return wrapped_; }

 private:
  void count(const core::Context& ctx);
  // Clears the buckets of the seconds since the last counted weight up to
  // `now`; true when anything was aged. Under m_.
  bool cleanIfRequired(int64_t now);
  void recalculate();

  std::shared_ptr<pipeline::Output> wrapped_;
  core::Channel<int64_t> weightChan_{kWeightQueue};
  std::mutex m_;  // guards weights_, lastWeightTimestamp_, weight_
  std::array<int64_t, kWindowSeconds> weights_{};
  int64_t lastWeightTimestamp_ = 0;
  int64_t weight_ = 0;
  TimeFunc timeFunc_;
  core::Task counting_;
};

// Wraps one thread and starts its counting task. `timeFunc` defaults to
// the wall clock.
std::shared_ptr<weightedOutput> NewWeightedOutput(std::shared_ptr<pipeline::Output> o, TimeFunc timeFunc = {});

// The weighted threads builder. Build answers the lightest thread in a
// nopCloser (fails only without threads); Close closes the threads in list
// order and answers the first failure at once (later threads stay open).
class builder final : public PipelineOutputBuilder, public Closer {
 public:
  builder(std::string name, std::vector<std::shared_ptr<WeightedOutput>> outputs)
      : name_(std::move(name)), outputs_(std::move(outputs)) {}

  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string Name() const override { return name_; }
  core::Result<void> Close() override;

  const std::vector<std::shared_ptr<WeightedOutput>>& Outputs() const { return outputs_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<WeightedOutput>> outputs_;
  std::mutex m_;  // serialises builds
};

// Wraps each output with NewWeightedOutput, in order.
std::shared_ptr<builder> NewWeightedThreadsBuilder(std::string name,
                                                   std::vector<std::shared_ptr<pipeline::Output>> outputs,
                                                   TimeFunc timeFunc = {});

}  // namespace quorvand::pipeline::output::weighted
