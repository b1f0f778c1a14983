// INI schema of the general sections (see schema.cpp).

#include "configuration/configuration.h"

namespace quorvand::configuration {

// Each pair ties an INI key to a pointer to the member that holds its value. A pointer to member
// refers to no particular object, so one table serves any number of GeneralConfig instances. The
// compiler checks the member names but not the key strings: a renamed key still builds, yet
// settings written under the old name no longer have an entry here.
const core::ini::Fields<GeneralConfig>& GeneralConfig::IniFields() {
  using C = GeneralConfig;
  // A name with a final dot is a family of keys, not one key, so logLevel and logLevel. are
  // separate entries with separate members. A dot inside a name, as in db.cleanup or
  // multioutput.async, is just part of that name.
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
  // The reference outlives the call because the table is a function-local static, built once on
  // the first call; a plain local would leave callers with a dangling reference.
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

// url and timeout are also keys of the Docker table, but they bind members of another class there,
// so a change in one table does not carry over to the other.
const core::ini::Fields<GeneralCRIOConfig>& GeneralCRIOConfig::IniFields() {
  using C = GeneralCRIOConfig;
  static const core::ini::Fields<C> fields{
      {"url", &C::URL},
      {"timeout", &C::Timeout},
  };
  return fields;
}

// The word namespace is reserved in C++ and works as a key only because keys are strings; the
// member has to be spelled Namespace.
const core::ini::Fields<GeneralContainerdConfig>& GeneralContainerdConfig::IniFields() {
  using C = GeneralContainerdConfig;
  static const core::ini::Fields<C> fields{
      {"runtimePath", &C::RuntimePath},
      {"namespace", &C::Namespace},
  };
  return fields;
}

// The final dot keeps the family watch. apart from watchList and watchImplementation, which begin
// with the same letters. The table only binds: it does not compare watchReconnectBackoffMin with
// watchReconnectBackoffMax, so such a relation has to be checked where the values are used or
// finalized.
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

// The sole entry is a family, so a bare settings key has no entry, and the names that may follow
// the dot are not listed here.
const core::ini::Fields<DiagnosticsConfig>& DiagnosticsConfig::IniFields() {
  using C = DiagnosticsConfig;
  static const core::ini::Fields<C> fields{
      {"settings.", &C::Settings},
  };
  return fields;
}

}  // namespace quorvand::configuration
