/*
 * Turns what happens to batches, requests and connections into histograms, counters, timers and an
 * occasional log warning. A request observation enters at the router, which picks a family set by
 * owner label; the set picks or creates the family for the partition, then feeds the connection
 * timers and the cap watch. Batch verdicts and outcomes go straight to a family's handles, except
 * that verdicts land in process-wide counters. A set must be registered under its owner before
 * that owner's requests count. The router, the sets and the cap watch each guard their state with
 * their own mutex.
 */
#include "pipeline/output/httpout/hec/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/metrics/vec.h"
#include "core/text/text.h"
#include "pipeline/output/httpout/hec/interpret.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace metrics = core::metrics;

namespace {

constexpr int64_t kDefaultBatchSize = 10 * 1024 * 1024;
constexpr int64_t kDefaultMaxEvents = 100;

const std::vector<double>& retryBuckets() {
  static const std::vector<double> b{0, 1, 2, 5, 10, 30};
  return b;
}
const std::vector<double>& lagBuckets() {
  static const std::vector<double> b{5, 10, 30, 60, 180, 300, 600, 3600};
  return b;
}

constexpr std::string_view kConnHelp =
    "Seconds a request to the Splunk HEC waited for its connection, by how it got one: conn=reused (an open "
    "connection, 0 unless it waited at maxConnsPerHost), conn=new (a dial: DNS, TCP and TLS, plus any wait before "
    "it), conn=none (it ended without one: a failed dial, a wait at maxConnsPerHost that ran out, or its timeout "
    "while it dialed).";

// Fallback for a family set that is constructed without a logger of its own.
core::log::Logger& packageLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/httpout");
  return l;
}

}  // namespace

// Each bound is four times the one before, because the shift drops by two bits per step. For the
// default of 10485760 bytes, 10*b is 104857600, so the bounds run 6400, 25600, 102400 and so on up
// to 104857600. Counting k down yields them in ascending order. A tiny batch size shifts several
// bounds to the same value: 1 gives six zeros, then 2 and 10, which is why duplicates have to be
// collapsed.
std::vector<double> byteBuckets(int64_t batchSize) {
  const int64_t b = batchSize > 0 ? batchSize : kDefaultBatchSize;
  std::vector<double> out;
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<double>((10 * b) >> (2 * k)));
  return metrics::AscendingBuckets(out);
}

// Integer division, so the default of 100 gives 25, 50 and 100, while a limit of 1 gives 0, 0 and
// 1 before the helper tidies the list.
std::vector<double> eventBuckets(int64_t maxEvents) {
  const int64_t e = maxEvents > 0 ? maxEvents : kDefaultMaxEvents;
  return metrics::AscendingBuckets({static_cast<double>(e / 4), static_cast<double>(e / 2), static_cast<double>(e)});
}

std::unique_ptr<Metrics> NewMetrics(std::string_view labels, int64_t batchSize, int64_t maxEvents, bool ackEnabled) {
  // The label text is passed as an argument, not spliced into the format, so braces inside it are
  // copied literally. fmt::runtime is needed because the name arrives as a parameter and cannot be
  // checked at compile time.
  auto name = [&](std::string_view fmtName) { return fmt::format(fmt::runtime(fmtName), labels); };
  // Shared by the raw and the compressed size histograms, so the two distributions can be compared
  // bound by bound.
  const std::vector<double> bytes = byteBuckets(batchSize);
  auto m = std::make_unique<Metrics>();
  m->sentMessageBytes = metrics::GetHistogramWithBuckets(
      name("splunk_post_bytes_message({})"),
      "Uncompressed message-payload bytes (sum of event.Message lengths) included in each batch posted to the "
      "Splunk HEC.",
      bytes);
  m->sentBytes = metrics::GetHistogramWithBuckets(
      name("splunk_post_bytes({})"), "On-the-wire bytes (post-compression) sent per batch to the Splunk HEC.", bytes);
  m->sentEvents = metrics::GetHistogramWithBuckets(name("splunk_post_events_count({})"),
                                                   "Number of events included in each batch posted to the Splunk HEC.",
                                                   eventBuckets(maxEvents));
  m->retriesRequired = metrics::GetHistogramWithBuckets(
      name("splunk_post_retries_required({})"),
      "Number of retries required to successfully post a batch to the Splunk HEC.", retryBuckets());
  m->failed4xx = metrics::GetCounter(
      name("splunk_post_failed_requests(code=4xx {})"),
      "HEC requests that returned an HTTP 4xx status; usually indicates auth, token, or request-shape problems.");
  m->failed5xx = metrics::GetCounter(name("splunk_post_failed_requests(code=5xx {})"),
                                     "HEC requests that failed with a transport error or HTTP 5xx status; usually "
                                     "indicates a server-side or connectivity issue.");
  m->requestsTime = metrics::GetTimer(name("splunk_post_requests_seconds({})"),
                                      "Wall-clock seconds spent on each HEC POST request (send + receive).");
  m->maxLag = metrics::GetHistogramWithBuckets(
      name("splunk_post_message_max_lag_seconds({})"),
      "Wall-clock seconds between the oldest event in a posted batch and the time the batch was sent to the Splunk "
      "HEC; high values indicate the pipeline is falling behind real-time ingestion.",
      lagBuckets());
  m->ignoredIndexRequired = metrics::GetCounter(
      name("splunk_post_ignored_events_index_required({})"),
      "Events dropped before posting because requireExplicitIndex is set and the event had no index annotation.");
  m->closingAborted = metrics::GetCounter(name("splunk_post_closing_aborted_events({})"),
                                          "Events left unacked because a draining or forced close aborted the send "
                                          "to a stalled output; they are re-read on the next run.");
  // Without acknowledgement both handles stay null, so code that uses them must depend on the same
  // setting or test the pointer first.
  if (ackEnabled) {
    m->ackRequestsTime = metrics::GetTimer(
        name("splunk_ack_requests_seconds({})"),
        "Wall-clock seconds spent waiting for HEC indexer acknowledgement for one posted batch (covers the full "
        "polling sequence, not a single ack poll).");
    m->ackMissingID = metrics::GetCounter(
        name("splunk_ack_missing_id_batches({})"),
        "Batches the HEC accepted without an ackId although indexer acknowledgement is on: acknowledged on the "
        "answer alone, nothing confirms that they were indexed.");
  }
  return m;
}

