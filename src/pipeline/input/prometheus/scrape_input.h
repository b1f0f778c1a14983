// The scrape input: one Prometheus endpoint scraped over HTTP once per
// interval, its answer turned into events by a sample emitter.
//
//   auto in = NewPrometheusInput(client, url, 60s, fields, withHelp, white, black, skipZero, annotations, routing);
//   builder.SetInput(in)...
//
// A scrape that fails (request, body buffering, body reader) is counted in
// "prometheus_parser_errors" and returns ErrNoData, so the pipeline tries
// again after one polling interval; the first failure in a row is logged at
// debug, later ones at warn, and an answer after two or more failures at
// info. URLs reach logs, labels and errors only without credentials. The
// input is a Closer; see cycle_input.h for its threads.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "core/httpx/url.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/input/prometheus/body_budget.h"
#include "pipeline/metrics_routing.h"

namespace quorvand::pipeline::input::prometheus {

// A scrape's body takes room in the process's body budget (see
// body_budget.h) as its bytes arrive, and gives it back once the body is
// read and its samples are handed on, or when its output has taken nothing
// for a while as others wait for room (the rest of that scrape is then
// dropped, told at WARN). A scrape that waited for room past its interval
// is told at WARN (limited).

// The client is shared with the caller (the target's watcher); requests
// set only the URL, so the client's headers, timeout, TLS and status
// check apply.
std::shared_ptr<Input> NewPrometheusInput(std::shared_ptr<core::httpx::ClientBase> client, core::httpx::URL url,
                                          core::Duration interval, const std::shared_ptr<EventFields>& fields,
                                          bool withHelp, core::regexpx::Regexp whitelist,
                                          core::regexpx::Regexp blacklist, core::regexpx::Regexp skipZero,
                                          EventAnnotations annotations, const MetricsRouting& routing,
                                          core::Clock& clock = core::RealClock(),
                                          BodyBudget& budget = ScrapeBodyBudget());

}  // namespace quorvand::pipeline::input::prometheus
