/*
 * Translates loaded configuration sections into the option structs that the macOS inputs are
 * constructed with. Each function fills a fresh struct from its section, adds the caller's
 * annotations and base fields, and returns it by value. Optional switches count as on when unset,
 * and optional delays get an explicit fallback. The hub and state pointers are passed through
 * without being used here, so inputs given the same pointer share one object. The log options do
 * more work: they sort the packs, drop disabled ones and flatten selectors and patterns into plain
 * lists.
 */
#include "environment/macos/options.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/regexpx/regexpx.h"

namespace quorvand::environment::macos {

namespace {

// An on/off key that is on unless configured off.
bool onUnlessOff(const std::optional<bool>& v) { return v.value_or(true); }

// An unset pattern gives a Regexp whose IsNull is true, so an input can tell having no pattern
// from having one.
core::regexpx::Regexp compiledOf(const core::ini::Regex& re) { return core::regexpx::Regexp(re); }

}  // namespace

// With only cpu = false in the section, CPU comes out false while the other optional switches,
// CPUPerCore included, stay true.
mi::StatsOptions StatsOptions(const configuration::InputMacOSStatsConfig& s,
                              const std::shared_ptr<pipeline::EventFields>& fields,
                              const pipeline::EventAnnotations& annotations) {
  mi::StatsOptions o;
  o.Annotations = annotations;
  o.Interval = s.StatsInterval;
  o.Fields = fields;
  o.CPU = onUnlessOff(s.CPU);
  o.CPUPerCore = onUnlessOff(s.CPUPerCore);
  o.GPU = onUnlessOff(s.GPU);
  o.Power = onUnlessOff(s.Power);
  o.Thermals = onUnlessOff(s.Thermals);
  o.Disks = onUnlessOff(s.Disks);
  o.Filesystems = onUnlessOff(s.Filesystems);
  o.Network = onUnlessOff(s.Network);
  o.PowerMetrics = onUnlessOff(s.PowerPowermetrics);
  o.FilesystemsExclude = compiledOf(s.FilesystemsExclude);
  // The remote, virtual and tunnel switches are copied as they are, without the on-by-default
  // rule, so they stay off unless the section turns them on.
  o.FilesystemsRemote = s.FilesystemsRemote;
  o.NetworkVirtual = s.NetworkVirtual;
  o.NetworkTunnels = s.NetworkTunnels;
  o.NetworkExclude = compiledOf(s.NetworkExclude);
  return o;
}

mi::ProcessesOptions processesOptions(const configuration::InputMacOSProcessesConfig& s,
                                      const std::shared_ptr<pipeline::EventFields>& fields,
                                      const std::shared_ptr<mi::HostEvents>& hub,
                                      const pipeline::EventAnnotations& annotations) {
  mi::ProcessesOptions o;
  o.Annotations = annotations;
  o.Interval = s.StatsInterval;
  o.Fields = fields;
  o.Top = s.Top;
  o.Include = compiledOf(s.Include);
  o.VMs = onUnlessOff(s.VMs);
  // Leaving Busy empty is how busy detection is switched off. With busy = false, values such as
  // busy.cores = 2 are never copied.
  if (onUnlessOff(s.Busy)) {
    mi::BusyOptions b;
    b.Cores = s.BusyCores;
    b.Processes = s.BusyProcesses;
    b.Every = s.BusyEvery;
    o.Busy = b;
  }
  // The hub is null when the events input is not planned, so the receiver must accept a null one.
  o.Events = hub;
  return o;
}

// Each optional check is paired with its own interval where it has one, and the interval is copied
// even if the check is off.
mi::StatusOptions statusOptions(const configuration::InputMacOSStatusConfig& s,
                                const std::shared_ptr<pipeline::EventFields>& fields,
                                const std::shared_ptr<mi::HostEvents>& hub, const std::shared_ptr<mi::State>& state,
                                const pipeline::EventAnnotations& annotations) {
  mi::StatusOptions o;
  o.Annotations = annotations;
  o.Interval = s.StatsInterval;
  o.Fields = fields;
  o.Posture = onUnlessOff(s.Posture);
  o.PostureInterval = s.PostureInterval;
  o.Updates = onUnlessOff(s.Updates);
  o.UpdatesInterval = s.UpdatesInterval;
  o.Battery = onUnlessOff(s.Battery);
  o.PowerState = onUnlessOff(s.PowerState);
  o.Users = onUnlessOff(s.Users);
  o.Launchd = onUnlessOff(s.Launchd);
  o.LaunchdInclude = compiledOf(s.LaunchdInclude);
  o.LaunchdExclude = compiledOf(s.LaunchdExclude);
  o.Xcode = onUnlessOff(s.Xcode);
  o.XcodeInterval = s.XcodeInterval;
  o.XcodeMaxFiles = s.XcodeMaxFiles;
  o.Interfaces = onUnlessOff(s.Interfaces);
  o.Accounts = onUnlessOff(s.Accounts);
  o.AccountsInterval = s.AccountsInterval;
  o.InventoryInterval = s.InventoryInterval;
  o.Compliance = onUnlessOff(s.Compliance);
  o.ComplianceInterval = s.ComplianceInterval;
  o.LaunchItems = onUnlessOff(s.LaunchItems);
  o.LaunchItemsInterval = s.LaunchItemsInterval;
  o.BackgroundItems = onUnlessOff(s.BackgroundItems);
  o.BackgroundItemsInterval = s.BackgroundItemsInterval;
  // Unset means no delay at all. A section that went through the load normally has a value
  // already, such as 120 seconds.
  o.StartDelay = s.StartDelay.value_or(core::Duration::zero());
  // This has to be the hub given to eventsOptions as well, otherwise posted events reach no
  // reader.
  o.Events = hub;
  o.State = state;
  return o;
}

mi::EventsOptions eventsOptions(const configuration::InputMacOSEventsConfig& s,
                                const std::shared_ptr<pipeline::EventFields>& fields,
                                const std::shared_ptr<mi::HostEvents>& hub, const std::shared_ptr<mi::State>& state,
                                const pipeline::EventAnnotations& annotations) {
  mi::EventsOptions o;
  o.Annotations = annotations;
  // A second event type beside the one in the annotations, taken from the section's own key.
  o.LaunchdType = s.TypeLaunchd;
  o.Fields = fields;
  o.Hub = hub;
  o.State = state;
  return o;
}

mi::CrashReportsOptions crashReportsOptions(const configuration::InputMacOSCrashReportsConfig& s,
                                            const std::shared_ptr<pipeline::EventFields>& fields,
                                            const std::shared_ptr<mi::State>& state,
                                            const pipeline::EventAnnotations& annotations) {
  mi::CrashReportsOptions o;
  o.Annotations = annotations;
  o.Fields = fields;
  o.ScanInterval = s.ScanInterval;
  o.UserDirectories = onUnlessOff(s.UserDirectories);
  // The size is unsigned and the option is signed, so it is capped before the cast. A limit of
  // 8388608 passes unchanged, while anything above INT64_MAX becomes INT64_MAX instead of turning
  // negative.
  o.MaxFileSize = static_cast<int64_t>(std::min<uint64_t>(s.MaxFileSize.Bytes(), INT64_MAX));
  o.StartFromRel = s.StartFromRel.value_or(core::Duration::zero());
  o.State = state;
  return o;
}

mi::ConnectionsOptions connectionsOptions(const configuration::InputMacOSConnectionsConfig& s,
                                          const std::shared_ptr<pipeline::EventFields>& fields,
                                          const pipeline::EventAnnotations& annotations) {
  mi::ConnectionsOptions o;
  o.Annotations = annotations;
  o.Fields = fields;
  o.Interval = s.Interval;
  o.IdleInterval = s.IdleInterval;
  o.ListenersInterval = s.ListenersInterval;
  o.Loopback = s.Loopback;
  o.MaxGroups = s.MaxGroups;
  o.Traffic = onUnlessOff(s.Traffic);
  // No fallback is applied here; the loaded section must already hold the interval. With interval
  // = 2m and no traffic interval set, it arrives as two minutes.
  o.TrafficInterval = s.TrafficInterval;
  return o;
}

mi::AppsOptions appsOptions(const configuration::InputMacOSAppsConfig& s,
                            const std::shared_ptr<pipeline::EventFields>& fields,
                            const pipeline::EventAnnotations& annotations) {
  mi::AppsOptions o;
  o.Annotations = annotations;
  o.Fields = fields;
  o.Interval = s.Interval;
  o.SnapshotInterval = s.SnapshotInterval;
  // As with the status input, an unset delay becomes zero here, and the longer default comes from
  // the load.
  o.StartDelay = s.StartDelay.value_or(core::Duration::zero());
  o.UserDirectories = onUnlessOff(s.UserDirectories);
  return o;
}

std::vector<std::string> logPatterns(const std::map<std::string, core::ini::Regex>& patterns) {
  // std::map already visits its keys in ascending byte order.
  std::vector<std::string> out;
  for (const auto& [key, re] : patterns) {
    // A null entry has no pattern to read a text from, so it is skipped before compiledOf.
    if (!re) continue;
    std::string text = compiledOf(re).String();
    // An empty expression matches any text and would make a filter meaningless. For a = first, b =
    // second, c null and d empty, the result is first, second.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<mi::LogSelector> logSelectors(const std::vector<configuration::LogSelector>& selectors) {
  std::vector<mi::LogSelector> out;
  out.reserve(selectors.size());
  // Order is kept as configured, and duplicates are not removed.
  for (const auto& s : selectors) out.push_back(mi::LogSelector{s.Name, s.Level});
  return out;
}

mi::LogsOptions LogsOptions(const configuration::Configuration& conf,
                            const std::shared_ptr<pipeline::EventFields>& fields,
                            const std::shared_ptr<mi::State>& state, const pipeline::EventAnnotations& annotations) {
  // Static, so the reference below stays valid when the section is absent; the options are then
  // filled from a default-built section.
  static const configuration::InputMacOSLogsConfig kNoLogs{};
  const configuration::InputMacOSLogsConfig& s = conf.InputMacOSLogs ? *conf.InputMacOSLogs : kNoLogs;
  mi::LogsOptions o;
  o.Annotations = annotations;
  o.SamplesType = s.TypeSamples;
  o.Fields = fields;
  const auto& counts = conf.InputMacOSLogCounts;
  // Counting needs the section to be present and enabled. Otherwise the counts annotations stay at
  // their defaults, even if the section names a source.
  o.Counts = counts && !counts->Disabled;
  if (o.Counts) {
    o.CountsAnnotations.Source = counts->Source;
    o.CountsAnnotations.Type = counts->Type;
    o.CountsAnnotations.Index = counts->Index;
    // The host comes from the logs pipeline, so log events and their counts name the same one.
    o.CountsAnnotations.Host = annotations.Host;
  }

  std::vector<std::string> names;
  names.reserve(conf.InputMacOSLogPacks.size());
  for (const auto& [name, pack] : conf.InputMacOSLogPacks) names.push_back(name);
  // Sorting fixes the order of packs whatever order the map yields: zeta, alpha, beta becomes
  // alpha, beta, zeta.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto& pack = conf.InputMacOSLogPacks.at(name);
    // Names of null and disabled packs were collected too, so they are filtered out here.
    if (!pack || pack->Disabled) continue;
    mi::LogPack p;
    p.Name = name;
    // If the selectors cannot be read, both lists stay empty but the pack is still added with its
    // patterns.
    if (auto sel = pack->Selectors()) {
      p.Subsystems = logSelectors(std::get<0>(*sel));
      p.Processes = logSelectors(std::get<1>(*sel));
    }
    p.Whitelist = logPatterns(pack->Whitelists);
    p.Blacklist = logPatterns(pack->Blacklists);
    o.Reader.Packs.push_back(std::move(p));
  }
  o.Reader.RateLimit = s.RateLimit;
  o.Reader.PackRateLimit = s.PackRateLimit;
  o.Reader.CountsOnly = s.CountsOnly;
  o.Reader.CatchUp = s.CatchUp.value_or(core::Duration::zero());
  o.Reader.Resume = 0;
  o.Reader.Noise.Enabled = onUnlessOff(s.NoiseSampler);
  o.Reader.Noise.Every = s.NoiseSamplerEvery;
  o.Reader.Noise.Window = s.NoiseSamplerWindow;
  // Falls back to the sampling period rather than to zero: with noiseSampler.every = 10m and no
  // start delay, the first run also waits ten minutes.
  o.Reader.Noise.StartDelay = s.NoiseSamplerStartDelay.value_or(s.NoiseSamplerEvery);
  o.Reader.Noise.Top = s.NoiseSamplerTop;
  o.Reader.Noise.Samples = onUnlessOff(s.NoiseSamplerSamples);
  o.State = state;
  return o;
}

}  // namespace quorvand::environment::macos
