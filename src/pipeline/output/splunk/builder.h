// The Splunk HEC output builder: turns the settings of one [output.splunk]
// or [output.splunk::<name>] section into the builder that hands the
// output's threads to pipelines, and one user-defined output into a single
// thread.
//
//   splunk::Settings s;                         // from the configuration record
//   s.URL = "https://hec.example:8088/services/collector/event/1.0"; s.Token = "...";
//   auto b = splunk::CreateSplunkOutputBuilder(s, "", "splunk", userAgent);
//   if (!b) return b.error();                   // nothing was started
//   factory->Register("splunk", *b);
//   ...
//   dynamic_cast<pipeline::Closer&>(**b).Close();    // at the outputs' shutdown order
//
// Every thread of one output shares one HTTP client (and with it one
// request channel), one acknowledgement channel, one rejected-index memory
// and one connection-cap watch. The builder also offers the default
// metrics index of its section. Runs at start-up on the caller's task; what
// it returns is safe to share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"

namespace quorvand::core::httpx {
class Client;
}
namespace quorvand::pipeline::output::httpout::hec {
class CapWatch;
}

namespace quorvand::pipeline::output::splunk {

// The settings of one section, already verified and (for a named section)
// merged with the default section by the configuration. Absent fields take
// the builder's fallbacks.
struct Settings {
  std::optional<std::string> URL;
  std::map<std::string, std::string> URLs;  // "urls." + name
  std::optional<std::string> URLSelection;  // "random"
  std::string Token;
  bool Insecure = false;
  std::string MinTLSVersion;  // "TLSv1.2" / "TLSv1.3" in any case; else no bound
  std::string MaxTLSVersion;
  std::vector<uint16_t> TLSCipherSuites;      // converted codes
  std::vector<uint16_t> TLSCurvePreferences;  // converted codes
  std::string CAPath;
  std::string CAName;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  std::optional<core::Duration> Frequency;  // 5 s
  std::optional<int64_t> Events;            // 0
  std::optional<int64_t> BatchSize;         // 768 KiB
  std::optional<std::string> ProxyURL;
  std::optional<std::string> ProxyBasicAuth;
  std::optional<std::string> HTTPEngine;  // "v2" (any case): engine threads
  std::optional<int64_t> RawBatchSize;    // 4 MiB
  std::optional<std::string> AckURL;
  std::map<std::string, std::string> AckURLs;  // "ackUrls." + name
  bool AckEnabled = false;
  std::optional<core::Duration> AckTimeout;  // 30 s
  std::optional<core::Duration> Timeout;     // the client's default
  bool DedicatedClientPerIndex = false;
  std::optional<std::string> IncorrectIndexBehavior;
  // The parsed gzip level: -1 default, 0 none, 1 to 9.
  std::optional<int> CompressionLevel;
  std::optional<int64_t> Threads;  // 1
  std::optional<std::string> ThreadsAlgorithm;
  bool AccurateEstimate = false;
  std::map<std::string, bool> ExcludeFields;  // "excludeFields." + name
  bool DuplicateFieldsWithUnderscore = false;
  bool RequireExplicitIndex = false;
  std::optional<std::string> DefaultMetricsIndex;
  std::optional<int64_t> MaximumMessageLength;
  bool IncludeEventID = false;
  std::optional<int64_t> QueueSize;           // 1024
  std::optional<int64_t> TimestampPrecision;  // 3
  std::optional<int64_t> MaxIdleConns;
  std::optional<int64_t> MaxIdleConnsPerHost;
  std::optional<core::Duration> IdleConnTimeout;
  std::optional<int64_t> MaxConnsPerHost;  // 8 x threads; 0: no cap
};

// Builds the output of a configured section. `logPrefix` is "" for
// [output.splunk] and "output=<escaped name> " for a named one. Errors: the
// URL selection's, "splunk url is not specified", "not enough splunk ack
// urls ...", "failed to parse splunk url: ...", "failed to parse splunk ack
// url: ...", the path and pairing errors, the token check's, the client's,
// and "failed to create Splunk output. ..." for a thread.
core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> CreateSplunkOutputBuilder(
    const Settings& settings, const std::string& logPrefix, const std::string& outputName,
    const std::string& userAgent);

// One single-thread output for a user-defined output, not initialized. Its
// client label is "output=<name> " (past 100 distinct names "other").
core::Result<std::shared_ptr<pipeline::Output>> CreateSplunkOutput(const Settings& settings,
                                                                   const std::string& outputName,
                                                                   const std::string& userAgent);

// What the builders make of the settings; exposed for tests.
struct prepared {
  std::shared_ptr<core::httpx::Client> client;
  std::string postPath;  // the request path of posts (path, query, fragment)
  std::optional<std::string> ackPath;
  bool ackEnabled = false;
  core::Duration ackTimeout{};
  core::Duration frequency{};
  int64_t batchSize = 0;
  int64_t events = 0;
  int incorrectIndex = 0;  // 0 redirect, 1 drop, 2 retry
  bool accurateEstimate = false;
  int gzipLevel = -1;
  bool requireExplicitIndex = false;
  std::string defaultMetricsIndex;
  std::map<std::string, bool> excludeFields;
  bool underscoreTwins = false;
  std::optional<int64_t> maximumMessageLength;
  bool includeEventID = false;
  int timestampPrecision = 3;
  int64_t queueSize = 0;
  int64_t threads = 1;
  int64_t rawBatchSize = 0;
  bool engineV2 = false;
  std::vector<std::string> unusedUserinfo;
  std::shared_ptr<httpout::hec::CapWatch> capWatch;
  // What the client was made with, for tests.
  std::vector<std::string> endpoints;  // in their log form
  std::string channel;
  int maxConnsPerHost = 0, maxIdleConns = 0, maxIdleConnsPerHost = 0;
  core::Duration idleConnTimeout{};
};
core::Result<prepared> prepareForSplunkOutput(const Settings& settings, const std::string& userAgent);

// "output=<bound value of name> ".
std::string userOutputClientID(const std::string& outputName);

}  // namespace quorvand::pipeline::output::splunk
