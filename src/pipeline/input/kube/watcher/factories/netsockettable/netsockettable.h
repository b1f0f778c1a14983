// The container socket-table factory of the Kubernetes backend
// ("net_socket_table"). For every container with a process id of a running
// pod that is not on the host network it plans one unit (key: the
// container's name) that reports the socket tables of the container's net
// directory, naming remote addresses through the shared IP resolver that
// the cluster-wide address watcher fills.
//
//   auto f = netsockettable::NewFactory("kubernetes", tpl, "/rootfs/proc", fields, ann, 30s,
//                                       false, resolver, outputs);
//
// The factory is immutable after construction; Plan and the builds run on
// the object watcher's tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::kube::watcher::factories::netsockettable {

// Makes the input of a unit; system::netsockettable::NewInput unless replaced.
using InputMaker =
    std::function<core::Result<std::shared_ptr<pipeline::Input>>(system::netsockettable::Config)>;

// Registers the gauge <product>_handlers(name=net_socket_table) and copies
// the base fields. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    const std::string& product, pipeline::PipelineBuilder pipelineBuilder, std::string procPath,
    const pipeline::EventFields* fields, pipeline::EventAnnotations annotations, core::Duration interval, bool group,
    std::shared_ptr<system::netsockettable::IPResolver> resolver,
    std::shared_ptr<pipeline::output::Factory> outputFactory, InputMaker newInput = {});

}  // namespace quorvand::pipeline::input::kube::watcher::factories::netsockettable
