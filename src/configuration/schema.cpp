// The INI schema of every section record: which keys fill which members.
// Tables list the keys in the records' declaration order; a key is written
// as the agent's messages write it (matching is case-insensitive). Keys of
// the embedded pipe-key groups are listed where the section places them.

#include "configuration/configuration.h"

namespace quorvand::configuration {
namespace {

// A member of an embedded key group as a member of the section record.
template <typename D, typename T, typename B>
T D::*inherited(T B::*member) {
  return static_cast<T D::*>(member);
}

}  // namespace

const core::ini::Fields<GeneralConfig>& GeneralConfig::IniFields() {
  using C = GeneralConfig;
  static const core::ini::Fields<C> fields{
      {"environment", &C::Environment},
      {"httpServerBinding", &C::HTTPServerBinding},
      {"httpServerLog", &C::HTTPServerLog},
      {"httpServerEndpoints.", &C::HTTPServerEndpoints},
      {"dataPath", &C::DataPath},
      {"dataPathLock", &C::DataPathLock},
      {"addon", &C::Addon},
      {"logLevel", &C::LogLevel},
      {"logLevel.", &C::LogLevels},
      {"hostname", &C::Hostname},
      {"clkTck", &C::ClkTck},
      {"fields.", &C::Fields},
      {"fileInputMaxIOWait", &C::FileInputMaxIOWait},
      {"fileInputBufferSize", &C::FileInputBufferSize},
      {"fileInputLineMaxSize", &C::FileInputLineMaxSize},
      {"fileInputChecksumSize", &C::FileInputChecksumSize},
      {"fileInputUseParentDirHash", &C::FileInputUseParentDirHash},
      {"fileInputAckWriteInterval", &C::FileInputAckWriteInterval},
      {"fileInputMaxFiles", &C::FileInputMaxFiles},
      {"walkerMaximumDepth", &C::WalkerMaximumDepth},
      {"defaultOutput", &C::DefaultOutput},
      {"defaultIndexType", &C::DefaultIndexType},
      {"ec2metadata.", &C::EC2Metadata},
      {"fieldsPrefix", &C::FieldsPrefix},
      {"fieldsSeparator", &C::FieldsSeparator},
      {"annotationsSubdomain", &C::AnnotationsSubdomain},
      {"db.cleanup", &C::DBCleanup},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"autoSkipGzipFiles", &C::AutoSkipGzipFiles},
      {"multioutput.async", &C::MultioutputAsync},
      {"multioutput.asyncBufferSize", &C::MultioutputAsyncBufferSize},
      {"flightRecorder", &C::FlightRecorder},
      {"shutdownTimeout", &C::ShutdownTimeout},
  };
  return fields;
}

const core::ini::Fields<GeneralDockerConfig>& GeneralDockerConfig::IniFields() {
  using C = GeneralDockerConfig;
  static const core::ini::Fields<C> fields{
      {"url", &C::URL},
      {"dockerRootFolder", &C::DockerRootFolder},
      {"timeout", &C::Timeout},
      {"rootlessURL.", &C::RootlessURL},
      {"rootlessMaxContainers", &C::RootlessMaxContainers},
      {"containersNameFilter", &C::ContainersNameFilter},
      {"containersCgroupFilter", &C::ContainersCgroupFilter},
      {"apiVersion", &C::APIVersion},
      {"enableOwnWatcher", &C::EnableOwnWatcher},
  };
  return fields;
}

const core::ini::Fields<GeneralCRIOConfig>& GeneralCRIOConfig::IniFields() {
  using C = GeneralCRIOConfig;
  static const core::ini::Fields<C> fields{
      {"url", &C::URL},
      {"timeout", &C::Timeout},
  };
  return fields;
}

const core::ini::Fields<GeneralContainerdConfig>& GeneralContainerdConfig::IniFields() {
  using C = GeneralContainerdConfig;
  static const core::ini::Fields<C> fields{
      {"runtimePath", &C::RuntimePath},
      {"namespace", &C::Namespace},
  };
  return fields;
}