// The counters touched here carry no labels, so verdicts from every family add up in the same
// four. A split for a reason other than size is not counted. Each call adds one per verdict,
// however many events the verdict covers.
void Metrics::OnVerdict(const httpout::TransitionResult& v) const {
  if (v.Action == httpout::ActionSplit && v.Reason == kReasonTooLarge) batchSplitCounter().get()->Increment();
  if (v.Reason == kReasonIncorrectIndexDrop) invalidIndexDropCounter().get()->Increment();
  if (v.Reason == kReasonIncorrectIndexRedirect) invalidIndexRedirectCounter().get()->Increment();
  if (v.Reason == kReasonIncorrectIndexRetry) invalidIndexRetryCounter().get()->Increment();
}

void Metrics::OnOutcome(const httpout::Batch& b, const httpout::DeliveryOutcome& o, core::WallTime now) const {
  // Only delivered batches that hold something are measured, so failed attempts and empty batches
  // do not distort the distributions.
  if (o.Status != httpout::StatusDelivered || b.WireCount() + b.CohortCount() == 0) return;
  retriesRequired->Value(static_cast<double>(o.Retries));
  sentMessageBytes->Value(static_cast<double>(b.RawBytes()));
  // The size is optional; when the batch has none, this histogram is skipped and the others are
  // still fed.
  if (auto size = b.CompressedSize()) sentBytes->Value(static_cast<double>(*size));
  sentEvents->Value(static_cast<double>(o.Posted));
  // A default-constructed time means the batch has no oldest event time. Measuring from it would
  // record a lag reaching back to the clock's epoch.
  if (const core::WallTime t = b.MinTime(); t != core::WallTime{}) {
    maxLag->Value(std::chrono::duration<double>(now - t).count());
  }
}

