// The process-wide registry of the agent's own operational metrics.
//
// Four metric kinds live in one registry per process: counters and gauges
// (64-bit integers updated with one atomic instruction), histograms (type
// word "rate"; cumulative bucket counts, count, sum and a window of the 100
// most recent observations) and timers (histograms of durations in seconds).
// A metric is identified by its series name, a family name optionally
// followed by labels: "family(k=v k2=v2)". Components fetch their metrics
// once through a Factory and keep the handles:
//
//   static const auto factory = metrics::ForPackage();   // "quorvand_pipeline_"...
//   static metrics::Counter* errors = factory.GetCounter("errors", "Errors seen.");
//   errors->Increment();
//
// Every metric handed out stays registered and valid for the life of the
// process; handles are raw pointers that the caller never frees. All
// operations are safe from any thread. Programming errors (one name under two
// kinds, conflicting or invalid bucket boundaries) are fatal: the process
// writes the message and exits with status 1.
//
// Labelled families are in core/metrics/vec.h, the Prometheus and JSON
// writers in core/metrics/exposition.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quorvand::core::metrics {

// The type words the expositions print.
inline constexpr std::string_view kTypeCounter = "counter";
inline constexpr std::string_view kTypeGauge = "gauge";
inline constexpr std::string_view kTypeHistogram = "rate";
inline constexpr std::string_view kTypeTimer = "timer";

// Boundaries of timers registered without their own list (seconds).
const std::vector<double>& DefaultBuckets();

// Readings: the value of a metric at the moment it was read.
struct CounterReport {
  int64_t Value = 0;
};
struct GaugeReport {
  int64_t Value = 0;
};
struct HistogramReport {
  // Over the observations of the last 10 minutes among the 100 newest; 0
  // when there is none.
  double Max = 0;
  double Min = 0;
  double Avg = 0;
  // Observations since the last reset.
  int64_t Count = 0;
  // Cumulative count per boundary (Prometheus "le" semantics).
  std::vector<int64_t> Values;
  // The boundaries; empty when the histogram has none yet.
  std::vector<double> Buckets;
  double Sum = 0;
};
using Reading = std::variant<CounterReport, GaugeReport, HistogramReport>;

// What every metric kind offers the registry and the writers.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual Reading Read() const = 0;
};

// A monotonically rising 64-bit count.
class Counter final : public Metric {
 public:
  void Increment() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Adds n when positive; zero is a no-op; a negative n changes nothing and
  // is reported through the debug hook.
  void Add(int64_t n);
  CounterReport Get() const { return {count_.load(std::memory_order_relaxed)}; }
  Reading Read() const override { return Get(); }

 private:
  std::atomic<int64_t> count_{0};
};

// A 64-bit value that goes up and down.
class Gauge final : public Metric {
 public:
  void Store(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Increment() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Decrement() { v_.fetch_sub(1, std::memory_order_relaxed); }
  GaugeReport Get() const { return {v_.load(std::memory_order_relaxed)}; }
  Reading Read() const override { return Get(); }

 private:
  std::atomic<int64_t> v_{0};
};

// Cumulative bucket counts, count and sum of observed values, plus the 100
// most recent observations for Max, Min and Avg. Each histogram has its own
// lock; observations of different histograms never contend.
class Histogram final : public Metric {
 public:
  // `buckets` must be strictly ascending (the registry validates it); an
  // empty list takes the default boundaries at the first observation.
  explicit Histogram(std::vector<double> buckets);

  // Records one observation.
  void Value(double v);
  HistogramReport Get() const;
  Reading Read() const override { return Get(); }

  // The boundary list the histogram was registered with (empty when none
  // was given), which a later registration of the same name must repeat.
  const std::vector<double>& RegisteredBuckets() const { return registered_; }

 private:
  static constexpr int kWindowSlots = 100;
  struct histogramObs {
    double v = 0;
    std::chrono::system_clock::time_point ts;
  };
  void resetLocked();

  const std::vector<double> registered_;
  mutable std::mutex mutex_;
  std::vector<double> buckets_;
  std::vector<int64_t> values_;  // empty until the first observation
  int64_t count_ = 0;
  double sum_ = 0;
  std::vector<histogramObs> window_;  // kWindowSlots slots once observed
  int windowIdx_ = 0;
  int windowCount_ = 0;
  std::chrono::nanoseconds windowDuration_{0};  // 0 means 10 minutes
};

class Timer;

// One running measurement of a Timer; Done records the time since Start.
class Deferred {
 public:
  void Done() const;

 private:
  friend class Timer;
  Deferred(std::chrono::steady_clock::time_point started, Timer* timer) : started_(started), metrics_(timer) {}
  std::chrono::steady_clock::time_point started_;
  Timer* metrics_;
};

// A histogram of durations, recorded in seconds.
class Timer final : public Metric {
 public:
  explicit Timer(std::vector<double> buckets) : histogram_(std::move(buckets)) {}
  void Observe(std::chrono::nanoseconds d);
  Deferred Start() { return Deferred(std::chrono::steady_clock::now(), this); }
  HistogramReport Get() const { return histogram_.Get(); }
  Reading Read() const override { return Get(); }
  const Histogram& histogram() const { return histogram_; }

