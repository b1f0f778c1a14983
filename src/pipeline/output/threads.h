// Output threads: a configured output that runs several independent copies
// of itself (threads) is registered with the factory as one builder that
// hands the threads out to the pipelines built from it.
//
//   std::vector<std::shared_ptr<pipeline::Output>> threads = ...;  // at least one
//   auto b = output::NewThreadsBuilder("splunk", threads);        // round robin
//   factory->Register("splunk", b);
//   ...
//   // at the shutdown order of the outputs:
//   dynamic_cast<pipeline::Closer&>(*b).Close();
//
// Each Build hands out the next thread in rotation: with three threads the
// builds get threads 1, 2, 0, 1, ... (the first build gets the second
// thread); with one thread always that one. The thread comes wrapped in a
// nopCloser, so closing a pipeline never closes the thread it shares with
// other pipelines; the builder's Close closes the threads.
//
// Build is safe from any number of tasks at once; successive builds get
// successive threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/contracts.h"

namespace quorvand::pipeline::output {

// An output that passes Name, Initialize, Publish and Flush to a shared
// output and has no close operation (it is not a Closer).
class nopCloser final : public pipeline::Output {
 public:
  explicit nopCloser(std::shared_ptr<pipeline::Output> o) : o_(std::move(o)) {}

  void Flush(const Context& ctx, bool wait) override { o_->Flush(ctx, wait); }
  core::Result<void> Initialize(const Context& ctx) override { return o_->Initialize(ctx); }
  std::string Name() const override { return o_->Name(); }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override { o_->Publish(ctx, std::move(event)); }

  // The shared output.
  const std::shared_ptr<pipeline::Output>& Wrapped() const { return o_; }

 private:
  std::shared_ptr<pipeline::Output> o_;
};

// The round-robin threads builder. A Closer: Close closes the threads.
class builder final : public PipelineOutputBuilder, public Closer {
 public:
  builder(std::string name, std::vector<std::shared_ptr<pipeline::Output>> outputs)
      : name_(std::move(name)), outputs_(std::move(outputs)) {}

  // The next thread in rotation, wrapped in a nopCloser. Fails only for a
  // builder without threads.
  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string Name() const override { return name_; }
  // Closes the threads that are Closers, in list order. The first failure
  // is answered at once and the later threads stay open.
  core::Result<void> Close() override;

  const std::vector<std::shared_ptr<pipeline::Output>>& Outputs() const { return outputs_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<pipeline::Output>> outputs_;
  std::mutex m_;  // guards next_
  // The index handed out last.
  int next_ = 0;
};

// A threads builder named `name` over `outputs` (one per thread, at least
// one).
std::shared_ptr<builder> NewThreadsBuilder(std::string name, std::vector<std::shared_ptr<pipeline::Output>> outputs);

// Closes the threads of a threads builder (round robin or weighted): each
// Closer in list order, stopping at the first failure. Logs "closing
// builder" at debug level first.
core::Result<void> closeThreads(const std::vector<std::shared_ptr<pipeline::Output>>& outputs);

}  // namespace quorvand::pipeline::output
