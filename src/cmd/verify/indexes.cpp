// The indexes that the configured inputs send to through one Splunk
// output: the events indexes and the metrics indexes its check posts a
// test record into.
#include <string_view>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/input_files.h"
#include "configuration/inputs_stats.h"
#include "configuration/scripts.h"
#include "pipeline/metrics_routing.h"

namespace quorvand::cmd::verify {
namespace {

// One input section, or one part (host or cgroup) of a statistics section,
// as the two index sets read it.
struct indexSource {
  bool enabled = false;
  const std::string* output = nullptr;
  const std::string* index = nullptr;
  // The section's index type (null: none).
  const std::string* indexType = nullptr;
  // Events index: counted; an index type of "metrics" leaves it out when
  // typeTested.
  bool events = false;
  bool typeTested = false;
  // Metrics index: counted, with these keys.
  bool metrics = false;
  const std::string* metricsOutput = nullptr;
  const std::string* metricsIndex = nullptr;
};


bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An input without an output sends to the default output.
bool matches(const std::string& name, const std::string& reference, const std::string& output) {
  return (name.empty() && output.empty()) || equalFold(output, reference);
}

pipeline::MetricsRouting routing(const indexSource& s) {
  pipeline::MetricsRouting r;
  if (s.indexType != nullptr) r.IndexType = *s.indexType;
  if (s.metricsIndex != nullptr) r.MetricsIndex = *s.metricsIndex;
  return r;
}

// A section with Output and Index that the events set takes.
template <typename T>
indexSource eventsOnly(const T& s) {
  return indexSource{.enabled = !s.Disabled, .output = &s.Output, .index = &s.Index, .events = true};
}

// The host or cgroup part of a statistics section: both sets, the index
// type tested.
indexSource statsPart(bool enabled, const std::string& output, const std::string& index, const std::string& indexType,
                      const std::string& metricsOutput, const std::string& metricsIndex) {
  return indexSource{.enabled = enabled,
                     .output = &output,
                     .index = &index,
                     .indexType = &indexType,
                     .events = true,
                     .typeTested = true,
                     .metrics = true,
                     .metricsOutput = &metricsOutput,
                     .metricsIndex = &metricsIndex};
}

// A section with Output, Index, IndexType, MetricsOutput and MetricsIndex;
// events tells whether it also joins the events set.
template <typename T>
indexSource routed(const T& s, bool events) {
  indexSource r = statsPart(!s.Disabled, s.Output, s.Index, s.IndexType, s.MetricsOutput, s.MetricsIndex);
  r.events = events;
  return r;
}

std::vector<indexSource> indexSources(const configuration::Configuration& c) {
  std::vector<indexSource> out;
  if (c.InputContainerFiles) out.push_back(eventsOnly(*c.InputContainerFiles));
  if (c.InputApplicationLogs) out.push_back(eventsOnly(*c.InputApplicationLogs));
  for (const auto& [name, s] : c.InputFiles)
    if (s) out.push_back(eventsOnly(*s));
  if (c.InputDocker) out.push_back(eventsOnly(*c.InputDocker));
  if (c.InputKubernetesEvents) out.push_back(eventsOnly(*c.InputKubernetesEvents));
  if (const auto& s = c.InputSystem) {
    // Each part is on only when its own switch says so.
    out.push_back(statsPart(s->DisabledHost.has_value() && !*s->DisabledHost, s->OutputHost, s->IndexHost,
                            s->IndexType, s->MetricsOutputHost, s->MetricsIndexHost));
    out.push_back(statsPart(s->DisabledCgroup.has_value() && !*s->DisabledCgroup, s->OutputCgroup, s->IndexCgroup,
                            s->IndexType, s->MetricsOutputCgroup, s->MetricsIndexCgroup));
  }
  if (const auto& s = c.InputProc) {
    // One metrics output and index for both parts.
    out.push_back(statsPart(!s->Disabled, s->OutputHost, s->IndexHost, s->IndexType, s->MetricsOutput, s->MetricsIndex));
    out.push_back(
        statsPart(!s->Disabled, s->OutputCgroup, s->IndexCgroup, s->IndexType, s->MetricsOutput, s->MetricsIndex));
  }
  if (const auto& s = c.InputNetworkStats) {
    out.push_back(statsPart(!s->Disabled, s->OutputHost, s->IndexHost, s->IndexType, s->MetricsOutputHost,
                            s->MetricsIndexHost));
    out.push_back(statsPart(!s->Disabled, s->OutputCgroup, s->IndexCgroup, s->IndexType, s->MetricsOutputCgroup,
                            s->MetricsIndexCgroup));
  }
  if (const auto& s = c.InputNetworkSocketTable) {
    out.push_back(indexSource{.enabled = !s->Disabled, .output = &s->OutputHost, .index = &s->IndexHost, .events = true});
    out.push_back(
        indexSource{.enabled = !s->Disabled, .output = &s->OutputCgroup, .index = &s->IndexCgroup, .events = true});
  }
  if (c.InputPrometheusAuto) out.push_back(routed(*c.InputPrometheusAuto, true));
  for (const auto& [name, s] : c.InputPrometheus)
    if (s) out.push_back(routed(*s, true));
  if (c.InputMount) out.push_back(routed(*c.InputMount, true));
  if (c.InputDiskStats) out.push_back(routed(*c.InputDiskStats, true));
  if (c.InputJournald) out.push_back(eventsOnly(*c.InputJournald));
  if (c.InputSystemdUnits) out.push_back(eventsOnly(*c.InputSystemdUnits));
  for (const auto& [name, s] : c.InputScripts)
    if (s) out.push_back(routed(*s, true));
  // Its own records are metrics only; it never joins the events set.
  if (c.InputQuorvandMetrics) out.push_back(routed(*c.InputQuorvandMetrics, false));
  return out;
}

}  // namespace

std::set<std::string> verifyReport::eventsIndexes(const std::string& name, const std::string& reference) const {
  std::set<std::string> out;
  for (const indexSource& s : indexSources(*conf)) {
    if (!s.events || !s.enabled || !matches(name, reference, *s.output)) continue;
    if (s.typeTested && !routing(s).EventsStream()) continue;
    out.insert(*s.index);
  }
  return out;
}

std::set<std::string> verifyReport::metricsIndexes(const std::string& name, const std::string& reference,
                                                   const std::string& defaultMetricsIndex) const {
  std::set<std::string> out;
  for (const indexSource& s : indexSources(*conf)) {
    if (!s.metrics || !s.enabled) continue;
    const pipeline::MetricsRouting r = routing(s);
    if (!r.MetricsStream()) continue;
    const std::string& metricsOutput = s.metricsOutput->empty() ? *s.output : *s.metricsOutput;
    if (!matches(name, reference, metricsOutput)) continue;
    out.insert(r.ResolveMetricsIndex(defaultMetricsIndex, *s.index));
  }
  return out;
}

}  // namespace quorvand::cmd::verify
