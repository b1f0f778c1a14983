// Metrics routing: whether an input's records with metric values are sent
// as ordinary events, as records of a metrics index, or as both, and which
// index and output the metrics-index records take; plus the rules that turn
// the fields of a record into the dimensions of a metrics-index record.
//
// MetricsRouting is a small value record: the configuration sets it per
// input section, workload annotations may override it, and the
// metrics-route output carries it out for every record. Its operations
// work on copies and never change the receiver.
//
//   MetricsRouting r;
//   r.IndexType = "Both";
//   r.MetricsIndex = "metrics";
//   if (auto err = r.Validate(); !err) return err;
//   if (r.MetricsStream()) ... build the metrics router ...
//   auto copy = MetricsIndexCopy(ev, shapedBase);   // for "both"
//   ConvertToMetricsIndex(ev, shapedBase);           // for "metrics"
//
// Dimensions: a built-in field is sent under its dotted spelling
// (kubernetes_pod_name -> kubernetes.pod.name), a field under the custom
// fields prefix with every "_" as "."; empty texts and the family- or
// prefix-qualified node and container identifiers of
// omittedPrefixedDimensions never become dimensions. When several fields
// of one record map to one dimension, the one whose name sorts first is
// sent, and the collision is warned about once per process.
//
// All functions are pure apart from the once-per-process warnings (kept in
// a concurrent set) and safe to call from any thread; they never change the
// field sets they are given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline {

// The index-type words.
inline constexpr std::string_view kIndexTypeEvents = "events";
inline constexpr std::string_view kIndexTypeMetrics = "metrics";
inline constexpr std::string_view kIndexTypeBoth = "both";

// How a separate metrics output is fed.
struct OutputProxy {
  // Publish to the metrics output directly on the caller's task.
  bool Blocking = false;
  // Capacity of the queue in front of the metrics output when not
  // blocking; 0 or less means 100.
  int64_t BufferSize = 0;

  friend bool operator==(const OutputProxy&, const OutputProxy&) = default;
};

struct MetricsRouting {
  // "events" (or empty), "metrics" or "both"; case and surrounding blanks
  // do not matter.
  std::string IndexType;
  // Index of the metrics-index records; empty for not set.
  std::string MetricsIndex;
  // Output of the metrics-index records ("splunk", "splunk::<name>",
  // "splunk::user/<namespace>/<name>", "devnull"); empty for the input's
  // own output.
  std::string MetricsOutput;
  OutputProxy Proxy;

  // IndexType trimmed and lower-cased.
  std::string indexType() const;
  // The index type is "metrics" or "both": the input makes metrics-index
  // records and needs a metrics router.
  bool MetricsStream() const;
  // The index type is not "metrics": records with metric values also reach
  // the events index.
  bool EventsStream() const;
  bool MetricsOnly() const;
  bool Both() const;
  // "metrics" into devnull (MetricsOutput lower-cased, not trimmed): every
  // record is discarded, so callers may skip collecting them.
  bool DiscardsEveryRecord() const;

  // The index of a metrics-index record: MetricsIndex, else `fallback` (the
  // default metrics index of the carrying output), both trimmed; else the
  // record's own index for "metrics"; else empty (the destination's
  // default).
  std::string ResolveMetricsIndex(std::string_view fallback, std::string_view recordIndex) const;
  // The routing for records that go to a workload's own output:
  // MetricsIndex cleared, MetricsOutput cleared unless it names devnull.
  MetricsRouting ForOwnOutput() const;
  // This routing with each given value, trimmed, in place of its field.
  MetricsRouting Override(const std::optional<std::string>& indexType, const std::optional<std::string>& metricsIndex,
                          const std::optional<std::string>& metricsOutput) const;
  // The first problem: an unknown index type, or a metrics index or output
  // under an index type that sends no metrics-index records. Changes
  // nothing.
  core::Result<void> Validate() const;

  friend bool operator==(const MetricsRouting&, const MetricsRouting&) = default;
};

// True when the text, trimmed and lower-cased, is "", "events", "metrics"
// or "both".
bool ValidIndexType(std::string_view indexType);

// True when `output`, trimmed, names exactly one output of the form
// type::name and differs, regardless of case, from every trimmed entry of
// `names`.
bool NamedOwnOutput(std::string_view output, std::span<const std::string> names);

// The dimension name of a field.
std::string MetricsDimensionName(std::string_view name);
// True when a field never becomes a dimension.
bool OmittedFromMetricsIndex(std::string_view name);

using IndexRenameMap = std::map<std::string, std::string, std::less<>>;
using IndexOmitSet = std::set<std::string, std::less<>>;

// The dimensions of a field set: a new set, or null for a null set. Fields
// renamed onto a dimension that `shadow` already carries are left out with
// a warning.
std::shared_ptr<EventFields> metricsIndexFieldsShaped(const EventFields* set, const IndexRenameMap& renames,
                                                      const IndexOmitSet& omit, const EventFields* shadow);
// Which eligible field of `set` a shared dimension is taken from: the
// first name in byte order. Warns once per distinct set of names.
std::string dimensionOwner(const EventFields& set, std::string_view dimension, const IndexRenameMap& renames,
                           const IndexOmitSet& omit);
// Warns, once per name, that a field and an input-set dimension collide.
void warnIndexFieldShadowed(std::string_view name);
// `base` without the names `index` carries: `base` itself when either is
// null or they share no name, else a copy.
std::shared_ptr<EventFields> MetricsIndexBase(const std::shared_ptr<EventFields>& base, const EventFields* index);

// `set` without the names of `omit` and their dimension names: `set`
// itself when nothing is removed, else a copy.
std::shared_ptr<EventFields> withoutKeys(const std::shared_ptr<EventFields>& set, const IndexOmitSet& omit);
// The fields of the metrics-index record of `ev` over the shaped base B'.
std::shared_ptr<EventFields> metricsIndexFields(const Event& ev, const std::shared_ptr<EventFields>& base);

// A new metrics-index record made beside `ev` (which is not changed): its
// time, annotations, emitter, metrics-index values and dimensions, with
// `base` (the output's shaped base fields) less what the record carries
// itself. It carries no message and no acknowledgement.
std::unique_ptr<Event> MetricsIndexCopy(const Event& ev, const std::shared_ptr<EventFields>& base);
// Turns `ev` itself into a metrics-index record; its acknowledgement chain
// is untouched.
void ConvertToMetricsIndex(Event& ev, const std::shared_ptr<EventFields>& base);

namespace detail {
// Forgets the warnings given (tests only).
void ResetMetricsWarningsForTest();
}  // namespace detail

}  // namespace quorvand::pipeline
