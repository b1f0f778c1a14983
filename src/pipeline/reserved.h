// Reserved fields and reserved source types.
//
// Workload annotations and container labels let users set source types,
// user fields and extraction group names for their own pods and containers,
// but the agent's own fields and source types are not theirs to set: a user
// field named like kubernetes_pod_name or a source type such as
// kubernetes_host_logs is refused. This header says which names those are.
//
// FieldKey gives the one normal form in which field names are compared
// (kubernetes_pod_name for Kubernetes.Pod_Name and kubernetes__pod_name);
// ReservedField and IdentityField test user field names; ReservedType tests
// a source type, including one written as a template that could turn into
// a reserved type ({{namespace}}_logs could become kubernetes_host_logs).
//
// The reserved source types depend on the configured environment name and
// fields prefix (field_names.h); the list is built once per pair and cached.
// Everything here is safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::pipeline {

// The field-name suffixes that identify a workload, after a family prefix.
inline constexpr std::string_view kIdentityFields[] = {"namespace",      "namespace_name", "pod_name",
                                                       "pod_id",         "container_name", "container_id",
                                                       "container_rootless_uid"};
inline constexpr std::string_view kIdentityPrefixes[] = {"kubernetes_", "openshift_", "docker_"};
// Identity fields of the ECS field naming, reserved without a prefix.
inline constexpr std::string_view kEcsIdentityFields[] = {"container_name", "container_id"};

// Source types the agent gives its own inputs, without a family.
inline constexpr std::string_view kReservedBareTypes[] = {
    "file",           "journald",  "events",     "objects",       "container_patterns",
    "container.file_patterns",     "prometheus", "diskstats",     "mount_usage",
    "net_socket_table", "net_stats", "proc_stats", "systemd_units", "quorvand_verify"};
// The families that prefix the agent's source types.
inline constexpr std::string_view kReservedTypeFamilies[] = {"kubernetes", "openshift",     "docker", "linux",
                                                             "macos",      "wincontainers", "k8s"};
// The source types of every family: family + "_" + suffix.
inline constexpr std::string_view kReservedTypeSuffixes[] = {
    "host_logs",     "audit_logs",   "logs_patterns", "events",          "objects",         "stats",
    "stats_host",    "stats_cgroup", "stats_v2",      "stats_v2_host",   "stats_v2_cgroup", "proc_stats",
    "proc_stats_v2", "net_stats",    "net_stats_v2",  "net_socket_table", "mount_stats",    "disk_stats",
    "systemd_units", "package_updates", "prometheus", "uptime",          "backup"};
// Further source types of the family "macos".
inline constexpr std::string_view kReservedMacOSSuffixes[] = {
    "apps",     "quorvand",   "connections", "crash_report", "host_events", "install_log",
    "launchd",  "log_counts", "log_samples", "logs",         "status"};

// The normal form of a field name. A name of lower-case ASCII letters,
// digits and single "_" is its own normal form. Otherwise: surrounding
// white space trimmed, every "__" (left to right) turned into "." and then
// every "." into "_", and each character case-folded (capital K, small k and
// the Kelvin sign all become k).
std::string FieldKey(std::string_view name);
// The same without allocating for names already in normal form: returns
// `name` itself, or a view of `scratch`, which receives the normal form.
std::string_view FieldKeyInto(std::string_view name, std::string& scratch);

// True for the agent's own fields: syslog_*, systemd_unit and the identity
// fields.
bool ReservedField(std::string_view name);

// True for names that identify a workload: sourcetype, container_name,
// container_id, a family prefix (kubernetes_, openshift_, docker_ or the
// configured fields prefix) followed by one of kIdentityFields, and any
// name holding a control character.
bool IdentityField(std::string_view name);

// True when `sourceType` is one of the agent's own source types, after
// trimming and case folding; a host-log type (host_logs, *_host_logs); a
// template whose text after its last reference could complete one; or a
// text holding a control character.
bool ReservedType(std::string_view sourceType);

// The reserved source types for the current environment name and fields
// prefix: the bare types, family + "_" + suffix for each family (the fixed
// ones, then the environment name and the prefix when they add one), then
// each of those + "_patterns". Shared and never changed.
std::shared_ptr<const std::vector<std::string>> ReservedTypes();

// True when `t`, trimmed and case-folded, is "host_logs" or ends with
// "_host_logs".
bool hostLogsType(std::string_view t);

// Each character replaced by the lower-case form of the smallest character
// of its simple case-folding orbit. Bytes that are not UTF-8 become U+FFFD.
std::string foldCase(std::string_view s);

// True when `s` holds a C0 control, DEL or a C1 control character.
bool hasControlCharacter(std::string_view s);

namespace detail {
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
}  // namespace detail

}  // namespace quorvand::pipeline
