// Step 3 of the Docker backend's Configure: the Docker events input in its
// own pipeline, "events-collector".
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "environment/section_annotations.h"
#include "pipeline/builder.h"
#include "pipeline/input/docker/events.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment::docker {

namespace devents = ::quorvand::pipeline::input::docker;

namespace { inline namespace QUORVAND_UNITY_ID {

core::log::Logger& logger() {
  // The reference is bound once, on the first call, and later calls reuse it without another
  // lookup by name.
  static core::log::Logger& l = core::log::ForName("quorvand/environment/docker");
  return l;
}

// The orders of the events pipeline's pipes and of its closer.
constexpr int kEventsPipeOrder = 200;
constexpr int kEventsCloserOrder = 100;

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Yields an empty list when the input is off, an error when the window, input or pipeline cannot
// be made, and one closable otherwise. ctx.Configuration must be set, as it is dereferenced at
// once.
core::Result<std::vector<ContextClosable>> Environment::setupDockerEvents(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  // 1.
  const auto& section = conf.InputDocker;
  // The null test on section has to come before its Type and Disabled are read. Being off counts
  // as success, so the caller gets no error to handle.
  if (!ctx.DockerClient || !section || section->Type.empty() || section->Disabled) {
    logger().Debug().Printf("docker events collection is disabled");
    return std::vector<ContextClosable>{};
  }
  // 2. A window must be positive: a negative timeout would end each window
  // at once and reopen it without pause.
  const core::Duration timeout = conf.GeneralDocker ? conf.GeneralDocker->Timeout : core::Duration::zero();
  // Whole-number arithmetic, multiplied before dividing to keep precision: 30 s gives 24 s, while
  // 1 ns gives 8 / 10 = 0 and is refused below.
  const core::Duration window(timeout.count() * 8 / 10);
  // A missing general docker section arrives here as zero and fails the same way.
  if (window <= core::Duration::zero()) return core::Fail("general docker configuration cannot have 0 timeout");
  // 3.
  const pipeline::EventAnnotations a = SectionAnnotations(ctx, section->Source, section->Type, section->Index);
  auto fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  // 4.
  auto input = devents::NewDockerEventsInput(fields, ctx.DockerClient, window,
                                             devents::SettingsEventsStore(ctx.Settings), a);
  if (!input) {
    logger().Debug().Printf("failed to create docker events input. {}", input.error().Message());
    return core::Fail(core::Error::WrapPrefix("failed to create docker events input. ", input.error()));
  }
  // 5.
  pipeline::PipelineBuilder b("events-collector");
  for (const auto& p : ctx.MessagePipes) b = b.AddPipeWithOrder(p, kEventsPipeOrder);
  if (ctx.OutputFactory) b = b.SetOutputBuilder(ctx.OutputFactory->Get(section->Output));
  auto built = b.SetInput(*input).Build();
  if (!built) {
    logger().Debug().Printf("failed to build docker events pipeline. {}", built.error().Message());
    return core::Fail(built.error());
  }
  // 6.
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  // The closable shares ownership of the pipeline, which therefore lives on after the local p is
  // gone.
  return std::vector<ContextClosable>{ContextClosable{kEventsCloserOrder, "docker-events", p}};
}

}  // namespace quorvand::environment::docker
