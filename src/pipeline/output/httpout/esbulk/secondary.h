// Re-routing of rejected events to the failed-events data stream: the
// engine's Secondary hook, which posts the failed-event records of one
// batch to "/<stream>/_bulk" and retries with the output's back-off until
// the stream takes them, refuses them for good (413, or an answer cut by
// the read bound), or the output closes.
//
//   hooks.Secondary = esbulk::NewSecondary({.Client = client, .GzipLevel = 6,
//                                           .Backoff = backoff, .Owner = "thread=0 "});
//
// The hook blocks the partition's sender while it retries. Records the
// stream rejects in turn are counted and logged, never re-routed again. The
// hook keeps no state between calls; safe from several partitions at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "pipeline/output/httpout/backoff.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/esbulk/response.h"

namespace quorvand::pipeline::output::httpout::esbulk {

struct SecondaryConfig {
  // Null: the package logger.
  const core::log::Logger* Log = nullptr;
  // The output's client (endpoints, headers, credentials).
  std::shared_ptr<core::httpx::Client> Client;
  // 0: the body is sent as it is; otherwise gzip at this level.
  int GzipLevel = 0;
  httpout::Backoff Backoff = httpout::NewBackoff(std::chrono::seconds(1), std::chrono::seconds(30));
  // The output thread's metric-label prefix ("owner" label).
  std::string Owner;
  // Keyed by the origin data stream; each optional.
  std::function<void(const std::string& origin, int retries, int64_t bytes, int64_t events)> OnDelivered;
  std::function<void(const std::string& origin, double seconds)> OnTook;
  std::function<void(const std::string& origin, int64_t failures)> OnItemFailures;
};

// True when the records were settled: taken by the stream, or refused for
// good (413, an unreadable answer cut by the read bound, a body that cannot
// be assembled), each of these logged with its loss tag. False when the
// output closes (or ctx ends) before the stream took them: the engine then
// leaves the batch unacknowledged, to be read again after a restart.
using SecondaryHook = std::function<bool(const core::Context&, const core::Signal&, const httpout::Secondary&)>;

// The engine's Secondary hook over `conf`.
SecondaryHook NewSecondary(SecondaryConfig conf);

// The body of a secondary post: the payloads concatenated, gzip-compressed
// unless the level is 0.
core::Result<std::string> assembleSecondaryPayload(std::span<const httpout::SecondaryRecord> records, int gzipLevel);

struct secondaryPost {
  bulkSummary summary;
  // Posting the same body again cannot succeed.
  bool giveUp = false;
  std::optional<core::Error> err;
};

// One post of `body` for `sec` (a single attempt, the status checked here).
secondaryPost postSecondary(const core::Context& ctx, const httpout::Secondary& sec, const std::string& body,
                            const SecondaryConfig& conf);

}  // namespace quorvand::pipeline::output::httpout::esbulk
