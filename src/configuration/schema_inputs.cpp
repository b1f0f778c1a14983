// INI schema of the Linux inputs other than the file ones (see schema.cpp).

#include "configuration/configuration.h"

namespace quorvand::configuration {

// The .host and .cgroup names are complete keys, each with its own member, and not a family: no
// entry here ends in a dot, so another suffix on index has no entry. disabled, type, index,
// source, output, metricsIndex and metricsOutput come in all three forms, while statsInterval, the
// two paths and indexType have one.
const core::ini::Fields<InputSystemConfig>& InputSystemConfig::IniFields() {
  using C = InputSystemConfig;
  // Plain and suffixed keys stand side by side, and the table does not say which one wins; that is
  // up to the code that reads the members. A new suffixed form needs both a member and an entry
  // here.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"disabled.host", &C::DisabledHost},
      {"disabled.cgroup", &C::DisabledCgroup},
      {"statsInterval", &C::StatsInterval},
      {"pathCgroups", &C::PathCgroups},
      {"pathProc", &C::PathProc},
      {"type", &C::Type},
      {"type.host", &C::TypeHost},
      {"type.cgroup", &C::TypeCgroup},
      {"index", &C::Index},
      {"index.host", &C::IndexHost},
      {"index.cgroup", &C::IndexCgroup},
      {"source", &C::Source},
      {"source.host", &C::SourceHost},
      {"source.cgroup", &C::SourceCgroup},
      {"output", &C::Output},
      {"output.host", &C::OutputHost},
      {"output.cgroup", &C::OutputCgroup},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsIndex.host", &C::MetricsIndexHost},
      {"metricsIndex.cgroup", &C::MetricsIndexCgroup},
      {"metricsOutput", &C::MetricsOutput},
      {"metricsOutput.host", &C::MetricsOutputHost},
      {"metricsOutput.cgroup", &C::MetricsOutputCgroup},
  };
  return fields;
}

// Only index, source and output have .host and .cgroup forms in this table. disabled, type,
// metricsIndex and metricsOutput have a single form, so a line such as type.cgroup copied from a
// system section finds no entry here.
const core::ini::Fields<InputProcConfig>& InputProcConfig::IniFields() {
  using C = InputProcConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"statsInterval", &C::StatsInterval},
      {"pathProc", &C::PathProc},
      {"type", &C::Type},
      {"index", &C::Index},
      {"index.host", &C::IndexHost},
      {"index.cgroup", &C::IndexCgroup},
      {"includeSystemThreads", &C::IncludeSystemThreads},
      {"systemdUnit", &C::SystemdUnit},
      {"source", &C::Source},
      {"source.host", &C::SourceHost},
      {"source.cgroup", &C::SourceCgroup},
      {"output", &C::Output},
      {"output.host", &C::OutputHost},
      {"output.cgroup", &C::OutputCgroup},
      {"hideArgs", &C::HideArgs},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
  };
  return fields;
}

// metricsIndex and metricsOutput are split by .host and .cgroup here, which they are not in the
// proc table. type and disabled still have only the plain form, unlike in the system table.
const core::ini::Fields<InputNetworkConfig>& InputNetworkConfig::IniFields() {
  using C = InputNetworkConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"statsInterval", &C::StatsInterval},
      {"pathProc", &C::PathProc},
      {"type", &C::Type},
      {"index", &C::Index},
      {"index.host", &C::IndexHost},
      {"index.cgroup", &C::IndexCgroup},
      {"source", &C::Source},
      {"source.host", &C::SourceHost},
      {"source.cgroup", &C::SourceCgroup},
      {"output", &C::Output},
      {"output.host", &C::OutputHost},
      {"output.cgroup", &C::OutputCgroup},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsIndex.host", &C::MetricsIndexHost},
      {"metricsIndex.cgroup", &C::MetricsIndexCgroup},
      {"metricsOutput", &C::MetricsOutput},
      {"metricsOutput.host", &C::MetricsOutputHost},
      {"metricsOutput.cgroup", &C::MetricsOutputCgroup},
  };
  return fields;
}

