// The namespace, node, service and endpoint look-ups over the Kubernetes
// API client.
//
//   auto namespaces = http::NewListNamespace(reader, metadataConfig);
//   auto ns = namespaces->GetNamespace("shop");            // metadata-only GET
//   auto kube = http::NewKubeClient(reader);               // for Prometheus targets
//   std::string target = kube->GetService("web", "shop", 0, "metrics");   // "10.0.0.5:9090"
//
// Every request runs under a background context (the API client's own
// time-outs apply), or under the caller's for the namespace read that takes
// one; only a namespace read whose cacheTTL allows it is answered from a
// cache. GetService and GetEndpoints never fail: they warn and answer
// nothing. Safe from any task.
#pragma once

#include <memory>

#include "core/clock.h"
#include "pipeline/input/kube/client/lookups.h"
#include "pipeline/input/kube/metadata_config.h"
#include "pipeline/input/prometheus/static_watcher.h"

namespace quorvand::core::kubernetes::api {
class ReadClient;
}

namespace quorvand::pipeline::input::kube::client::http {

// The Accept value of a metadata-only GET.
inline constexpr std::string_view kPartialObjectMetadataAccept =
    "application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io";

// cacheTTL is the GET's CacheTTL: below 0 never answered from a cache, 0
// the reader's default (a caching reader's time-to-live).
std::shared_ptr<client::ListNamespace> NewListNamespace(std::shared_ptr<core::kubernetes::api::ReadClient> reader,
                                                        kube::MetadataConfig config,
                                                        core::Duration cacheTTL = core::Duration(-1));
std::shared_ptr<client::ListNode> NewListNode(std::shared_ptr<core::kubernetes::api::ReadClient> reader);
std::shared_ptr<prometheus::ListService> NewListService(std::shared_ptr<core::kubernetes::api::ReadClient> reader);
std::shared_ptr<prometheus::ListEndpoint> NewListEndpoint(std::shared_ptr<core::kubernetes::api::ReadClient> reader);
// Both of the above, as the static target watcher takes them.
std::shared_ptr<prometheus::KubeClient> NewKubeClient(std::shared_ptr<core::kubernetes::api::ReadClient> reader);

}  // namespace quorvand::pipeline::input::kube::client::http
