// The process-wide parse metrics of Prometheus exposition streams, the
// families "prometheus_parser_timer", "prometheus_parser_bytes",
// "prometheus_parser_metrics" and "prometheus_parser_errors", each labelled
// by the stream's name (an endpoint URL without credentials, "self", or an
// exposition's name) and capped at 1000 label sets.
//
// The parser records the first three when a stream ends; the scrape input
// and the exposition reader count failures with countError. The families
// are registered on first use and safe from any thread.
#pragma once

#include <string_view>

#include "core/metrics/vec.h"

namespace quorvand::pipeline::input::prometheus {

// The failure stages counted in "prometheus_parser_errors".
inline constexpr std::string_view kReasonFetch = "fetch";
inline constexpr std::string_view kReasonBuffer = "buffer";
inline constexpr std::string_view kReasonReader = "reader";
inline constexpr std::string_view kReasonParse = "parse";

const core::metrics::TimerVec& parserTimerVec();
const core::metrics::HistogramVec& parserBytesVec();
const core::metrics::HistogramVec& parserLinesVec();
const core::metrics::CounterVec& parserErrorsVec();

// Increments "prometheus_parser_errors" of url and reason.
void countError(std::string_view url, std::string_view reason);

}  // namespace quorvand::pipeline::input::prometheus
