/*
 * Assembles a pipeline from an input, ordered pipes and an output, each given as an instance or as
 * a builder. The setters return changed copies, so a partly configured builder can be shared and
 * extended in several directions. Build obtains the input first, since its configuration is needed
 * to initialize the pipes, then the pipes and the output, and starts the running pipeline. A guard
 * closes what was obtained if a step fails. The process-wide list of extra pipes is shared by all
 * builds and read under a lock.
 */
#include "pipeline/builder.h"

#include <shared_mutex>

#include "core/log/logger.h"
#include "pipeline/running_pipeline.h"

namespace quorvand::pipeline {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

struct pipelineWideState {
  std::shared_mutex mu;  // guards builders
  std::vector<std::shared_ptr<PipeBuilder>> builders;
};

pipelineWideState& pipelineWide() {
  // Never deleted, so a build running during process exit cannot find the mutex or the list
  // destroyed.
  static pipelineWideState* s = new pipelineWideState();  // lives for the process
  return *s;
}

// The stages obtained so far, closed in reverse order when a later stage
// fails, so that a failed build leaves nothing open behind it.
struct builtStages {
  std::shared_ptr<Input> input;
  std::vector<std::shared_ptr<Pipe>> pipes;
  std::shared_ptr<Output> output;
  // Set once the stages are passed on; from then on the destructor must not close them.
  bool handedOver = false;

  // Closes output, then pipes from last to first, then input. Stages that do not implement Closer
  // are just released. A failed close is only logged, so the remaining stages are still closed and
  // the build's own error is the one returned.
  ~builtStages() {
    if (handedOver) return;
    if (output) {
      if (auto* c = dynamic_cast<Closer*>(output.get())) {
        if (auto r = c->Close(); !r) logger().Debug().Printf("failed to close output. {}", r.error().Message());
      }
    }
    for (auto it = pipes.rbegin(); it != pipes.rend(); ++it) {
      if (auto* c = dynamic_cast<Closer*>(it->get())) {
        if (auto r = c->Close(); !r) logger().Debug().Printf("failed to close pipe. {}", r.error().Message());
      }
    }
    if (input) {
      if (auto* c = dynamic_cast<Closer*>(input.get())) {
        if (auto r = c->Close(); !r) logger().Debug().Printf("failed to close input. {}", r.error().Message());
      }
    }
  }
};

}  // namespace

// Appends one slot to the list for its order number. The slots themselves are shared between
// copies, which works because they are const.
PipelineBuilder PipelineBuilder::withPipe(std::shared_ptr<const pipelinePipe> slot, int order) const {
  // A new map whose lists are copies: the receiver and every builder derived
  // from it keep their pipes.
  auto pipes = pipes_ ? std::make_shared<pipeMap>(*pipes_) : std::make_shared<pipeMap>();
  (*pipes)[order].push_back(std::move(slot));
  // Copying the builder is cheap: the pipe map, input and output are held by pointer, and just the
  // pointer that changes is replaced.
  PipelineBuilder b = *this;
  b.pipes_ = std::move(pipes);
  return b;
}

PipelineBuilder PipelineBuilder::AddPipeBuilderWithOrder(std::shared_ptr<PipeBuilder> builder, int order) const {
  // The builder is called on each Build, so every pipeline gets what that call returns. A pipe
  // added as an instance is reused by each Build instead.
  return withPipe(std::make_shared<const pipelinePipe>(pipelinePipe{nullptr, std::move(builder)}), order);
}

PipelineBuilder PipelineBuilder::AddPipeWithOrder(std::shared_ptr<Pipe> pipe, int order) const {
  return withPipe(std::make_shared<const pipelinePipe>(pipelinePipe{std::move(pipe), nullptr}), order);
}

// Asks the builder or instance for its name without building anything; empty when no output is
// set. Build uses it to label its context before the output exists.
std::string PipelineBuilder::GetOutputName() const {
  if (!output_) return {};
  if (output_->builder) return output_->builder->Name();
  if (output_->instance) return output_->instance->Name();
  return {};
}

