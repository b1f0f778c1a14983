/*
 * Records request counts, durations, failures and dropped watch events for a Kubernetes API client
 * as labelled metric series. Completed HTTP requests arrive through onHTTPRequest, which feeds the
 * count, the timer and, on failure, the error family in one pass. The record methods write to one
 * family each and leave the request count alone, so callers can add outcomes that are not HTTP
 * requests of their own. All paths lower-case apiVersion and kind first, which keeps "Pod" and
 * "pod" in one series; op and reason are used as given.
 */
#include "core/kubernetes/api/metrics.h"

#include <algorithm>

namespace quorvand::core::kubernetes::api {

namespace {

constexpr std::string_view kRequestSecondsHelp =
    "Wall-clock duration of one Kubernetes API request (or paged List sequence), labelled by op / apiVersion / kind. "
    "The op=list bucket times each attempt to establish a full listing \u2014 the whole multi-page List, or a "
    "streamed list up to its initial-events-end bookmark (or wherever it ended); op=list_page times each underlying "
    "page request; op=list_stream and op=watch_list time opening a streamed list and a plain watch (to the response "
    "headers).";
constexpr std::string_view kRequestsHelp =
    "Kubernetes API requests issued, labelled by op / apiVersion / kind. Each Do() call increments exactly one "
    "bucket; multi-page Lists count once per page.";
constexpr std::string_view kErrorsHelp =
    "Kubernetes API request failures, classified by reason: transport (no HTTP response), http_4xx / http_5xx "
    "(server status), decode (response body parse), handler (caller-supplied callback returned error), gone "
    "(resourceVersion past compaction; smart watch re-lists), early_close (watch ended well before its "
    "timeoutSeconds \u2014 typically the apiserver terminating a client that stopped draining the stream), incomplete "
    "(op=list_stream: a streamed list ended before its initial-events-end bookmark; the listing was redone with a "
    "paged LIST), unsupported (op=list_stream: the server cannot stream lists of this resource; paged LISTs for an "
    "hour).";
constexpr std::string_view kDropsHelp =
    "Watch events dropped by the smart-watch publisher because a slow consumer left its buffer at the event-count or "
    "byte limit. The publisher never waits \u2014 stalling the reader gets the watch terminated server-side \u2014 so "
    "a drop means the buffer was genuinely full. Drops are flow-control (consumer too slow), distinct from errors (API "
    "failures).";

std::string lowerResource(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the map's own string, so it is valid only while the map is alive and
// unchanged. A missing key and an empty value both give an empty view, and callers cannot tell
// them apart.
std::string_view label(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// As finds a ResponseError inside wrapped errors too. The 500 test must come first, since 503 also
// passes the 400 test. A status below 400, such as 302, falls through to "transport" just like an
// error without a response.
std::string_view classifyHTTPErr(const Error& err) {
  if (const auto* re = As<httpx::ResponseError>(err)) {
    if (re->StatusCode >= 500) return errorReason::kHTTP5xx;
    if (re->StatusCode >= 400) return errorReason::kHTTP4xx;
  }
  return errorReason::kTransport;
}

// The label names listed here fix the order of the values in each WithLabels call below: op,
// apiVersion, kind and, for errors, reason. Reordering one side alone would file values under the
// wrong label.
listClientMetrics::listClientMetrics(const std::string& prefix)
    : requestSeconds_(metrics::Factory(prefix).NewTimerVec("http_client_request_seconds", kRequestSecondsHelp,
                                                           {"op", "apiVersion", "kind"})),
      requests_(metrics::Factory(prefix).NewCounterVec("http_client_requests", kRequestsHelp,
                                                       {"op", "apiVersion", "kind"})),
      errors_(metrics::Factory(prefix).NewCounterVec("http_client_errors", kErrorsHelp,
                                                     {"op", "apiVersion", "kind", "reason"})),
      drops_(metrics::Factory(prefix).NewCounterVec("http_client_watch_dropped_events", kDropsHelp,
                                                    {"apiVersion", "kind"})) {}

void listClientMetrics::onHTTPRequest(const httpx::RequestInfo& info) const {
  std::string_view op = label(info.Labels, "op");
  // Leaves before any WithLabels call, so a request without an op creates no series at all.
  if (op.empty()) return;
  std::string apiVersion = lowerResource(label(info.Labels, "apiVersion"));
  std::string kind = lowerResource(label(info.Labels, "kind"));
  requests_.WithLabels({op, apiVersion, kind})->Increment();
  requestSeconds_.WithLabels({op, apiVersion, kind})->Observe(info.Elapsed);
  // The failed request has already been counted and timed above, so errors are a subset of
  // requests here and a failure ratio can be taken per op.
  if (info.Err) errors_.WithLabels({op, apiVersion, kind, classifyHTTPErr(*info.Err)})->Increment();
}

// Only the timer family is touched: a measurement started here adds nothing to the request count.
metrics::Deferred listClientMetrics::recordRequestSeconds(std::string_view op, std::string_view apiVersion,
                                                          std::string_view kind) const {
  return requestSeconds_.WithLabels({op, lowerResource(apiVersion), lowerResource(kind)})->Start();
}

void listClientMetrics::recordError(std::string_view op, std::string_view apiVersion, std::string_view kind,
                                    std::string_view reason) const {
  errors_.WithLabels({op, lowerResource(apiVersion), lowerResource(kind), reason})->Increment();
}

void listClientMetrics::recordDrop(std::string_view apiVersion, std::string_view kind) const {
  drops_.WithLabels({lowerResource(apiVersion), lowerResource(kind)})->Increment();
}

// For a duration the caller has already measured. It lands in the timer family under the fixed op
// "list", beside the single requests timed by the hook, so a sum over all ops would count the same
// time more than once.
void listClientMetrics::recordListSeconds(std::string_view apiVersion, std::string_view kind, Duration d) const {
  requestSeconds_.WithLabels({"list", lowerResource(apiVersion), lowerResource(kind)})->Observe(d);
}

std::shared_ptr<listClientMetrics> newListClientMetrics(const std::string& prefix) {
  return std::make_shared<listClientMetrics>(prefix);
}

}  // namespace quorvand::core::kubernetes::api
