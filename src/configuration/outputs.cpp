/*
 * Turns the parsed output sections into the settings the outputs run with, or stops at the first
 * problem found. Configuration::finalizeOutputs drives it: it checks the default output and the
 * one-type rule, completes the unnamed section of a kind, and then hands that section as parent to
 * each named one. Each verifyAndConfigure works in the same order: inherit, check, write defaults.
 * That order matters, because checks must see inherited values and a default written early would
 * hide the parent's. The only state shared between calls is the processor count behind the thread
 * cap.
 */
#include "configuration/outputs.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "configuration/configuration.h"
#include "configuration/tls.h"
#include "configuration/util.h"
#include "core/cpus.h"
#include "core/httpx/url_selection.h"

namespace quorvand::configuration {
namespace {

constexpr std::string_view kDefaultHTTPEngine = "v2";
constexpr int64_t kThreadsPerProcessor = 16;

// 0 or less means no override, so the counted number applies.
std::atomic<int> processorCountOverride{0};

// The static is filled on the first call and kept for the life of the process, so a later change
// of the usable CPUs does not move the cap.
int countedProcessors() {
  static const int n = core::UsableCPUs();
  return n;
}

// Every member that c leaves absent takes p's value.
template <typename C, typename... T>
void inheritAbsent(C& c, const C& p, std::optional<T> C::*... members) {
  ((c.*members ? void() : void(c.*members = p.*members)), ...);
}

// Stricter than the test used for inheritance: an explicit empty token in a named section blocks
// the parent's token and then fails here as missing.
bool setAndNotEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A family whose entries are all blank, such as a lone "urls.a =", counts as no endpoint; one
// filled entry is enough.
bool anyNotEmpty(const std::map<std::string, std::string>& family) {
  for (const auto& [key, value] : family)
    if (!value.empty()) return true;
  return false;
}

// Only the comparison ignores case. The stored value is not rewritten, so "V1" passes and stays
// "V1" for whoever reads it later.
core::Result<void> validateHTTPEngine(const std::optional<std::string>& engine) {
  if (!engine) return core::Ok();
  std::string e = lowerASCII(*engine);
  if (e == "v1" || e == "v2") return core::Ok();
  return core::Fail(fmt::format("invalid httpEngine value {}, supported are v1 and v2", *engine));
}

// Parses only to learn whether the text is valid; the parsed value is dropped and the section
// keeps its string.
core::Result<void> validateURLSelection(const std::optional<std::string>& selection) {
  if (!selection) return core::Ok();
  if (auto r = core::httpx::ParseURLSelection(*selection); !r) return core::Fail(r.error());
  return core::Ok();
}

// The batch checks shared by both outputs.
template <typename C>
core::Result<void> validateBatching(const C& c) {
  // Absent values pass all three checks; only an explicit 0, or for frequency also a negative
  // duration, is refused.
  if (c.BatchSize && *c.BatchSize == 0) return core::Fail("batchSize must be greater than 0");
  if (c.Frequency && *c.Frequency <= Duration::zero()) return core::Fail("frequency must be greater than 0");
  if (c.RawBatchSize && *c.RawBatchSize == 0) return core::Fail("rawBatchSize must be greater than 0");
  return core::Ok();
}

// Must run after inheritance and the checks. A named section then sees the parent's threads
// already capped: 100 becomes 64 in the parent under a cap of 64, and the child's inherited 64
// passes without a second warning.
template <typename C>
void applyOutputDefaults(C& c) {
  if (!c.HTTPEngine) c.HTTPEngine = std::string(kDefaultHTTPEngine);
  c.Threads = applyThreadsDefaults(c.Threads);
}

}  // namespace

namespace detail {
// Affects later calls of maxOutputThreads only; thread numbers already written into a section stay
// as they are.
void SetProcessorCountForTest(int processors) { processorCountOverride.store(processors); }
}  // namespace detail

int64_t maxOutputThreads() {
  int processors = processorCountOverride.load();
  if (processors <= 0) processors = countedProcessors();
  // The constant is 64 bits wide, so the product is too. With 4 processors the cap is 16 * 4 = 64.
  return kThreadsPerProcessor * processors;
}

core::Result<void> ValidateIncorrectIndexBehavior(std::string_view text) {
  std::string b = lowerASCII(text);
  // These are compared in lower case, so a new choice must be added here in lower case and to the
  // message in its display form. Empty text matches none and fails.
  if (b == "redirecttodefault" || b == "drop" || b == "retry") return core::Ok();
  return core::Fail(
      fmt::format("invalid incorrectIndexBehavior value {}, supported are RedirectToDefault, Drop and Retry", text));
}

core::Result<void> validateThreadsAlgorithm(const std::optional<std::string>& algorithm) {
  if (!algorithm) return core::Ok();
  std::string a = lowerASCII(*algorithm);
  if (a == "weighted" || a == "roundrobin") return core::Ok();
  return core::Fail(
      fmt::format("invalid threadsAlgorithm value {}, supported are Weighted and RoundRobin", *algorithm));
}

int64_t applyThreadsDefaults(const std::optional<int64_t>& threads) {
  if (!threads || *threads <= 0) return 1;
  int64_t cap = maxOutputThreads();
  // A value equal to the cap is kept silently; under a cap of 64, 64 stays and 65 becomes 64 with
  // the warning.
  if (*threads > cap) {
    logger().Warn().Printf("limiting number of threads to {}", cap);
    return cap;
  }
  return *threads;
}

core::Result<void> OutputSplunkConfig::verifyAndConfigure(const OutputSplunkConfig* parent) {
  using C = OutputSplunkConfig;
  if (parent != nullptr) {
    // Presence decides, not content: an explicit empty url keeps the parent's pair out. Taking the
    // pair together stops a child's own urls from being mixed with the parent's url.
    if (!URL && URLs.empty()) {
      URL = parent->URL;
      URLs = parent->URLs;
    }
    // A new optional key of the section must be added to this list, or named sections will
    // silently not inherit it. httpEngine and threads arrive from the parent with their defaults
    // already filled in.
    inheritAbsent(*this, *parent, &C::URLSelection, &C::Token, &C::Insecure, &C::MinTLSVersion, &C::MaxTLSVersion,
                  &C::TLSCipherSuites, &C::TLSCurvePreferences, &C::CAPath, &C::CAName, &C::ClientCertPath,
                  &C::ClientKeyPath, &C::Frequency, &C::Events, &C::BatchSize, &C::ProxyURL, &C::ProxyBasicAuth,
                  &C::HTTPEngine, &C::RawBatchSize, &C::AckURL, &C::AckEnabled, &C::AckTimeout, &C::Timeout,
                  &C::DedicatedClientPerIndex, &C::IncorrectIndexBehavior, &C::CompressionLevel, &C::Threads,
                  &C::ThreadsAlgorithm, &C::AccurateEstimate, &C::DuplicateFieldsWithUnderscore,
                  &C::RequireExplicitIndex, &C::DefaultMetricsIndex, &C::MaximumMessageLength, &C::IncludeEventID,
                  &C::QueueSize, &C::TimestampPrecision, &C::MaxIdleConns, &C::MaxIdleConnsPerHost, &C::IdleConnTimeout,
                  &C::MaxConnsPerHost);
    AckURLs = coalesceMap(AckURLs, &parent->AckURLs);
    ExcludeFields = coalesceMap(ExcludeFields, &parent->ExcludeFields);
  }

  // From here on the order of the checks decides which message a section with several problems
  // reports; the tests pin part of it, such as token before TLS.
  if (!setAndNotEmpty(URL) && !anyNotEmpty(URLs)) return core::Fail("url (or urls) are required");
  if (!setAndNotEmpty(Token)) return core::Fail("token is required");
  if (MinTLSVersion)
    if (auto r = verifyTLSVersionConfiguration(*MinTLSVersion); !r) return r;
  if (MaxTLSVersion)
    if (auto r = verifyTLSVersionConfiguration(*MaxTLSVersion); !r) return r;
  if (TLSCipherSuites)
    if (auto r = verifyTLSCipherSuites(*TLSCipherSuites); !r) return r;
  if (TLSCurvePreferences)
    if (auto r = verifyTLSCurvePreferences(*TLSCurvePreferences); !r) return r;
  if (IncorrectIndexBehavior)
    if (auto r = ValidateIncorrectIndexBehavior(*IncorrectIndexBehavior); !r) return r;
  if (auto r = validateURLSelection(URLSelection); !r) return r;
  if (auto r = validateThreadsAlgorithm(ThreadsAlgorithm); !r) return r;
  // Entries in AckURLs do not satisfy this; the single ackURL must be there, its own or inherited.
  // An inherited ackEnabled triggers the check as well.
  if (AckEnabled && *AckEnabled && !setAndNotEmpty(AckURL))
    return core::Fail("[output.splunk]/ackURL is required when ackEnabled is set");
  if (CompressionLevel)
    if (auto r = verifyCompressionLevel(*CompressionLevel); !r) return r;
  // Optional here, unlike in the Elasticsearch section, where an absent queueSize fails.
  if (QueueSize && *QueueSize <= 0) return core::Fail("queueSize must be greater than 0");
  if (auto r = validateHTTPEngine(HTTPEngine); !r) return r;
  if (auto r = validateBatching(*this); !r) return r;
  if (TimestampPrecision && (*TimestampPrecision < 0 || *TimestampPrecision > 9))
    return core::Fail("timestampPrecision must be between 0 and 9");
  if (MaxConnsPerHost && *MaxConnsPerHost < 0) return core::Fail("maxConnsPerHost must be 0 (no limit) or greater");
  applyOutputDefaults(*this);
  return core::Ok();
}

core::Result<void> OutputElasticSearchConfig::verifyAndConfigure(const OutputElasticSearchConfig* parent) {
  using C = OutputElasticSearchConfig;
  if (parent != nullptr) {
    // Same pair rule as for Splunk: one hosts entry in the named section is enough to keep out
    // both the parent's host and its hosts.
    if (!Host && Hosts.empty()) {
      Host = parent->Host;
      Hosts = parent->Hosts;
    }
    inheritAbsent(*this, *parent, &C::HostSelection, &C::AuthorizationBasicUsername, &C::AuthorizationBasicPassword,
                  &C::Insecure, &C::CAPath, &C::CAName, &C::ClientCertPath, &C::ClientKeyPath, &C::Frequency,
                  &C::Events, &C::BatchSize, &C::ProxyURL, &C::ProxyBasicAuth, &C::Timeout, &C::CompressionLevel,
                  &C::Threads, &C::ThreadsAlgorithm, &C::DataStream, &C::DataStreamFailedEvents, &C::QueueSize,
                  &C::HTTPEngine, &C::RawBatchSize);
    Headers = coalesceMap(Headers, &parent->Headers);
    Put = coalesceMap(Put, &parent->Put);
  }

  if (!setAndNotEmpty(Host) && !anyNotEmpty(Hosts)) return core::Fail("host (or hosts) are required");
  if (auto r = validateThreadsAlgorithm(ThreadsAlgorithm); !r) return r;
  if (auto r = validateURLSelection(HostSelection); !r) return r;
  if (CompressionLevel)
    if (auto r = verifyCompressionLevel(*CompressionLevel); !r) return r;
  if (!setAndNotEmpty(DataStream)) return core::Fail("default dataStream name is required for [output.elasticsearch]");
  // Required, so a named section without it passes only if the unnamed section supplies one.
  if (!QueueSize || *QueueSize <= 0) return core::Fail("queueSize must be greater than 0");
  if (auto r = validateHTTPEngine(HTTPEngine); !r) return r;
  if (auto r = validateBatching(*this); !r) return r;
  applyOutputDefaults(*this);
  return core::Ok();
}

// Kept apart from verifyAndConfigure because it needs the general section. Call it afterwards, so
// that a true inherited from the parent is seen too.
core::Result<void> OutputSplunkConfig::verifyFieldSpelling(const GeneralConfig* general) const {
  if (!DuplicateFieldsWithUnderscore || !*DuplicateFieldsWithUnderscore) return core::Ok();
  if (general != nullptr && general->FieldsSeparator == ".") return core::Ok();
  return core::Fail(
      "duplicateFieldsWithUnderscore = true needs [general] fieldsSeparator = .; it sends the underscore name beside "
      "the dotted one for the transition, and under the underscore separator there is nothing to add");
}

core::Result<void> Configuration::finalizeOutputs(bool printNotices) {
  const std::string defaultOutput = General ? General->DefaultOutput : std::string();
  if (defaultOutput.empty()) return core::Fail("default output is not set");
  // Compared with exact case, unlike the section keywords: "Splunk" is reported as an unknown
  // output.
  if (defaultOutput != "splunk" && defaultOutput != "syslog" && defaultOutput != "devnull" &&
      defaultOutput != "elasticsearch")
    return core::Fail(fmt::format("unknown output {}", defaultOutput));
  // Named sections alone are not enough for a default output; the unnamed one must exist.
  if (defaultOutput == "splunk" && !OutputSplunk)
    return core::Fail("default output [output.splunk] must be configured");
  if (defaultOutput == "elasticsearch" && !OutputElasticSearch)
    return core::Fail("default output [output.elasticsearch] must be configured");

  // Counts kinds that are configured, whichever is the default: with devnull as default, a Splunk
  // and a syslog section still give 2 and fail. Many named sections of one kind count once.
  int types = 0;
  if (OutputSplunk || !OutputSplunks.empty()) ++types;
  if (OutputElasticSearch || !OutputElasticSearchs.empty()) ++types;
  if (OutputSyslog) ++types;
  if (types > 1) return core::Fail("only one output type can be configured");

  // Has to come before the named sections, which inherit from this one after its defaults and
  // thread cap are written.
  if (OutputSplunk) {
    if (auto r = OutputSplunk->verifyAndConfigure(nullptr); !r) return r;
    if (auto r = OutputSplunk->verifyFieldSpelling(General.get()); !r) return r;
  }
  for (auto& [name, section] : OutputSplunks) {
    auto r = section->verifyAndConfigure(OutputSplunk.get());
    // The spelling check runs only if the section passed, and either error leaves through the same
    // wrapping below, so it carries the section's name.
    if (r) r = section->verifyFieldSpelling(General.get());
    if (!r)
      return core::Fail(
          core::Error::WrapPrefix(fmt::format("[output.splunk::{}] is misconfigured: ", name), r.error()));
  }

  if (OutputSyslog) {
    if (OutputSyslog->Network.empty()) return core::Fail("[output.syslog]/network is required");
    if (OutputSyslog->Address.empty()) return core::Fail("[output.syslog]/address is required");
  }

  if (OutputElasticSearch)
    if (auto r = OutputElasticSearch->verifyAndConfigure(nullptr); !r) return r;
  for (auto& [name, section] : OutputElasticSearchs) {
    if (auto r = section->verifyAndConfigure(OutputElasticSearch.get()); !r)
      return core::Fail(
          core::Error::WrapPrefix(fmt::format("[output.elasticsearch::{}] is misconfigured: ", name), r.error()));
  }

  // Looks at the unnamed section only, and an explicit empty value warns like an absent one.
  // printNotices silences this message but not the thread limit warning.
  if (printNotices && OutputElasticSearch && !setAndNotEmpty(OutputElasticSearch->DataStreamFailedEvents))
    logger().Warn().Printf(
        "dataStreamNameForFailedEvents is not set for [output.elasticsearch]: events that fail to index will be "
        "dropped");
  return core::Ok();
}

}  // namespace quorvand::configuration
