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
// scripts.h (script inputs), macos.h (macOS sections), outputs.h (output
// sections, with tls.h for their TLS and compression keys). Cross-section
// rules have headers of their own: field_names.h (event-field separator,
// prefix and respelling) and metrics_routing.h (index types and metrics
// destinations). The Configuration members below run the checks that span
// several sections; each returns the first problem found as an error whose
// message is the one shown to the operator.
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
#include "configuration/macos.h"
#include "configuration/outputs.h"
#include "configuration/pipes.h"
#include "configuration/scripts.h"
#include "core/error.h"
#include "core/ini/unmarshal.h"

namespace quorvand::configuration {

// A family of named sections, by name (lower-case, possibly empty).
template <typename T>
using SectionMap = std::map<std::string, std::shared_ptr<T>>;

// What the macOS managed preferences of a load did (read by the loader on
// macOS only).
struct ManagedReport;
// The arguments of a load (load.h).
struct Options;

struct Configuration {
 private:
  // The managed-preferences report of the load, null when none was read.
  std::shared_ptr<const ManagedReport> managed_;
  // The loader stores the report.
  friend core::Result<std::shared_ptr<Configuration>> Load(const Options& opts);

 public:
  // Defined in configuration.cpp: each implicit one, generated in every
  // test unit that makes, copies or drops a Configuration, destroys or
  // copies all the sections' pointers and maps below.
  Configuration() noexcept;
  Configuration(const Configuration&);
  Configuration(Configuration&&) noexcept;
  Configuration& operator=(const Configuration&);
  Configuration& operator=(Configuration&&) noexcept;
  ~Configuration();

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
  std::shared_ptr<GeneralMacOSConfig> GeneralMacOS;
  std::shared_ptr<InputMacOSStatsConfig> InputMacOSStats;
  std::shared_ptr<InputMacOSProcessesConfig> InputMacOSProcesses;
  std::shared_ptr<InputMacOSStatusConfig> InputMacOSStatus;
  std::shared_ptr<InputMacOSEventsConfig> InputMacOSEvents;
  std::shared_ptr<InputMacOSCrashReportsConfig> InputMacOSCrashReports;
  std::shared_ptr<InputMacOSConnectionsConfig> InputMacOSConnections;
  std::shared_ptr<InputMacOSAppsConfig> InputMacOSApps;
  std::shared_ptr<InputMacOSLogsConfig> InputMacOSLogs;
  SectionMap<InputMacOSLogPackConfig> InputMacOSLogPacks;
  std::shared_ptr<InputMacOSLogCountsConfig> InputMacOSLogCounts;
  SectionMap<DiagnosticsConfig> Diagnostics;
  SectionMap<PipeReplaceConfig> PipeReplacePatterns;
  SectionMap<PipeHashConfig> PipeHashPatterns;
  std::shared_ptr<PipeJoinConfig> PipeJoin;
  SectionMap<PipeJoinPatternConfig> PipeJoinPatterns;
  SectionMap<PipeThruputExemptConfig> PipeThruputExempt;
  std::shared_ptr<PipeEventCountConfig> PipeEventCount;
  std::shared_ptr<OutputSplunkConfig> OutputSplunk;
  SectionMap<OutputSplunkConfig> OutputSplunks;
  std::shared_ptr<OutputElasticSearchConfig> OutputElasticSearch;
  SectionMap<OutputElasticSearchConfig> OutputElasticSearchs;
  std::shared_ptr<OutputSyslogConfig> OutputSyslog;

  // [general] environment, empty without [general].
  std::string_view environment() const;
  // True when [general] environment is exactly "macos".
  bool onMacOS() const { return environment() == "macos"; }

  // Respells the names of [general] fields. and of every Splunk output's
  // excludeFields. for [general] fieldsSeparator ("_" when empty), which
  // must be "_" or ".". Fails on a name whose two spellings are both keys.
  core::Result<void> respellFieldNames(bool printNotices);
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
  // Outside macOS, refuses every macOS section; on macOS, refuses the
  // Linux-only inputs, keeps the statistics inputs on metrics-index records,
  // fills the defaults of the enabled macOS inputs and checks the log packs.
  core::Result<void> finalizeMacOS();
  // The names of the macOS sections present, disabled or not:
  // "[general.macos]", "[input.macos_stats]", ..., "[input.macos_logs::*]"
  // for any pack, "[input.macos_log_counts]".
  std::vector<std::string> macOSSections() const;
  // [general] defaultOutput, the single output type, then every output
  // section (named ones after the unnamed one they inherit from). With
  // printNotices, warns about an unset [output.elasticsearch]
  // dataStreamFailedEvents.
  core::Result<void> finalizeOutputs(bool printNotices);
  // Index types, metrics keys and metrics destinations of every input with
  // metric values; copies the base metrics keys of [input.system_stats] and
  // [input.net_stats] into their empty per-kind keys; refuses [general]
  // fields. that would share a metrics-index dimension.
  core::Result<void> finalizeMetricsRouting();
  // The pipe sections: join, join rules, replace rules, throughput
  // exemptions.
  core::Result<void> validatePipes() const;
  // Empty `output` keys of every present input section, disabled or not,
  // take [general] defaultOutput.
  void applyInputOutputDefaults();
  // Empty `indexType` keys of every section with metric values, disabled or
  // not, take the default index type.
  void applyDefaultIndexType();

  // Completes a freshly unmarshalled record: every section check in a fixed
  // order (the first failure is returned and later checks do not run), then
  // the defaults the configuration owns and the correction of paths that go
  // through links (finalize.h). printNotices enables the notices about
  // obsolete settings and corrected paths; the checks do not depend on it.
  core::Result<void> Finalize(bool printNotices);
  // Replaces the component log levels (core/log SetLevels): the default is
  // `override` when not empty, else [general] logLevel; every
  // logLevel.<component> key adds its component with "." read as "/".
  void ApplyLogLevels(std::string_view override) const;
  // The managed-preferences report of the load; null when the environment
  // was not "macos" (managed.h).
  std::shared_ptr<const ManagedReport> ManagedPreferences() const { return managed_; }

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
