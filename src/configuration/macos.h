// macOS sections: [general.macos] and the macOS inputs.
//
// On a Mac ([general] environment = "macos") the agent reads host metrics,
// processes, status readings, host events, crash reports, connections,
// applications and the unified log through inputs of its own, and several
// Linux inputs have no data source there. Configuration::finalizeMacOS
// settles both sides: outside macOS it refuses every macOS section; on macOS
// it refuses the Linux inputs that read procfs or systemd, keeps the
// statistics inputs on metrics-index records only, fills the defaults of the
// enabled macOS inputs and validates the unified-log packs.
//
// A log pack ([input.macos_logs::<name>]) selects unified-log messages by
// subsystem or process (subsystem.<n>, subsystem.error.<n>, process.info.<n>
// ...); Selectors turns those keys into LogSelector values, which the
// unified-log reader also uses.
//
// Records are filled by the INI unmarshaller, completed by Finalize and
// read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Regex;
using core::ini::Size;

// One unified-log selector of a macOS log pack: a subsystem name, or a
// process's executable name or absolute path, and the level it is read at
// ("default", "error", "info", "debug").
struct LogSelector {
  std::string Name;
  std::string Level;
  bool operator==(const LogSelector&) const = default;
};

// [general.macos]
struct GeneralMacOSConfig {
  std::string HardwareClass;  // auto, laptop, desktop or rack

  static const core::ini::Fields<GeneralMacOSConfig>& IniFields();
};

// [input.macos_stats]
struct InputMacOSStatsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;
  Duration StatsInterval{};
  std::optional<bool> CPU;
  std::optional<bool> CPUPerCore;  // cpu.perCore
  std::optional<bool> GPU;
  std::optional<bool> Power;
  std::optional<bool> PowerPowermetrics;  // power.powermetrics
  std::optional<bool> Thermals;
  std::optional<bool> Disks;
  std::optional<bool> Filesystems;
  Regex FilesystemsExclude;        // filesystems.exclude
  bool FilesystemsRemote = false;  // filesystems.remote
  std::optional<bool> Network;
  bool NetworkVirtual = false;  // network.virtual
  bool NetworkTunnels = false;  // network.tunnels
  Regex NetworkExclude;         // network.exclude

  static const core::ini::Fields<InputMacOSStatsConfig>& IniFields();
};

// [input.macos_processes]
struct InputMacOSProcessesConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;
  Duration StatsInterval{};
  int64_t Top = 0;
  Regex Include;
  std::optional<bool> VMs;
  std::optional<bool> Busy;
  double BusyCores = 0;       // busy.cores
  int64_t BusyProcesses = 0;  // busy.processes
  Duration BusyEvery{};       // busy.every

  static const core::ini::Fields<InputMacOSProcessesConfig>& IniFields();
};

// [input.macos_status]
struct InputMacOSStatusConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;
  Duration StatsInterval{};
  std::optional<bool> Posture;
  Duration PostureInterval{};
  std::optional<bool> Updates;
  Duration UpdatesInterval{};
  std::optional<bool> Battery;
  std::optional<bool> PowerState;
  std::optional<bool> Users;
  std::optional<bool> Launchd;
  Regex LaunchdInclude;
  Regex LaunchdExclude;
  std::optional<bool> Xcode;
  Duration XcodeInterval{};
  int64_t XcodeMaxFiles = 0;
  std::optional<bool> Interfaces;
  std::optional<bool> Accounts;
  Duration AccountsInterval{};
  Duration InventoryInterval{};
  std::optional<bool> Compliance;
  Duration ComplianceInterval{};
  std::optional<bool> LaunchItems;
  Duration LaunchItemsInterval{};
  std::optional<bool> BackgroundItems;
  Duration BackgroundItemsInterval{};
  std::optional<Duration> StartDelay;

  static const core::ini::Fields<InputMacOSStatusConfig>& IniFields();
};

