/*
 * Keeps a constant table of metric kinds and turns filled records into metrics events. The name
 * arrays are joined into rows of kCatalogue, which callers read whole through recordCatalogue or
 * one row at a time through catalogueRowOf. Separately, a producer collects readings with
 * record::add, asks record::empty whether one of them is usable, and then calls record::event to
 * build the event. The two halves meet only in the names: no method here checks a record against
 * the table, so producers must spell kinds, dimensions and metrics as listed. The field separator
 * is the one outside setting read, on each call of record::event.
 */
#include "pipeline/input/macos/record.h"

#include <cmath>

#include "pipeline/field_names.h"

namespace quorvand::pipeline::input::macos {
namespace {

// The dimension and metric names of each record kind, in the order of the
// catalogue. The host row lists its metrics in the order the host input
// adds them.
constexpr std::string_view kHostDims[] = {"macos.model", "macos.chip", "macos.os.version", "macos.os.build", "macos.serial", "macos.model.number", "macos.firmware", "macos.os.loader"};
constexpr std::string_view kCpuCoreDims[] = {"macos.cpu.core", "macos.cpu.cluster", "macos.cpu.type"};
// A dimension name may serve several kinds: cluster and type appear here and in the cpu_core row.
// Metric names may not be shared like this, since the test collects them across all rows and fails
// on a repeat.
constexpr std::string_view kCpuClusterDims[] = {"macos.cpu.cluster", "macos.cpu.type"};
constexpr std::string_view kPowerDieDims[] = {"macos.power.die"};
constexpr std::string_view kTemperatureDims[] = {"macos.sensor.group"};
constexpr std::string_view kFanDims[] = {"macos.fan.id"};
constexpr std::string_view kDiskDims[] = {"macos.disk.name", "macos.disk.location"};
constexpr std::string_view kFilesystemDims[] = {"macos.filesystem.mount", "macos.filesystem.type", "macos.filesystem.device"};
constexpr std::string_view kNetworkDims[] = {"macos.network.interface", "macos.network.kind", "macos.network.medium"};
constexpr std::string_view kProcessDims[] = {"macos.process.name", "macos.process.group"};
constexpr std::string_view kVmDims[] = {"macos.vm.name", "macos.vm.app"};
constexpr std::string_view kUserDims[] = {"macos.user.name", "macos.user.kind"};
constexpr std::string_view kLaunchdServiceDims[] = {"macos.launchd.label"};
constexpr std::string_view kXcodeDims[] = {"macos.xcode.version", "macos.xcode.build"};
constexpr std::string_view kXcodeStorageDims[] = {"macos.xcode.user"};
constexpr std::string_view kComplianceDims[] = {"macos.compliance.baseline"};
constexpr std::string_view kLogPackDims[] = {"macos.log.pack"};
constexpr std::string_view kLogTemplateDims[] = {"macos.log.pack", "macos.log.process", "macos.log.subsystem", "macos.log.level", "macos.log.template"};
// These 34 names are counted by the test, so adding or removing one means changing the expected
// number there too.
constexpr std::string_view kHostMetrics[] = {"macos.host.cpu.count", "macos.host.cpu.super_count", "macos.host.cpu.performance_count", "macos.host.cpu.efficiency_count", "macos.host.cpu.user_cores", "macos.host.cpu.system_cores", "macos.host.cpu.total_cores", "macos.host.load.1m", "macos.host.load.5m", "macos.host.load.15m", "macos.host.memory.total_bytes", "macos.host.memory.used_bytes", "macos.host.memory.app_bytes", "macos.host.memory.wired_bytes", "macos.host.memory.compressed_bytes", "macos.host.memory.compressed_original_bytes", "macos.host.memory.cached_files_bytes", "macos.host.memory.free_bytes", "macos.host.memory.available_percent", "macos.host.memory.pressure_level", "macos.host.memory.swap_total_bytes", "macos.host.memory.swap_bytes", "macos.host.memory.pageins_per_sec", "macos.host.memory.pageouts_per_sec", "macos.host.memory.swapins_per_sec", "macos.host.memory.swapouts_per_sec", "macos.host.memory.compressions_per_sec", "macos.host.memory.decompressions_per_sec", "macos.host.uptime_sec", "macos.host.processes", "macos.host.quorvand.cpu_cores", "macos.host.quorvand.memory_footprint_bytes", "macos.host.quorvand.wakeups_per_sec", "macos.host.quorvand.tree_cpu_cores"};
constexpr std::string_view kCpuCoreMetrics[] = {"macos.cpu.user_percent", "macos.cpu.system_percent", "macos.cpu.total_percent"};
// The prefix is cpu_cluster with an underscore, while the dimension is macos.cpu.cluster with a
// dot. Metric names go into the event as written; only dimension names have their dots replaced.
constexpr std::string_view kCpuClusterMetrics[] = {"macos.cpu_cluster.cores", "macos.cpu_cluster.total_cores", "macos.cpu_cluster.active_percent", "macos.cpu_cluster.requested_mhz", "macos.cpu_cluster.delivered_mhz", "macos.cpu_cluster.max_mhz", "macos.cpu_cluster.power_watts"};
constexpr std::string_view kGpuMetrics[] = {"macos.gpu.cores", "macos.gpu.utilization_percent", "macos.gpu.renderer_percent", "macos.gpu.tiler_percent", "macos.gpu.active_percent", "macos.gpu.frequency_mhz", "macos.gpu.max_mhz", "macos.gpu.memory_used_bytes", "macos.gpu.memory_allocated_bytes"};
constexpr std::string_view kPowerMetrics[] = {"macos.power.cpu_watts", "macos.power.gpu_watts", "macos.power.ane_watts", "macos.power.dram_watts", "macos.power.memory_controller_watts", "macos.power.fabric_watts", "macos.power.display_watts", "macos.power.media_watts", "macos.power.total_watts", "macos.power.system_watts"};
// The separate power_die prefix keeps cpu_watts, ane_watts and dram_watts distinct from the
// metrics of the same ending in the power row.
constexpr std::string_view kPowerDieMetrics[] = {"macos.power_die.cpu_watts", "macos.power_die.ane_watts", "macos.power_die.dram_watts"};
constexpr std::string_view kThermalMetrics[] = {"macos.thermal.pressure_level"};
constexpr std::string_view kTemperatureMetrics[] = {"macos.temperature.max_celsius", "macos.temperature.avg_celsius", "macos.temperature.sensors"};
constexpr std::string_view kFanMetrics[] = {"macos.fan.rpm", "macos.fan.target_rpm", "macos.fan.min_rpm", "macos.fan.max_rpm"};
constexpr std::string_view kDiskMetrics[] = {"macos.disk.read_bytes_per_sec", "macos.disk.write_bytes_per_sec", "macos.disk.reads_per_sec", "macos.disk.writes_per_sec", "macos.disk.read_latency_ms", "macos.disk.write_latency_ms", "macos.disk.errors"};
constexpr std::string_view kFilesystemMetrics[] = {"macos.filesystem.total_bytes", "macos.filesystem.free_bytes", "macos.filesystem.used_bytes", "macos.filesystem.used_percent", "macos.filesystem.files_total", "macos.filesystem.files_free"};
constexpr std::string_view kNetworkMetrics[] = {"macos.network.rx_bytes_per_sec", "macos.network.tx_bytes_per_sec", "macos.network.rx_packets_per_sec", "macos.network.tx_packets_per_sec", "macos.network.rx_errors_per_sec", "macos.network.tx_errors_per_sec", "macos.network.rx_drops_per_sec", "macos.network.link_speed_bps", "macos.network.up"};
constexpr std::string_view kProcessMetrics[] = {"macos.process.count", "macos.process.cpu.user_cores", "macos.process.cpu.system_cores", "macos.process.cpu.total_cores", "macos.process.memory.footprint_bytes", "macos.process.memory.resident_bytes", "macos.process.threads", "macos.process.io.read_bytes_per_sec", "macos.process.io.write_bytes_per_sec", "macos.process.wakeups_per_sec", "macos.process.cpu.power_watts", "macos.process.cpu.energy_joules"};
constexpr std::string_view kVmMetrics[] = {"macos.vm.cpu.total_cores", "macos.vm.memory.footprint_bytes", "macos.vm.io.read_bytes_per_sec", "macos.vm.io.write_bytes_per_sec", "macos.vm.cpu.power_watts"};
// These names start with macos.processes, one letter away from the macos.process names of the
// per-process kind. Mixing them up compiles and is not caught when a record is filled.
constexpr std::string_view kProcessesMetrics[] = {"macos.processes.total", "macos.processes.readable", "macos.processes.vms", "macos.processes.simulators", "macos.processes.threads"};
constexpr std::string_view kPostureMetrics[] = {"macos.posture.filevault", "macos.posture.sip", "macos.posture.gatekeeper", "macos.posture.firewall", "macos.posture.firewall_stealth", "macos.posture.mdm_enrolled", "macos.posture.dep_enrolled", "macos.posture.remote_login", "macos.posture.screen_sharing", "macos.posture.file_sharing", "macos.posture.guest_account", "macos.posture.auto_login", "macos.posture.activation_lock", "macos.posture.local_admins", "macos.posture.sudo_log_allowed", "macos.posture.screen_lock_enforced", "macos.posture.screen_lock_delay_sec", "macos.posture.screen_saver_idle_sec", "macos.posture.xprotect_version", "macos.posture.xprotect_age_days"};
constexpr std::string_view kUpdatesMetrics[] = {"macos.updates.pending", "macos.updates.pending_restart", "macos.updates.oldest_pending_days", "macos.updates.last_check_age_hours", "macos.updates.last_check_ok"};
constexpr std::string_view kBatteryMetrics[] = {"macos.battery.charge_percent", "macos.battery.health_percent", "macos.battery.cycle_count", "macos.battery.design_capacity_mah", "macos.battery.max_capacity_mah", "macos.battery.temperature_celsius", "macos.battery.charging", "macos.battery.external_power", "macos.battery.time_remaining_min", "macos.battery.voltage_v", "macos.battery.power_watts", "macos.battery.discharging_on_adapter", "macos.battery.adapter_watts", "macos.battery.adapter_input_watts", "macos.battery.not_charging_reason"};
constexpr std::string_view kPowerStateMetrics[] = {"macos.power_state.lid_closed", "macos.power_state.system_sleep_prevented", "macos.power_state.display_sleep_prevented", "macos.power_state.sleep_disabled", "macos.power_state.closed_on_battery_sec", "macos.power_state.energy_mode"};
constexpr std::string_view kUserMetrics[] = {"macos.user.sessions", "macos.user.logged_in_sec"};
constexpr std::string_view kLaunchdMetrics[] = {"macos.launchd.services", "macos.launchd.running", "macos.launchd.failed"};
// The extra service segment separates macos.launchd.service.running from macos.launchd.running,
// which belongs to the launchd row.
constexpr std::string_view kLaunchdServiceMetrics[] = {"macos.launchd.service.running", "macos.launchd.service.last_exit_code", "macos.launchd.service.restarts"};
constexpr std::string_view kXcodeMetrics[] = {"macos.xcode.installed", "macos.xcode.selected"};
constexpr std::string_view kXcodeStorageMetrics[] = {"macos.xcode.derived_data_bytes", "macos.xcode.simulator_devices_bytes"};
constexpr std::string_view kComplianceMetrics[] = {"macos.compliance.rules", "macos.compliance.passed", "macos.compliance.failed", "macos.compliance.exempt", "macos.compliance.last_check_age_hours"};
constexpr std::string_view kLogPackMetrics[] = {"macos.log.entries", "macos.log.forwarded", "macos.log.folded", "macos.log.errors"};
constexpr std::string_view kLogTemplateMetrics[] = {"macos.log.template.entries"};
constexpr std::string_view kLogNoiseMetrics[] = {"macos.log.noise.entries", "macos.log.noise.errors", "macos.log.noise.templates", "macos.log.noise.window_sec", "macos.log.noise.complete"};

// Each row is filled by position: kind, section, source type, dimensions, metrics. The middle
// strings share one type, as do the two spans, so swapped values would still compile. An empty
// pair of braces gives an empty span, for kinds such as gpu whose record needs nothing to tell it
// from another. The spans point at the arrays above, which have static storage and so outlive any
// reader. A new kind needs its arrays, a row here and a higher row count in the test, which also
// expects host first and log_noise last.
constexpr catalogueRow kCatalogue[] = {
    {"host", "[input.system_stats]", "macos_stats_host", kHostDims, kHostMetrics},
    {"cpu_core", "[input.macos_stats]", "macos_stats", kCpuCoreDims, kCpuCoreMetrics},
    {"cpu_cluster", "[input.macos_stats]", "macos_stats", kCpuClusterDims, kCpuClusterMetrics},
    {"gpu", "[input.macos_stats]", "macos_stats", {}, kGpuMetrics},
    {"power", "[input.macos_stats]", "macos_stats", {}, kPowerMetrics},
    {"power_die", "[input.macos_stats]", "macos_stats", kPowerDieDims, kPowerDieMetrics},
    {"thermal", "[input.macos_stats]", "macos_stats", {}, kThermalMetrics},
    {"temperature", "[input.macos_stats]", "macos_stats", kTemperatureDims, kTemperatureMetrics},
    {"fan", "[input.macos_stats]", "macos_stats", kFanDims, kFanMetrics},
    {"disk", "[input.macos_stats]", "macos_stats", kDiskDims, kDiskMetrics},
    {"filesystem", "[input.macos_stats]", "macos_stats", kFilesystemDims, kFilesystemMetrics},
    {"network", "[input.macos_stats]", "macos_stats", kNetworkDims, kNetworkMetrics},
    {"process", "[input.macos_processes]", "macos_proc_stats", kProcessDims, kProcessMetrics},
    {"vm", "[input.macos_processes]", "macos_proc_stats", kVmDims, kVmMetrics},
    {"processes", "[input.macos_processes]", "macos_proc_stats", {}, kProcessesMetrics},
    {"posture", "[input.macos_status]", "macos_status", {}, kPostureMetrics},
    {"updates", "[input.macos_status]", "macos_status", {}, kUpdatesMetrics},
    {"battery", "[input.macos_status]", "macos_status", {}, kBatteryMetrics},
    {"power_state", "[input.macos_status]", "macos_status", {}, kPowerStateMetrics},
    {"user", "[input.macos_status]", "macos_status", kUserDims, kUserMetrics},
    {"launchd", "[input.macos_status]", "macos_status", {}, kLaunchdMetrics},
    {"launchd_service", "[input.macos_status]", "macos_status", kLaunchdServiceDims, kLaunchdServiceMetrics},
    {"xcode", "[input.macos_status]", "macos_status", kXcodeDims, kXcodeMetrics},
    {"xcode_storage", "[input.macos_status]", "macos_status", kXcodeStorageDims, kXcodeStorageMetrics},
    {"compliance", "[input.macos_status]", "macos_status", kComplianceDims, kComplianceMetrics},
    {"log_pack", "[input.macos_log_counts]", "macos_log_counts", kLogPackDims, kLogPackMetrics},
    {"log_template", "[input.macos_log_counts]", "macos_log_counts", kLogTemplateDims, kLogTemplateMetrics},
    {"log_noise", "[input.macos_log_counts]", "macos_log_counts", {}, kLogNoiseMetrics},
};

}  // namespace

// The name is copied into an owned string, so the caller's view need only live for this call.
// Adding the same metric twice keeps both values, in order; nothing is overwritten.
void record::add(std::string_view metric, double value) { metrics.push_back(EventMetricValue{std::string(metric), value}); }

// Looks at metric values only, so a record with dimensions but no readings counts as empty.
bool record::empty() const {
  for (const auto& m : metrics) {
    // One finite value settles it: NaN followed by 2 gives false, while NaN with both infinities
    // runs through to true. Zero is finite, so a reading of 0 is enough to make the record worth
    // publishing.
    if (std::isfinite(m.Value)) return false;
  }
  return true;
}

// Works on copies and leaves the record unchanged. It does not call empty() itself: a record
// without a finite value still yields an event, so the caller has to ask first.
std::unique_ptr<Event> record::event(const std::shared_ptr<EventFields>& base, pipeline::Time t,
                                     const EventAnnotations& annotations) const {
  // A fresh set is made for each event because base may be shared with other events; writing the
  // dimensions into base would change those as well.
  auto fields = std::make_shared<EventFields>();
  // The number of dimensions is an upper bound, since empty values are skipped and names that
  // coincide share one entry.
  fields->V.reserve(dims.size());
  // Read once before the loop, so the field names within one event are all joined with the same
  // separator.
  const std::string_view sep = FieldsSeparator();
  // One buffer serves all the names; it has to be cleared for each dimension, or the next name
  // would be appended to the previous one.
  std::string name;
  for (const auto& d : dims) {
    // Skipping comes before the insert, so an empty value never erases an earlier one: the same
    // name with "1" and then "" keeps "1".
    if (d.value.empty()) continue;
    name.clear();
    for (char c : d.name) {
      if (c == '.') {
        // The separator is appended as a string, so it may be longer than one character. With "_",
        // macos.cpu.core becomes macos_cpu_core; with ".", the name comes out unchanged.
        name.append(sep);
      } else {
        // Underscores already in a name are kept, so under the "_" separator the names a.b_c and
        // a_b.c would both become a_b_c and share one field.
        name.push_back(c);
      }
    }
    // The last non-empty value wins when two dimensions produce the same joined name, whether they
    // were equal from the start or only became so after joining. A plain insert would keep the
    // first instead.
    fields->V.insert_or_assign(name, std::string(d.value));
  }
  auto ev = std::make_unique<Event>();
  ev->Time = t;
  // Only the pointer is shared here, not the fields, and a null base is passed through as it is.
  ev->BaseFields = base;
  // The set is handed over even when no dimension had a value, so the event then carries an empty
  // set rather than a null pointer.
  ev->EventFields = std::move(fields);
  ev->Annotations = annotations;
  // NaN and infinite readings are copied too, so one finite value brings the whole list along and
  // positions match the order of add.
  ev->Metrics = metrics;
  return ev;
}

// The span covers the static table itself, without a copy, so it stays valid for as long as the
// program runs.
std::span<const catalogueRow> recordCatalogue() { return kCatalogue; }

// A linear search over the 28 rows, matching the exact, case-sensitive name: "cpu" does not find
// cpu_core.
const catalogueRow* catalogueRowOf(std::string_view name) {
  // The loop variable must be a reference. With a copy, the returned address would point at a
  // local that is gone once the function ends.
  for (const auto& row : kCatalogue) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace quorvand::pipeline::input::macos
