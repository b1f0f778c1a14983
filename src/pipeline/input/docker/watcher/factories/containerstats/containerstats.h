// The Docker container-stats factory ("stats"): one pipeline per running
// container, "container-stats-<id>", over the cgroup statistics input of
// that container, with the container's CPU and memory limits as metric
// values and its output, index and source from the stats routing and the
// container's labels.
//
//   auto f = containerstats::NewFactory(PipelineBuilder("stats").SetOutputBuilder(out), root, filter, fields,
//                                       10s, info, annotations, "docker", routing, outputs);
//   env.fileFactory(*f);   // planned per container by the Docker watcher
//
// A restart (a new pid) or changed limits replace the unit. Plan and Build
// run on the watcher's tasks, several at a time: the factory is read-only
// after construction and the gauge "docker_handlers(name=stats)" is atomic.
// Log lines go to "quorvand/pipeline/input/docker".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ini/values.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/info.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::core::metrics {
class Gauge;
}
namespace quorvand::pipeline {
struct Definition;
}
namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::docker::watcher::factories::containerstats {

// The limits of a container as the cgroup input reports them.
struct Limits {
  double CPULimitPercent = 0;
  double CPURequestPercent = 0;
  double MemoryLimit = 0;
  double MemoryRequest = 0;
};
Limits limitsOf(const client::ContainerInfo& c);

// "/user.slice/user-<uid>.slice/" for a rootless container, else "".
std::string withinOf(const client::ContainerInfo& c);

class factory final : public pipeline::watcher::Factory {
 public:
  factory(PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root, core::ini::Regex filter,
          const std::shared_ptr<EventFields>& fields, core::Duration interval, EventAnnotations annotations,
          std::string envType, MetricsRouting routing, std::shared_ptr<output::Factory> outputFactory);

  std::string Name() const override { return "stats"; }
  core::Result<std::vector<pipeline::watcher::Unit>> Plan(
      std::shared_ptr<const pipeline::watcher::Object> object) override;
  core::Result<std::shared_ptr<pipeline::watcher::Handler>> build(const client::ContainerInfo& c,
                                                                  const Definition& d);

  // ---- for tests ----
  // The input options build would use with the builder it settled on.
  struct prepared {
    PipelineBuilder Builder;
    system::cgroup::InputConfig Input;
  };
  prepared prepare(const client::ContainerInfo& c, const Definition& d) const;
  // How inputs are made (cgroup::NewInput by default).
  std::function<core::Result<std::shared_ptr<Input>>(system::cgroup::InputConfig)> newInput;

 private:
  const PipelineBuilder pipelineBuilder_;
  const std::shared_ptr<system::cgroup::Root> root_;
  const core::ini::Regex filter_;
  const std::shared_ptr<EventFields> fields_;
  const core::Duration interval_;
  const EventAnnotations annotations_;
  const std::string envType_;
  const MetricsRouting routing_;
  const std::shared_ptr<output::Factory> outputFactory_;
  core::metrics::Gauge* const mRate_;
};

// Never fails; the system information is not used.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root, core::ini::Regex filter,
    const std::shared_ptr<EventFields>& fields, core::Duration interval, std::shared_ptr<system::Info> info,
    EventAnnotations annotations, std::string envType, MetricsRouting routing,
    std::shared_ptr<output::Factory> outputFactory);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerstats
