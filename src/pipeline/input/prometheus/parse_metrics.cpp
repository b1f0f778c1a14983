/*
 * Builds each metric family in a function-local static, so the first call registers it, even when
 * threads race, and later calls return the same object. The parser takes the timer when it is
 * constructed and records bytes and samples once its stream ends, while failures go through
 * countError.
 */
#include "pipeline/input/prometheus/parse_metrics.h"

#include <vector>

namespace quorvand::pipeline::input::prometheus {

namespace {

constexpr int64_t kMaxLabelSets = 1000;

// The name given here is the prefix of every family below: "timer" becomes
// "prometheus_parser_timer".
const core::metrics::Factory& parserMetricsFactory() {
  static const core::metrics::Factory f = core::metrics::ForName("prometheus_parser");
  return f;
}

// Upper bounds in bytes: 100 KiB, 1 MiB and 10 MiB.
const std::vector<double>& metricBytesBuckets() {
  static const std::vector<double> b{102400, 1048576, 10485760};
  return b;
}

const std::vector<double>& metricLinesBuckets() {
  static const std::vector<double> b{100, 1000, 10000, 100000};
  return b;
}

}  // namespace

// The parser starts this timer in its constructor, so time its caller spends between samples
// counts too.
const core::metrics::TimerVec& parserTimerVec() {
  static const core::metrics::TimerVec v = [] {
    auto t = parserMetricsFactory().NewTimerVec(
        "timer",
        "Wall-clock seconds spent parsing one Prometheus exposition stream, labelled by endpoint URL (without "
        "userinfo, query and fragment).",
        {"url"});
    // The cap is set inside the initializer, before any caller can add a label set.
    t.MaxSeries(kMaxLabelSets);
    return t;
  }();
  return v;
}

// The parser adds up whole lines with their line feeds; an unfinished last line is not in the sum.
const core::metrics::HistogramVec& parserBytesVec() {
  static const core::metrics::HistogramVec v = [] {
    auto h = parserMetricsFactory().NewHistogramVecWithBuckets(
        "bytes",
        "Bytes read from one Prometheus exposition stream, labelled by endpoint URL (without userinfo, query and "
        "fragment). Useful for spotting endpoints whose response size has changed unexpectedly.",
        metricBytesBuckets(), {"url"});
    h.MaxSeries(kMaxLabelSets);
    return h;
  }();
  return v;
}

// Counts samples, not lines: comments, blank lines and malformed samples are left out.
const core::metrics::HistogramVec& parserLinesVec() {
  static const core::metrics::HistogramVec v = [] {
    auto h = parserMetricsFactory().NewHistogramVecWithBuckets(
        "metrics",
        "Number of metric samples successfully parsed from one Prometheus exposition stream, labelled by endpoint "
        "URL (without userinfo, query and fragment).",
        metricLinesBuckets(), {"url"});
    h.MaxSeries(kMaxLabelSets);
    return h;
  }();
  return v;
}

const core::metrics::CounterVec& parserErrorsVec() {
  static const core::metrics::CounterVec v = [] {
    auto c = parserMetricsFactory().NewCounterVec(
        "errors",
        "Failures during a Prometheus exposition scrape, labelled by endpoint URL (without userinfo, query and "
        "fragment) and stage: fetch (HTTP request failed), buffer (response body buffering failed), reader "
        "(response body reader could not be opened), parse (parser returned a non-EOF error mid-stream).",
        {"url", "reason"});
    c.MaxSeries(kMaxLabelSets);
    return c;
  }();
  return v;
}

void countError(std::string_view url, std::string_view reason) {
  // Label values go by position, in the order the family declares them: url, then reason.
  parserErrorsVec().WithLabels({url, reason})->Increment();
}

}  // namespace quorvand::pipeline::input::prometheus
