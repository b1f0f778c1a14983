// The Docker network-statistics factory ("net_stats"): one pipeline per
// running container that has an address of its own,
// "container-netstats-<id>", sampling the interface counters of the
// container's network namespace from <proc>/<pid>/net/dev.
//
//   auto f = netstats::NewFactory(PipelineBuilder("netstats").SetOutputBuilder(out), "/proc", fields, 30s,
//                                 "docker", annotations, routing, outputs,
//                                 {netstats::WithRootlessConfirm(confirm)});
//   env.fileFactory(*f);   // planned per container by the Docker watcher
//
// A container on the host's network has no address of its own and gets no
// unit (the host inputs read that network). A rootless engine's container
// is read only through its pinned process directory, once the confirmation
// function has accepted the process. Plan and Build run on the watcher's
// tasks; the factory is read-only after construction and the gauge
// "docker_handlers(name=net_stats)" is atomic.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/watcher/factories/netstats/netunit.h"
#include "pipeline/input/system/netstats/netstats.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::docker::watcher::factories::netstats {

// Registers the gauge and copies the fields; applies the options in order.
// Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::string procPath, const EventFields* fields, core::Duration interval,
    std::string envType, EventAnnotations annotations, MetricsRouting routing,
    std::shared_ptr<output::Factory> outputFactory, const std::vector<Option>& options = {});

// ---- for tests ----
// How the factory makes its inputs (system::netstats::NewInput unless set).
using InputMaker = std::function<core::Result<std::shared_ptr<Input>>(system::netstats::Config)>;
void setInputMaker(pipeline::watcher::Factory& f, InputMaker maker);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netstats
