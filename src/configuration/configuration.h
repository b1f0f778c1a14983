// The typed configuration of the agent.
//
// Configuration holds one record per INI section and one map per family of
// named sections ([input.files::<name>] is the entry <name> of InputFiles).
// A section no source names stays null (a family stays empty); only
// [general] is required. The loader creates a fresh record for every load,
// the INI unmarshaller fills it, Finalize completes and validates it, and
// from then on it is read-only and shared by reference.
//
// Section records live beside their checks: general.h ([general] and the
// runtime sections), input_files.h (log-file inputs), pipes.h (pipe keys and
// sections), inputs_stats.h (statistics, runtime and Prometheus inputs),
// scripts.h (script inputs). The Configuration members below run the checks
// that span several sections; each returns the first problem found as an
// error whose message is the one shown to the operator.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/inputs_stats.h"
#include "configuration/kubernetes_watch.h"
#include "configuration/pipes.h"
#include "configuration/scripts.h"
#include "core/error.h"
#include "core/ini/unmarshal.h"

namespace quorvand::configuration {

// A family of named sections, by name (lower-case, possibly empty).
template <typename T>
using SectionMap = std::map<std::string, std::shared_ptr<T>>;

// One unified-log selector of a macOS log pack: a subsystem or process name
// and the level it is read at ("default", "error", "info", "debug").
struct LogSelector {
  std::string Name;
  std::string Level;
  bool operator==(const LogSelector&) const = default;
};

struct Configuration {
  std::shared_ptr<GeneralConfig> General;
  std::shared_ptr<GeneralDockerConfig> GeneralDocker;
  std::shared_ptr<GeneralCRIOConfig> GeneralCRIO;
  std::shared_ptr<GeneralContainerdConfig> GeneralContainerd;
  std::shared_ptr<GeneralKubernetesConfig> GeneralKubernetes;
  std::shared_ptr<InputContainerFilesConfig> InputContainerFiles;
  std::shared_ptr<InputApplicationLogsConfig> InputApplicationLogs;
  SectionMap<InputFilesConfig> InputFiles;
  std::shared_ptr<InputDockerConfig> InputDocker;
  SectionMap<InputDockerAPIConfig> InputDockerApi;
  std::shared_ptr<InputKubernetesEventsConfig> InputKubernetesEvents;
  SectionMap<InputKubernetesWatchConfig> InputKubernetesWatch;
  std::shared_ptr<InputSystemConfig> InputSystem;
  std::shared_ptr<InputMountConfig> InputMount;
  std::shared_ptr<InputDiskStatsConfig> InputDiskStats;
  std::shared_ptr<InputProcConfig> InputProc;
  std::shared_ptr<InputNetworkConfig> InputNetworkStats;
  std::shared_ptr<InputSocketTableConfig> InputNetworkSocketTable;
  std::shared_ptr<InputSystemdUnitsConfig> InputSystemdUnits;
  SectionMap<InputScriptConfig> InputScripts;
  SectionMap<PrometheusConfig> InputPrometheus;
  std::shared_ptr<PrometheusAutoConfig> InputPrometheusAuto;
  std::shared_ptr<InputJournaldConfig> InputJournald;
  std::shared_ptr<QuorvandMetricsConfig> InputQuorvandMetrics;
  SectionMap<DiagnosticsConfig> Diagnostics;
  SectionMap<PipeReplaceConfig> PipeReplacePatterns;
  SectionMap<PipeHashConfig> PipeHashPatterns;
  std::shared_ptr<PipeJoinConfig> PipeJoin;
  SectionMap<PipeJoinPatternConfig> PipeJoinPatterns;
  SectionMap<PipeThruputExemptConfig> PipeThruputExempt;
  std::shared_ptr<PipeEventCountConfig> PipeEventCount;

  // [general] environment, empty without [general].
  std::string_view environment() const;
  // True when [general] environment is exactly "macos".
  bool onMacOS() const { return environment() == "macos"; }

  // [input.mount_stats] `mounts`, whether or not the section is disabled.
  core::Result<void> finalizeMountStats();
  // Repeat, fold and pattern keys of the enabled log inputs: all repeat
  // checks first, then all fold checks, then all pattern checks.
  core::Result<void> validateRepeat() const;
  core::Result<void> validateFold() const;
  core::Result<void> validatePatterns() const;
  // Every enabled [input.files::<name>]: intervals, then writer fields.
  core::Result<void> finalizeInputFiles(bool printNotices);
  // [input.system_stats] (with the macOS interval first), [input.proc_stats],
  // [input.net_stats], [input.net_socket_table], in this order.
  core::Result<void> finalizeStatsInputs(bool printNotices);
  // [input.systemd_units], when present and enabled.
  core::Result<void> finalizeSystemdUnits() const;
  // Every [input.script::<name>].
  core::Result<void> finalizeScripts(bool printNotices);
  // Every enabled [input.docker_api::<name>].
  core::Result<void> finalizeDockerAPI(bool printNotices);
  // The pipe sections: join, join rules, replace rules, throughput
  // exemptions.
  core::Result<void> validatePipes() const;
  // Empty `output` keys of every present input section, disabled or not,
  // take [general] defaultOutput.
  void applyInputOutputDefaults();

  // The INI schema: every section and family of named sections.
  static const core::ini::Fields<Configuration>& IniFields();
};

// Splits a comma-separated setting: items trimmed of blanks, empty items
// dropped, order kept. "" and " , ," give an empty list.
std::vector<std::string> splitList(std::string_view text);

// The map itself when it has entries; otherwise a copy of the fallback, or
// an empty map when there is no fallback. A named output section uses it to
// take a dotted-key family it leaves empty from the unnamed section.
template <typename V>
std::map<std::string, V> coalesceMap(const std::map<std::string, V>& m, const std::map<std::string, V>* fallback) {
  if (!m.empty()) return m;
  if (fallback == nullptr) return {};
  return *fallback;
}

}  // namespace quorvand::configuration
