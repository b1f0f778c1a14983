// Metric records: the one shape of every macOS metric reading, and the
// catalogue of every record kind the macOS inputs emit.
//
// A producer fills a record with the catalogue's names and hands it on;
// record::event turns it into a metrics event, a dimension becoming a field
// whose dotted name is re-joined with the configured field separator
// (macos.cpu.core -> macos_cpu_core, or macos.cpu.core with "."):
//
//   record r{"cpu_core", {{"macos.cpu.core", "3"}}, {}};
//   r.add("macos.cpu.user_percent", 12.5);
//   if (!r.empty()) queue.push_back(r.event(fields, t, annotations));
//
// A record is a plain value, consumed once; it is not shared between tasks.
// The catalogue is constant and safe to read from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/annotations.h"
#include "pipeline/event.h"

namespace quorvand::pipeline::input::macos {

// One dimension of a record: a dotted name ("macos.cpu.core") and its
// value; an empty value leaves the dimension out of the event.
struct dimension {
  std::string name;
  std::string value;
};

// One named metric reading.
struct record {
  // The record kind, a name of the catalogue; not copied into the event.
  std::string name;
  // In the order the producer added them.
  std::vector<dimension> dims;
  // In the order they were added; NaN and infinities included.
  std::vector<EventMetricValue> metrics;

  // Appends one value; never filters.
  void add(std::string_view metric, double value);
  // True when not one value is finite (also when there is none). An empty
  // record is never published.
  bool empty() const;
  // A metrics event at time t: base fields as given (shared), a new field
  // set of the non-empty dimensions, the annotations, every metric value.
  // No message, no acknowledgement.
  std::unique_ptr<Event> event(const std::shared_ptr<EventFields>& base, pipeline::Time t,
                               const EventAnnotations& annotations) const;
};

// One row of the record catalogue.
struct catalogueRow {
  std::string_view name;
  // The configuration section whose input emits the record.
  std::string_view section;
  // That section's default source type.
  std::string_view sourceType;
  std::span<const std::string_view> dims;
  std::span<const std::string_view> metrics;
};

// Every record kind, in catalogue order: host, cpu_core, cpu_cluster, gpu,
// power, power_die, thermal, temperature, fan, disk, filesystem, network,
// process, vm, processes, posture, updates, battery, power_state, user,
// launchd, launchd_service, xcode, xcode_storage, compliance, log_pack,
// log_template, log_noise.
std::span<const catalogueRow> recordCatalogue();

// The row of a record kind; nullptr for a name that is not in the
// catalogue.
const catalogueRow* catalogueRowOf(std::string_view name);

}  // namespace quorvand::pipeline::input::macos