// There is no indexType, metricsIndex or metricsOutput in this table, so those keys, valid in the
// proc and network tables, have no entry for this input.
const core::ini::Fields<InputSocketTableConfig>& InputSocketTableConfig::IniFields() {
  using C = InputSocketTableConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"statsInterval", &C::StatsInterval},
      {"pathProc", &C::PathProc},
      {"type", &C::Type},
      {"index", &C::Index},
      {"index.host", &C::IndexHost},
      {"index.cgroup", &C::IndexCgroup},
      {"source", &C::Source},
      {"source.host", &C::SourceHost},
      {"source.cgroup", &C::SourceCgroup},
      {"output", &C::Output},
      {"output.host", &C::OutputHost},
      {"output.cgroup", &C::OutputCgroup},
      {"group", &C::Group},
      {"disableLookup", &C::DisableLookup},
  };
  return fields;
}

// include and exclude have no final dot, so each is bound as one setting. That differs from
// whitelist. and blacklist. in later tables, where several numbered or named entries can follow
// the dot.
const core::ini::Fields<InputMountConfig>& InputMountConfig::IniFields() {
  using C = InputMountConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"statsInterval", &C::StatsInterval},
      {"mounts", &C::Mounts},
      {"include", &C::Include},
      {"exclude", &C::Exclude},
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

// The keys are those of the mount table without mounts, include and exclude. The two classes are
// independent, so a key added to one has to be added to the other by hand if both need it.
const core::ini::Fields<InputDiskStatsConfig>& InputDiskStatsConfig::IniFields() {
  using C = InputDiskStatsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"statsInterval", &C::StatsInterval},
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

// The period is set by interval here, not by statsInterval as in the tables above, and there is no
// source key. The layout with several pairs on a line has no meaning; each pair is still one
// entry.
const core::ini::Fields<InputSystemdUnitsConfig>& InputSystemdUnitsConfig::IniFields() {
  using C = InputSystemdUnitsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled}, {"interval", &C::Interval}, {"systemctl", &C::Systemctl}, {"timeout", &C::Timeout},
      {"type", &C::Type},         {"index", &C::Index},       {"output", &C::Output},
  };
  return fields;
}

// The entry source,syslog.format puts two names in one string and binds them to the single member
// Source. The table therefore gives syslog.format no storage of its own, and code that reads
// Source cannot tell from it which name was used.
const core::ini::Fields<InputDockerConfig>& InputDockerConfig::IniFields() {
  using C = InputDockerConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},           {"type", &C::Type},     {"index", &C::Index},
      {"source,syslog.format", &C::Source}, {"output", &C::Output},
  };
  return fields;
}

// listPath. is a family, while path and inspectPath are single settings. apiVersion is also a key
// of the general Docker table, but here it fills this input's own member, and nothing in the table
// makes one fall back to the other.
const core::ini::Fields<InputDockerAPIConfig>& InputDockerAPIConfig::IniFields() {
  using C = InputDockerAPIConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},     {"type", &C::Type},
      {"index", &C::Index},           {"source,syslog.format", &C::Source},
      {"output", &C::Output},         {"path", &C::Path},
      {"listPath.", &C::ListPath},    {"inspectPath", &C::InspectPath},
      {"query", &C::Query},           {"interval", &C::Interval},
      {"apiVersion", &C::APIVersion}, {"swarmRole", &C::SwarmRole},
      {"swarmTasks", &C::SwarmTasks},
  };
  return fields;
}

// Index shares its entry with elasticsearch.datastream, so one section holds one value for both.
// Using a different index and data stream in the same section would need a second member and an
// entry of its own.
const core::ini::Fields<InputKubernetesEventsConfig>& InputKubernetesEventsConfig::IniFields() {
  using C = InputKubernetesEventsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"output", &C::Output},
      {"excludeManagedFields", &C::ExcludeManagedFields},
      {"reduceDuplicateEvents", &C::ReduceDuplicateEvents},
  };
  return fields;
}

// The families have singular keys and plural members, as with whitelist. and Whitelists. The
// string is what a configuration contains, so it is the string that must stay stable when members
// are renamed.
const core::ini::Fields<InputKubernetesWatchConfig>& InputKubernetesWatchConfig::IniFields() {
  using C = InputKubernetesWatchConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"output", &C::Output},
      {"refresh", &C::Refresh},
      {"apiVersion", &C::APIVersion},
      {"kind", &C::Kind},
      {"namespace", &C::Namespace},
      {"excludeManagedFields", &C::ExcludeManagedFields},
      {"modifyValues.", &C::ModifyValues},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
  };
  return fields;
}