void Metrics::OnRequest(const core::httpx::RequestInfo& info) const {
  if (auto op = info.Labels.find("op"); op != info.Labels.end() && op->second == "post") {
    core::Duration d = info.Elapsed;
    // Time spent queueing for a reused connection is not the server's, so it is taken off: 250 ms
    // elapsed with a 200 ms wait is recorded as 50 ms. The clamp keeps the result from going below
    // zero. The wait for a newly dialed connection stays in.
    if (info.Conn.Got && info.Conn.Reused) d = std::max(core::Duration{}, d - info.Conn.Wait);
    requestsTime->Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  // Failures are counted for every operation, not just posts. A transport error is tested first,
  // so it counts here whatever the status code holds.
  if (info.Err || info.StatusCode >= 500) {
    failed5xx->Increment();
  } else if (info.StatusCode >= 400) {
    failed4xx->Increment();
  }
}

// This accessor and the ones below keep their object in a function-local static, which C++
// initialises exactly once even when several threads make the first call together.
lazyCounter& batchSplitCounter() {
  static lazyCounter c{"splunk_post_batch_split_counter",
                       "Batches split in half and resent because the HEC rejected them as too large "
                       "(max_content_length)."};
  return c;
}
lazyCounter& invalidIndexDropCounter() {
  static lazyCounter c{"splunk_invalid_index_drop_event_counter",
                       "Events dropped because the HEC reported an incorrect index and the configured behavior is "
                       "drop."};
  return c;
}
lazyCounter& invalidIndexRedirectCounter() {
  static lazyCounter c{"splunk_invalid_index_redirect_to_default_counter",
                       "Events whose annotated index was rejected by the HEC and were resubmitted to the default "
                       "index instead."};
  return c;
}
lazyCounter& invalidIndexRetryCounter() {
  static lazyCounter c{"splunk_invalid_index_retry_counter",
                       "Batches retried as-is after the HEC reported an incorrect index, when the configured behavior "
                       "is retry."};
  return c;
}
lazyGauge& separatorFanoutGauge() {
  static lazyGauge g{"splunk_index_separator_outputs_counter",
                     "Number of distinct Splunk indexes currently fanned out from the index separator; one dedicated "
                     "output is kept alive per index until it goes idle past the clean period."};
  return g;
}

std::unique_ptr<engineDiagGauges> newEngineDiagGauges(std::string_view id) {
  // The initialisers are positional and must keep the order of the struct's fields: partitions,
  // failing, budget.
  return std::unique_ptr<engineDiagGauges>(new engineDiagGauges{
      diagGauge{fmt::format("splunk_output_partitions({})", id),
                "Live delivery partitions (per-index sub-pipelines) of this engine instance."},
      diagGauge{fmt::format("splunk_output_failing_partitions({})", id),
                "Partitions whose most recent delivery signal was a failure (a retry, a confirmation repost, a stuck "
                "retry, an abandonment); 0 = healthy."},
      diagGauge{fmt::format("splunk_output_budget_used_bytes({})", id),
                "Bytes of admitted record payloads currently charged against this engine instance's memory "
                "budget."},
  });
}

void diagTimer::observe(core::Duration d) {
  // call_once lets concurrent first observers register a single timer, and makes t_ visible to
  // each of them before it is used on the next line.
  std::call_once(once_, [this] { t_ = metrics::GetTimer(name_, description_); });
  t_->Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Each request that asked for a connection lands in exactly one timer. Got is tested before
// Reused, so a request that ended without a connection is filed under none.
void connTimers::observe(const core::httpx::ConnInfo& c) {
  if (!c.Asked) return;
  if (!c.Got) {
    none.observe(c.Wait);
  } else if (c.Reused) {
    reused.observe(c.Wait);
  } else {
    dialed.observe(c.Wait);
  }
}

std::shared_ptr<connTimers> newConnTimers(std::string_view clientID) {
  auto timer = [&](std::string_view conn) {
    return diagTimer{fmt::format("splunk_output_connection_wait_seconds(conn={} {})", conn, clientID),
                     std::string(kConnHelp)};
  };
  // diagTimer holds a once_flag and so can be neither copied nor moved. Brace initialisation
  // builds each returned timer directly in its field; make_shared would need a move.
  return std::shared_ptr<connTimers>(new connTimers{timer("reused"), timer("new"), timer("none")});
}

// No background timer closes the window: the first counted request at least kWindow after the
// start does, and is itself included. With sparse traffic a window can therefore last much longer
// than a minute, which is why the message reports the measured length.
std::string CapWatch::observe(bool asked, bool got, bool reused, core::Duration wait, core::SteadyTime now) {
  if (!asked || !got) return {};
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    windowStart_ = now;
  }
  ++requests_;
  if (reused && wait >= kMinWait) {
    ++waited_;
    longest_ = std::max(longest_, wait);
  }
  const core::Duration elapsed = now - windowStart_;
  if (elapsed < kWindow) return {};
  // Copied before the reset because the checks and the message below still need the finished
  // window's numbers. The reset comes before those checks, so a window that gives no warning also
  // starts afresh.
  const int64_t requests = requests_, waited = waited_;
  const core::Duration longest = longest_;
  windowStart_ = now;
  requests_ = waited_ = 0;
  longest_ = {};
  // Exactly half is enough: with 30 requests, 15 waits pass (30 > 30 is false) and 14 do not (30 >
  // 28).
  if (requests < kMinRequests || requests > 2 * waited) return {};
  // warned_ moves only when a warning is returned, so suppressed windows do not prolong the quiet
  // period.
  if (warned_ && now - *warned_ < kQuiet) return {};
  warned_ = now;
  return fmt::format(
      "{} of {} requests to the HEC in the last {} waited for a connection (up to {}): the output is at its "
      "connection cap, maxConnsPerHost = {}. If events fall behind and the HEC can take more connections, raise "
      "maxConnsPerHost",
      waited, requests, core::text::FormatDuration(std::chrono::round<std::chrono::seconds>(elapsed)),
      core::text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(longest)), limit_);
}

