// The own-metrics input: once per interval it writes the agent's metrics
// registry as Prometheus text into memory, parses it (the stream "self")
// and turns the samples into events and/or metric events, like a scrape
// without HTTP.
//
//   auto in = NewQuorvandMetricsInput(300s, fields, whitelist, blacklist, annotations, routing);
//   builder.SetInput(*in)...
//
// The events carry source type "prometheus" and source "quorvand_metrics"
// unless the annotations name others. The input is a Closer; see
// cycle_input.h for its threads.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "pipeline/contracts.h"
#include "pipeline/metrics_routing.h"

namespace re2 {
class RE2;
}

namespace quorvand::pipeline::input::prometheus {

using NamedPatterns = std::map<std::string, std::shared_ptr<const re2::RE2>>;

// The input over `registry` (the process registry when null). Fails with
// "failed to compile whitelist. %s" or "failed to compile blacklist. %s"
// when the combined patterns do not compile.
core::Result<std::shared_ptr<Input>> NewQuorvandMetricsInput(
    core::Duration interval, const std::shared_ptr<EventFields>& fields, const NamedPatterns& whitelist,
    const NamedPatterns& blacklist, EventAnnotations annotations, const MetricsRouting& routing,
    core::metrics::Registry* registry = nullptr, core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::input::prometheus
