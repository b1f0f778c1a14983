// INI schema of the macOS sections (see schema.cpp).

#include "configuration/configuration.h"

namespace quorvand::configuration {

// hardwareClass belongs to this class and not to GeneralConfig, whose table has no such key.
const core::ini::Fields<GeneralMacOSConfig>& GeneralMacOSConfig::IniFields() {
  using C = GeneralMacOSConfig;
  static const core::ini::Fields<C> fields{
      {"hardwareClass", &C::HardwareClass},
  };
  return fields;
}

// A dotted name such as cpu.perCore is a full key with its own member, and no entry here is a
// family. The table does not link it to cpu: switching cpu off leaves CPUPerCore as it was, so the
// code that uses the option has to test both. power, filesystems and network follow the same
// pattern, while gpu, thermals and disks have no options.
const core::ini::Fields<InputMacOSStatsConfig>& InputMacOSStatsConfig::IniFields() {
  using C = InputMacOSStatsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
      {"statsInterval", &C::StatsInterval},
      {"cpu", &C::CPU},
      {"cpu.perCore", &C::CPUPerCore},
      {"gpu", &C::GPU},
      {"power", &C::Power},
      {"power.powermetrics", &C::PowerPowermetrics},
      {"thermals", &C::Thermals},
      {"disks", &C::Disks},
      {"filesystems", &C::Filesystems},
      {"filesystems.exclude", &C::FilesystemsExclude},
      {"filesystems.remote", &C::FilesystemsRemote},
      {"network", &C::Network},
      {"network.virtual", &C::NetworkVirtual},
      {"network.tunnels", &C::NetworkTunnels},
      {"network.exclude", &C::NetworkExclude},
  };
  return fields;
}

// busy and its three dotted options fill four separate members. Because there is no entry for the
// family busy., a further option needs its own member and its own line here.
const core::ini::Fields<InputMacOSProcessesConfig>& InputMacOSProcessesConfig::IniFields() {
  using C = InputMacOSProcessesConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
      {"statsInterval", &C::StatsInterval},
      {"top", &C::Top},
      {"include", &C::Include},
      {"vms", &C::VMs},
      {"busy", &C::Busy},
      {"busy.cores", &C::BusyCores},
      {"busy.processes", &C::BusyProcesses},
      {"busy.every", &C::BusyEvery},
  };
  return fields;
}

// Eight dotted keys end in .interval, and each is bound apart from statsInterval. Seven of them go
// with a switch of the same name, such as posture and posture.interval. inventory.interval is the
// exception, as there is no plain inventory key. battery, powerState, users, launchd and
// interfaces have a switch but no interval of their own.
const core::ini::Fields<InputMacOSStatusConfig>& InputMacOSStatusConfig::IniFields() {
  using C = InputMacOSStatusConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
      {"statsInterval", &C::StatsInterval},
      {"posture", &C::Posture},
      {"posture.interval", &C::PostureInterval},
      {"updates", &C::Updates},
      {"updates.interval", &C::UpdatesInterval},
      {"battery", &C::Battery},
      {"powerState", &C::PowerState},
      {"users", &C::Users},
      {"launchd", &C::Launchd},
      {"launchd.include", &C::LaunchdInclude},
      {"launchd.exclude", &C::LaunchdExclude},
      {"xcode", &C::Xcode},
      {"xcode.interval", &C::XcodeInterval},
      {"xcode.maxFiles", &C::XcodeMaxFiles},
      {"interfaces", &C::Interfaces},
      {"accounts", &C::Accounts},
      {"accounts.interval", &C::AccountsInterval},
      {"inventory.interval", &C::InventoryInterval},
      {"compliance", &C::Compliance},
      {"compliance.interval", &C::ComplianceInterval},
      {"launchItems", &C::LaunchItems},
      {"launchItems.interval", &C::LaunchItemsInterval},
      {"backgroundItems", &C::BackgroundItems},
      {"backgroundItems.interval", &C::BackgroundItemsInterval},
      {"startDelay", &C::StartDelay},
  };
  return fields;
}