const core::ini::Fields<GeneralKubernetesConfig>& GeneralKubernetesConfig::IniFields() {
  using C = GeneralKubernetesConfig;
  static const core::ini::Fields<C> fields{
      {"serviceURL", &C::ServiceURL},
      {"nodeName", &C::NodeName},
      {"tokenPath", &C::TokenPath},
      {"certPath", &C::CertPath},
      {"timeout", &C::Timeout},
      {"metadataTTL", &C::MetadataTTL},
      {"podsCgroupFilter", &C::PodsCgroupFilter},
      {"containersCgroupFilter", &C::ContainersCgroupFilter},
      {"volumesRootDir", &C::VolumesRootDir},
      {"includeAnnotations.", &C::IncludeAnnotations},
      {"excludeLabels.", &C::ExcludeLabels},
      {"watch.", &C::Watch},
      {"clusterRole", &C::ClusterRole},
      {"traverseOwnership.", &C::TraverseOwnership},
      {"watchImplementation", &C::WatchImplementation},
      {"smartWatchBufferSize", &C::SmartWatchBufferSize},
      {"listLimit", &C::ListLimit},
      {"watchQueueMaxBytes", &C::WatchQueueMaxBytes},
      {"watchReconnectBackoffMin", &C::WatchReconnectBackoffMin},
      {"watchReconnectBackoffMax", &C::WatchReconnectBackoffMax},
      {"watchHealthyDuration", &C::WatchHealthyDuration},
      {"watchList", &C::WatchList},
      {"crossNamespaceUserOutputs", &C::CrossNamespaceUserOutputs},
      {"legacyLogsFormatSupport", &C::LegacyLogsFormatSupport},
  };
  return fields;
}

const core::ini::Fields<DiagnosticsConfig>& DiagnosticsConfig::IniFields() {
  using C = DiagnosticsConfig;
  static const core::ini::Fields<C> fields{
      {"settings.", &C::Settings},
  };
  return fields;
}

const core::ini::Fields<InputContainerFilesConfig>& InputContainerFilesConfig::IniFields() {
  using C = InputContainerFilesConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"path", &C::Path},
      {"criOPath", &C::CriOPath},
      {"pollingInterval", &C::PollingInterval},
      {"walkingInterval", &C::WalkingInterval},
      {"verboseFields", &C::VerboseFields},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"stripTerminalEscapeSequences", &C::StripTerminalEscapeSequences},
      {"stripTerminalEscapeSequencesRegex", &C::StripTerminalEscapeSequencesRegex},
      {"joinPartialEvents", &C::JoinPartialEvents},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"output", &C::Output},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"maxFilesPerContainer", &C::MaxFilesPerContainer},
      {"retainedLogsMinFreeSpacePercent", &C::RetainedLogsMinFreeSpacePercent},
      {"readCompressed", &C::ReadCompressed},
      {"compressedInflateBudget", &C::CompressedInflateBudget},
  };
  return fields;
}

const core::ini::Fields<InputApplicationLogsConfig>& InputApplicationLogsConfig::IniFields() {
  using C = InputApplicationLogsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"root", &C::Root},
      {"syncInterval", &C::SyncInterval},
      {"glob", &C::Glob},
      {"pollingInterval", &C::PollingInterval},
      {"walkingInterval", &C::WalkingInterval},
      {"verboseFields", &C::VerboseFields},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"eventPatternRegex", &C::EventPatternRegex},
      {"eventPatternMaxInterval", &C::EventPatternMaxInterval},
      {"eventPatternMaxWait", &C::EventPatternMaxWait},
      {"eventPatternMaxSize", &C::EventPatternMaxSize},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"output", &C::Output},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"maxHoldAfterClose", &C::MaxHoldAfterClose},
      {"ignoreCSIMountFolderForDiscovery", &C::IgnoreCSIMountFolderForDiscovery},
      {"followSymlinks", &C::FollowSymlinks},
  };
  return fields;
}

const core::ini::Fields<InputFilesConfig>& InputFilesConfig::IniFields() {
  using C = InputFilesConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"path", &C::Path},
      {"glob", &C::Glob},
      {"match", &C::Match},
      {"exclude", &C::Exclude},
      {"recursive", &C::Recursive},
      {"pollingInterval", &C::PollingInterval},
      {"walkingInterval", &C::WalkingInterval},
      {"verboseFields", &C::VerboseFields},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"extraction", &C::Extraction},
      {"extractionMessageField", &C::ExtractionMessageField},
      {"extractionWriterFields", &C::ExtractionWriterFields},
      {"timestampField", &C::TimestampField},
      {"timestampFormat", &C::TimestampFormat},
      {"timestampSetMonth", &C::TimestampSetMonth},
      {"timestampSetDay", &C::TimestampSetDay},
      {"timestampLocation", &C::TimestampLocation},
      {"output", &C::Output},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"eventPattern", &C::EventPattern},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"whitelist", &C::Whitelist},
      {"blacklist", &C::Blacklist},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"thruputExempt", &C::ThruputExempt},
      {"thruputExempt.", &C::ThruputExempts},
      {"nodeSelector", &C::NodeSelector},
  };
  return fields;
}

