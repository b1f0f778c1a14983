// Metrics routing of the input sections.
//
// Inputs whose records carry metric values have the keys indexType
// ("events", "metrics" or "both"), metricsIndex and metricsOutput (and
// per-kind variants in [input.system_stats] and [input.net_stats]). These
// functions resolve each section's index type against [general]
// defaultIndexType and refuse settings that would have no effect or would
// send metrics-index records to an output that cannot carry them: metrics
// keys under an events-only index type, metrics outputs that name no
// configured Splunk output, and Elasticsearch or syslog as the destination
// of metrics-index records.
//
// Configuration::finalizeMetricsRouting runs every check after the output
// sections are validated; Configuration::applyDefaultIndexType fills the
// empty index types at the end of Finalize. The helpers below are the steps
// of those checks, pure functions of their arguments.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::configuration {

// The index-type words.
inline constexpr std::string_view kIndexTypeEvents = "events";
inline constexpr std::string_view kIndexTypeMetrics = "metrics";
inline constexpr std::string_view kIndexTypeBoth = "both";

// The output names that can carry metrics-index records, lower-case:
// "devnull", "splunk" with [output.splunk], "splunk::<name>" for each named
// Splunk section; and whether per-namespace user outputs
// ("splunk::user/<namespace>/<name>") resolve here, which they do only on
// Kubernetes with [output.splunk] configured.
struct metricsDestinations {
  std::set<std::string> names;
  bool userOutputs = false;

  // True when the output (trimmed by the caller) is one of the names in any
  // case, or a well-formed user output where those resolve.
  bool takes(std::string_view output) const;
};

// One metrics key of a section: its name as messages write it and its value.
struct metricsKey {
  std::string_view name;
  const std::string* value;
};

// True when the index type, trimmed and lower-cased, is "metrics" or "both".
bool sendsMetrics(std::string_view indexType);

// "splunk::user/<namespace>/<name>": the prefix in lower case, exactly three
// "/"-separated parts, namespace and name not empty.
bool isUserOutput(std::string_view output);

// The index type, trimmed and lower-cased, must be empty, "events",
// "metrics" or "both"; otherwise fails with "<label>/indexType has unknown
// value "<T>", use events, metrics or both".
core::Result<void> validateIndexType(std::string_view label, std::string_view indexType);

// When the index type sends no metrics-index records, the first key with a
// value (trimmed) fails with "<label>/<key> = "<value>" is set but indexType
// = events sends no metrics-index records; ..."; fromDefault adds
// " (from [general] defaultIndexType)" after "events".
core::Result<void> validateMetricsKeys(std::string_view label, std::string_view indexType, bool fromDefault,
                                       std::span<const metricsKey> keys);

// Every metrics output with a value (trimmed) must be taken by the
// destinations; the first that is not fails with a message that says why
// (a user output where those do not resolve, a misspelled user output, or a
// name of no configured output).
core::Result<void> validateMetricsOutputs(std::string_view label, std::span<const metricsKey> outputs,
                                          const metricsDestinations& destinations);

// Where the metrics-index records of one kind go when the section names no
// metrics output: the first candidate with a value (the last candidate is
// [general] defaultOutput). Passes when the index type sends no
// metrics-index records, metricsOutput is set, no candidate has a value, or
// the destinations take it; otherwise fails naming the key (or
// "[general] defaultOutput") and the output that cannot carry the records.
core::Result<void> validateMetricsDestination(std::string_view label, std::string_view key, std::string_view indexType,
                                              bool fromDefault, std::string_view metricsOutput,
                                              std::span<const std::string* const> candidates,
                                              const metricsDestinations& destinations);

}  // namespace quorvand::configuration
