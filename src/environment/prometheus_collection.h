// The Prometheus collection set-up: one static scrape watcher per
// [input.prometheus::<name>] section, and the records the Kubernetes backend
// and the verify command build pod-selector targets from.
//
//   auto closers = SetupPrometheusCollection(nullptr, nullptr, host, pipelineContext);
//   if (!closers) return closers.error();   // watchers already started are closed
//
// Outside Kubernetes (no client) only `endpoint` and `endpoint.<n>` targets
// are scraped. Runs on the initializing task; each watcher runs its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/inputs_stats.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"
#include "pipeline/input/prometheus/static_watcher.h"

namespace quorvand::environment {

// Starts the watchers in ascending section order; closers named after the
// sections at orders 100, 101, ...
core::Result<std::vector<ContextClosable>> SetupPrometheusCollection(
    std::shared_ptr<pipeline::input::prometheus::KubeClient> kube,
    const std::map<std::string, std::string>* nodeLabels, const std::string& defaultHost, const PipelineContext& ctx);

// The scrape configuration of one section. Does not fail.
pipeline::input::prometheus::StaticWatcherConfig PrometheusScrapeConfig(
    const std::string& name, const configuration::PrometheusConfig& section,
    std::shared_ptr<pipeline::input::prometheus::KubeClient> kube, const PipelineContext& ctx);

// The source of a section without `source`: `endpoint` without credentials,
// else "endpointSlice://<ref>", else "service://<ref>", else empty.
std::string prometheusDefaultSource(const configuration::PrometheusConfig& section,
                                    const pipeline::input::prometheus::Discovery& disc);

// The section has `podSelector` or a `podSelector.<n>` entry.
bool PrometheusHasPodSelector(const configuration::PrometheusConfig& section);
// The first key of the section that only works on Kubernetes, looked for in
// the order podSelector, endpointSlice, service, nodeSelector; empty when
// it uses none.
std::string PrometheusKubernetesOnlyKey(const configuration::PrometheusConfig& section);

// The pod-selector target of a section, or the reason it cannot be one.
core::Result<pipeline::input::kube::watcher::factories::prometheusdiscovery::Target> PrometheusPodTarget(
    const std::string& name, const configuration::PrometheusConfig& section);

}  // namespace quorvand::environment