 private:
  Histogram histogram_;
};

// Counts one live object in a gauge: the gauge goes up when the tracker is
// made and down on the first Close. Not closed by its destructor.
class GaugeTracker {
 public:
  explicit GaugeTracker(Gauge* gauge) : gauge_(gauge) { gauge_->Increment(); }
  // Decrements the gauge the first time; later calls do nothing.
  void Close() {
    if (!closeOnce_.exchange(true)) gauge_->Decrement();
  }

 private:
  Gauge* gauge_;
  std::atomic<bool> closeOnce_{false};
};
// Null when gauge is null; otherwise increments it and returns its tracker.
std::unique_ptr<GaugeTracker> NewGaugeTracker(Gauge* gauge);

// A registered series as the expositions see it. Immutable once registered.
struct namedMetricProvider {
  const Metric* metric = nullptr;
  std::string_view metricType;
  std::string name;       // full series name
  std::string shortName;  // family name
  std::string exposedFamily;  // shortName as the text exposition writes it
  // Label key -> value as written in the series name (escaped), sorted by key.
  std::vector<std::pair<std::string, std::string>> labels;
  std::string help;
};

// The registry of metrics. One instance serves the process (the package
// functions below); tests may make their own.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Get-or-register: the metric under `name`, created at zero on first
  // request. The help of a later request is ignored. Fatal when the name
  // is held by another kind or, for timers and histograms, by a different
  // boundary list.
  Counter* GetCounter(std::string_view name, std::string_view help);
  Gauge* GetGauge(std::string_view name, std::string_view help);
  Timer* GetTimer(std::string_view name, std::string_view help);
  Timer* GetTimerWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets);
  Histogram* GetHistogramWithBuckets(std::string_view name, std::string_view help,
                                     const std::vector<double>& buckets);

  // The registered entries in registration order. The entries stay valid
  // for the life of the registry. The process registry refreshes its five
  // "metrics_registered" gauges first.
  std::vector<const namedMetricProvider*> snapshot();
  // The same in the order of the text exposition: by exposed family, type
  // word, then full name. The order is kept between calls and only the
  // series registered since are sorted in.
  std::vector<const namedMetricProvider*> exposedSnapshot();

  // Registers the package's own metrics in this registry and makes it
  // refresh the "metrics_registered" gauges at every snapshot.
  void registerSelfMetrics();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process registry.
Registry& defaultRegistry();

Counter* GetCounter(std::string_view name, std::string_view help);
Gauge* GetGauge(std::string_view name, std::string_view help);
Timer* GetTimer(std::string_view name, std::string_view help);
Timer* GetTimerWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets);
Histogram* GetHistogramWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets);

class CounterVec;
class GaugeVec;
class TimerVec;
class HistogramVec;

// Registers metrics in the process registry under "prefix_" + name.
class Factory {
 public:
  explicit Factory(std::string prefix = "") : prefix_(std::move(prefix)) {}

  Counter* GetCounter(std::string_view name, std::string_view help) const;
  Gauge* GetGauge(std::string_view name, std::string_view help) const;
  Timer* GetTimer(std::string_view name, std::string_view help) const;

  CounterVec NewCounterVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) const;
  GaugeVec NewGaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) const;
  TimerVec NewTimerVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) const;
  TimerVec NewTimerVecWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets,
                                  std::vector<std::string> labelKeys) const;
  HistogramVec NewHistogramVecWithBuckets(std::string_view name, std::string_view help,
                                          const std::vector<double>& buckets,
                                          std::vector<std::string> labelKeys) const;

  // The prefix, "_" and name; name alone when the prefix is empty.
  std::string metricName(std::string_view name) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// The factory of the calling code's package: src/pipeline/input/x.cpp gives
// the prefix "quorvand_pipeline_input", src/core/database/x.cpp "core_database".
Factory ForPackage(std::source_location where = std::source_location::current());
// A factory with exactly this prefix.
Factory ForName(std::string prefix);

// Collapses runs of equal adjacent values of an ascending list; does not sort.
std::vector<double> AscendingBuckets(const std::vector<double>& buckets);

// Percent-escapes the bytes that cannot stand in a series name ("%", "=",
// blank, tab, newline, carriage return, ")" and NUL) as "%XX".
std::string EscapeLabelValue(std::string_view value);
// "%-" for the empty value, else EscapeLabelValue(value).
std::string LabelValue(std::string_view value);

// Reporting hooks. A hook receives the finished message (debug, error and
// warning reports begin "metrics: "; fatal texts carry their own prefix) and
// the place in this package that reported it. An empty function empties the
// slot. Without a hook, errors and warnings go to standard error ("ERROR
// metrics: ...", "WARN metrics: ..."), fatal errors as "FATAL " and the text,
// and debug reports are dropped. After the fatal hook returns (it should
// not), the process exits with status 1.
using Hook = std::function<void(std::string_view message, const std::source_location& where)>;
void SetDebugLogger(Hook hook);
void SetErrorLogger(Hook hook);
void SetWarnLogger(Hook hook);
void SetFatalLogger(Hook hook);

}  // namespace quorvand::core::metrics
