// The pod and container statistics factory of the Kubernetes backend
// ("stats"). For every running pod of the node it plans one unit for the pod
// as a whole (key "pod") and one per live container (key: the container's
// name); each unit builds one pipeline over the control-group statistics
// input, which reads the pod's or container's control group and reports its
// readings beside the resource limits and requests.
//
//   auto f = podstats::NewFactory("kubernetes", tpl, root, podsRe, containersRe, fields, ann,
//                                 30s, info, "kubernetes", routing, outputs);
//   watcherConfig.Factories.push_back(*f);
//
// The factory is immutable after construction; Plan and the builds run on
// the object watcher's tasks, for many pods at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/ini/values.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::output {
class Factory;
}
namespace quorvand::pipeline::input::system {
class Info;
}

namespace quorvand::pipeline::input::kube::watcher::factories::podstats {

// Limits and requests of a pod: CPU in cores, memory in bytes.
struct PodResources {
  double LimitsCPU = 0;
  double RequestsCPU = 0;
  double LimitsMemory = 0;
  double RequestsMemory = 0;
};

// A container is live while its state is not "Terminated".
bool Live(const client::ContainerInfo& c);

// Deleted, finished ("Succeeded", "Failed"), or without a live container
// (a pod without containers included): nothing of it is sampled.
bool Stopped(const client::PodInfo& pod);

// Shared by the per-pod statistics factories (stats, net_stats,
// net_socket_table).
//
// Stopped pods (logged "no stats for stopped pod %s") and, when
// `hostNetworkToo`, pods on the host network (logged "ignoring pod on host
// network %s") are not sampled.
bool Unsampled(const client::PodInfo& pod, bool hostNetworkToo);
// The output a definition group names, if any.
std::optional<std::string> OutputOf(const pipeline::Leaf<std::string>& output);
// Each of source, type, index and host that `own` sets replaces `ann`'s.
void OverrideAnnotations(pipeline::EventAnnotations& ann, const pipeline::DefinitionEventAnnotations& own);
// Index, source and type expanded as templates over `fields`.
void ExpandAnnotations(pipeline::EventAnnotations& ann, const pipeline::EventFields& fields);

// Each value is the pod-level one when above 0. Otherwise requests are the
// sum over the live containers, and a limit is that sum only when every live
// container sets it: one unlimited container leaves the pod unlimited (0).
PodResources Resources(const client::PodInfo& pod);

// Makes the statistics input of a unit; cgroup::NewInput unless replaced.
using InputMaker = std::function<core::Result<std::shared_ptr<pipeline::Input>>(system::cgroup::InputConfig)>;

// Registers the gauge <product>_handlers(name=stats) and copies the base
// fields. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    const std::string& product, pipeline::PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root,
    core::ini::Regex podsFilter, core::ini::Regex containersFilter, const pipeline::EventFields* fields,
    pipeline::EventAnnotations annotations, core::Duration interval, std::shared_ptr<system::Info> systemInfo,
    const std::string& envType, pipeline::MetricsRouting routing, std::shared_ptr<pipeline::output::Factory> outputFactory,
    InputMaker newInput = {});

}  // namespace quorvand::pipeline::input::kube::watcher::factories::podstats
