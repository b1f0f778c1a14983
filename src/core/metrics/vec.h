// Labelled metric families and series bounds.
//
// A family ("vec") is one metric name with a fixed list of label keys; each
// distinct tuple of label values gets its own metric of the family's kind,
// registered in the process registry under "family(k1=v1 k2=v2)". Values are
// percent-escaped ("%-" stands for the empty value). Build the handle once
// and keep it:
//
//   static const auto sent = metrics::ForPackage()
//       .NewCounterVec("events_sent", "Events sent.", {"output", "index"})
//       .MaxSeries(1000);
//   sent.WithLabels({"splunk", index})->Increment();
//
// Handles with the same name, label keys and boundaries share one set of
// series and one cap, whoever made them. Past a declared cap every new tuple
// is folded into the one series whose values are all "other"; the moment of
// capping is warned about once and counted in "metrics_series_capped".
// Handles are cheap to copy and safe to use from any thread; WithLabels on a
// known tuple takes no lock.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/metrics.h"

namespace quorvand::core::metrics {

namespace internal {
struct seriesBound;

// What the four families have in common; `M` is the metric kind.
template <typename M>
class Vec {
 public:
  // The metric of this tuple of label values (one per key, in key order),
  // registered on first use, or the overflow series once the family is
  // capped. A wrong number of values is fatal.
  M* WithLabels(std::span<const std::string_view> values) const;
  M* WithLabels(std::initializer_list<std::string_view> values) const {
    return WithLabels(std::span<const std::string_view>(values.begin(), values.size()));
  }
  M* WithLabels(const std::vector<std::string>& values) const;

  // Declares the family's cap on distinct tuples (0: unbounded). Declare it
  // while building the handle, before the first WithLabels. Negative is fatal.
  const Vec& MaxSeries(int64_t n) const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& labelKeys() const { return labelKeys_; }

 protected:
  Vec(std::string name, std::string help, std::vector<std::string> labelKeys, std::vector<double> buckets,
      bool hasBuckets);

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelKeys_;
  std::vector<double> buckets_;
  std::shared_ptr<seriesBound> series_;
};

extern template class Vec<Counter>;
extern template class Vec<Gauge>;
extern template class Vec<Histogram>;
extern template class Vec<Timer>;
}  // namespace internal

class CounterVec : public internal::Vec<Counter> {
 public:
  const CounterVec& MaxSeries(int64_t n) const {
    Vec::MaxSeries(n);
    return *this;
  }

 private:
  friend CounterVec NewCounterVec(std::string_view, std::string_view, std::vector<std::string>);
  CounterVec(std::string name, std::string help, std::vector<std::string> keys, std::vector<double> buckets,
             bool hasBuckets)
      : Vec(std::move(name), std::move(help), std::move(keys), std::move(buckets), hasBuckets) {}
};

class GaugeVec : public internal::Vec<Gauge> {
 public:
  const GaugeVec& MaxSeries(int64_t n) const {
    Vec::MaxSeries(n);
    return *this;
  }

 private:
  friend GaugeVec NewGaugeVec(std::string_view, std::string_view, std::vector<std::string>);
  GaugeVec(std::string name, std::string help, std::vector<std::string> keys, std::vector<double> buckets,
           bool hasBuckets)
      : Vec(std::move(name), std::move(help), std::move(keys), std::move(buckets), hasBuckets) {}
};

class HistogramVec : public internal::Vec<Histogram> {
 public:
  const HistogramVec& MaxSeries(int64_t n) const {
    Vec::MaxSeries(n);
    return *this;
  }

 private:
  friend HistogramVec NewHistogramVecWithBuckets(std::string_view, std::string_view, const std::vector<double>&,
                                                 std::vector<std::string>);
  HistogramVec(std::string name, std::string help, std::vector<std::string> keys, std::vector<double> buckets,
               bool hasBuckets)
      : Vec(std::move(name), std::move(help), std::move(keys), std::move(buckets), hasBuckets) {}
};

class TimerVec : public internal::Vec<Timer> {
 public:
  const TimerVec& MaxSeries(int64_t n) const {
    Vec::MaxSeries(n);
    return *this;
  }

 private:
  friend TimerVec NewTimerVecWithBuckets(std::string_view, std::string_view, const std::vector<double>&,
                                         std::vector<std::string>);
  TimerVec(std::string name, std::string help, std::vector<std::string> keys, std::vector<double> buckets,
           bool hasBuckets)
      : Vec(std::move(name), std::move(help), std::move(keys), std::move(buckets), hasBuckets) {}
};

CounterVec NewCounterVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys);
GaugeVec NewGaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys);
// Boundaries are validated as the registry does; an empty list means the
// default boundaries.
TimerVec NewTimerVecWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets,
                                std::vector<std::string> labelKeys);
TimerVec NewTimerVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys);
HistogramVec NewHistogramVecWithBuckets(std::string_view name, std::string_view help,
                                        const std::vector<double>& buckets, std::vector<std::string> labelKeys);

// Bounds the distinct values of one label that a caller puts into series
// names by hand. A default-constructed (null) bound, or one with max 0, lets
// every value through. Copies share their state; safe from any thread.
class LabelBound {
 public:
  LabelBound() = default;
  // The escaped value (as LabelValue), or "other" for every new value once
  // `max` distinct values were seen; the first fold is warned about once.
  std::string Value(std::string_view value) const;

 private:
  struct State;
  friend LabelBound NewLabelBound(std::string_view scope, std::string_view key, int64_t max);
  std::shared_ptr<State> state_;
};
// A new, unshared bound; a negative max is fatal.
LabelBound NewLabelBound(std::string_view scope, std::string_view key, int64_t max);

// Counts one more capped family in "metrics_series_capped", for components
// that keep their own bounded sets of families.
void NoteCappedFamily();

}  // namespace quorvand::core::metrics
