// The Docker Prometheus auto factory ("prometheus_auto"): every enabled
// Prometheus endpoint a container declares in its labels
// (quorvand.example/prometheus.<name>-port=9100, -path, -scheme, ...)
// becomes one scrape pipeline at the container's address.
//
//   auto f = prometheusauto::NewFactory(PipelineBuilder("prometheus-auto-metrics").SetOutputBuilder(out),
//                                       "docker", 10s, fields, annotations, 60s, false, routing,
//                                       {{"main", "Bearer ..."}}, outputs);
//   env.fileFactory(f);
//
// The units of a container are keyed by the endpoint names and sorted; any
// change of the container's labels or addresses replaces all of them. A
// container reached only through a Swarm ingress network, or run by a
// rootless engine, cannot be scraped from here: that is warned about once
// an hour per container. The scrape client never follows a redirect: a
// container's answer must not send the agent, with the credentials it may
// carry, elsewhere.
//
// The factory is read-only after construction (the warning limiter has its
// own lock); Plan and the builds may run on many tasks at once. Log lines
// go to "quorvand/pipeline/input/docker".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output/factory.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::input::docker::watcher::factories::prometheusauto {

// Registers the gauge <product>_handlers(name=prometheus), copies the
// fields and makes the warning limiter (on `clock`, which must outlive the
// factory). Never fails.
std::shared_ptr<pipeline::watcher::Factory> NewFactory(
    PipelineBuilder pipelineBuilder, std::string product, core::Duration timeout, const EventFields* fields,
    EventAnnotations annotations, core::Duration interval, bool includeHelp, MetricsRouting routing,
    std::map<std::string, std::string> authorization, std::shared_ptr<output::Factory> outputFactory,
    core::Clock& clock = core::RealClock());

// The routing a scrape uses once an endpoint's own routing keys have been
// checked against what the outputs can carry: events when they are not
// valid or the output cannot carry metrics-index records, warned about (at
// debug when the endpoint set indexType itself) as "prometheus routing of
// <who>: ...". May narrow `outputs` to the metrics route it settles on.
MetricsRouting checkedRouting(const std::string& who, const DefinitionPrometheus& def, MetricsRouting routing,
                              const PipelineBuilder& builder, std::shared_ptr<output::Factory>& outputs);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::prometheusauto
