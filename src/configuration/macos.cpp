/*
 * Completes and checks the macOS part of a configuration record. Under the macos environment it
 * refuses inputs that depend on Linux facilities, fills unset values and normalises some others;
 * under a different environment it refuses the macOS sections. finalizeMacOS runs the general
 * checks first, then one helper for each enabled macOS input, and returns the first problem it
 * meets. The helpers write into the record as they go, so after a failure it may be partly filled
 * and is not to be used. The metrics-only rule and the parsing of log selectors are separate
 * functions because several steps or callers share them.
 */
#include "configuration/macos.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>

#include "configuration/configuration.h"
#include "configuration/scripts.h"
#include "configuration/util.h"
#include "core/text/text.h"

namespace quorvand::configuration {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMacOS = "macos";

// A default expression, compiled once and shared by every record.
Regex defaultRegex(const char* pattern) { return std::make_shared<const re2::RE2>(pattern); }

// The static is built on first use, once even with concurrent callers, and records that take it
// share the expression. The closing (/|$) ends the match at a path component: /dev and /dev/x
// match, /devices does not.
const Regex& defaultFilesystemsExclude() {
  static const Regex re =
      defaultRegex(R"(^/(dev|System/Volumes/(VM|Preboot|Update|xarts|iSCPreboot|Hardware)|Volumes/Recovery)(/|$))");
  return re;
}

const Regex& defaultProcessesInclude() {
  static const Regex re = defaultRegex(
      R"(^(com\.apple\.Virtualization\.VirtualMachine|xcodebuild|swift-frontend|clang|ld|Simulator|launchd_sim|quorvand)$)");
  return re;
}

// Matches every name, so by default the exclude expression alone narrows the list.
const Regex& defaultLaunchdInclude() {
  static const Regex re = defaultRegex(R"(.*)");
  return re;
}

// Anchored at the start only: it covers all names that begin with com.apple. and none that merely
// contain it.
const Regex& defaultLaunchdExclude() {
  static const Regex re = defaultRegex(R"(^com\.apple\.)");
  return re;
}

// False for an absent section as well as a disabled one, so a caller may dereference the pointer
// once this is true.
template <typename S>
bool enabled(const std::shared_ptr<S>& s) {
  return s && !s->Disabled;
}

// A type made of blanks counts as unset. A set type is kept exactly as written, outer blanks
// included.
void defaultType(std::string& type, std::string_view value) {
  if (trimSpace(type).empty()) type = value;
}

// Zero and negative values both count as unset, so this cannot fail: with a default of 30s, -5s
// becomes 30s. Use optionalDelay where zero must keep its meaning.
void defaultDuration(Duration& d, Duration value) {
  if (d <= Duration::zero()) d = value;
}

// An unset optional duration takes value; a negative one fails naming key.
core::Result<void> optionalDelay(std::string_view section, std::string_view key, std::optional<Duration>& d,
                                 Duration value) {
  if (!d) {
    d = value;
    return core::Ok();
  }
  // An explicit zero passes this test and stays zero, so an operator can ask for no delay. That
  // needs the optional: a plain duration could not tell zero from unset.
  if (*d < Duration::zero()) return core::Fail(fmt::format("[{}] {} = {} is negative", section, key, dur(*d)));
  return core::Ok();
}

// A negative count fails naming key; 0 takes value.
core::Result<void> count(std::string_view section, std::string_view key, int64_t& n, int64_t value) {
  if (n < 0) return core::Fail(fmt::format("[{}] {} = {} is negative", section, key, n));
  // A count cannot be switched off with 0: top = 0 becomes 20.
  if (n == 0) n = value;
  return core::Ok();
}

core::Result<void> finalizeStats(InputMacOSStatsConfig& s) {
  // Checked before anything is filled in, so a refused index type leaves the rest of the section
  // as it was.
  if (auto r = metricsOnly("input.macos_stats", s.IndexType); !r) return r;
  defaultType(s.Type, "macos_stats");
  defaultDuration(s.StatsInterval, 30s);
  // A configured expression replaces the default whole; the two are not combined. To keep the
  // default exclusions, a configuration has to repeat them.
  if (!s.FilesystemsExclude) s.FilesystemsExclude = defaultFilesystemsExclude();
  return core::Ok();
}

core::Result<void> finalizeProcesses(InputMacOSProcessesConfig& s) {
  constexpr std::string_view section = "input.macos_processes";
  if (auto r = metricsOnly(section, s.IndexType); !r) return r;
  defaultType(s.Type, "macos_proc_stats");
  defaultDuration(s.StatsInterval, 30s);
  if (auto r = count(section, "top", s.Top, 20); !r) return r;
  if (!s.Include) s.Include = defaultProcessesInclude();
  // A negative value fails and exactly 0 becomes 0.9; a fraction such as 0.5 is kept.
  if (s.BusyCores < 0)
    return core::Fail(fmt::format("[{}] busy.cores = {} is negative", section, core::text::FormatFloatG(s.BusyCores)));
  if (s.BusyCores == 0) s.BusyCores = 0.9;
  if (auto r = count(section, "busy.processes", s.BusyProcesses, 5); !r) return r;
  defaultDuration(s.BusyEvery, 15min);
  return core::Ok();
}

// The intervals go through defaultDuration, so a zero or negative one silently takes its default.
// Only the index type and a negative startDelay can make this fail.
core::Result<void> finalizeStatus(InputMacOSStatusConfig& s) {
  if (auto r = metricsOnly("input.macos_status", s.IndexType); !r) return r;
  defaultType(s.Type, "macos_status");
  defaultDuration(s.StatsInterval, 60s);
  defaultDuration(s.PostureInterval, 1h);
  defaultDuration(s.UpdatesInterval, 6h);
  defaultDuration(s.XcodeInterval, 6h);
  defaultDuration(s.AccountsInterval, 1h);
  defaultDuration(s.InventoryInterval, 12h);
  defaultDuration(s.ComplianceInterval, 1h);
  defaultDuration(s.LaunchItemsInterval, 5min);
  defaultDuration(s.BackgroundItemsInterval, 1h);
  // Unlike the values that go through count, a negative one is replaced here and not reported.
  if (s.XcodeMaxFiles <= 0) s.XcodeMaxFiles = 200000;
  if (!s.LaunchdInclude) s.LaunchdInclude = defaultLaunchdInclude();
  if (!s.LaunchdExclude) s.LaunchdExclude = defaultLaunchdExclude();
  return optionalDelay("input.macos_status", "startDelay", s.StartDelay, 2min);
}

// Fills names only and cannot fail, which is why it returns nothing and its caller tests nothing.
void finalizeEvents(InputMacOSEventsConfig& s) {
  defaultType(s.Type, "macos_host_events");
  defaultType(s.TypeLaunchd, "macos_launchd");
}

core::Result<void> finalizeCrashReports(InputMacOSCrashReportsConfig& s) {
  defaultType(s.Type, "macos_crash_report");
  defaultDuration(s.ScanInterval, 60s);
  if (s.MaxFileSize == 0) s.MaxFileSize = 8 * 1024 * 1024;
  // Unset becomes 24h, while an explicit 0 is kept.
  return optionalDelay("input.macos_crash_reports", "startFromRel", s.StartFromRel, 24h);
}

core::Result<void> finalizeConnections(InputMacOSConnectionsConfig& s) {
  defaultType(s.Type, "macos_connections");
  defaultDuration(s.Interval, 60s);
  defaultDuration(s.IdleInterval, 15min);
  defaultDuration(s.ListenersInterval, 30min);
  // Must follow the default of Interval, whose final value it takes over: with both unset it
  // becomes 60s, with interval = 10s it becomes 10s. Run earlier, it could pick up an interval
  // that is still zero.
  defaultDuration(s.TrafficInterval, s.Interval);
  return count("input.macos_connections", "maxGroups", s.MaxGroups, 1000);
}

core::Result<void> finalizeApps(InputMacOSAppsConfig& s) {
  defaultType(s.Type, "macos_apps");
  defaultDuration(s.Interval, 1h);
  defaultDuration(s.SnapshotInterval, 12h);
  return optionalDelay("input.macos_apps", "startDelay", s.StartDelay, 2min);
}

// Settles [input.macos_logs] itself, then checks the packs, which are sections of their own. The
// packs are not changed: their selectors are parsed here to find errors and the result is dropped.
core::Result<void> finalizeLogs(InputMacOSLogsConfig& s, const SectionMap<InputMacOSLogPackConfig>& packs) {
  constexpr std::string_view section = "input.macos_logs";
  defaultType(s.Type, "macos_logs");
  defaultType(s.TypeSamples, "macos_log_samples");
  if (auto r = count(section, "rateLimit", s.RateLimit, 60); !r) return r;
  if (auto r = count(section, "packRateLimit", s.PackRateLimit, 300); !r) return r;
  if (auto r = optionalDelay(section, "catchUp", s.CatchUp, 1h); !r) return r;
  defaultDuration(s.NoiseSamplerEvery, 15min);
  defaultDuration(s.NoiseSamplerWindow, 30s);
  if (s.NoiseSamplerTop <= 0) s.NoiseSamplerTop = 50;
  // An unset start delay takes the sampler's period, so this has to come after NoiseSamplerEvery
  // has its default. With neither set, the delay is 15min.
  if (auto r = optionalDelay(section, "noiseSampler.startDelay", s.NoiseSamplerStartDelay, s.NoiseSamplerEvery); !r)
    return r;

  // An unset switch counts as on. The window must be strictly shorter than the period, compared
  // after both have their defaults: 30s within 15min passes, a window of 15min with the default
  // period fails. With the sampler off the two are not compared.
  bool sampler = !s.NoiseSampler || *s.NoiseSampler;
  if (sampler && s.NoiseSamplerWindow >= s.NoiseSamplerEvery)
    return core::Fail(fmt::format(
        "[input.macos_logs] noiseSampler.window = {} is not shorter than noiseSampler.every = {}: the sampler would "
        "read the whole log all the time",
        dur(s.NoiseSamplerWindow), dur(s.NoiseSamplerEvery)));
  int counted = 0;
  for (const auto& [name, pack] : packs) {
    // A disabled pack is skipped before its selectors are parsed, so a mistake in it does not stop
    // the load.
    if (!pack || pack->Disabled) continue;
    auto selectors = pack->Selectors();
    if (!selectors)
      return core::Fail(core::Error::WrapPrefix(fmt::format("[input.macos_logs::{}] ", name), selectors.error()));
    const auto& [subsystems, processes] = *selectors;
    if (subsystems.empty() && processes.empty())
      return core::Fail(fmt::format(
          "[input.macos_logs::{}] selects nothing: a pack names subsystem.<n> or process.<n> values, never a level "
          "alone",
          name));
    ++counted;
  }
  // Only an explicit false turns the sampler off; left unset it is on and the section still has
  // something to read. Reading nothing is allowed, hence a warning and not an error.
  if (counted == 0 && s.NoiseSampler && !*s.NoiseSampler)
    logger().Warn().Printf("[input.macos_logs] has no enabled pack and no noise sampler: it reads nothing");
  return core::Ok();
}

core::Result<void> finalizeLogCounts(InputMacOSLogCountsConfig& s) {
  if (auto r = metricsOnly("input.macos_log_counts", s.IndexType); !r) return r;
  defaultType(s.Type, "macos_log_counts");
  return core::Ok();
}

// The level of a selector key, or nothing when the key has no valid form.
std::optional<std::string_view> selectorLevel(std::string_view key) {
  // At least one character must follow the dot: "error.1" gives error, but "error." matches no
  // level and is refused below because it contains a dot. The returned view refers to a literal,
  // so it stays valid after key is gone.
  for (std::string_view level : {"error", "info", "debug"}) {
    if (key.size() > level.size() + 1 && key.starts_with(level) && key[level.size()] == '.') return level;
  }
  // A key without a dot is a plain <n>, so "1" and even "error" mean the default level. An empty
  // key or an unknown level such as "fault.1" gives nothing.
  if (!key.empty() && key.find('.') == std::string_view::npos) return "default";
  return std::nullopt;
}

}  // namespace

