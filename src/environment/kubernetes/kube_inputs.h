// The set-up of the Kubernetes backend's cluster-wide inputs: the events
// input ([input.kubernetes_events]) and one object-watch input per
// [input.kubernetes_watch::<name>] section. Each builds a running pipeline
// over the multi-output router (its events name their own outputs) and
// hands it back as a closer of order 100:
//
//   auto events = setupKubernetesEvents(ctx, client, metadata);   // "kubernetes-events"
//   auto watch = setupKubernetesWatch(ctx, client, metadata);     // "kubernetes-watch-<name>"
//
// A section that is off is no error (a debug line); the first failure ends
// the set-up with its error. Called from Configure on the start-up task.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "environment/context.h"
#include "pipeline/input/kube/metadata_config.h"

namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::environment::kubernetes {

core::Result<std::vector<ContextClosable>> setupKubernetesEvents(
    const SystemContext& ctx, std::shared_ptr<core::kubernetes::api::Client> client,
    const pipeline::input::kube::MetadataConfig& metadata);

core::Result<std::vector<ContextClosable>> setupKubernetesWatch(
    const SystemContext& ctx, std::shared_ptr<core::kubernetes::api::Client> client,
    const pipeline::input::kube::MetadataConfig& metadata);

}  // namespace quorvand::environment::kubernetes
