// Statistics, runtime and Prometheus input sections: host and cgroup
// statistics, process, network, socket-table, mount and disk statistics,
// failed systemd units, Docker events and API listings, Kubernetes events and
// watched objects, Prometheus scrapes and the agent's own metrics.
//
// The members named finalize hold the checks, compatibility conversions and
// defaults that Configuration::Finalize applies; every default not written
// there belongs to the input that reads the section. The metrics-routing keys
// (indexType, metricsIndex, metricsOutput and their per-kind variants) are
// only declared here; their checks run with the metrics routing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Regex;
using core::ini::Size;

// [input.system_stats]
struct InputSystemConfig {
  std::optional<bool> Disabled;
  std::optional<bool> DisabledHost;    // disabled.host
  std::optional<bool> DisabledCgroup;  // disabled.cgroup
  Duration StatsInterval{};
  std::string PathCgroups;
  std::string PathProc;
  std::string Type;
  std::string TypeHost;    // type.host
  std::string TypeCgroup;  // type.cgroup
  std::string Index;
  std::string IndexHost;
  std::string IndexCgroup;
  std::string Source;
  std::string SourceHost;
  std::string SourceCgroup;
  std::string Output;
  std::string OutputHost;
  std::string OutputCgroup;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsIndexHost;
  std::string MetricsIndexCgroup;
  std::string MetricsOutput;
  std::string MetricsOutputHost;
  std::string MetricsOutputCgroup;

  // On macOS a `statsInterval` of 0 or less becomes 30 s.
  void applyMacOSStatsInterval();
  // Obsolete `disabled` and `type`, per-kind copies and the interval check.
  // environment is [general] environment.
  core::Result<void> finalize(std::string_view environment, bool printNotices);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputSystemConfig>& IniFields();
};

// [input.proc_stats]
struct InputProcConfig {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string PathProc;
  std::string Type;
  std::string Index;
  std::string IndexHost;
  std::string IndexCgroup;
  bool IncludeSystemThreads = false;
  bool SystemdUnit = false;
  std::string Source;
  std::string SourceHost;
  std::string SourceCgroup;
  std::string Output;
  std::string OutputHost;
  std::string OutputCgroup;
  bool HideArgs = false;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // Enabled sections: converts the old default type, copies the per-kind
  // keys and checks the interval.
  core::Result<void> finalize(std::string_view environment, bool printNotices);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputProcConfig>& IniFields();
};

// [input.net_stats]
struct InputNetworkConfig {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string PathProc;
  std::string Type;
  std::string Index;
  std::string IndexHost;
  std::string IndexCgroup;
  std::string Source;
  std::string SourceHost;
  std::string SourceCgroup;
  std::string Output;
  std::string OutputHost;
  std::string OutputCgroup;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsIndexHost;
  std::string MetricsIndexCgroup;
  std::string MetricsOutput;
  std::string MetricsOutputHost;
  std::string MetricsOutputCgroup;

  core::Result<void> finalize(std::string_view environment, bool printNotices);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputNetworkConfig>& IniFields();
};

// [input.net_socket_table]
struct InputSocketTableConfig {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string PathProc;
  std::string Type;
  std::string Index;
  std::string IndexHost;
  std::string IndexCgroup;
  std::string Source;
  std::string SourceHost;
  std::string SourceCgroup;
  std::string Output;
  std::string OutputHost;
  std::string OutputCgroup;
  bool Group = false;
  bool DisableLookup = false;

  core::Result<void> finalize();

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputSocketTableConfig>& IniFields();
};

// [input.mount_stats]
struct InputMountConfig {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string Mounts;  // "auto" or "root"
  Regex Include;
  Regex Exclude;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // `mounts` trimmed and lower-cased, empty becoming "root"; anything but
  // "auto" and "root" fails. Checked whether or not the section is disabled.
  core::Result<void> finalizeMounts();

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputMountConfig>& IniFields();
};

