// The Docker socket-table factory ("net_socket_table"): one pipeline per
// running container that has an address of its own,
// "container-net-socket-table-<id>", reporting the tcp, tcp6, udp and udp6
// tables of the container's network namespace (<proc>/<pid>/net).
//
//   auto f = netsockettable::NewFactory(PipelineBuilder("net-sock-table").SetOutputBuilder(out), "/proc",
//                                       fields, 30s, resolver, false, annotations, outputs,
//                                       {netsockettable::WithRootlessConfirm(confirm)});
//   env.fileFactory(*f);
//
// Each unit also names its container's addresses in the shared IP resolver
// ("container: web (0123456789ab)"), so that socket tables elsewhere can
// name their peers; it removes them when it closes, but only while they
// still carry its own name (an address a newer container took stays). A
// unit whose output is devnull still holds its names. A rootless engine's
// container names nothing (its user chose its addresses) and is read only
// through its pinned process directory once the confirmation function has
// accepted the process. Plan and Build run on the watcher's tasks; the
// factory is read-only after construction, the resolver is safe for
// concurrent use and the gauge "docker_handlers(name=net_socket_table)" is
// atomic.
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
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::docker::watcher::factories::netsockettable {

using netstats::ConfirmFunc;
using netstats::Option;
// Lets the factory read the socket tables of rootless containers, through
// their pinned process directory, once confirm accepts the process.
using netstats::WithRootlessConfirm;

// Registers the gauge and copies the fields; applies the options in order.
// Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::string procPath, const EventFields* fields, core::Duration interval,
    std::shared_ptr<system::netsockettable::IPResolver> resolver, bool group, EventAnnotations annotations,
    std::shared_ptr<output::Factory> outputFactory, const std::vector<Option>& options = {});

// "container: <name> (<the first 12 characters of the id>)".
std::string ownerName(const client::ContainerInfo& c);

// ---- for tests ----
// How the factory makes its inputs (system::netsockettable::NewInput
// unless set).
using InputMaker = std::function<core::Result<std::shared_ptr<Input>>(system::netsockettable::Config)>;
void setInputMaker(pipeline::watcher::Factory& f, InputMaker maker);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netsockettable
