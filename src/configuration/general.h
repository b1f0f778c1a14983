// [general] and the container-runtime sections.
//
// GeneralConfig holds the agent-wide settings: the environment the agent runs
// in, its data directory, logging, the defaults shared by the file inputs,
// event-field naming and the default output. GeneralDockerConfig,
// GeneralCRIOConfig, GeneralContainerdConfig and GeneralKubernetesConfig
// describe how the container runtimes and the Kubernetes API are reached;
// DiagnosticsConfig configures one named diagnostic check.
//
// The records are filled by the INI unmarshaller, completed by
// Configuration::Finalize and read-only afterwards. Only the keys whose
// defaults this package owns are ever written here; every other key stays
// zero or unset and its reader applies its own default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configuration/kubernetes_watch.h"
#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Regex;
using core::ini::Size;

// [general]
struct GeneralConfig {
  std::string Environment;
  std::string HTTPServerBinding;
  bool HTTPServerLog = false;
  std::map<std::string, bool> HTTPServerEndpoints;  // httpServerEndpoints.
  std::string DataPath;
  std::optional<bool> DataPathLock;
  bool Addon = false;
  std::string LogLevel;
  std::map<std::string, std::string> LogLevels;  // logLevel.<component>
  std::string Hostname;
  int64_t ClkTck = 0;
  std::map<std::string, std::string> Fields;  // fields.
  Duration FileInputMaxIOWait{};
  Size FileInputBufferSize;
  Size FileInputLineMaxSize;
  Size FileInputChecksumSize;
  std::optional<bool> FileInputUseParentDirHash;
  Duration FileInputAckWriteInterval{};
  int64_t FileInputMaxFiles = 0;
  int64_t WalkerMaximumDepth = 0;
  std::string DefaultOutput;
  std::string DefaultIndexType;
  std::map<std::string, std::string> EC2Metadata;  // ec2metadata.
  std::string FieldsPrefix;
  std::string FieldsSeparator;
  std::string AnnotationsSubdomain;
  std::optional<Duration> DBCleanup;  // db.cleanup
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;
  bool AutoSkipGzipFiles = false;
  std::optional<bool> MultioutputAsync;    // multioutput.async
  int64_t MultioutputAsyncBufferSize = 0;  // multioutput.asyncBufferSize
  bool FlightRecorder = false;
  Duration ShutdownTimeout{};

  // `logLevel` and every `logLevel.` entry must be one of trace, debug,
  // info, warn, error, fatal (any case). Fails with "unsupported log level
  // <value>" or "unsupported log level "<value>" for component loglevel.<c>".
  core::Result<void> validateLogLevels() const;
  // `fileInputMaxFiles` must not be negative, `fileInputBufferSize` at most
  // 2147479552 bytes (one read), `fileInputLineMaxSize` and
  // `fileInputChecksumSize` at most 2^63-1 bytes; the message names the key
  // and the bound.
  core::Result<void> validateFileInputMaxFiles() const;
  // `db.cleanup`, when set: negative fails; between 0 and 1m0s (exclusive)
  // becomes 1m0s, with a notice when printNotices is set.
  core::Result<void> finalizeDBCleanup(bool printNotices);
  // `environment` must be set.
  core::Result<void> validateEnvironment() const;
  // Notice about the shared default annotation subdomain; never fails.
  void noticeAnnotationsSubdomain(bool printNotices) const;
  // Defaults of the file-input keys (fileInputBufferSize, ...); never fails.
  void applyDefaults(bool printNotices);
  // Every `fields.` key must match ^[a-z][_a-z0-9\.]*$; otherwise fails
  // with "invalid field name "<key>"".
  core::Result<void> validateFieldNames() const;
  // `defaultIndexType`, trimmed and lower-cased, must be empty, "events",
  // "metrics" or "both".
  core::Result<void> validateDefaultIndexType() const;
  // The effective default index type: `defaultIndexType` trimmed and
  // lower-cased, else "metrics" on macOS and "events" elsewhere.
  std::string defaultIndexType() const;
  // A section's index type and whether it came from the default: the
  // section's value as written when it is not blank, else defaultIndexType()
  // (flagged only when `defaultIndexType` itself is set).
  std::pair<std::string, bool> indexTypeOf(std::string_view sectionValue) const;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<GeneralConfig>& IniFields();
};

// [general.docker]
struct GeneralDockerConfig {
  std::string URL;
  std::string DockerRootFolder;
  Duration Timeout{std::chrono::seconds(30)};  // also the relisting interval's base
  std::map<std::string, std::string> RootlessURL;  // rootlessURL.
  int64_t RootlessMaxContainers = 0;
  Regex ContainersNameFilter;
  Regex ContainersCgroupFilter;
  std::string APIVersion;
  bool EnableOwnWatcher = false;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<GeneralDockerConfig>& IniFields();
};

// [general.cri-o]
struct GeneralCRIOConfig {
  std::string URL;
  Duration Timeout{};

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<GeneralCRIOConfig>& IniFields();
};

// [general.containerd]
struct GeneralContainerdConfig {
  std::string RuntimePath;
  std::string Namespace;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<GeneralContainerdConfig>& IniFields();
};

// [general.kubernetes]
struct GeneralKubernetesConfig {
  std::string ServiceURL;
  std::string NodeName;
  std::string TokenPath;
  std::string CertPath;
  Duration Timeout{};
  Duration MetadataTTL{};
  Regex PodsCgroupFilter;
  Regex ContainersCgroupFilter;
  std::string VolumesRootDir;
  std::map<std::string, Regex> IncludeAnnotations;  // includeAnnotations.
  std::map<std::string, Regex> ExcludeLabels;       // excludeLabels.
  std::map<std::string, std::string> Watch;         // watch.
  std::string ClusterRole;
  std::map<std::string, std::string> TraverseOwnership;  // traverseOwnership.
  int64_t WatchImplementation = 0;
  int64_t SmartWatchBufferSize = 0;
  int64_t ListLimit = 0;
  Size WatchQueueMaxBytes;
  Duration WatchReconnectBackoffMin{};
  Duration WatchReconnectBackoffMax{};
  Duration WatchHealthyDuration{};
  std::optional<bool> WatchList;
  bool CrossNamespaceUserOutputs = false;
  bool LegacyLogsFormatSupport = false;

  // An empty `nodeName` takes $KUBERNETES_NODENAME; fails when both are
  // empty.
  core::Result<void> ensureNodeName();
  // The distinct watches of the `watch.` keys, in ascending order of keys;
  // invalid values are left out.
  std::vector<KubernetesWatch> Watches() const;
  // WARN notices about ignored, translated or useless `watch.` values;
  // logs nothing unless printNotices is set and never changes the record.
  void finalizeWatches(bool printNotices) const;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<GeneralKubernetesConfig>& IniFields();
};

// [diagnostics::<name>]
struct DiagnosticsConfig {
  std::map<std::string, std::string> Settings;  // settings.

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<DiagnosticsConfig>& IniFields();
};

}  // namespace quorvand::configuration
