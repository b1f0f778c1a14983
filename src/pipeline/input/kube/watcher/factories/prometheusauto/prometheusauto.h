// The Prometheus auto factory of the Kubernetes backend ("prometheus_auto"):
// every Prometheus endpoint a pod declares in its own annotations becomes one
// scrape pipeline, rebuilt when the pod, its IP, node or network changes.
//
//   auto f = prometheusauto::NewFactory(tpl, "kubernetes", client, ttl, 10s, fieldsFor, ann, 60s, false,
//                                       routing, /*hostNetwork=*/true, authorization, outputs);
//   watcherConfig.Factories.push_back(f);
//
// A pod on the host's network is scraped only by the instance on the host's
// network, and a pod on the pod network only by one that is not. The scrape
// client never follows a redirect: a pod's answer must not send the agent,
// with the credentials it may carry, to another address.
//
// The factory is immutable; Plan and the units' builds may run on many
// tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/lookups.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output/factory.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusauto {

// The base fields of a record read on the named node.
using FieldsFunc = std::function<std::shared_ptr<pipeline::EventFields>(const std::string& nodeName)>;

struct Settings {
  pipeline::PipelineBuilder Template = pipeline::PipelineBuilder(std::string());
  std::string Product;
  // Node look-up by name; null scrapes without the node fields.
  std::shared_ptr<client::ListNode> Nodes;
  core::Duration Timeout{0};
  FieldsFunc DefaultFields;
  pipeline::EventAnnotations DefaultAnnotations;
  core::Duration DefaultInterval{0};
  bool DefaultIncludeHelp = false;
  pipeline::MetricsRouting DefaultRouting;
  bool HostNetwork = false;
  std::map<std::string, std::string> Authorization;
  std::shared_ptr<pipeline::output::Factory> OutputFactory;
};

// Registers the gauge <product>_handlers(name=prometheus). Never fails.
std::shared_ptr<pipeline::watcher::Factory> NewFactoryWith(Settings settings);

// The node look-up goes through the API client with a cache of
// `metadataTTL`.
std::shared_ptr<pipeline::watcher::Factory> NewFactory(
    pipeline::PipelineBuilder tpl, std::string product, const std::shared_ptr<core::kubernetes::api::Client>& client,
    core::Duration metadataTTL, core::Duration timeout, FieldsFunc defaultFields,
    pipeline::EventAnnotations defaultAnnotations, core::Duration defaultInterval, bool defaultIncludeHelp,
    pipeline::MetricsRouting defaultRouting, bool hostNetwork, std::map<std::string, std::string> authorization,
    std::shared_ptr<pipeline::output::Factory> outputFactory);

// "<scheme>://<ip>:<port><path>?<query>", an IPv6 address in brackets and
// the path with a leading slash.
std::string endpointURL(const std::string& scheme, const std::string& ip, int64_t port, const std::string& path,
                        const std::string& query);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusauto
