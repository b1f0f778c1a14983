/*
 * Registers the metrics of the Elasticsearch output and feeds them. A Metrics object belongs to
 * one data stream and holds two families: one for posts to the stream itself and one for posts of
 * its rejected events to the failed-events stream. The familySet creates these objects on first
 * use, under its lock, and caps how many there can be; past the cap, observations go to the
 * default stream's object. At the end stand gauges made for one engine and a few objects shared by
 * the whole process.
 */
#include "pipeline/output/httpout/esbulk/metrics.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/metrics/vec.h"
#include "core/text/text.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace metrics = core::metrics;

namespace {

// Time is recorded for failed requests too. A transport error is tested first and counts as 5xx
// whatever the status says, and the else keeps a request from being counted twice: a 404 adds one
// to 4xx, a 200 only its time.
void observeRequest(const familyMetrics& f, const core::httpx::RequestInfo& info) {
  f.requestsTime->Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(info.Elapsed));
  if (info.Err || info.StatusCode >= 500) {
    f.failed5xx->Increment();
  } else if (info.StatusCode >= 400) {
    f.failed4xx->Increment();
  }
}

}  // namespace

void familyMetrics::OnRequest(const core::httpx::RequestInfo& info) const { observeRequest(*this, info); }

std::unique_ptr<Metrics> NewMetrics(std::string_view labels, int64_t maxCompressed, int64_t maxEvents) {
  // `labels` is put between the parentheses of each metric name, after a fixed label such as
  // code=4xx where there is one. The pattern is a function argument, so it needs fmt::runtime to
  // pass the compile-time format check.
  auto name = [&](std::string_view fmtName) { return fmt::format(fmt::runtime(fmtName), labels); };
  const std::vector<double> bytes = common::ByteBuckets(maxCompressed);
  const std::vector<double> events = common::EventBuckets(maxEvents);
  auto m = std::make_unique<Metrics>();
  // Lag is kept once per data stream, outside the two families, and is recorded for primary
  // deliveries only.
  m->maxLag = metrics::GetHistogramWithBuckets(
      name("elasticsearch_post_message_max_lag_seconds({})"),
      "Wall-clock seconds between the oldest event in a posted bulk batch and the time the batch was sent to "
      "Elasticsearch; high values indicate the pipeline is falling behind real-time ingestion.",
      common::LagBuckets());

  familyMetrics& p = m->primary;
  p.sentBytes = metrics::GetHistogramWithBuckets(
      name("elasticsearch_post_bytes({})"),
      "Compressed bytes sent per bulk request to the primary Elasticsearch data stream.", bytes);
  p.sentEvents = metrics::GetHistogramWithBuckets(
      name("elasticsearch_post_events_count({})"),
      "Number of events included in each bulk request to the primary Elasticsearch data stream.", events);
  p.retriesRequired = metrics::GetHistogramWithBuckets(
      name("elasticsearch_post_retries_required({})"),
      "Number of retries required to successfully post a bulk request to the primary Elasticsearch data stream.",
      common::RetryBuckets());
  p.failed4xx = metrics::GetCounter(name("elasticsearch_post_failed_requests(code=4xx {})"),
                                    "Bulk requests to the primary Elasticsearch data stream that returned an HTTP "
                                    "4xx status; usually indicates a request, auth, or schema problem.");
  p.failed5xx = metrics::GetCounter(name("elasticsearch_post_failed_requests(code=5xx {})"),
                                    "Bulk requests to the primary Elasticsearch data stream that failed with a "
                                    "transport error or HTTP 5xx status; usually indicates a server-side or "
                                    "connectivity issue.");
  p.requestsTime = metrics::GetTimer(
      name("elasticsearch_post_requests_seconds({})"),
      "Wall-clock seconds spent on each bulk HTTP POST to the primary Elasticsearch data stream (send + receive).");
  p.took = metrics::GetHistogramWithBuckets(
      name("elasticsearch_post_took_seconds({})"),
      "Server-reported time in seconds (Elasticsearch `took` field) to process each bulk request to the primary "
      "data stream.",
      common::TookBuckets());
  p.failedEvents = metrics::GetCounter(
      name("elasticsearch_post_failed_events({})"),
      "Individual events the primary Elasticsearch data stream rejected within an otherwise successful bulk response "
      "(per-item create status >= 400).");

  // Holds the same kinds of metric as the primary family under names of their own, with the same
  // bucket bounds, so that the two can be compared.
  familyMetrics& f = m->failed;
  f.sentBytes = metrics::GetHistogramWithBuckets(
      name("elasticsearch_failedevents_post_bytes({})"),
      "Compressed bytes sent per bulk request to the failed-events Elasticsearch data stream (where rejected events "
      "are forwarded for inspection).",
      bytes);
  f.sentEvents = metrics::GetHistogramWithBuckets(
      name("elasticsearch_failedevents_post_events_count({})"),
      "Number of events included in each bulk request to the failed-events Elasticsearch data stream.", events);
  f.retriesRequired = metrics::GetHistogramWithBuckets(
      name("elasticsearch_failedevents_post_retries_required({})"),
      "Number of retries required to successfully post a bulk request to the failed-events Elasticsearch data "
      "stream.",
      common::RetryBuckets());
  f.failed4xx = metrics::GetCounter(
      name("elasticsearch_failedevents_post_requests(code=4xx {})"),
      "Bulk requests to the failed-events Elasticsearch data stream that returned an HTTP 4xx status.");
  f.failed5xx = metrics::GetCounter(name("elasticsearch_failedevents_post_requests(code=5xx {})"),
                                    "Bulk requests to the failed-events Elasticsearch data stream that failed with a "
                                    "transport error or HTTP 5xx status.");
  f.requestsTime = metrics::GetTimer(name("elasticsearch_failedevents_post_requests_seconds({})"),
                                     "Wall-clock seconds spent on each bulk HTTP POST to the failed-events "
                                     "Elasticsearch data stream (send + receive).");
  f.took = metrics::GetHistogramWithBuckets(
      name("elasticsearch_failedevents_post_took_seconds({})"),
      "Server-reported time in seconds (Elasticsearch `took` field) to process each bulk request to the "
      "failed-events data stream.",
      common::TookBuckets());
  f.failedEvents = metrics::GetCounter(
      name("elasticsearch_failedevents_post_failed_events({})"),
      "Events the failed-events Elasticsearch data stream itself rejected; these are dropped (no further "
      "re-routing).");
  return m;
}

void Metrics::OnObservation(const BulkObservation& o) const {
  // An observation that was not parsed is all zeros, and recording it would add false took values
  // of 0. An answer whose item count did not match was parsed, so its time is recorded although
  // the batch is retried.
  if (!o.Parsed) return;
  primary.took->Value(o.TookSeconds);
  if (o.ItemFailures > 0) primary.failedEvents->Add(o.ItemFailures);
}

void Metrics::OnOutcome(const httpout::Batch& b, const httpout::DeliveryOutcome& o, core::WallTime now) const {
  // Batches that were given up or are empty leave no trace here, so the histograms describe
  // successful deliveries only.
  if (o.Status != httpout::StatusDelivered || b.WireCount() == 0) return;
  primary.retriesRequired->Value(static_cast<double>(o.Retries));
  // The size is optional; when it is not known, the sample is left out and not recorded as 0.
  if (auto size = b.CompressedSize()) primary.sentBytes->Value(static_cast<double>(*size));
  primary.sentEvents->Value(static_cast<double>(b.WireCount()));
  // A default time means that the batch has no event time. Without this test the lag would be
  // counted from the clock's epoch and swamp the histogram.
  if (const core::WallTime t = b.MinTime(); t != core::WallTime{}) {
    maxLag->Value(std::chrono::duration<double>(now - t).count());
  }
}

// The "op" label set on the request chooses the family. Requests without it, or with another
// value, are not counted.
void Metrics::OnRequest(const core::httpx::RequestInfo& info) const {
  auto op = info.Labels.find("op");
  if (op == info.Labels.end()) return;
  if (op->second == "post") {
    primary.OnRequest(info);
  } else if (op->second == "post-failedevents") {
    failed.OnRequest(info);
  }
}

// The counterpart of OnOutcome for the failed-events family: the figures come in as plain numbers,
// with no batch and no lag.
void Metrics::OnDelivered(int retries, int64_t bytes, int64_t events) const {
  failed.retriesRequired->Value(static_cast<double>(retries));
  failed.sentBytes->Value(static_cast<double>(bytes));
  failed.sentEvents->Value(static_cast<double>(events));
}

void Metrics::OnTook(double seconds) const { failed.took->Value(seconds); }

void Metrics::OnItemFailures(int64_t failures) const { failed.failedEvents->Add(failures); }

// The caller must hold mu_. The lookup is repeated here because the cap path in For asks for the
// default stream, which may exist already. The map holds pointers, so a returned reference stays
// good when later insertions rearrange the map.
Metrics& familySet::makeLocked(std::string_view dataStream) {
  if (auto it = byPartition_.find(dataStream); it != byPartition_.end()) return *it->second;
  // The ID goes in front as it is, with no separator added, and the closing space ends the label.
  const std::string labels = conf_.ID + "datastream=" + metrics::LabelValue(dataStream) + " ";
  auto m = NewMetrics(labels, conf_.MaxCompressed, conf_.MaxEvents);
  return *byPartition_.emplace(std::string(dataStream), std::move(m)).first->second;
}

// Known streams return before the cap is considered, so they keep their own family after it is
// reached. The default stream is exempt, and a MaxPartitions of 0 or less means no cap.
Metrics& familySet::For(std::string_view dataStream) {
  std::lock_guard lock(mu_);
  if (auto it = byPartition_.find(dataStream); it != byPartition_.end()) return *it->second;
  if (dataStream != conf_.DefaultDataStream && conf_.MaxPartitions > 0) {
    // The default stream does not use up a place. With MaxPartitions 2 and families for the
    // default, a and b, the size is 3 and `others` is 2, so a new stream c is charged to the
    // default.
    const int64_t others =
        static_cast<int64_t>(byPartition_.size()) - (byPartition_.count(conf_.DefaultDataStream) != 0 ? 1 : 0);
    if (others >= conf_.MaxPartitions) {
      // The note and the warning are given once per set, for the first stream that overflows;
      // later ones are charged silently.
      if (!capWarned_) {
        capWarned_ = true;
        metrics::NoteCappedFamily();
        log_.Warn().Printf(
            "metric-family cap reached ({}): observations for further data streams are charged to the default "
            "stream's family — check the data-stream template for unbounded cardinality (first overflowing stream "
            "{})",
            conf_.MaxPartitions, core::text::Quote(dataStream));
      }
      // The refused name is not stored, so the map stays at no more than MaxPartitions families
      // plus the default, and the stream takes this path again on its next call.
      return makeLocked(conf_.DefaultDataStream);
    }
  }
  return makeLocked(dataStream);
}

// Counts the default stream's family too, once it has been created.
size_t familySet::size() const {
  std::lock_guard lock(mu_);
  return byPartition_.size();
}

void familySet::onRequest(const core::httpx::RequestInfo& info) {
  auto label = [&](const char* key) -> std::string_view {
    auto it = info.Labels.find(key);
    return it == info.Labels.end() ? std::string_view{} : std::string_view(it->second);
  };
  // A post of failed events is charged to the stream the events came from, so both families of a
  // stream stay in one Metrics object. A missing label gives an empty name, which For treats like
  // any other stream name.
  const std::string_view stream = label("op") == "post-failedevents" ? label("origin") : label("datastream");
  For(stream).OnRequest(info);
}

std::unique_ptr<engineDiagGauges> newEngineDiagGauges(std::string_view id) {
  // The gauges are filled by position, so their order here must match what engineDiagGauges
  // expects; a swap would compile and publish values under the wrong name.
  return std::unique_ptr<engineDiagGauges>(new engineDiagGauges{
      common::diagGauge{fmt::format("elasticsearch_output_partitions({})", id),
                        "Live delivery partitions (per-data-stream sub-pipelines) of this engine instance."},
      common::diagGauge{fmt::format("elasticsearch_output_failing_partitions({})", id),
                        "Partitions whose most recent delivery signal was a failure (a retry, a confirmation repost, "
                        "a stuck retry, an abandonment); 0 = healthy."},
      common::diagGauge{fmt::format("elasticsearch_output_budget_used_bytes({})", id),
                        "Bytes of admitted record payloads currently charged against this engine instance's memory "
                        "budget."},
  });
}

common::lazyCounter& closingAbortedCounter() {
  // A static local is built on the first call, and C++ guarantees that this happens once even when
  // several threads arrive together. The whole process shares the one counter.
  static common::lazyCounter c{"elasticsearch_post_closing_aborted_events",
                               "Events left unacked because a draining or forced close aborted the send to a "
                               "stalled output; they are re-read on the next run."};
  return c;
}

common::lazyGauge& separatorFanoutGauge() {
  static common::lazyGauge g{"elasticsearch_index_separator_outputs_counter",
                             "Number of distinct Elasticsearch data streams currently fanned out from the data-stream "
                             "separator; one dedicated output is kept alive per data stream until it goes idle past "
                             "the clean period."};
  return g;
}

// Adds one per call while the metric counts events, so the total is right only with one call for
// each event.
void ClosingAborted() { closingAbortedCounter().get()->Increment(); }

ownerRouter& requestRouter() {
  // One router for the whole process, built on first use; callers share its state and must not
  // treat it as their own.
  static ownerRouter r;
  return r;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk
