// The daemon's HTTP endpoints: health (/healthz), readiness (/readyz),
// metrics (/metrics/json, /metrics/prometheus) and, when switched on, the
// profiling paths, served by the HTTP server wrapper on the address that
// [general] httpServerBinding names.
//
// Each endpoint has a switch, [general] httpServerEndpoints.<name>, with a
// default: "health" and "ready" on, "metrics" and "pprof" off. The probe
// answers are "ok" (200) or "unhealthy" (503), a line feed, then one line
// per check of the probe's kind.
//
// startHTTPServer runs the server on a task of its own; its closer
// ("http-server", order 1000) shuts it down. A port that cannot be bound
// is logged and does not fail the start.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/health/health.h"
#include "core/httpx/server.h"
#include "environment/context.h"

namespace quorvand::environment {

// The switch defaults by endpoint name.
const std::map<std::string, bool>& httpEndpointDefaults();

// A server with the switched-on endpoints registered (GET only, 16384
// body bytes), over the given health registry and the process metrics
// registry.
core::Result<std::unique_ptr<core::httpx::server::Server>> NewServer(bool httpLog,
                                                                     const std::map<std::string, bool>& endpoints,
                                                                     core::health::Registry& health);

// Starts the server on `binding` (see the file comment). With an empty
// binding no server is started and no closer is returned.
core::Result<std::optional<ContextClosable>> startHTTPServer(const std::string& binding, bool httpLog,
                                                             const std::map<std::string, bool>& endpoints);

// The probe answer for one kind of health check.
void writeProbe(core::httpx::server::ResponseWriter& w, core::health::Registry& health, core::health::Kind kind);

}  // namespace quorvand::environment
