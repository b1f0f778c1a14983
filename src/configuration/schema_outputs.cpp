// INI schema of the pipe and output sections (see schema.cpp).

#include "configuration/configuration.h"

namespace quorvand::configuration {

// patternRegex is a single setting, so a section holds one pattern. maxInterval, maxWait and
// maxSize are bound without any range check or default in the table.
const core::ini::Fields<PipeJoinConfig>& PipeJoinConfig::IniFields() {
  using C = PipeJoinConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled}, {"maxInterval", &C::MaxInterval}, {"maxWait", &C::MaxWait},
      {"maxSize", &C::MaxSize},   {"gapBased", &C::GapBased},       {"patternRegex", &C::PatternRegex},
  };
  return fields;
}

// matchRegex. is a family and patternRegex a single key, so one section can carry several match
// entries but only one pattern.
const core::ini::Fields<PipeJoinPatternConfig>& PipeJoinPatternConfig::IniFields() {
  using C = PipeJoinPatternConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"matchRegex.", &C::MatchRegex},
      {"patternRegex", &C::PatternRegex},
  };
  return fields;
}

// The two halves of a replacement are bound separately, and the table does not report a section
// that has patternRegex without replace.
const core::ini::Fields<PipeReplaceConfig>& PipeReplaceConfig::IniFields() {
  using C = PipeReplaceConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"patternRegex", &C::PatternRegex},
      {"replace", &C::Replace},
  };
  return fields;
}

// match is a plain key here, in contrast with the family matchRegex. of the join pattern table, so
// a line such as matchRegex.1 has no entry in a hash section.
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

// The three keys are the same as in PipeJoinPatternConfig, but the classes are unrelated as far as
// the tables go: a key added to one does not appear in the other.
const core::ini::Fields<PipeThruputExemptConfig>& PipeThruputExemptConfig::IniFields() {
  using C = PipeThruputExemptConfig;
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"matchRegex.", &C::MatchRegex},
      {"patternRegex", &C::PatternRegex},
  };
  return fields;
}

// fields has no final dot and is one setting. In GeneralConfig the similar fields. is a family, so
// the two are written differently in a configuration.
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

// Single and multiple addresses are separate entries: url beside urls., and ackURL beside ackUrls.
// for acknowledgements. The table does not say which wins when both forms are set. Key spelling
// cannot be worked out from the member, since ackUrls. fills AckURLs, so take it from the string.
const core::ini::Fields<OutputSplunkConfig>& OutputSplunkConfig::IniFields() {
  using C = OutputSplunkConfig;
  // Paired limits are bound one by one. Nothing here compares minTLSVersion with maxTLSVersion, or
  // maxIdleConnsPerHost with maxConnsPerHost, so a contradictory pair passes through the table
  // unchanged.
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

// hosts., headers. and put. are families; host is the single form beside hosts. and has its own
// member. Many keys match the Splunk table by name, including batchSize, threads and queueSize,
// but they are declared again here, so a setting meant for both outputs has to be added to both
// tables.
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

// Only these two keys are bound. The batching, timeout, TLS and queue keys of the other two
// outputs have no entry for syslog.
const core::ini::Fields<OutputSyslogConfig>& OutputSyslogConfig::IniFields() {
  using C = OutputSyslogConfig;
  static const core::ini::Fields<C> fields{
      {"network", &C::Network},
      {"address", &C::Address},
  };
  return fields;
}

}  // namespace quorvand::configuration
