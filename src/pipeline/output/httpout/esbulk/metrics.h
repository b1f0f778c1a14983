// The Elasticsearch engine output's metrics: per output thread and data
// stream the bulk sizes, event counts, retries, request times, failures,
// server-reported times and rejected items, once for the primary data
// stream and once for the failed-events re-route; the engine's partition,
// failure and budget gauges per thread; two process-wide metrics.
//
//   auto fams = std::make_shared<esbulk::familySet>(conf, log);
//   fams->For(stream).OnObservation(obs);          // made on first use
//   esbulk::requestRouter().register_(conf.ID, fams);
//   client->SetOnRequest([](const httpx::RequestInfo& i) { esbulk::requestRouter().onRequest(i); });
//
// A thread's data-stream families are capped at MaxPartitions: further
// streams are charged to the default stream's family, with one warning.
// Everything is registered in the process registry and lives as long as
// the process; Metrics references stay valid as long as their family set
// (the router keeps registered sets for the life of the process). Safe to
// use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/common/metrics.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/esbulk/interpret.h"

namespace quorvand::pipeline::output::httpout::esbulk {

// The series of one destination (the primary data stream, or its failed
// events' stream).
struct familyMetrics {
  core::metrics::Histogram* sentBytes = nullptr;
  core::metrics::Histogram* sentEvents = nullptr;
  core::metrics::Histogram* retriesRequired = nullptr;
  core::metrics::Counter* failed4xx = nullptr;
  core::metrics::Counter* failed5xx = nullptr;
  core::metrics::Timer* requestsTime = nullptr;
  core::metrics::Histogram* took = nullptr;
  core::metrics::Counter* failedEvents = nullptr;

  // One finished request: its time, and its failure class (5xx for no
  // answer or 500 and above, 4xx for 400 to 499).
  void OnRequest(const core::httpx::RequestInfo& info) const;
};

// The metrics of one data stream of one thread.
struct Metrics {
  core::metrics::Histogram* maxLag = nullptr;
  familyMetrics primary;
  familyMetrics failed;

  // What the interpretation read of a 2xx answer.
  void OnObservation(const BulkObservation& o) const;
  // A delivered batch with records: retries, compressed bytes, records and
  // lag (to `now`). Anything else: nothing.
  void OnOutcome(const httpout::Batch& b, const httpout::DeliveryOutcome& o, core::WallTime now) const;
  // A request of this stream: "op" = "post" to the primary family,
  // "post-failedevents" to the failed one, anything else nowhere.
  void OnRequest(const core::httpx::RequestInfo& info) const;
  // The failed-events re-route of this stream's rejected records.
  void OnDelivered(int retries, int64_t bytes, int64_t events) const;
  void OnTook(double seconds) const;
  void OnItemFailures(int64_t failures) const;
};

// Registers the series with label text `labels` (blank-terminated pairs).
std::unique_ptr<Metrics> NewMetrics(std::string_view labels, int64_t maxCompressed, int64_t maxEvents);

// What a family set knows of its thread.
struct familyConf {
  std::string ID;
  std::string DefaultDataStream;
  int64_t MaxPartitions = 0;
  int64_t MaxCompressed = 0;
  int64_t MaxEvents = 0;
};

// The data-stream families of one output thread.
class familySet {
 public:
  familySet(familyConf conf, core::log::Logger log) : conf_(std::move(conf)), log_(std::move(log)) {}

  // The Metrics of `dataStream`, made on first use; past the cap the
  // default stream's.
  Metrics& For(std::string_view dataStream);
  // A request of this thread: to the family of its "origin" label for
  // "op" = "post-failedevents", else of its "datastream" label.
  void onRequest(const core::httpx::RequestInfo& info);

  const familyConf& conf() const { return conf_; }
  // Families made so far, the default stream's included.
  size_t size() const;

 private:
  Metrics& makeLocked(std::string_view dataStream);

  familyConf conf_;
  core::log::Logger log_;
  mutable std::mutex mu_;  // guards byPartition_ and capWarned_
  std::map<std::string, std::unique_ptr<Metrics>, std::less<>> byPartition_;
  bool capWarned_ = false;
};

// The engine gauges of one thread (label text: its ID), registered on
// their first value.
struct engineDiagGauges {
  common::diagGauge partitions;
  common::diagGauge failing;
  common::diagGauge budget;
};
std::unique_ptr<engineDiagGauges> newEngineDiagGauges(std::string_view id);

// "elasticsearch_post_closing_aborted_events" and
// "elasticsearch_index_separator_outputs_counter", process-wide.
common::lazyCounter& closingAbortedCounter();
common::lazyGauge& separatorFanoutGauge();
// Adds one to "elasticsearch_post_closing_aborted_events".
void ClosingAborted();

using ownerRouter = common::OwnerRouter<familySet>;
// The process-wide router of the Elasticsearch threads' requests.
ownerRouter& requestRouter();

}  // namespace quorvand::pipeline::output::httpout::esbulk