// endpoint and podSelector each exist twice, once as a single setting and once as a family with a
// separate member. The final dot is all that tells the two entries apart: without it the table
// would hold the same name twice.
const core::ini::Fields<PrometheusConfig>& PrometheusConfig::IniFields() {
  using C = PrometheusConfig;
  // Related keys are bound independently. A TLS client certificate is of use only with its private
  // key, for example, but nothing here requires clientCertPath and clientKeyPath to be set
  // together.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"host", &C::Host},
      {"source", &C::Source},
      {"interval", &C::Interval},
      {"timeout", &C::Timeout},
      {"endpoint", &C::Endpoint},
      {"endpoint.", &C::Endpoints},
      {"endpointSlice", &C::EndpointSlice},
      {"service", &C::Service},
      {"podSelector", &C::PodSelector},
      {"podSelector.", &C::PodSelectors},
      {"podNamespace", &C::PodNamespace},
      {"nodeSelector", &C::NodeSelector},
      {"port", &C::Port},
      {"portName", &C::PortName},
      {"portDeclared", &C::PortDeclared},
      {"scheme", &C::Scheme},
      {"path", &C::Path},
      {"tokenPath", &C::TokenPath},
      {"certPath", &C::CertPath},
      {"caName", &C::CAName},
      {"clientCertPath", &C::ClientCertPath},
      {"clientKeyPath", &C::ClientKeyPath},
      {"insecure", &C::Insecure},
      {"includeHelp", &C::IncludeHelp},
      {"output", &C::Output},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"skipZeroCounters.", &C::SkipZeroCounters},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
  };
  return fields;
}

// This table has none of the keys that pick out a target in the table above, such as endpoint,
// port or podSelector. authorization. is its only family, and whitelist. and blacklist. have no
// entry.
const core::ini::Fields<PrometheusAutoConfig>& PrometheusAutoConfig::IniFields() {
  using C = PrometheusAutoConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"interval", &C::Interval},
      {"includeHelp", &C::IncludeHelp},
      {"timeout", &C::Timeout},
      {"output", &C::Output},
      {"authorization.", &C::Authorization},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
  };
  return fields;
}

// Every key here also appears in the Prometheus table, but timeout and includeHelp do not appear
// here, so a section copied from there may contain keys without an entry.
const core::ini::Fields<QuorvandMetricsConfig>& QuorvandMetricsConfig::IniFields() {
  using C = QuorvandMetricsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"type", &C::Type},
      {"index", &C::Index},
      {"host", &C::Host},
      {"source", &C::Source},
      {"interval", &C::Interval},
      {"output", &C::Output},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
  };
  return fields;
}

// The members hold raw values until InputScriptConfig::finalize in scripts.cpp has run. It checks
// them, replaces some empty or zero values with defaults, and builds ArgList and EnvList from Args
// and Env. Those two lists are derived and so have no key. A new key with a restricted range needs
// its check there, since binding it here enforces nothing.
const core::ini::Fields<InputScriptConfig>& InputScriptConfig::IniFields() {
  using C = InputScriptConfig;
  // arg. and env. bind maps of strings keyed by the text after the dot, so arg.2 = -l is stored
  // under the key 2. Such a map sorts 10 before 2, which is why finalize orders the entries again
  // by number. The filter and metrics keys are bound for any format, but finalize refuses them
  // when they are set and format is not prometheus.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"command", &C::Command},
      {"arg.", &C::Args},
      {"env.", &C::Env},
      {"interval", &C::Interval},
      {"startDelay", &C::StartDelay},
      {"timeout", &C::Timeout},
      {"format", &C::Format},
      {"eventPattern", &C::EventPattern},
      {"user", &C::User},
      {"root", &C::Root},
      {"workingDirectory", &C::WorkingDirectory},
      {"maxOutputSize", &C::MaxOutputSize},
      {"type", &C::Type},
      {"source", &C::Source},
      {"index", &C::Index},
      {"output", &C::Output},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"includeHelp", &C::IncludeHelp},
      {"indexType", &C::IndexType},
      {"metricsIndex", &C::MetricsIndex},
      {"metricsOutput", &C::MetricsOutput},
  };
  return fields;
}

}  // namespace quorvand::configuration