// A blank index type is set to metrics in the caller's section. Otherwise case and outer blanks
// are ignored in the comparison but the text is left alone: " Metrics " passes and stays " Metrics
// ". The error quotes the text as it was written.
core::Result<void> metricsOnly(std::string_view label, std::string& indexType) {
  std::string t = lowerASCII(trimSpace(indexType));
  if (t.empty()) {
    indexType = "metrics";
    return core::Ok();
  }
  if (t == "metrics") return core::Ok();
  return core::Fail(fmt::format(
      "[{}] indexType = {}: the macos environment sends its stats to a metrics index only; the events-index shapes "
      "are not built for macOS, use indexType = metrics",
      label, indexType));
}

// Turns one family of a pack into selectors, in the text order of the keys ("10" before "2"). The
// key "error.1" with the value /usr/bin/ssh gives that path at level error. The first bad entry
// ends the call, and an empty family gives an empty list. kind is the word used in the messages
// and also switches on the path rule for processes.
core::Result<std::vector<LogSelector>> logSelectors(std::string_view kind,
                                                    const std::map<std::string, std::string>& family) {
  std::vector<LogSelector> out;
  out.reserve(family.size());
  for (const auto& [key, raw] : family) {
    auto level = selectorLevel(key);
    if (!level)
      return core::Fail(fmt::format("{}.{}: the key is {}.<n>, {}.error.<n>, {}.info.<n> or {}.debug.<n>", kind, key,
                                    kind, kind, kind, kind));
    std::string_view value = trimSpace(raw);
    if (value.empty()) return core::Fail(fmt::format("{}.{} names no {}", kind, key, kind));
    // A bare file name has no slash and skips this rule. With a slash the value must be absolute,
    // unchanged by cleanPath and without a final slash, so usr/bin/ssh and "/" both fail. Calling
    // front and back relies on the empty test above.
    if (kind == "process" && value.find('/') != std::string_view::npos &&
        (value.front() != '/' || cleanPath(value) != value || value.back() == '/'))
      return core::Fail(fmt::format("{}.{} = {}: a process is its executable's file name or its absolute, clean path",
                                    kind, key, value));
    // Both are views, value into the family's own text; the copies make the selector independent
    // of the record.
    out.push_back(LogSelector{std::string(value), std::string(*level)});
  }
  return out;
}