bool PipelineBuilder::IsOutputDevNull() const { return output_ && GetOutputName() == "devnull"; }

PipelineBuilder PipelineBuilder::Rename(std::string name) const {
  PipelineBuilder b = *this;
  b.name_ = std::move(name);
  return b;
}

PipelineBuilder PipelineBuilder::SetInput(std::shared_ptr<Input> input) const {
  if (input_) logger().Fatal().Printf("internal: pipelineBuilder: SetInput called after input was already set");
  PipelineBuilder b = *this;
  b.input_ = std::make_shared<const pipelineInput>(pipelineInput{std::move(input), nullptr});
  return b;
}

PipelineBuilder PipelineBuilder::SetInputBuilder(std::shared_ptr<PipelineInputBuilder> builder) const {
  PipelineBuilder b = *this;
  // Replaces the whole slot, so an instance set earlier is dropped and cannot win over the builder
  // in Build.
  b.input_ = std::make_shared<const pipelineInput>(pipelineInput{nullptr, std::move(builder)});
  return b;
}

PipelineBuilder PipelineBuilder::SetOutput(std::shared_ptr<Output> output) const {
  PipelineBuilder b = *this;
  b.output_ = std::make_shared<const pipelineOutput>(pipelineOutput{std::move(output), nullptr});
  return b;
}

PipelineBuilder PipelineBuilder::SetOutputBuilder(std::shared_ptr<PipelineOutputBuilder> builder) const {
  PipelineBuilder b = *this;
  b.output_ = std::make_shared<const pipelineOutput>(pipelineOutput{nullptr, std::move(builder)});
  return b;
}

PipelineBuilder PipelineBuilder::WithClock(core::Clock& clock) const {
  PipelineBuilder b = *this;
  // Only the address is kept, so the clock must outlive this builder, its copies and the pipelines
  // built from them.
  b.clock_ = &clock;
  return b;
}