const core::ini::Fields<InputJournaldConfig>& InputJournaldConfig::IniFields() {
  using C = InputJournaldConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"path", &C::Path},
      {"path.", &C::Paths},
      {"pollingInterval", &C::PollingInterval},
      {"startFromRel", &C::StartFromRel},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"output", &C::Output},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"reopenInterval", &C::ReopenInterval},
      {"thruputPerSecond", &C::ThruputPerSecond},
      // startFromRel also limits how old an event may be; written together
      // with tooOldEvents, startFromRel (the later name) wins.
      {"tooOldEvents,startFromRel", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"eventPattern", &C::EventPattern},
      {"whitelist", &C::Whitelist},
      {"blacklist", &C::Blacklist},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"thruputExempt", &C::ThruputExempt},
      {"thruputExempt.", &C::ThruputExempts},
      {"spawnExternalProcess", &C::SpawnExternalProcess},
  };
  return fields;
}

const core::ini::Fields<InputSystemConfig>& InputSystemConfig::IniFields() {
  using C = InputSystemConfig;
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

const core::ini::Fields<InputSystemdUnitsConfig>& InputSystemdUnitsConfig::IniFields() {
  using C = InputSystemdUnitsConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled}, {"interval", &C::Interval}, {"systemctl", &C::Systemctl}, {"timeout", &C::Timeout},
      {"type", &C::Type},         {"index", &C::Index},       {"output", &C::Output},
  };
  return fields;
}

const core::ini::Fields<InputDockerConfig>& InputDockerConfig::IniFields() {
  using C = InputDockerConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},           {"type", &C::Type},     {"index", &C::Index},
      {"source,syslog.format", &C::Source}, {"output", &C::Output},
  };
  return fields;
}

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

const core::ini::Fields<PrometheusConfig>& PrometheusConfig::IniFields() {
  using C = PrometheusConfig;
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

const core::ini::Fields<InputScriptConfig>& InputScriptConfig::IniFields() {
  using C = InputScriptConfig;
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

const core::ini::Fields<PipeJoinConfig>& PipeJoinConfig::IniFields() {
  using C = PipeJoinConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled}, {"maxInterval", &C::MaxInterval}, {"maxWait", &C::MaxWait},
      {"maxSize", &C::MaxSize},   {"gapBased", &C::GapBased},       {"patternRegex", &C::PatternRegex},
  };
  return fields;
}

const core::ini::Fields<PipeJoinPatternConfig>& PipeJoinPatternConfig::IniFields() {
  using C = PipeJoinPatternConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"matchRegex.", &C::MatchRegex},
      {"patternRegex", &C::PatternRegex},
  };
  return fields;
}

const core::ini::Fields<PipeReplaceConfig>& PipeReplaceConfig::IniFields() {
  using C = PipeReplaceConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"patternRegex", &C::PatternRegex},
      {"replace", &C::Replace},
  };
  return fields;
}

const core::ini::Fields<PipeHashConfig>& PipeHashConfig::IniFields() {
  using C = PipeHashConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"match", &C::Match},
      {"function", &C::Function},
      {"field", &C::Field},
  };
  return fields;
}

const core::ini::Fields<PipeThruputExemptConfig>& PipeThruputExemptConfig::IniFields() {
  using C = PipeThruputExemptConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"matchRegex.", &C::MatchRegex},
      {"patternRegex", &C::PatternRegex},
  };
  return fields;
}

const core::ini::Fields<PipeEventCountConfig>& PipeEventCountConfig::IniFields() {
  using C = PipeEventCountConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"labels", &C::Labels},
      {"fields", &C::Fields},
      {"maxSeries", &C::MaxSeries},
  };
  return fields;
}

const core::ini::Fields<GeneralMacOSConfig>& GeneralMacOSConfig::IniFields() {
  using C = GeneralMacOSConfig;
  static const core::ini::Fields<C> fields{
      {"hardwareClass", &C::HardwareClass},
  };
  return fields;
}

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

