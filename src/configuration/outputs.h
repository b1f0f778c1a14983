// Output sections: where events are delivered.
//
// The agent delivers to one kind of destination at a time: the Splunk HTTP
// Event Collector ([output.splunk] and named [output.splunk::<name>]),
// Elasticsearch ([output.elasticsearch] and named sections) or syslog
// ([output.syslog]); devnull needs no section. Every key of the Splunk and
// Elasticsearch records is optional: an absent key stays null, which the
// outputs tell apart from an explicit empty or zero value and replace with
// their own defaults when they are built.
//
// A named section inherits from the unnamed section of its kind: the
// endpoint (url with its urls. family, or host with hosts.) only as a pair,
// every other single key when it is absent, and each other family whole when
// the named section has none of its own; families are never merged entry by
// entry. verifyAndConfigure applies the inheritance, checks the section and
// writes the two defaults owned by the configuration (httpEngine, threads).
//
// Records are filled by the INI unmarshaller, completed by
// Configuration::finalizeOutputs and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Size;

struct GeneralConfig;

// [output.splunk] and [output.splunk::<name>]
struct OutputSplunkConfig {
  std::optional<std::string> URL;
  std::map<std::string, std::string> URLs;  // urls.
  std::optional<std::string> URLSelection;
  std::optional<std::string> Token;
  std::optional<bool> Insecure;
  std::optional<std::string> MinTLSVersion;
  std::optional<std::string> MaxTLSVersion;
  std::optional<std::string> TLSCipherSuites;
  std::optional<std::string> TLSCurvePreferences;
  std::optional<std::string> CAPath;
  std::optional<std::string> CAName;
  std::optional<std::string> ClientCertPath;
  std::optional<std::string> ClientKeyPath;
  std::optional<Duration> Frequency;
  std::optional<int64_t> Events;
  std::optional<Size> BatchSize;
  std::optional<std::string> ProxyURL;
  std::optional<std::string> ProxyBasicAuth;
  std::optional<std::string> HTTPEngine;
  std::optional<Size> RawBatchSize;
  std::optional<std::string> AckURL;
  std::map<std::string, std::string> AckURLs;  // ackUrls.
  std::optional<bool> AckEnabled;
  std::optional<Duration> AckTimeout;
  std::optional<Duration> Timeout;
  std::optional<bool> DedicatedClientPerIndex;
  std::optional<std::string> IncorrectIndexBehavior;
  std::optional<std::string> CompressionLevel;
  std::optional<int64_t> Threads;
  std::optional<std::string> ThreadsAlgorithm;
  std::optional<bool> AccurateEstimate;
  std::map<std::string, bool> ExcludeFields;  // excludeFields.
  std::optional<bool> DuplicateFieldsWithUnderscore;
  std::optional<bool> RequireExplicitIndex;
  std::optional<std::string> DefaultMetricsIndex;
  std::optional<Size> MaximumMessageLength;
  std::optional<bool> IncludeEventID;
  std::optional<int64_t> QueueSize;
  std::optional<int64_t> TimestampPrecision;
  std::optional<int64_t> MaxIdleConns;
  std::optional<int64_t> MaxIdleConnsPerHost;
  std::optional<Duration> IdleConnTimeout;
  std::optional<int64_t> MaxConnsPerHost;

  // Inherits from parent (the unnamed section; null for the unnamed section
  // itself or when there is none), checks the section and sets httpEngine
  // (absent: "v2") and threads (applyThreadsDefaults). Returns the first
  // problem; the caller wraps it with the section's name.
  core::Result<void> verifyAndConfigure(const OutputSplunkConfig* parent);
  // duplicateFieldsWithUnderscore = true needs [general] fieldsSeparator
  // exactly "." (general may be null, which fails the same way).
  core::Result<void> verifyFieldSpelling(const GeneralConfig* general) const;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<OutputSplunkConfig>& IniFields();
};

// [output.elasticsearch] and [output.elasticsearch::<name>]
struct OutputElasticSearchConfig {
  std::optional<std::string> Host;
  std::map<std::string, std::string> Hosts;  // hosts.
  std::optional<std::string> HostSelection;
  std::optional<std::string> AuthorizationBasicUsername;
  std::optional<std::string> AuthorizationBasicPassword;
  std::map<std::string, std::string> Headers;  // headers.
  std::optional<bool> Insecure;
  std::optional<std::string> CAPath;
  std::optional<std::string> CAName;
  std::optional<std::string> ClientCertPath;
  std::optional<std::string> ClientKeyPath;
  std::optional<Duration> Frequency;
  std::optional<int64_t> Events;
  std::optional<Size> BatchSize;
  std::optional<std::string> ProxyURL;
  std::optional<std::string> ProxyBasicAuth;
  std::optional<Duration> Timeout;
  std::optional<std::string> CompressionLevel;
  std::optional<int64_t> Threads;
  std::optional<std::string> ThreadsAlgorithm;
  std::optional<std::string> DataStream;
  std::optional<std::string> DataStreamFailedEvents;
  std::map<std::string, std::string> Put;  // put.<URL path> = file
  std::optional<int64_t> QueueSize;
  std::optional<std::string> HTTPEngine;
  std::optional<Size> RawBatchSize;

  // As OutputSplunkConfig::verifyAndConfigure, with the Elasticsearch checks.
  core::Result<void> verifyAndConfigure(const OutputElasticSearchConfig* parent);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<OutputElasticSearchConfig>& IniFields();
};

// [output.syslog]
struct OutputSyslogConfig {
  std::string Network;
  std::string Address;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<OutputSyslogConfig>& IniFields();
};

// "RedirectToDefault", "Drop" or "Retry" in any case; otherwise fails with
// "invalid incorrectIndexBehavior value <text>, supported are
// RedirectToDefault, Drop and Retry".
core::Result<void> ValidateIncorrectIndexBehavior(std::string_view text);

// Absent, or "Weighted" or "RoundRobin" in any case; otherwise fails with
// "invalid threadsAlgorithm value <text>, supported are Weighted and
// RoundRobin".
core::Result<void> validateThreadsAlgorithm(const std::optional<std::string>& algorithm);

// The number of output threads for a configured value: absent, 0 or
// negative gives 1; above maxOutputThreads() gives that cap, with the
// warning "limiting number of threads to <cap>"; anything else is kept.
int64_t applyThreadsDefaults(const std::optional<int64_t>& threads);

// The cap of an output's threads: 16 times the processors the process may
// run on, counted when first asked.
int64_t maxOutputThreads();

namespace detail {
// Replaces the processor count behind maxOutputThreads (tests only); 0 goes
// back to the counted one.
void SetProcessorCountForTest(int processors);
}  // namespace detail

}  // namespace quorvand::configuration
