// The HEC output's own metrics: per output thread (and, with one partition
// per index, per index) the batch sizes, event counts, retries, request
// times and failures; the engine's partition, failure and budget gauges per
// thread; connection-wait times per HTTP client; a few process-wide
// counters; and the warning that requests queue at a client's connection
// cap.
//
//   auto fams = std::make_shared<hec::familySet>(conf, log, timers, capWatch);
//   fams->For(partition).closingAborted->Increment();
//   hec::requestRouter().register_(conf.ID, fams);   // requests with owner=ID
//   client->SetOnRequest([](const httpx::RequestInfo& i) { hec::requestRouter().onRequest(i); });
//
// Every metric is registered in the process registry and lives as long as
// the process; Metrics handles stay valid as long as their family set (the
// router keeps registered sets for the life of the process). Everything
// here is safe to use from any thread: families are made under the set's
// mutex, the router takes a read lock per request, the cap watch serialises
// the observations of one client.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/common/metrics.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::hec {

// Byte buckets of a thread whose batch size is `batchSize` (10 MiB when 0
// or less): floor(10*B/4^k) for k = 7..0, adjacent duplicates removed.
std::vector<double> byteBuckets(int64_t batchSize);
// Event buckets of an event limit (100 when 0 or less): E/4, E/2, E.
std::vector<double> eventBuckets(int64_t maxEvents);

// The metrics of one family (a thread, or one index of a thread).
struct Metrics {
  core::metrics::Histogram* sentMessageBytes = nullptr;
  core::metrics::Histogram* sentBytes = nullptr;
  core::metrics::Histogram* sentEvents = nullptr;
  core::metrics::Histogram* retriesRequired = nullptr;
  core::metrics::Counter* failed4xx = nullptr;
  core::metrics::Counter* failed5xx = nullptr;
  core::metrics::Timer* requestsTime = nullptr;
  core::metrics::Histogram* maxLag = nullptr;
  core::metrics::Counter* ignoredIndexRequired = nullptr;
  core::metrics::Counter* closingAborted = nullptr;
  // Null unless indexer acknowledgement is on.
  core::metrics::Timer* ackRequestsTime = nullptr;
  // With acknowledgement on: accepted posts answered without an ackId.
  core::metrics::Counter* ackMissingID = nullptr;

  // The verdict counters (process-wide).
  void OnVerdict(const httpout::TransitionResult& v) const;
  // A delivered batch with records: retries, bytes, events and lag (now is
  // the wall time the lag is measured to). Anything else: nothing.
  void OnOutcome(const httpout::Batch& b, const httpout::DeliveryOutcome& o, core::WallTime now) const;
  // One request of this family's owner: its time (posts only) and its
  // failure class.
  void OnRequest(const core::httpx::RequestInfo& info) const;
};

// Registers the family with label text `labels` (blank-terminated pairs).
std::unique_ptr<Metrics> NewMetrics(std::string_view labels, int64_t batchSize, int64_t maxEvents, bool ackEnabled);

// Registered on first use; shared with the Elasticsearch output.
using common::diagGauge;
using common::lazyCounter;
using common::lazyGauge;

// The process-wide counters and gauge (shared with the older writer).
lazyCounter& batchSplitCounter();
lazyCounter& invalidIndexDropCounter();
lazyCounter& invalidIndexRedirectCounter();
lazyCounter& invalidIndexRetryCounter();
lazyGauge& separatorFanoutGauge();

// The engine gauges of one thread (label text: the thread's ID).
struct engineDiagGauges {
  diagGauge partitions;
  diagGauge failing;
  diagGauge budget;
};
std::unique_ptr<engineDiagGauges> newEngineDiagGauges(std::string_view id);

// A timer registered on its first observation.
class diagTimer {
 public:
  diagTimer(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  void observe(core::Duration d);

 private:
  std::string name_, description_;
  std::once_flag once_;
  core::metrics::Timer* t_ = nullptr;
};

// Connection-wait timers of one HTTP client (conn=reused, new, none).
struct connTimers {
  diagTimer reused;
  diagTimer dialed;
  diagTimer none;
  // Nothing when the request asked for no connection.
  void observe(const core::httpx::ConnInfo& c);
};
std::shared_ptr<connTimers> newConnTimers(std::string_view clientID);

// Watches one capped client: once per minute, when at least 20 requests
// were counted and at least half of them waited 10 ms or more for a reused
// connection, answers a warning (at most one per 10 minutes). Safe for
// concurrent use.
class CapWatch {
 public:
  static constexpr core::Duration kWindow = std::chrono::seconds(60);
  static constexpr core::Duration kQuiet = std::chrono::seconds(600);
  static constexpr core::Duration kMinWait = std::chrono::milliseconds(10);
  static constexpr int64_t kMinRequests = 20;

  // `clock` (which must outlive the watch) is what the router reads now from.
  explicit CapWatch(int limit, core::Clock& clock = core::RealClock()) : limit_(limit), clock_(clock) {}

  core::Clock& clock() const { return clock_; }
  int limit() const { return limit_; }

  // One request's connection; the warning to log, or empty.
  std::string observe(bool asked, bool got, bool reused, core::Duration wait, core::SteadyTime now);

 private:
  const int limit_;
  core::Clock& clock_;
  std::mutex mu_;  // guards the window and warned_
  bool started_ = false;
  core::SteadyTime windowStart_{};
  int64_t requests_ = 0;
  int64_t waited_ = 0;
  core::Duration longest_{};
  std::optional<core::SteadyTime> warned_;
};

// What a family set needs to know of its thread.
struct familyConf {
  std::string ID;
  bool PartitionByIndex = false;
  int64_t MaxPartitions = 0;
  int64_t BatchSize = 0;  // the engine's MaxCompressed
  int64_t MaxEvents = 0;
  bool AckEnabled = false;
};

// The families of one output thread, by partition key.
class familySet {
 public:
  familySet(familyConf conf, std::optional<core::log::Logger> log, std::shared_ptr<connTimers> conns,
            std::shared_ptr<CapWatch> capWatch);

  // The family of `key` (the empty key's without one partition per index,
  // or past the family cap), made on first use.
  Metrics& For(std::string_view key);
  // The request observation routed to this set.
  void onRequest(const core::httpx::RequestInfo& info);

  const familyConf& conf() const { return conf_; }
  const core::log::Logger& log() const { return log_; }
  // Families made so far, the empty key's included.
  size_t size() const;

 private:
  Metrics& emptyLocked();

  familyConf conf_;
  core::log::Logger log_;
  std::shared_ptr<connTimers> conns_;
  std::shared_ptr<CapWatch> capWatch_;
  mutable std::mutex mu_;  // guards byPartition_ and capWarned_
  std::map<std::string, std::unique_ptr<Metrics>, std::less<>> byPartition_;
  bool capWarned_ = false;
};

// Routes the client's request observations to the family set of their
// "owner" label.
class ownerRouter {
 public:
  // Later requests of `owner` reach `set` (replacing an earlier one).
  void register_(const std::string& owner, std::shared_ptr<familySet> set);
  void onRequest(const core::httpx::RequestInfo& info);

 private:
  std::shared_mutex mu_;  // guards byOwner_
  std::map<std::string, std::shared_ptr<familySet>, std::less<>> byOwner_;
};

// The process-wide router.
ownerRouter& requestRouter();

}  // namespace quorvand::pipeline::output::httpout::hec