familySet::familySet(familyConf conf, std::optional<core::log::Logger> log, std::shared_ptr<connTimers> conns,
                     std::shared_ptr<CapWatch> capWatch)
    : conf_(std::move(conf)),
      log_(log ? std::move(*log) : packageLogger()),
      conns_(std::move(conns)),
      capWatch_(std::move(capWatch)) {}

// The caller must hold mu_; the mutex is not recursive, so locking it here again would deadlock.
Metrics& familySet::emptyLocked() {
  auto it = byPartition_.find(std::string_view{});
  if (it != byPartition_.end()) return *it->second;
  auto m = NewMetrics(conf_.ID, conf_.BatchSize, conf_.MaxEvents, conf_.AckEnabled);
  return *byPartition_.emplace(std::string{}, std::move(m)).first->second;
}

// The returned reference outlives the lock: families are never erased and each sits behind its own
// unique_ptr, so later insertions do not move it.
Metrics& familySet::For(std::string_view key) {
  if (!conf_.PartitionByIndex) key = {};
  std::lock_guard lock(mu_);
  // Looked up before the cap is checked, so an index that already has a family keeps it once the
  // cap is reached.
  if (auto it = byPartition_.find(key); it != byPartition_.end()) return *it->second;
  if (key.empty()) return emptyLocked();
  // The empty key's family does not use up the cap. With MaxPartitions 2 and families for "", "a"
  // and "b", others is 3 - 1 = 2, so a new index "c" falls back to the empty key's family. A cap
  // of 0 or less means no limit.
  const int64_t others = static_cast<int64_t>(byPartition_.size()) - (byPartition_.count(std::string_view{}) ? 1 : 0);
  if (conf_.MaxPartitions > 0 && others >= conf_.MaxPartitions) {
    // One warning per set; later overflowing indexes fall back silently.
    if (!capWarned_) {
      capWarned_ = true;
      metrics::NoteCappedFamily();
      log_.Warn().Printf(
          "metric-family cap reached ({}): observations for further indexes are charged to the default-index family "
          "— check the index template for unbounded cardinality (first overflowing index {})",
          conf_.MaxPartitions, core::text::Quote(key));
    }
    return emptyLocked();
  }
  // The ID has to end in a blank, or its last pair would run into "index=". The trailing blank
  // keeps the combined text in the same form.
  const std::string labels = conf_.ID + "index=" + metrics::LabelValue(key) + " ";
  auto m = NewMetrics(labels, conf_.BatchSize, conf_.MaxEvents, conf_.AckEnabled);
  return *byPartition_.emplace(std::string(key), std::move(m)).first->second;
}

size_t familySet::size() const {
  std::lock_guard lock(mu_);
  return byPartition_.size();
}

void familySet::onRequest(const core::httpx::RequestInfo& info) {
  // Without a partition label the view stays empty and selects the empty key's family. Otherwise
  // it points into info's labels, which outlive this call.
  std::string_view partition;
  if (auto it = info.Labels.find("partition"); it != info.Labels.end()) partition = it->second;
  For(partition).OnRequest(info);
  if (conns_) conns_->observe(info.Conn);
  if (capWatch_) {
    std::string warning = capWatch_->observe(info.Conn.Asked, info.Conn.Got, info.Conn.Reused, info.Conn.Wait,
                                             capWatch_->clock().Steady());
    // The watch returns its text instead of logging it, so its mutex is already released here. The
    // text goes in as an argument so that it is not parsed as a format.
    if (!warning.empty()) log_.Warn().Printf("{}", warning);
  }
}

void ownerRouter::register_(const std::string& owner, std::shared_ptr<familySet> set) {
  std::unique_lock lock(mu_);
  byOwner_[owner] = std::move(set);
}

void ownerRouter::onRequest(const core::httpx::RequestInfo& info) {
  auto owner = info.Labels.find("owner");
  // Requests with no owner label, or with an owner nobody registered, are dropped without being
  // counted.
  if (owner == info.Labels.end()) return;
  std::shared_ptr<familySet> set;
  {
    std::shared_lock lock(mu_);
    auto it = byOwner_.find(owner->second);
    if (it == byOwner_.end()) return;
    // Copying the pointer keeps the set alive even if register_ replaces it meanwhile. It also
    // lets the observation run after the read lock is released, so creating a family or logging
    // does not hold up a registration.
    set = it->second;
  }
  set->onRequest(info);
}

ownerRouter& requestRouter() {
  static ownerRouter r;
  return r;
}

}  // namespace quorvand::pipeline::output::httpout::hec
