// Step 4 of the Docker backend's Configure: one Engine API objects input
// per [input.docker_api::<name>] section, each in its own pipeline.
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "pipeline/builder.h"
#include "pipeline/input/docker/api_objects.h"
#include "pipeline/input/docker/swarm.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment::docker {

namespace dinput = ::quorvand::pipeline::input::docker;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/docker");
  return l;
}

// The message pipes get order 200 in each section's pipeline, while 100 goes into the returned
// closer and plays no part inside the pipeline.
constexpr int kMessagePipesOrder = 200;
constexpr int kCollectorOrder = 100;
// The section name is appended, so sections keep separate entries in the settings store: section
// "tasks" uses "dockerapi.swarmtasks.seen.tasks".
constexpr std::string_view kSwarmTasksKey = "dockerapi.swarmtasks.seen.";

}  // namespace

// A null configuration gives an empty list, not an error. Null and disabled sections are skipped
// before anything is built for them. On success the caller owns the pipelines through the returned
// closers and has to close them.
core::Result<std::vector<ContextClosable>> Environment::setupDockerAPI(const SystemContext& ctx) {
  std::vector<ContextClosable> closers;
  if (!ctx.Configuration) return closers;
  const configuration::Configuration& conf = *ctx.Configuration;
  const std::string environment = conf.General ? conf.General->Environment : "";

  for (const auto& [name, sectionPtr] : conf.InputDockerApi) {
    // 1.
    if (!sectionPtr || sectionPtr->Disabled) continue;
    const configuration::InputDockerAPIConfig& section = *sectionPtr;

    // 2, 3.
    pipeline::EventAnnotations annotations;
    // A configured source wins. Otherwise it is joined from the environment and the section name:
    // "docker" and "containers" give "/docker/containers".
    annotations.Source = section.Source.empty() ? dinput::joinPath({"/", environment, name}) : section.Source;
    annotations.Type = section.Type;
    annotations.Index = section.Index;
    annotations.Host = ctx.Annotations.Host;
    // A clone gives each input its own field set, so a change to one does not reach the shared
    // base fields or another section.
    auto fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();

    // 4, 5.
    auto input = dinput::NewDockerAPIObjectsInput(
        fields, ctx.DockerClient, annotations, name, section.Interval, section.APIVersion, section.Path, section.Query,
        section.ListPath, section.InspectPath, section.SwarmRole, section.SwarmTasks,
        dinput::settingsTasksStore(ctx.Settings), std::string(kSwarmTasksKey) + name);

    // 6.
    const std::string pipelineName = name + "-collector";
    pipeline::PipelineBuilder b(pipelineName);
    for (const auto& p : ctx.MessagePipes) b = b.AddPipeWithOrder(p, kMessagePipesOrder);
    b = b.SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(section.Output) : nullptr).SetInput(input);
    auto built = b.Build();
    if (!built) {
      logger().Debug().Printf("failed to create the {} pipeline. {}", pipelineName, built.error().Message());
      // What was built for earlier sections does not outlive the error.
      for (auto& c : closers) (void)c.Closer->Close();
      return core::Fail(built.error());
    }
    // 7.
    std::shared_ptr<pipeline::Closer> closer(std::move(*built));
    // Ownership moves from the build result into the closer here. From now on a failure in a later
    // section closes this pipeline through the loop above.
    closers.push_back(ContextClosable{kCollectorOrder, pipelineName, closer});
  }
  return closers;
}

}  // namespace quorvand::environment::docker