// Gives subsystems first, processes second. Both lists have the same type and finalizeLogs unpacks
// them by position, so swapping them would still compile. When both families have errors, the
// subsystem's is the one returned.
core::Result<std::tuple<std::vector<LogSelector>, std::vector<LogSelector>>> InputMacOSLogPackConfig::Selectors()
    const {
  auto subsystems = logSelectors("subsystem", Subsystem);
  if (!subsystems) return core::Fail(subsystems.error());
  auto processes = logSelectors("process", Process);
  if (!processes) return core::Fail(processes.error());
  return std::make_tuple(std::move(*subsystems), std::move(*processes));
}

// Lists sections that are present, disabled ones included. The order matters, since finalizeMacOS
// names the first entry in its error. A new macOS section has to be added here, or other
// environments would accept it without a word.
std::vector<std::string> Configuration::macOSSections() const {
  std::vector<std::string> names;
  if (GeneralMacOS) names.emplace_back("[general.macos]");
  if (InputMacOSStats) names.emplace_back("[input.macos_stats]");
  if (InputMacOSProcesses) names.emplace_back("[input.macos_processes]");
  if (InputMacOSStatus) names.emplace_back("[input.macos_status]");
  if (InputMacOSEvents) names.emplace_back("[input.macos_events]");
  if (InputMacOSCrashReports) names.emplace_back("[input.macos_crash_reports]");
  if (InputMacOSConnections) names.emplace_back("[input.macos_connections]");
  if (InputMacOSApps) names.emplace_back("[input.macos_apps]");
  if (InputMacOSLogs) names.emplace_back("[input.macos_logs]");
  if (!InputMacOSLogPacks.empty()) names.emplace_back("[input.macos_logs::*]");
  if (InputMacOSLogCounts) names.emplace_back("[input.macos_log_counts]");
  return names;
}

