// The own-metrics set-up: the one pipeline "prometheus-quorvand-metrics"
// that forwards the agent's metrics registry, every interval, to the output
// of [input.quorvand_metrics], routed like a Prometheus scrape.
//
//   auto closers = setupQuorvandMetrics(pipelineContext);   // "quorvand_metrics", order 100
//   if (!closers) return closers.error();
//
// Runs on the initializing task; the pipeline runs its own read task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configuration/general.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/metrics_routing.h"

namespace quorvand::environment {

// The closer of the started pipeline (order 100, "quorvand_metrics"), none
// when the section is absent or disabled, or the input's or the builder's
// error.
core::Result<std::vector<ContextClosable>> setupQuorvandMetrics(const PipelineContext& ctx);

// The metrics routing of a Prometheus section: its index type, metrics
// index and metrics output, fed through a blocking proxy when [general]
// `multioutput.async` is false, with the queue of multioutput.asyncBufferSize.
pipeline::MetricsRouting prometheusRouting(const configuration::GeneralConfig* general, const std::string& indexType,
                                           const std::string& metricsIndex, const std::string& metricsOutput);

// A copy of the base fields (none: empty) with the field "seed": a new
// 64-bit identifier, different for every call.
std::shared_ptr<pipeline::EventFields> seededFields(const std::shared_ptr<pipeline::EventFields>& base);

}  // namespace quorvand::environment