// [input.disk_stats]
struct InputDiskStatsConfig {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputDiskStatsConfig>& IniFields();
};

// [input.systemd_units]
struct InputSystemdUnitsConfig {
  bool Disabled = false;
  Duration Interval{};
  std::string Systemctl;
  Duration Timeout{};
  std::string Type;
  std::string Index;
  std::string Output;

  // Enabled sections: a positive interval and a timeout that is not
  // negative.
  core::Result<void> finalize() const;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputSystemdUnitsConfig>& IniFields();
};

// [input.docker_events]
struct InputDockerConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;  // also syslog.format
  std::string Output;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputDockerConfig>& IniFields();
};

// [input.docker_api::<name>]
struct InputDockerAPIConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;  // also syslog.format
  std::string Output;
  std::string Path;
  std::map<std::string, std::string> ListPath;  // listPath.
  std::string InspectPath;
  std::string Query;
  Duration Interval{};
  std::string APIVersion;
  std::string SwarmRole;
  std::string SwarmTasks;

  // Enabled sections: normalises `swarmRole` and `swarmTasks`, refuses a
  // negative interval and turns 0 into 5 minutes.
  core::Result<void> finalize(std::string_view name, bool printNotices);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputDockerAPIConfig>& IniFields();
};

// [input.kubernetes_events]
struct InputKubernetesEventsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;   // also elasticsearch.datastream
  std::string Source;  // also syslog.format
  std::string Output;
  bool ExcludeManagedFields = false;
  std::optional<bool> ReduceDuplicateEvents;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputKubernetesEventsConfig>& IniFields();
};

// [input.kubernetes_watch::<name>]
struct InputKubernetesWatchConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;   // also elasticsearch.datastream
  std::string Source;  // also syslog.format
  std::string Output;
  Duration Refresh{};
  std::string APIVersion;
  std::string Kind;
  std::string Namespace;
  bool ExcludeManagedFields = false;
  std::map<std::string, std::string> ModifyValues;  // modifyValues.
  std::map<std::string, Regex> Whitelists;          // whitelist.<field>
  std::map<std::string, Regex> Blacklists;          // blacklist.<field>

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputKubernetesWatchConfig>& IniFields();
};

// [input.prometheus::<name>]
struct PrometheusConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Host;
  std::string Source;
  Duration Interval{};
  Duration Timeout{};
  std::string Endpoint;
  std::map<std::string, std::string> Endpoints;  // endpoint.
  std::string EndpointSlice;
  std::string Service;
  std::string PodSelector;
  std::map<std::string, std::string> PodSelectors;  // podSelector.
  std::string PodNamespace;
  std::string NodeSelector;
  int64_t Port = 0;
  std::string PortName;
  bool PortDeclared = false;
  std::string Scheme;
  std::string Path;
  std::string TokenPath;
  std::string CertPath;
  std::string CAName;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  bool Insecure = false;
  bool IncludeHelp = false;
  std::string Output;
  std::map<std::string, Regex> Whitelists;        // whitelist.
  std::map<std::string, Regex> Blacklists;        // blacklist.
  std::map<std::string, Regex> SkipZeroCounters;  // skipZeroCounters.
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PrometheusConfig>& IniFields();
};

// [input.prometheus_auto]
struct PrometheusAutoConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  Duration Interval{};
  bool IncludeHelp = false;
  Duration Timeout{};
  std::string Output;
  std::map<std::string, std::string> Authorization;  // authorization.
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PrometheusAutoConfig>& IniFields();
};

// [input.quorvand_metrics]
struct QuorvandMetricsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Host;
  std::string Source;
  Duration Interval{};
  std::string Output;
  std::map<std::string, Regex> Whitelists;  // whitelist.
  std::map<std::string, Regex> Blacklists;  // blacklist.
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<QuorvandMetricsConfig>& IniFields();
};

}  // namespace quorvand::configuration