core::Result<void> Configuration::finalizeMacOS() {
  // Outside macos nothing is filled in: either no macOS section is present and the record passes
  // untouched, or the load fails.
  if (!onMacOS()) {
    auto present = macOSSections();
    if (present.empty()) return core::Ok();
    return core::Fail(fmt::format("{} belongs to [general] environment = {}; this configuration's is {}",
                                  present.front(), kMacOS, core::text::Quote(environment())));
  }

  // Blank is accepted and left blank; the inputs checked below receive metrics one by one through
  // metricsOnly.
  if (General) {
    std::string t = lowerASCII(trimSpace(General->DefaultIndexType));
    if (!t.empty() && t != "metrics")
      return core::Fail(fmt::format(
          "[general] defaultIndexType = {}: the macos environment sends its stats to a metrics index only; the "
          "events-index shapes are not built for macOS, remove the key or set it to metrics",
          General->DefaultIndexType));
  }

  // Pairs each procfs input with the section to use in its place. When several are enabled, the
  // earliest row is the one reported; a section that is present but disabled passes.
  struct procfsInput {
    bool enabled;
    std::string_view section;
    std::string_view replacement;
  };
  const procfsInput procfsInputs[] = {
      {enabled(InputProc), "[input.proc_stats]", "[input.macos_processes]"},
      {enabled(InputNetworkStats), "[input.net_stats]", "[input.macos_stats] network"},
      {enabled(InputNetworkSocketTable), "[input.net_socket_table]", "[input.macos_connections]"},
      {enabled(InputDiskStats), "[input.disk_stats]", "[input.macos_stats] disks"},
      {enabled(InputJournald), "[input.journald]", "[input.macos_logs]"},
  };
  for (const auto& input : procfsInputs)
    if (input.enabled)
      return core::Fail(fmt::format("{} reads procfs, which macOS does not have; on macOS the same data comes from {}",
                                    input.section, input.replacement));

  // Kept apart from the table because there is no replacement section to point to.
  if (enabled(InputSystemdUnits))
    return core::Fail(
        "[input.systemd_units] lists systemd's failed units; macOS runs its services with launchd, which Quorvand "
        "does not read");

  // A root is refused for every enabled script, whereas the index type matters only for the
  // prometheus format, which is compared exactly, without trimming or case folding.
  for (auto& [name, script] : InputScripts) {
    if (!enabled(script)) continue;
    if (!script->Root.empty())
      return core::Fail(fmt::format(
          "[input.script::{}] root chroots the script, which quorvand does not do: it runs every script with the "
          "Mac's own tools; leave root empty",
          name));
    if (script->Format == "prometheus")
      if (auto r = metricsOnly("input.script::" + name, script->IndexType); !r) return r;
  }

  if (enabled(InputMount))
    return core::Fail(
        "[input.mount_stats] measures one folder; on macOS every mount is measured by [input.macos_stats] "
        "filesystems");

  // The section is examined even without a test of enabled, because its two parts have optional
  // switches of their own. Only an explicit false asks for a part: disabled.cgroup = false fails,
  // and leaving it unset does not.
  if (InputSystem) {
    InputSystemConfig& s = *InputSystem;
    if (s.DisabledCgroup && !*s.DisabledCgroup)
      return core::Fail(
          "[input.system_stats] disabled.cgroup = false: macOS has no cgroups; the host record is disabled.host");
    if (s.DisabledHost && !*s.DisabledHost) {
      if (auto r = metricsOnly("input.system_stats", s.IndexType); !r) return r;
      // The macOS type is filled in only when neither type is configured; a configured general
      // type leaves TypeHost empty.
      if (s.TypeHost.empty() && s.Type.empty()) s.TypeHost = "macos_stats_host";
    }
  }

  if (enabled(InputQuorvandMetrics))
    if (auto r = metricsOnly("input.quorvand_metrics", InputQuorvandMetrics->IndexType); !r) return r;

  for (auto& [name, prometheus] : InputPrometheus) {
    if (!enabled(prometheus)) continue;
    if (auto r = metricsOnly("input.prometheus::" + name, prometheus->IndexType); !r) return r;
    if (trimSpace(prometheus->Type).empty()) prometheus->Type = "macos_prometheus";
  }

  // The normalised word is stored, so later readers can compare it directly: " Laptop " becomes
  // laptop and a blank value becomes auto. The error quotes the original text.
  if (GeneralMacOS) {
    std::string hardwareClass = lowerASCII(trimSpace(GeneralMacOS->HardwareClass));
    if (hardwareClass.empty()) hardwareClass = "auto";
    if (hardwareClass != "auto" && hardwareClass != "laptop" && hardwareClass != "desktop" && hardwareClass != "rack")
      return core::Fail(fmt::format("[general.macos] hardwareClass = {} is not auto, laptop, desktop or rack",
                                    core::text::Quote(GeneralMacOS->HardwareClass)));
    GeneralMacOS->HardwareClass = hardwareClass;
  }

  // From here on a section is completed only when it is enabled. A disabled one keeps its unset
  // fields, so code that reads it cannot count on defaults.
  if (enabled(InputMacOSStats))
    if (auto r = finalizeStats(*InputMacOSStats); !r) return r;
  if (enabled(InputMacOSProcesses))
    if (auto r = finalizeProcesses(*InputMacOSProcesses); !r) return r;
  if (enabled(InputMacOSStatus))
    if (auto r = finalizeStatus(*InputMacOSStatus); !r) return r;
  if (enabled(InputMacOSEvents)) finalizeEvents(*InputMacOSEvents);
  if (enabled(InputMacOSCrashReports))
    if (auto r = finalizeCrashReports(*InputMacOSCrashReports); !r) return r;
  if (enabled(InputMacOSConnections))
    if (auto r = finalizeConnections(*InputMacOSConnections); !r) return r;
  if (enabled(InputMacOSApps))
    if (auto r = finalizeApps(*InputMacOSApps); !r) return r;
  // The packs are reached only through their parent section: when that is absent or disabled, they
  // are not examined.
  if (enabled(InputMacOSLogs))
    if (auto r = finalizeLogs(*InputMacOSLogs, InputMacOSLogPacks); !r) return r;
  if (enabled(InputMacOSLogCounts))
    if (auto r = finalizeLogCounts(*InputMacOSLogCounts); !r) return r;
  return core::Ok();
}

}  // namespace quorvand::configuration
