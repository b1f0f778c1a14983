// The pod network statistics factory of the Kubernetes backend
// ("net_stats"). For every running pod that is not on the host network it
// plans one unit (key "pod") that reads the interface counters of the pod's
// network namespace through the process of one of its containers: the one
// with a process id whose name sorts first.
//
//   auto f = netstats::NewFactory("kubernetes", tpl, "/rootfs/proc", fields, ann, 30s,
//                                 "kubernetes", routing, outputs);
//
// A pod that starts while the agent runs has its first reading counted from
// zero, so the traffic of its first interval is not lost; the factory
// remembers which pods it handed that out to (the claim), for one interval
// after each pod's start, so that a rebuilt unit does not count it twice.
// Plan and the builds run on the object watcher's tasks; the claims are
// guarded by the factory's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/system/netstats/netstats.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::kube::watcher::factories::netstats {

// Makes the input of a unit; system::netstats::NewInput unless replaced.
using InputMaker =
    std::function<core::Result<std::shared_ptr<pipeline::Input>>(system::netstats::Config)>;

// Registers the gauge <product>_handlers(name=net_stats), copies the base
// fields and notes the start time on `clock` (null: the real clock; a
// given clock must outlive the factory).
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    const std::string& product, pipeline::PipelineBuilder pipelineBuilder, std::string procPath,
    const pipeline::EventFields* fields, pipeline::EventAnnotations annotations, core::Duration interval,
    const std::string& envType, pipeline::MetricsRouting routing, std::shared_ptr<pipeline::output::Factory> outputFactory,
    core::Clock* clock = nullptr, InputMaker newInput = {});

}  // namespace quorvand::pipeline::input::kube::watcher::factories::netstats
