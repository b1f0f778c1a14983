// The request metrics of a Kubernetes API client: four labelled families
// named after the client's metrics prefix ("<prefix>_http_client_requests",
// "_request_seconds", "_errors", "_watch_dropped_events").
//
//   auto m = api::newListClientMetrics(cfg.MetricsPrefix);
//   httpClient->SetOnRequest([m](const httpx::RequestInfo& i) { m->onHTTPRequest(i); });
//   m->recordError("list_page", "v1", "Pod", api::errorReason::kDecode);
//
// Requests are counted by the hook; the read and watch operations add the
// failures the HTTP layer cannot see. Two clients of one prefix share their
// series. Safe from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"

namespace quorvand::core::kubernetes::api {

// The reason label of the errors family.
namespace errorReason {
inline constexpr std::string_view kTransport = "transport";
inline constexpr std::string_view kHTTP4xx = "http_4xx";
inline constexpr std::string_view kHTTP5xx = "http_5xx";
inline constexpr std::string_view kDecode = "decode";
inline constexpr std::string_view kHandler = "handler";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kEarlyClose = "early_close";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kUnsupported = "unsupported";
}  // namespace errorReason

// "http_5xx", "http_4xx" or "transport" for an error of the HTTP client.
std::string_view classifyHTTPErr(const Error& err);

class listClientMetrics {
 public:
  explicit listClientMetrics(const std::string& prefix);

  // The request hook: counts and times one request that carries an "op"
  // label, and counts its failure. Requests without an op are not counted.
  void onHTTPRequest(const httpx::RequestInfo& info) const;
  // A measurement under (op, apiVersion, kind) started now; Done records it.
  metrics::Deferred recordRequestSeconds(std::string_view op, std::string_view apiVersion,
                                         std::string_view kind) const;
  void recordError(std::string_view op, std::string_view apiVersion, std::string_view kind,
                   std::string_view reason) const;
  void recordDrop(std::string_view apiVersion, std::string_view kind) const;
  void recordListSeconds(std::string_view apiVersion, std::string_view kind, Duration d) const;

 private:
  metrics::TimerVec requestSeconds_;
  metrics::CounterVec requests_;
  metrics::CounterVec errors_;
  metrics::CounterVec drops_;
};

std::shared_ptr<listClientMetrics> newListClientMetrics(const std::string& prefix);

}  // namespace quorvand::core::kubernetes::api