// Returns the started pipeline or the error of the first step that failed. On failure the guard
// also closes stages supplied as instances, so those should not be assumed usable for another
// attempt.
core::Result<std::unique_ptr<Pipeline>> PipelineBuilder::Build() const {
  if (!input_) logger().Fatal().Printf("internal: pipelineBuilder: Build called without input set");
  if (!output_) logger().Fatal().Printf("internal: pipelineBuilder: Build called without output set");
  const auto& debug = logger().Debug();

  Context buildCtx(core::Background(), GetOutputName());
  builtStages built;

  // The input.
  core::Result<std::shared_ptr<Input>> input = input_->instance ? core::Result<std::shared_ptr<Input>>(input_->instance)
                                               : input_->builder ? input_->builder->Build()
                                                                 : core::Fail("input is not set");
  if (!input) {
    debug.Printf("{} - failed to construct input", name_);
    return core::Fail(input.error());
  }
  // Stored before Initialize, so that an input whose initialization fails is closed as well.
  built.input = *input;
  auto conf = built.input->Initialize(buildCtx);
  if (!conf) {
    debug.Printf("{} - failed to get input stream", name_);
    return core::Fail(conf.error());
  }
  // An input that answers without a configuration gets the defaults rather
  // than a pipeline that cannot read its polling settings.
  if (!*conf) *conf = std::make_shared<const PipelineConfiguration>();

  // The ordered pipes: ascending order numbers, insertion order within one.
  if (pipes_) {
    // With pipes A at order 5, B at 1 and C at 5, the events meet B, A, C.
    for (const auto& [order, slots] : *pipes_) {
      for (size_t i = 0; i < slots.size(); ++i) {
        const pipelinePipe& slot = *slots[i];
        core::Result<std::shared_ptr<Pipe>> pipe = slot.instance  ? core::Result<std::shared_ptr<Pipe>>(slot.instance)
                                                   : slot.builder ? slot.builder->Build()
                                                                  : core::Fail("pipe is not set");
        if (!pipe) {
          debug.Printf("{} - failed to construct pipe {} (order {})", name_, i, order);
          return core::Fail(pipe.error());
        }
        // Handed to the guard before Initialize, for the same reason as the input.
        built.pipes.push_back(*pipe);
        if (auto r = (*pipe)->Initialize(buildCtx, *conf); !r) {
          debug.Printf("{} - failed to stream to pipe {} (order {}) - {}", name_, i, order, (*pipe)->Name());
          return core::Fail(r.error());
        }
      }
    }
  }

  // The output.
  core::Result<std::shared_ptr<Output>> output = output_->instance
                                                     ? core::Result<std::shared_ptr<Output>>(output_->instance)
                                                 : output_->builder ? output_->builder->Build()
                                                                    : core::Fail("output is not set");
  if (!output) {
    debug.Printf("{} - failed to construct output", name_);
    return core::Fail(output.error());
  }
  // The output is constructed here but initialized only after the pipeline-wide pipes, because
  // those may need to see it while they are being built.
  built.output = *output;

  // The pipeline-wide pipes, after every ordered pipe.
  std::vector<std::shared_ptr<PipeBuilder>> wide;
  {
    // Copies the list and releases the lock before any builder runs. A slow build then does not
    // block SetPipelineWidePipes, and a change made meanwhile affects later builds only.
    std::shared_lock lock(pipelineWide().mu);
    wide = pipelineWide().builders;
  }
  for (size_t i = 0; i < wide.size(); ++i) {
    core::Result<std::shared_ptr<Pipe>> pipe = core::Fail("pipe is not set");
    // A builder that is output-aware gets the output object itself; the others build without
    // knowing it.
    if (auto* aware = dynamic_cast<OutputAwareBuilder*>(wide[i].get())) {
      pipe = aware->BuildFor(*output);
    } else {
      pipe = wide[i]->Build();
    }
    if (!pipe) {
      debug.Printf("{} - failed to construct pipeline-wide pipe {}", name_, i);
      return core::Fail(pipe.error());
    }
    built.pipes.push_back(*pipe);
    if (auto r = (*pipe)->Initialize(buildCtx, *conf); !r) {
      debug.Printf("{} - failed to initialize pipeline-wide pipe {} - {}", name_, i, (*pipe)->Name());
      return core::Fail(r.error());
    }
  }

  // Comes last, so the output is not initialized unless every pipe was.
  if (auto r = (*output)->Initialize(buildCtx); !r) {
    debug.Printf("{} - failed to stream to output", name_);
    return core::Fail(r.error());
  }

  RunningPipeline::Stages stages;
  stages.name = name_;
  stages.input = built.input;
  stages.conf = *conf;
  // Copies ordered pipes first, then pipeline-wide ones, in the order they were initialized.
  stages.pipes = built.pipes;
  stages.output = built.output;
  stages.clock = clock_;
  // From here the stages belong to the running pipeline, and closing them on return would break
  // it.
  built.handedOver = true;

  auto running = std::make_unique<RunningPipeline>(std::move(stages));
  running->start();
  // Reached only after a successful start call, so failed builds are not counted.
  PipelinesNum()->Increment();
  return std::unique_ptr<Pipeline>(std::move(running));
}

// Replaces the whole list; an empty one removes all pipeline-wide pipes. Pipelines already built
// keep theirs.
void SetPipelineWidePipes(std::vector<std::shared_ptr<PipeBuilder>> builders) {
  std::vector<std::shared_ptr<PipeBuilder>> list;
  list.reserve(builders.size());
  for (auto& b : builders) {
    // Null entries are dropped here because Build calls each builder without checking it.
    if (b) list.push_back(std::move(b));
  }
  // The new list is prepared beforehand, so the exclusive lock covers just the move and the
  // release of the old list.
  std::unique_lock lock(pipelineWide().mu);
  pipelineWide().builders = std::move(list);
}

}  // namespace quorvand::pipeline