const core::ini::Fields<OutputSplunkConfig>& OutputSplunkConfig::IniFields() {
  using C = OutputSplunkConfig;
  static const core::ini::Fields<C> fields{
      {"url", &C::URL},
      {"urls.", &C::URLs},
      {"urlSelection", &C::URLSelection},
      {"token", &C::Token},
      {"insecure", &C::Insecure},
      {"minTLSVersion", &C::MinTLSVersion},
      {"maxTLSVersion", &C::MaxTLSVersion},
      {"tlsCipherSuites", &C::TLSCipherSuites},
      {"tlsCurvePreferences", &C::TLSCurvePreferences},
      {"caPath", &C::CAPath},
      {"caName", &C::CAName},
      {"clientCertPath", &C::ClientCertPath},
      {"clientKeyPath", &C::ClientKeyPath},
      {"frequency", &C::Frequency},
      {"events", &C::Events},
      {"batchSize", &C::BatchSize},
      {"proxyURL", &C::ProxyURL},
      {"proxyBasicAuth", &C::ProxyBasicAuth},
      {"httpEngine", &C::HTTPEngine},
      {"rawBatchSize", &C::RawBatchSize},
      {"ackURL", &C::AckURL},
      {"ackUrls.", &C::AckURLs},
      {"ackEnabled", &C::AckEnabled},
      {"ackTimeout", &C::AckTimeout},
      {"timeout", &C::Timeout},
      {"dedicatedClientPerIndex", &C::DedicatedClientPerIndex},
      {"incorrectIndexBehavior", &C::IncorrectIndexBehavior},
      {"compressionLevel", &C::CompressionLevel},
      {"threads", &C::Threads},
      {"threadsAlgorithm", &C::ThreadsAlgorithm},
      {"accurateEstimate", &C::AccurateEstimate},
      {"excludeFields.", &C::ExcludeFields},
      {"duplicateFieldsWithUnderscore", &C::DuplicateFieldsWithUnderscore},
      {"requireExplicitIndex", &C::RequireExplicitIndex},
      {"defaultMetricsIndex", &C::DefaultMetricsIndex},
      {"maximumMessageLength", &C::MaximumMessageLength},
      {"includeEventID", &C::IncludeEventID},
      {"queueSize", &C::QueueSize},
      {"timestampPrecision", &C::TimestampPrecision},
      {"maxIdleConns", &C::MaxIdleConns},
      {"maxIdleConnsPerHost", &C::MaxIdleConnsPerHost},
      {"idleConnTimeout", &C::IdleConnTimeout},
      {"maxConnsPerHost", &C::MaxConnsPerHost},
  };
  return fields;
}

const core::ini::Fields<OutputElasticSearchConfig>& OutputElasticSearchConfig::IniFields() {
  using C = OutputElasticSearchConfig;
  static const core::ini::Fields<C> fields{
      {"host", &C::Host},
      {"hosts.", &C::Hosts},
      {"hostSelection", &C::HostSelection},
      {"authorizationBasicUsername", &C::AuthorizationBasicUsername},
      {"authorizationBasicPassword", &C::AuthorizationBasicPassword},
      {"headers.", &C::Headers},
      {"insecure", &C::Insecure},
      {"caPath", &C::CAPath},
      {"caName", &C::CAName},
      {"clientCertPath", &C::ClientCertPath},
      {"clientKeyPath", &C::ClientKeyPath},
      {"frequency", &C::Frequency},
      {"events", &C::Events},
      {"batchSize", &C::BatchSize},
      {"proxyURL", &C::ProxyURL},
      {"proxyBasicAuth", &C::ProxyBasicAuth},
      {"timeout", &C::Timeout},
      {"compressionLevel", &C::CompressionLevel},
      {"threads", &C::Threads},
      {"threadsAlgorithm", &C::ThreadsAlgorithm},
      {"dataStream", &C::DataStream},
      {"dataStreamFailedEvents", &C::DataStreamFailedEvents},
      {"put.", &C::Put},
      {"queueSize", &C::QueueSize},
      {"httpEngine", &C::HTTPEngine},
      {"rawBatchSize", &C::RawBatchSize},
  };
  return fields;
}

const core::ini::Fields<OutputSyslogConfig>& OutputSyslogConfig::IniFields() {
  using C = OutputSyslogConfig;
  static const core::ini::Fields<C> fields{
      {"network", &C::Network},
      {"address", &C::Address},
  };
  return fields;
}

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
