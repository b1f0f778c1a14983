/*
 * Brings the statistics inputs into their final form: older keys are translated, per-host and
 * per-cgroup keys are filled from their base keys, and intervals and keyword values are checked.
 * The Configuration methods at the end decide which sections are present and enabled and pass the
 * first failure up. The section methods change their own record in place, and most translations
 * also log a notice when printNotices is set. Base keys have to be translated before they are
 * copied, so the order of steps inside each finalize matters.
 */
#include "configuration/inputs_stats.h"

#include <fmt/format.h>

#include <chrono>

#include "configuration/configuration.h"
#include "configuration/util.h"

namespace quorvand::configuration {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMacOSStatsInterval = 30s;
constexpr Duration kDefaultDockerAPIInterval = 5min;

// An empty per-kind key takes its base key's value.
void copyPerKind(const std::string& base, std::string& host, std::string& cgroup) {
  if (base.empty()) return;
  if (host.empty()) host = base;
  if (cgroup.empty()) cgroup = base;
}

// A template because it relies only on the member names, which lets the separate section types
// share it. With index = a and the cgroup index set to b, the host index becomes a and the cgroup
// one stays b.
template <typename T>
void copyPerKindKeys(T& s) {
  copyPerKind(s.Index, s.IndexHost, s.IndexCgroup);
  copyPerKind(s.Source, s.SourceHost, s.SourceCgroup);
  copyPerKind(s.Output, s.OutputHost, s.OutputCgroup);
}

}  // namespace

// Replaces negative values as well as zero, so on macOS the interval check in finalize has nothing
// left to reject. It therefore has to run before finalize.
void InputSystemConfig::applyMacOSStatsInterval() {
  if (StatsInterval <= Duration::zero()) StatsInterval = kMacOSStatsInterval;
}

core::Result<void> InputSystemConfig::finalize(std::string_view environment, bool printNotices) {
  // Tests whether the old key was written, not whether it is true. A per-kind flag that is already
  // set wins: disabled = true with disabled.host = false leaves the host part on and turns the
  // cgroup part off.
  if (Disabled) {
    if (!DisabledCgroup) DisabledCgroup = *Disabled;
    if (!DisabledHost) DisabledHost = *Disabled;
    if (printNotices)
      logger().Warn().Printf(
          "input.system_stats/disabled is obsolete, use input.system_stats/disabled.host and "
          "input.system_stats/disabled.cgroup");
  }
  std::string env(environment);
  // The old default type is split into two new names. If the environment is docker, docker_stats
  // gives docker_stats_v2_host and docker_stats_v2_cgroup, each only where its own key is empty.
  if (Type == env + "_stats") {
    if (TypeHost.empty()) TypeHost = env + "_stats_v2_host";
    if (TypeCgroup.empty()) TypeCgroup = env + "_stats_v2_cgroup";
    if (printNotices)
      logger().Warn().Printf(
          "input.system_stats/type is obsolete, use input.system_stats/type.host (default value is {}_stats_v2_host) "
          "and input.system_stats/type.cgroup (default value is {}_stats_v2_cgroup)",
          env, env);
  } else {
    // The hint is logged only if neither dedicated type is set; with one of them set, the other
    // silently takes the custom value below.
    if (printNotices && !Type.empty() && TypeHost.empty() && TypeCgroup.empty())
      logger().Warn().Printf(
          "input.system_stats/type uses custom value {}, use dedicated values for type.host and type.cgroup to "
          "separate different types of events",
          Type);
    if (TypeHost.empty()) TypeHost = Type;
    if (TypeCgroup.empty()) TypeCgroup = Type;
  }
  copyPerKindKeys(*this);
  // A kind counts as on only if its flag is set to false. When neither is on, the interval is not
  // checked.
  bool hostOn = DisabledHost && !*DisabledHost;
  bool cgroupOn = DisabledCgroup && !*DisabledCgroup;
  if ((hostOn || cgroupOn) && StatsInterval <= Duration::zero())
    return core::Fail("input.system_stats should have a positive polling interval");
  return core::Ok();
}

core::Result<void> InputProcConfig::finalize(std::string_view environment, bool printNotices) {
  std::string env(environment);
  // Only an exact match with the old default is upgraded; a custom type passes through unchanged.
  if (Type == env + "_proc_stats") {
    Type = env + "_proc_stats_v2";
    if (printNotices)
      logger().Warn().Printf("input.proc_stats/type: for compatibility converting {}_proc_stats to {}_proc_stats_v2",
                             env, env);
  }
  copyPerKindKeys(*this);
  // Reached only for enabled sections, since finalizeStatsInputs skips disabled ones; zero fails
  // here just like a negative value.
  if (StatsInterval <= Duration::zero()) return core::Fail("input.proc_stats should have a positive polling interval");
  return core::Ok();
}

