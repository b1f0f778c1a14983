// PipelineBuilder: how every set-up describes a pipeline (an input, pipes
// placed by order number, an output, a name) and starts it.
//
// A builder is an immutable value: every change returns a new builder and
// leaves the receiver as it was, so a set-up can prepare a template with the
// common pipes once and derive one builder per pipeline from it:
//
//   PipelineBuilder common = PipelineBuilder("common").AddPipeBuilderWithOrder(trim, -10);
//   auto running = common.Rename(name)
//                      .SetInput(input)
//                      .AddPipeWithOrder(parser, 50)
//                      .SetOutputBuilder(factory.Get(outputName))
//                      .Build();
//   if (!running) { ... log and decide ... }
//
// Pipes run by ascending order number (negative first); pipes of one order
// run in the order they were added; the process-wide pipes given to
// SetPipelineWidePipes run after all of them, closest to the output.
// Instances are shared between the builders derived from one another, so a
// pipe that must not be shared between pipelines is added as a builder.
//
// Builders are plain values for one task at a time; Build may run on many
// tasks at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline {

class PipelineBuilder {
 public:
  // An empty builder with a name, used in log lines and as the read task's
  // label.
  explicit PipelineBuilder(std::string name = {}) : name_(std::move(name)) {}

  // AddPipeWithOrder(pipe, 0) and AddPipeBuilderWithOrder(builder, 0).
  PipelineBuilder AddPipe(std::shared_ptr<Pipe> pipe) const { return AddPipeWithOrder(std::move(pipe), 0); }
  PipelineBuilder AddPipeBuilder(std::shared_ptr<PipeBuilder> builder) const {
    return AddPipeBuilderWithOrder(std::move(builder), 0);
  }
  // Appends to the pipes of `order`; the receiver keeps its pipes.
  PipelineBuilder AddPipeBuilderWithOrder(std::shared_ptr<PipeBuilder> builder, int order) const;
  PipelineBuilder AddPipeWithOrder(std::shared_ptr<Pipe> pipe, int order) const;

  // Constructs and initialises every stage (input, pipes by order,
  // pipeline-wide pipes, output), starts the read task and returns the
  // running pipeline. The first failing stage ends it with that stage's own
  // error (logged at debug level with the stage's place); the stages
  // already constructed are then closed, in reverse order. Building
  // without an input or an output is a fatal programming error.
  core::Result<std::unique_ptr<Pipeline>> Build() const;

  // The output builder's name when one is set, else the output's name, else
  // the empty text.
  std::string GetOutputName() const;
  // An output is set and its name is "devnull".
  bool IsOutputDevNull() const;

  PipelineBuilder Rename(std::string name) const;
  // Fatal when the builder already has an input.
  PipelineBuilder SetInput(std::shared_ptr<Input> input) const;
  PipelineBuilder SetInputBuilder(std::shared_ptr<PipelineInputBuilder> builder) const;
  // Both replace any output set before.
  PipelineBuilder SetOutput(std::shared_ptr<Output> output) const;
  PipelineBuilder SetOutputBuilder(std::shared_ptr<PipelineOutputBuilder> builder) const;

  // The clock of the pipelines built (back-off, settle window, deadlines);
  // the real clock unless set. Tests hand a core::FakeClock, which must
  // outlive the pipeline.
  PipelineBuilder WithClock(core::Clock& clock) const;

  const std::string& Name() const { return name_; }

 private:
  struct pipelineInput {
    std::shared_ptr<Input> instance;
    std::shared_ptr<PipelineInputBuilder> builder;
  };
  struct pipelinePipe {
    std::shared_ptr<Pipe> instance;
    std::shared_ptr<PipeBuilder> builder;
  };
  struct pipelineOutput {
    std::shared_ptr<Output> instance;
    std::shared_ptr<PipelineOutputBuilder> builder;
  };
  using pipeMap = std::map<int, std::vector<std::shared_ptr<const pipelinePipe>>>;

  PipelineBuilder withPipe(std::shared_ptr<const pipelinePipe> slot, int order) const;

  std::shared_ptr<const pipelineInput> input_;
  // Never changed in place: adding a pipe copies the map.
  std::shared_ptr<const pipeMap> pipes_;
  std::shared_ptr<const pipelineOutput> output_;
  std::string name_;
  core::Clock* clock_ = nullptr;
};

// Replaces the process-wide pipes that every pipeline built from now on
// gets after its ordered pipes (null entries are dropped). Pipelines already
// running keep theirs. Safe beside concurrent builds, which see the old or
// the new list whole.
void SetPipelineWidePipes(std::vector<std::shared_ptr<PipeBuilder>> builders);

// Turns a ready output into an output builder: Build returns it, Name is its
// name.
class NoOpPipelineOutputBuilder final : public PipelineOutputBuilder {
 public:
  explicit NoOpPipelineOutputBuilder(std::shared_ptr<pipeline::Output> output) : Output(std::move(output)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override { return Output; }
  std::string Name() const override { return Output->Name(); }

  std::shared_ptr<pipeline::Output> Output;
};

}  // namespace quorvand::pipeline