// type.launchd is a second, separate type setting and not part of a family. source stands alone
// here, without the syslog.format name that it shares in the Docker and Kubernetes inputs.
const core::ini::Fields<InputMacOSEventsConfig>& InputMacOSEventsConfig::IniFields() {
  using C = InputMacOSEventsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"type.launchd", &C::TypeLaunchd},
  };
  return fields;
}

// userDirectories is also a key of the apps table, but each class has its own member, so setting
// it for one input does not set it for the other.
const core::ini::Fields<InputMacOSCrashReportsConfig>& InputMacOSCrashReportsConfig::IniFields() {
  using C = InputMacOSCrashReportsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"scanInterval", &C::ScanInterval},
      {"userDirectories", &C::UserDirectories},
      {"maxFileSize", &C::MaxFileSize},
      {"startFromRel", &C::StartFromRel},
  };
  return fields;
}

// Four periods are bound here: interval, idleInterval, listenersInterval and traffic.interval. The
// table sets no order among them, so it accepts an idleInterval shorter than interval.
const core::ini::Fields<InputMacOSConnectionsConfig>& InputMacOSConnectionsConfig::IniFields() {
  using C = InputMacOSConnectionsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"interval", &C::Interval},
      {"idleInterval", &C::IdleInterval},
      {"listenersInterval", &C::ListenersInterval},
      {"loopback", &C::Loopback},
      {"maxGroups", &C::MaxGroups},
      {"traffic", &C::Traffic},
      {"traffic.interval", &C::TrafficInterval},
  };
  return fields;
}

// interval and snapshotInterval are two independent members, and neither is derived from the other
// here. startDelay is a plain key in this table, whereas the logs table has it only as
// noiseSampler.startDelay.
const core::ini::Fields<InputMacOSAppsConfig>& InputMacOSAppsConfig::IniFields() {
  using C = InputMacOSAppsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"interval", &C::Interval},
      {"snapshotInterval", &C::SnapshotInterval},
      {"startDelay", &C::StartDelay},
      {"userDirectories", &C::UserDirectories},
  };
  return fields;
}

// type.samples and noiseSampler.samples end alike but fill different members, TypeSamples and
// NoiseSamplerSamples. The same care applies to rateLimit and packRateLimit, which are two limits
// and not two names for one.
const core::ini::Fields<InputMacOSLogsConfig>& InputMacOSLogsConfig::IniFields() {
  using C = InputMacOSLogsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"type.samples", &C::TypeSamples},
      {"rateLimit", &C::RateLimit},
      {"packRateLimit", &C::PackRateLimit},
      {"countsOnly", &C::CountsOnly},
      {"catchUp", &C::CatchUp},
      {"noiseSampler", &C::NoiseSampler},
      {"noiseSampler.every", &C::NoiseSamplerEvery},
      {"noiseSampler.window", &C::NoiseSamplerWindow},
      {"noiseSampler.top", &C::NoiseSamplerTop},
      {"noiseSampler.samples", &C::NoiseSamplerSamples},
      {"noiseSampler.startDelay", &C::NoiseSamplerStartDelay},
  };
  return fields;
}

// Apart from disabled, every entry is a family, so a bare subsystem or process key has no entry.
// There is no type, index, source or output either, so a pack cannot set those through this table.
const core::ini::Fields<InputMacOSLogPackConfig>& InputMacOSLogPackConfig::IniFields() {
  using C = InputMacOSLogPackConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"subsystem.", &C::Subsystem},
      {"process.", &C::Process},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
  };
  return fields;
}

// In this file, the tables that have metricsIndex use the plain name index, and those that accept
// elasticsearch.datastream have no metricsIndex. This table is of the first kind, unlike the logs
// table above, so the data stream name has no entry here.
const core::ini::Fields<InputMacOSLogCountsConfig>& InputMacOSLogCountsConfig::IniFields() {
  using C = InputMacOSLogCountsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"source", &C::Source},
      {"output", &C::Output},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
  };
  return fields;
}

}  // namespace quorvand::configuration
