// The INI schema of every section record: which keys fill which members.
// Tables list the keys in the records' declaration order; a key is written
// as the agent's messages write it (matching is case-insensitive). Keys of
// the embedded pipe-key groups are listed where the section places them.
//
// The tables are spread over schema*.cpp so that no one file takes long to
// compile: this one holds the top-level record alone (its rows instantiate
// the construction of every section record); schema_general.cpp the general
// sections, schema_files.cpp the file inputs, schema_inputs.cpp the other
// Linux inputs, schema_macos.cpp the macOS sections, schema_outputs.cpp the
// pipe and output sections.

#include "configuration/configuration.h"

namespace quorvand::configuration {

const core::ini::Fields<Configuration>& Configuration::IniFields() {
  using C = Configuration;
  static const core::ini::Fields<C> fields{
      {"general", &C::General},
      {"general.docker", &C::GeneralDocker},
      {"general.cri-o", &C::GeneralCRIO},
      {"general.containerd", &C::GeneralContainerd},
      {"general.kubernetes", &C::GeneralKubernetes},
      {"input.files", &C::InputContainerFiles},
      {"input.app_logs", &C::InputApplicationLogs},
      {"input.files::", &C::InputFiles},
      {"input.docker_events", &C::InputDocker},
      {"input.docker_api::", &C::InputDockerApi},
      {"input.kubernetes_events", &C::InputKubernetesEvents},
      {"input.kubernetes_watch::", &C::InputKubernetesWatch},
      {"input.system_stats", &C::InputSystem},
      {"input.mount_stats", &C::InputMount},
      {"input.disk_stats", &C::InputDiskStats},
      {"input.proc_stats", &C::InputProc},
      {"input.net_stats", &C::InputNetworkStats},
      {"input.net_socket_table", &C::InputNetworkSocketTable},
      {"input.systemd_units", &C::InputSystemdUnits},
      {"input.script::", &C::InputScripts},
      {"input.prometheus::", &C::InputPrometheus},
      {"input.prometheus_auto", &C::InputPrometheusAuto},
      {"input.journald", &C::InputJournald},
      {"input.quorvand_metrics", &C::InputQuorvandMetrics},
      {"general.macos", &C::GeneralMacOS},
      {"input.macos_stats", &C::InputMacOSStats},
      {"input.macos_processes", &C::InputMacOSProcesses},
      {"input.macos_status", &C::InputMacOSStatus},
      {"input.macos_events", &C::InputMacOSEvents},
      {"input.macos_crash_reports", &C::InputMacOSCrashReports},
      {"input.macos_connections", &C::InputMacOSConnections},
      {"input.macos_apps", &C::InputMacOSApps},
      {"input.macos_logs", &C::InputMacOSLogs},
      {"input.macos_logs::", &C::InputMacOSLogPacks},
      {"input.macos_log_counts", &C::InputMacOSLogCounts},
      {"diagnostics::", &C::Diagnostics},
      {"pipe.replace::", &C::PipeReplacePatterns},
      {"pipe.hash::", &C::PipeHashPatterns},
      {"pipe.join", &C::PipeJoin},
      {"pipe.join::", &C::PipeJoinPatterns},
      {"pipe.thruput_exempt::", &C::PipeThruputExempt},
      {"pipe.eventcount", &C::PipeEventCount},
      {"output.splunk", &C::OutputSplunk},
      {"output.splunk::", &C::OutputSplunks},
      {"output.elasticsearch", &C::OutputElasticSearch},
      {"output.elasticsearch::", &C::OutputElasticSearchs},
      {"output.syslog", &C::OutputSyslog},
  };
  return fields;
}

}  // namespace quorvand::configuration