// [input.macos_events]
struct InputMacOSEventsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;  // also elasticsearch.datastream
  std::string Source;
  std::string Output;
  std::string TypeLaunchd;  // type.launchd

  static const core::ini::Fields<InputMacOSEventsConfig>& IniFields();
};

// [input.macos_crash_reports]
struct InputMacOSCrashReportsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;  // also elasticsearch.datastream
  std::string Source;
  std::string Output;
  Duration ScanInterval{};
  std::optional<bool> UserDirectories;
  Size MaxFileSize;
  std::optional<Duration> StartFromRel;

  static const core::ini::Fields<InputMacOSCrashReportsConfig>& IniFields();
};

// [input.macos_connections]
struct InputMacOSConnectionsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;  // also elasticsearch.datastream
  std::string Source;
  std::string Output;
  Duration Interval{};
  Duration IdleInterval{};
  Duration ListenersInterval{};
  bool Loopback = false;
  int64_t MaxGroups = 0;
  std::optional<bool> Traffic;
  Duration TrafficInterval{};  // traffic.interval

  static const core::ini::Fields<InputMacOSConnectionsConfig>& IniFields();
};

// [input.macos_apps]
struct InputMacOSAppsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;  // also elasticsearch.datastream
  std::string Source;
  std::string Output;
  Duration Interval{};
  Duration SnapshotInterval{};
  std::optional<Duration> StartDelay;
  std::optional<bool> UserDirectories;

  static const core::ini::Fields<InputMacOSAppsConfig>& IniFields();
};

// [input.macos_logs]
struct InputMacOSLogsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;  // also elasticsearch.datastream
  std::string Source;
  std::string Output;
  std::string TypeSamples;  // type.samples
  int64_t RateLimit = 0;
  int64_t PackRateLimit = 0;
  bool CountsOnly = false;
  std::optional<Duration> CatchUp;
  std::optional<bool> NoiseSampler;
  Duration NoiseSamplerEvery{};                    // noiseSampler.every
  Duration NoiseSamplerWindow{};                   // noiseSampler.window
  int64_t NoiseSamplerTop = 0;                     // noiseSampler.top
  std::optional<bool> NoiseSamplerSamples;         // noiseSampler.samples
  std::optional<Duration> NoiseSamplerStartDelay;  // noiseSampler.startDelay

  static const core::ini::Fields<InputMacOSLogsConfig>& IniFields();
};

// [input.macos_logs::<name>]
struct InputMacOSLogPackConfig {
  bool Disabled = false;
  std::map<std::string, std::string> Subsystem;  // subsystem.<level.>n
  std::map<std::string, std::string> Process;    // process.<level.>n
  std::map<std::string, Regex> Whitelists;       // whitelist.<field>
  std::map<std::string, Regex> Blacklists;       // blacklist.<field>

  // The pack's subsystem selectors, then its process selectors, each in
  // ascending order of keys; the first bad key or value fails (see
  // logSelectors).
  core::Result<std::tuple<std::vector<LogSelector>, std::vector<LogSelector>>> Selectors() const;

  static const core::ini::Fields<InputMacOSLogPackConfig>& IniFields();
};

// [input.macos_log_counts]
struct InputMacOSLogCountsConfig {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  static const core::ini::Fields<InputMacOSLogCountsConfig>& IniFields();
};

// The selectors of one family ("subsystem" or "process") of a pack, in
// ascending order of keys. A key is <n> (level "default", no "." in it),
// error.<n>, info.<n> or debug.<n>; the value, trimmed, is the name and must
// not be empty; a process named by path must be absolute and clean.
core::Result<std::vector<LogSelector>> logSelectors(std::string_view kind,
                                                    const std::map<std::string, std::string>& family);

// The macOS rule for statistics sections: the index type (trimmed,
// lower-cased; empty becomes "metrics" and is stored so) must be "metrics".
// label names the section without brackets.
core::Result<void> metricsOnly(std::string_view label, std::string& indexType);

}  // namespace quorvand::configuration
