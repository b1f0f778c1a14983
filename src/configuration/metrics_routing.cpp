/*
 * Walks the configured input sections and stops at the first setting that would misroute metric
 * records. finalizeMetricsRouting takes one snapshot of the usable outputs with destinationsOf,
 * then sends each enabled section through the same path: indexTypeOf resolves the index type,
 * checkSection tests the type and the metrics keys, and checkDestination tests the ordinary output
 * the records would otherwise ride on. A shared flag, sends, gathers whether any checked section
 * produces metrics-index records and decides at the end whether [general] fields are tested for
 * clashing dimension names. applyDefaultIndexType has to run after these checks, because they tell
 * an empty index type from one the section set itself.
 */
#include "configuration/metrics_routing.h"

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

#include "configuration/configuration.h"
#include "configuration/field_names.h"
#include "configuration/util.h"
#include "core/text/text.h"

namespace quorvand::configuration {
namespace {

constexpr std::string_view kUserOutputPrefix = "splunk::user/";
// Starts with a space because it is formatted directly after the index type, giving "events (from
// [general] defaultIndexType)"; when the default was not used, an empty string takes its place.
constexpr std::string_view kFromDefault = " (from [general] defaultIndexType)";
constexpr std::string_view kDefaultOutputLabel = "[general] defaultOutput";

std::string normalIndexType(std::string_view indexType) { return lowerASCII(trimSpace(indexType)); }

// Names go in lower case because takes() lower-cases the output before looking it up; a section
// [output.splunk::Team] is stored as "splunk::team". An entry with any other casing could not be
// found.
metricsDestinations destinationsOf(const Configuration& c) {
  metricsDestinations d;
  d.names.insert("devnull");
  if (c.OutputSplunk) d.names.insert("splunk");
  for (const auto& [name, section] : c.OutputSplunks) d.names.insert("splunk::" + lowerASCII(name));
  std::string_view env = c.environment();
  // Kubernetes is told by exclusion: the environment words docker, linux and macos switch user
  // outputs off, and so does a configuration without [output.splunk].
  d.userOutputs = c.OutputSplunk != nullptr && env != "docker" && env != "linux" && env != "macos";
  return d;
}

// Steps shared by every section: the index type, the metrics keys and the
// metrics outputs.
core::Result<void> checkSection(std::string_view label, std::string_view indexType, bool fromDefault,
                                const std::vector<metricsKey>& keys, const metricsDestinations& destinations) {
  // The word is validated first because sendsMetrics treats an unknown word like "events". Without
  // this step a typo such as "metric" would surface as a complaint about metrics keys, or not at
  // all.
  if (auto r = validateIndexType(label, indexType); !r) return r;
  if (auto r = validateMetricsKeys(label, indexType, fromDefault, keys); !r) return r;
  // Index names are not outputs, so the keys are narrowed by prefix, which also catches
  // "metricsOutput.host" and "metricsOutput.cgroup". For [input.net_stats] six keys become three.
  // The copies still point at the section's own strings.
  std::vector<metricsKey> outputs;
  for (const auto& k : keys)
    if (k.name.starts_with("metricsOutput")) outputs.push_back(k);
  return validateMetricsOutputs(label, outputs, destinations);
}

// Lets callers write the candidates as a braced list. The vector supplies the contiguous storage
// that the span parameter of validateMetricsDestination needs, and it lives until that call
// returns.
core::Result<void> checkDestination(std::string_view label, std::string_view key, std::string_view indexType,
                                    bool fromDefault, const std::string& metricsOutput,
                                    std::initializer_list<const std::string*> candidates,
                                    const metricsDestinations& destinations) {
  std::vector<const std::string*> c(candidates);
  return validateMetricsDestination(label, key, indexType, fromDefault, metricsOutput, c, destinations);
}

// An empty per-kind metrics key takes its base key's value.
void inheritMetricsKey(const std::string& base, std::string& host, std::string& cgroup) {
  if (base.empty()) return;
  if (host.empty()) host = base;
  if (cgroup.empty()) cgroup = base;
}

// A section with only metricsIndex, metricsOutput and one destination,
// `output` then [general] defaultOutput.
template <typename S>
core::Result<void> checkPlainSection(const GeneralConfig& g, std::string_view label, const S& s,
                                     const metricsDestinations& destinations, bool& sends) {
  // The resolved type is used for every check below, so a section that leaves indexType empty is
  // judged by the default it will later be given.
  auto [indexType, fromDefault] = g.indexTypeOf(s.IndexType);
  if (auto r = checkSection(label, indexType, fromDefault,
                            {{"metricsIndex", &s.MetricsIndex}, {"metricsOutput", &s.MetricsOutput}}, destinations);
      !r)
    return r;
  if (auto r = checkDestination(label, "output", indexType, fromDefault, s.MetricsOutput, {&s.Output, &g.DefaultOutput},
                                destinations);
      !r)
    return r;
  // Reached only after both checks pass. The flag is only ever raised, so a later events-only
  // section cannot clear what an earlier one set.
  sends = sends || sendsMetrics(indexType);
  return core::Ok();
}

// Overload for optional sections: an absent or disabled one passes without its keys being read and
// leaves sends alone. Otherwise it hands the dereferenced section to the overload above.
template <typename S>
core::Result<void> checkPlainSection(const GeneralConfig& g, std::string_view label, const std::shared_ptr<S>& s,
                                     const metricsDestinations& destinations, bool& sends) {
  if (!s || s->Disabled) return core::Ok();
  return checkPlainSection(g, label, *s, destinations, sends);
}

bool isPrometheusFormat(std::string_view format) { return lowerASCII(trimSpace(format)) == "prometheus"; }

}  // namespace

bool metricsDestinations::takes(std::string_view output) const {
  // Configured names match in any case, so "Splunk::team" finds "splunk::team". The user-output
  // test below gets the output unchanged, because its prefix is case-sensitive.
  if (names.contains(lowerASCII(output))) return true;
  return userOutputs && isUserOutput(output);
}

// An empty type yields false even where the default is "metrics", so callers resolve it with
// indexTypeOf first.
bool sendsMetrics(std::string_view indexType) {
  std::string t = normalIndexType(indexType);
  return t == kIndexTypeMetrics || t == kIndexTypeBoth;
}

bool isUserOutput(std::string_view output) {
  if (!output.starts_with(kUserOutputPrefix)) return false;
  // For "splunk::user/ns/name" the rest is "ns/name" and splits into "ns" and "name". "ns/name/x"
  // leaves "name/x", which is refused for its second slash, and "/name" leaves an empty namespace.
  std::string_view rest = output.substr(kUserOutputPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view ns = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  return !ns.empty() && !name.empty() && name.find('/') == std::string_view::npos;
}

core::Result<void> validateIndexType(std::string_view label, std::string_view indexType) {
  std::string t = normalIndexType(indexType);
  // Empty is accepted because it stands for the default. The comparison uses the normalized word,
  // while the message quotes the value as it was passed in, so the user can recognise it.
  if (t.empty() || t == kIndexTypeEvents || t == kIndexTypeMetrics || t == kIndexTypeBoth) return core::Ok();
  return core::Fail(fmt::format("{}/indexType has unknown value {}, use events, metrics or both", label,
                                core::text::Quote(indexType)));
}

core::Result<void> validateMetricsKeys(std::string_view label, std::string_view indexType, bool fromDefault,
                                       std::span<const metricsKey> keys) {
  // From here on a validated type can only be events or empty, which is why the message below can
  // spell out "events" instead of printing the type.
  if (sendsMetrics(indexType)) return core::Ok();
  for (const auto& key : keys) {
    std::string_view value = trimSpace(*key.value);
    // Blank values count as unset. The order of keys decides which one is reported when several
    // are set.
    if (value.empty()) continue;
    return core::Fail(fmt::format(
        "{}/{} = {} is set but indexType = events{} sends no metrics-index records; use indexType = both (events and "
        "metrics) or metrics",
        label, key.name, core::text::Quote(value), fromDefault ? kFromDefault : ""));
  }
  return core::Ok();
}

core::Result<void> validateMetricsOutputs(std::string_view label, std::span<const metricsKey> outputs,
                                          const metricsDestinations& destinations) {
  for (const auto& key : outputs) {
    std::string_view v = trimSpace(*key.value);
    // An unset output is no error here; validateMetricsDestination judges where those records go
    // instead.
    if (v.empty() || destinations.takes(v)) continue;
    std::string q = core::text::Quote(v);
    // takes() has already refused the value, so a well-formed user output can only mean that user
    // outputs do not resolve in this environment. The tests that follow go from specific to
    // general, and moving the last message up would hide the spelling hints.
    if (isUserOutput(v))
      return core::Fail(fmt::format(
          "{}/{} = {} names a per-namespace user output, which resolves only on Kubernetes with [output.splunk] "
          "configured; here the output factory would fall back to the default output and the metrics stream would "
          "ride the events token",
          label, key.name, q));
    if (v.starts_with(kUserOutputPrefix))
      return core::Fail(
          fmt::format("{}/{} = {} is not a user output; spell it splunk::user/<namespace>/<name>", label, key.name, q));
    // Catches the right prefix in the wrong case: "SPLUNK::USER/ns/name" fails the exact prefix
    // test above but matches once lower-cased.
    if (lowerASCII(v).starts_with(kUserOutputPrefix))
      return core::Fail(fmt::format(
          "{}/{} = {} is not a user output; the prefix is spelled splunk::user/ in lower case", label, key.name, q));
    return core::Fail(fmt::format(
        "{}/{} = {} names no configured output; use splunk, an [output.splunk::<name>] as splunk::<name>, or "
        "splunk::user/<namespace>/<name>",
        label, key.name, q));
  }
  return core::Ok();
}

core::Result<void> validateMetricsDestination(std::string_view label, std::string_view key, std::string_view indexType,
                                              bool fromDefault, std::string_view metricsOutput,
                                              std::span<const std::string* const> candidates,
                                              const metricsDestinations& destinations) {
  // A metrics output takes the records off the ordinary output, so that output no longer matters.
  // Whether the metrics output itself is usable was settled by validateMetricsOutputs.
  if (!sendsMetrics(indexType) || !trimSpace(metricsOutput).empty()) return core::Ok();
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::string_view destination = trimSpace(*candidates[i]);
    // The first candidate with a value decides alone. With output = syslog and defaultOutput =
    // devnull the check fails on syslog; the usable default is not tried, since the records would
    // not go there.
    if (destination.empty()) continue;
    if (destinations.takes(destination)) return core::Ok();
    std::string destinationLabel =
        i + 1 == candidates.size() ? std::string(kDefaultOutputLabel) : fmt::format("{}/{}", label, key);
    return core::Fail(fmt::format(
        "{}/indexType = {}{} sends metrics-index records through {} = {}, which cannot carry them: only a Splunk "
        "output takes a metrics-index record (the Elasticsearch output drops it, and a splunk::user/ output resolves "
        "only on Kubernetes with [output.splunk] configured); set {}/metricsOutput to a Splunk output, or indexType "
        "= events",
        label, trimSpace(indexType), fromDefault ? kFromDefault : "", destinationLabel, core::text::Quote(destination),
        label));
  }
  return core::Ok();
}

// Same rule as validateIndexType, kept apart because that function's message has the form
// "<label>/indexType", which does not fit this key.
core::Result<void> GeneralConfig::validateDefaultIndexType() const {
  std::string t = normalIndexType(DefaultIndexType);
  if (t.empty() || t == kIndexTypeEvents || t == kIndexTypeMetrics || t == kIndexTypeBoth) return core::Ok();
  return core::Fail(fmt::format("[general] defaultIndexType has unknown value {}, use events, metrics or both",
                                core::text::Quote(DefaultIndexType)));
}

// Returns a normalized, non-empty word but does not check it; an unknown word comes back as it is,
// so validateDefaultIndexType has to catch it.
std::string GeneralConfig::defaultIndexType() const {
  std::string t = normalIndexType(DefaultIndexType);
  if (!t.empty()) return t;
  if (Environment == "macos") return std::string(kIndexTypeMetrics);
  return std::string(kIndexTypeEvents);
}

std::pair<std::string, bool> GeneralConfig::indexTypeOf(std::string_view sectionValue) const {
  // The section's value is returned as written, spaces and case included, so that messages can
  // quote it. The flag is true only when [general] defaultIndexType was really set; the built-in
  // events or metrics fallback gives false, and messages then do not point at a key the user never
  // wrote.
  if (!trimSpace(sectionValue).empty()) return {std::string(sectionValue), false};
  return {defaultIndexType(), !trimSpace(DefaultIndexType).empty()};
}

core::Result<void> Configuration::finalizeMetricsRouting() {
  if (!General) return core::Ok();
  const GeneralConfig& g = *General;
  const metricsDestinations d = destinationsOf(*this);
  bool sends = false;

  if (InputSystem) {
    constexpr std::string_view label = "input.system_stats";
    InputSystemConfig& s = *InputSystem;
    // A kind is on only when its disabled setting is present and false. A missing setting means
    // off, and testing for presence first also guards the dereference.
    bool hostOn = s.DisabledHost && !*s.DisabledHost;
    bool cgroupOn = s.DisabledCgroup && !*s.DisabledCgroup;
    auto [indexType, fromDefault] = g.indexTypeOf(s.IndexType);
    // With neither kind on, nothing is sent, so even an unknown index type passes. Keys of a kind
    // that is off are left out of the list for the same reason.
    if (hostOn || cgroupOn) {
      std::vector<metricsKey> keys{{"metricsIndex", &s.MetricsIndex}, {"metricsOutput", &s.MetricsOutput}};
      if (hostOn) {
        keys.push_back({"metricsIndex.host", &s.MetricsIndexHost});
        keys.push_back({"metricsOutput.host", &s.MetricsOutputHost});
      }
      if (cgroupOn) {
        keys.push_back({"metricsIndex.cgroup", &s.MetricsIndexCgroup});
        keys.push_back({"metricsOutput.cgroup", &s.MetricsOutputCgroup});
      }
      if (auto r = checkSection(label, indexType, fromDefault, keys, d); !r) return r;
      sends = sends || sendsMetrics(indexType);
    }
    // Runs even when both kinds are off, so the per-kind fields are filled either way. It must
    // come before the destination checks, which read the per-kind metrics output: with
    // metricsOutput = devnull and defaultOutput = syslog, host passes only because it has
    // inherited devnull.
    inheritMetricsKey(s.MetricsIndex, s.MetricsIndexHost, s.MetricsIndexCgroup);
    inheritMetricsKey(s.MetricsOutput, s.MetricsOutputHost, s.MetricsOutputCgroup);
    if (hostOn)
      if (auto r = checkDestination(label, "output.host", indexType, fromDefault, s.MetricsOutputHost,
                                    {&s.OutputHost, &s.Output, &g.DefaultOutput}, d);
          !r)
        return r;
    if (cgroupOn)
      if (auto r = checkDestination(label, "output.cgroup", indexType, fromDefault, s.MetricsOutputCgroup,
                                    {&s.OutputCgroup, &s.Output, &g.DefaultOutput}, d);
          !r)
        return r;
  }

  if (InputNetworkStats && !InputNetworkStats->Disabled) {
    constexpr std::string_view label = "input.net_stats";
    InputNetworkConfig& s = *InputNetworkStats;
    auto [indexType, fromDefault] = g.indexTypeOf(s.IndexType);
    // There is no per-kind switch here, so all six keys are checked whenever the section is
    // enabled. Their order here, not the order in the ini text, picks the key that is reported.
    if (auto r = checkSection(label, indexType, fromDefault,
                              {{"metricsIndex", &s.MetricsIndex},
                               {"metricsIndex.host", &s.MetricsIndexHost},
                               {"metricsIndex.cgroup", &s.MetricsIndexCgroup},
                               {"metricsOutput", &s.MetricsOutput},
                               {"metricsOutput.host", &s.MetricsOutputHost},
                               {"metricsOutput.cgroup", &s.MetricsOutputCgroup}},
                              d);
        !r)
      return r;
    inheritMetricsKey(s.MetricsIndex, s.MetricsIndexHost, s.MetricsIndexCgroup);
    inheritMetricsKey(s.MetricsOutput, s.MetricsOutputHost, s.MetricsOutputCgroup);
    if (auto r = checkDestination(label, "output.host", indexType, fromDefault, s.MetricsOutputHost,
                                  {&s.OutputHost, &s.Output, &g.DefaultOutput}, d);
        !r)
      return r;
    if (auto r = checkDestination(label, "output.cgroup", indexType, fromDefault, s.MetricsOutputCgroup,
                                  {&s.OutputCgroup, &s.Output, &g.DefaultOutput}, d);
        !r)
      return r;
    sends = sends || sendsMetrics(indexType);
  }

  if (InputProc && !InputProc->Disabled) {
    constexpr std::string_view label = "input.proc_stats";
    const InputProcConfig& s = *InputProc;
    auto [indexType, fromDefault] = g.indexTypeOf(s.IndexType);
    if (auto r = checkSection(label, indexType, fromDefault,
                              {{"metricsIndex", &s.MetricsIndex}, {"metricsOutput", &s.MetricsOutput}}, d);
        !r)
      return r;
    // The section has one metricsOutput for both kinds but separate ordinary outputs, so the same
    // value is tested against two candidate lists.
    if (auto r = checkDestination(label, "output.host", indexType, fromDefault, s.MetricsOutput,
                                  {&s.OutputHost, &s.Output, &g.DefaultOutput}, d);
        !r)
      return r;
    if (auto r = checkDestination(label, "output.cgroup", indexType, fromDefault, s.MetricsOutput,
                                  {&s.OutputCgroup, &s.Output, &g.DefaultOutput}, d);
        !r)
      return r;
    sends = sends || sendsMetrics(indexType);
  }

  if (auto r = checkPlainSection(g, "input.mount_stats", InputMount, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.disk_stats", InputDiskStats, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.prometheus_auto", InputPrometheusAuto, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.quorvand_metrics", InputQuorvandMetrics, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.macos_stats", InputMacOSStats, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.macos_processes", InputMacOSProcesses, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.macos_status", InputMacOSStatus, d, sends); !r) return r;
  if (auto r = checkPlainSection(g, "input.macos_log_counts", InputMacOSLogCounts, d, sends); !r) return r;
  // The joined label is a temporary that lives until the call returns. That is long enough,
  // because a failure message is formatted into a string of its own.
  for (const auto& [name, section] : InputPrometheus)
    if (auto r = checkPlainSection(g, "input.prometheus::" + name, section, d, sends); !r) return r;
  for (const auto& [name, section] : InputScripts) {
    if (!section || section->Disabled || section->Format != "prometheus") continue;
    // Null and disabled entries were skipped above, so the section is passed by reference to the
    // overload that does not test for them again.
    if (auto r = checkPlainSection(g, "input.script::" + name, *section, d, sends); !r) return r;
  }

  // Enabled auto-discovery triggers the field check even when its own index type is events.
  // Otherwise clashing field names matter only if some section sends metrics-index records.
  if (sends || (InputPrometheusAuto && !InputPrometheusAuto->Disabled)) return refuseSharedDimensions(g.Fields);
  return core::Ok();
}

// Disabled sections are filled too. Running this before finalizeMetricsRouting would make every
// filled type look like the section's own, and the messages would lose their "(from [general]
// defaultIndexType)" hint.
void Configuration::applyDefaultIndexType() {
  if (!General) return;
  const std::string t = General->defaultIndexType();
  // Writes the normalized default into blank values only; a type the section set keeps its
  // spelling, so readers of IndexType may still meet "Both".
  auto fill = [&](std::string& indexType) {
    if (trimSpace(indexType).empty()) indexType = t;
  };
  if (InputSystem) fill(InputSystem->IndexType);
  if (InputProc) fill(InputProc->IndexType);
  if (InputNetworkStats) fill(InputNetworkStats->IndexType);
  if (InputMount) fill(InputMount->IndexType);
  if (InputDiskStats) fill(InputDiskStats->IndexType);
  if (InputQuorvandMetrics) fill(InputQuorvandMetrics->IndexType);
  if (InputPrometheusAuto) fill(InputPrometheusAuto->IndexType);
  for (auto& [name, section] : InputPrometheus) fill(section->IndexType);
  // Scripts whose format is not Prometheus keep an empty index type.
  for (auto& [name, section] : InputScripts)
    if (isPrometheusFormat(section->Format)) fill(section->IndexType);
  if (InputMacOSStats) fill(InputMacOSStats->IndexType);
  if (InputMacOSProcesses) fill(InputMacOSProcesses->IndexType);
  if (InputMacOSStatus) fill(InputMacOSStatus->IndexType);
  if (InputMacOSLogCounts) fill(InputMacOSLogCounts->IndexType);
}

}  // namespace quorvand::configuration