core::Result<void> InputNetworkConfig::finalize(std::string_view environment, bool printNotices) {
  std::string env(environment);
  if (Type == env + "_net_stats") {
    Type = env + "_net_stats_v2";
    if (printNotices)
      logger().Warn().Printf("input.net_stats/type: for compatibility converting {}_net_stats to {}_net_stats_v2", env,
                             env);
  }
  copyPerKindKeys(*this);
  if (StatsInterval <= Duration::zero()) return core::Fail("input.net_stats should have a positive polling interval");
  return core::Ok();
}

core::Result<void> InputSocketTableConfig::finalize() {
  copyPerKindKeys(*this);
  if (StatsInterval <= Duration::zero())
    return core::Fail("input.net_socket_table should have a positive polling interval");
  return core::Ok();
}

core::Result<void> InputMountConfig::finalizeMounts() {
  // Case and surrounding blanks are ignored, so " AUTO " is stored as auto, and a blank value
  // becomes root. The field is assigned only after the check, which keeps the operator's own
  // spelling in the error message.
  std::string m = lowerASCII(trimSpace(Mounts));
  if (m.empty()) m = "root";
  if (m != "root" && m != "auto")
    return core::Fail(fmt::format(
        "[input.mount_stats] mounts = {}: auto (every real filesystem of the host's mount table) or root (the runtime "
        "folder alone)",
        Mounts));
  Mounts = m;
  return core::Ok();
}

core::Result<void> InputSystemdUnitsConfig::finalize() const {
  // Zero is refused for the interval but accepted for the timeout.
  if (Interval <= Duration::zero()) return core::Fail("input.systemd_units should have a positive interval");
  if (Timeout < Duration::zero()) return core::Fail("input.systemd_units timeout cannot be negative");
  return core::Ok();
}

core::Result<void> InputDockerAPIConfig::finalize(std::string_view name, bool printNotices) {
  if (!SwarmRole.empty()) {
    // Compared and stored in lower case, so Manager becomes manager; the error still shows the
    // value as written.
    std::string role = lowerASCII(SwarmRole);
    if (role != "leader" && role != "manager")
      return core::Fail(
          fmt::format("input.docker_api::{} swarmRole = {}: must be {}, {}, or empty to read on every host", name,
                      SwarmRole, "leader", "manager"));
    SwarmRole = role;
  }
  if (!SwarmTasks.empty()) {
    if (lowerASCII(SwarmTasks) != "notrunning")
      return core::Fail(fmt::format("input.docker_api::{} swarmTasks = {}: must be {}, or empty to send every task",
                                    name, SwarmTasks, "notRunning"));
    // Stores one fixed spelling whatever case was used, so NOTRUNNING and notrunning both become
    // notRunning.
    SwarmTasks = "notRunning";
  }
  if (Interval < Duration::zero())
    return core::Fail(fmt::format("input.docker_api::{} interval = {}: must be positive", name, dur(Interval)));
  // Negative values have already failed, so only zero, which is also what an unset key leaves,
  // takes the five-minute default.
  if (Interval == Duration::zero()) {
    Interval = kDefaultDockerAPIInterval;
    if (printNotices)
      logger().Warn().Printf("input.docker_api::{} has no interval, reading it every {}", name,
                             dur(kDefaultDockerAPIInterval));
  }
  return core::Ok();
}

core::Result<void> Configuration::finalizeMountStats() {
  // An absent section is fine; a present one always has its mounts value checked and normalized.
  if (!InputMount) return core::Ok();
  return InputMount->finalizeMounts();
}

core::Result<void> Configuration::finalizeStatsInputs(bool printNotices) {
  std::string env(environment());
  // Must come before finalize, which would otherwise fail an enabled section that has no interval.
  if (InputSystem && onMacOS()) InputSystem->applyMacOSStatsInterval();
  // Called without looking at the disabled flag, unlike the sections below, because finalize
  // itself spreads that flag over the host and cgroup parts.
  if (InputSystem)
    if (auto r = InputSystem->finalize(env, printNotices); !r) return r;
  if (InputProc && !InputProc->Disabled)
    if (auto r = InputProc->finalize(env, printNotices); !r) return r;
  if (InputNetworkStats && !InputNetworkStats->Disabled)
    if (auto r = InputNetworkStats->finalize(env, printNotices); !r) return r;
  if (InputNetworkSocketTable && !InputNetworkSocketTable->Disabled)
    if (auto r = InputNetworkSocketTable->finalize(); !r) return r;
  return core::Ok();
}

core::Result<void> Configuration::finalizeSystemdUnits() const {
  if (!InputSystemdUnits || InputSystemdUnits->Disabled) return core::Ok();
  return InputSystemdUnits->finalize();
}

core::Result<void> Configuration::finalizeDockerAPI(bool printNotices) {
  for (auto& [name, section] : InputDockerApi) {
    // Skipped sections keep their values as decoded, so a disabled one may still hold a zero
    // interval or an unchecked role.
    if (!section || section->Disabled) continue;
    if (auto r = section->finalize(name, printNotices); !r) return r;
  }
  return core::Ok();
}

}  // namespace quorvand::configuration
