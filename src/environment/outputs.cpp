/*
 * Builds the output side of an instance from its configuration: a factory that finds output
 * builders by name, and the closers that release them. setupOutput picks one kind of destination
 * and passes control to that kind's set-up, which creates the primary output through the kit,
 * registers it and then adds any named secondaries. The kit's functions translate a configuration
 * section into plain settings before calling the output packages, so the set-ups know nothing of
 * those packages' constructors. A primary that fails ends the set-up with an error, while a
 * failing secondary is logged and left out.
 */
#include "environment/outputs.h"

#include "configuration/configuration.h"
#include "configuration/tls.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/context.h"
#include "pipeline/output/elasticsearch/builder.h"
#include "core/kubernetes/api/client.h"
#include "pipeline/output/splunk/builder.h"
#include "pipeline/output/splunk/user_outputs.h"
#include "pipeline/output/syslog/syslog.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/threads.h"

namespace quorvand::environment {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// Shared by the closers of all outputs here. Lower orders close first, so pipelines at 50 or 100
// are closed while their outputs still work.
constexpr int kOutputOrder = 5000;

core::Error notInBuild(std::string_view piece) {
  return core::Error(std::string(piece) + " is not available in this build");
}

// Maps the empty name as [general] defaultOutput says: "devnull" to the
// devnull output, the configured kind's name to its unnamed output, and
// anything else to nothing.
void registerDefault(pipeline::output::Factory& f, const IdentityContext& identity, std::string_view kind,
                     const std::shared_ptr<pipeline::PipelineOutputBuilder>& kindBuilder,
                     const std::shared_ptr<pipeline::PipelineOutputBuilder>& devnull) {
  // A missing general section reads as the empty string, which matches neither branch. The
  // conditional yields a temporary string, and binding it to the reference keeps it alive to the
  // end of the function.
  const std::string& def = identity.Configuration->General ? identity.Configuration->General->DefaultOutput : "";
  // Only whole names match: with kind "splunk", a default of "splunk::eu" leaves the empty name
  // unregistered here.
  if (def == "devnull") {
    f.Register("", devnull);
  } else if (def == kind) {
    f.Register("", kindBuilder);
  }
}

}  // namespace

// The trailing space belongs to the prefix and separates it from what follows. Primary outputs
// pass an empty prefix instead.
std::string outputLabelPrefix(const std::string& sectionName) {
  return "output=" + core::metrics::LabelValue(sectionName) + " ";
}

// The Elasticsearch builder's settings of a verified section: the
// compression level parsed (-1 when the text does not parse), durations and
// sizes as plain values.
static pipeline::output::elasticsearch::Settings elasticSearchSettings(const configuration::OutputElasticSearchConfig& c) {
  pipeline::output::elasticsearch::Settings s;
  s.Host = c.Host;
  s.Hosts = c.Hosts;
  s.HostSelection = c.HostSelection;
  s.AuthorizationBasicUsername = c.AuthorizationBasicUsername;
  s.AuthorizationBasicPassword = c.AuthorizationBasicPassword;
  s.Headers = c.Headers;
  // An unset optional becomes false or an empty string here, so the builder cannot tell an absent
  // key from one set to that value.
  s.Insecure = c.Insecure.value_or(false);
  s.CAPath = c.CAPath.value_or("");
  s.CAName = c.CAName.value_or("");
  s.ClientCertPath = c.ClientCertPath.value_or("");
  s.ClientKeyPath = c.ClientKeyPath.value_or("");
  s.Frequency = c.Frequency;
  s.Events = c.Events;
  // Without a batch size in the section, the default in Settings stays in force instead of
  // becoming zero.
  if (c.BatchSize) s.BatchSize = static_cast<int64_t>(c.BatchSize->Bytes());
  s.ProxyURL = c.ProxyURL;
  s.ProxyBasicAuth = c.ProxyBasicAuth;
  s.Timeout = c.Timeout;
  // There are three outcomes: no key keeps the Settings default, a level that parses is used, and
  // text that does not parse gives -1.
  if (c.CompressionLevel) {
    auto [level, ok] = configuration::parseCompressionLevel(*c.CompressionLevel);
    s.CompressionLevel = ok ? level : -1;
  }
  s.Threads = c.Threads;
  s.ThreadsAlgorithm = c.ThreadsAlgorithm;
  s.DataStream = c.DataStream;
  s.DataStreamFailedEvents = c.DataStreamFailedEvents;
  s.Put = c.Put;
  s.QueueSize = c.QueueSize;
  s.HTTPEngine = c.HTTPEngine;
  if (c.RawBatchSize) s.RawBatchSize = static_cast<int64_t>(c.RawBatchSize->Bytes());
  return s;
}

// The Splunk builder's settings of a verified section: TLS lists
// converted, the compression level parsed (-1 when the text does not
// parse), sizes as plain values.
static pipeline::output::splunk::Settings splunkSettings(const configuration::OutputSplunkConfig& c) {
  pipeline::output::splunk::Settings s;
  s.URL = c.URL;
  s.URLs = c.URLs;
  s.URLSelection = c.URLSelection;
  s.Token = c.Token.value_or("");
  s.Insecure = c.Insecure.value_or(false);
  s.MinTLSVersion = c.MinTLSVersion.value_or("");
  s.MaxTLSVersion = c.MaxTLSVersion.value_or("");
  // The lists are converted only when given, so an absent key keeps the default of Settings and is
  // not turned into an explicit list.
  if (c.TLSCipherSuites) s.TLSCipherSuites = configuration::ConvertTLSCipherSuites(*c.TLSCipherSuites);
  if (c.TLSCurvePreferences) s.TLSCurvePreferences = configuration::ConvertTLSCurvePreferences(*c.TLSCurvePreferences);
  s.CAPath = c.CAPath.value_or("");
  s.CAName = c.CAName.value_or("");
  s.ClientCertPath = c.ClientCertPath.value_or("");
  s.ClientKeyPath = c.ClientKeyPath.value_or("");
  s.Frequency = c.Frequency;
  s.Events = c.Events;
  if (c.BatchSize) s.BatchSize = static_cast<int64_t>(c.BatchSize->Bytes());
  s.ProxyURL = c.ProxyURL;
  s.ProxyBasicAuth = c.ProxyBasicAuth;
  s.HTTPEngine = c.HTTPEngine;
  if (c.RawBatchSize) s.RawBatchSize = static_cast<int64_t>(c.RawBatchSize->Bytes());
  s.AckURL = c.AckURL;
  s.AckURLs = c.AckURLs;
  // Acknowledgement is off unless the section turns it on; the ack URLs and timeout are copied
  // either way.
  s.AckEnabled = c.AckEnabled.value_or(false);
  s.AckTimeout = c.AckTimeout;
  s.Timeout = c.Timeout;
  s.DedicatedClientPerIndex = c.DedicatedClientPerIndex.value_or(false);
  s.IncorrectIndexBehavior = c.IncorrectIndexBehavior;
  if (c.CompressionLevel) {
    auto [level, ok] = configuration::parseCompressionLevel(*c.CompressionLevel);
    s.CompressionLevel = ok ? level : -1;
  }
  s.Threads = c.Threads;
  s.ThreadsAlgorithm = c.ThreadsAlgorithm;
  s.AccurateEstimate = c.AccurateEstimate.value_or(false);
  s.ExcludeFields = c.ExcludeFields;
  s.DuplicateFieldsWithUnderscore = c.DuplicateFieldsWithUnderscore.value_or(false);
  s.RequireExplicitIndex = c.RequireExplicitIndex.value_or(false);
  s.DefaultMetricsIndex = c.DefaultMetricsIndex;
  // An absent limit keeps the default of Settings, like the two batch sizes above.
  if (c.MaximumMessageLength) s.MaximumMessageLength = static_cast<int64_t>(c.MaximumMessageLength->Bytes());
  s.IncludeEventID = c.IncludeEventID.value_or(false);
  s.QueueSize = c.QueueSize;
  s.TimestampPrecision = c.TimestampPrecision;
  s.MaxIdleConns = c.MaxIdleConns;
  s.MaxIdleConnsPerHost = c.MaxIdleConnsPerHost;
  s.IdleConnTimeout = c.IdleConnTimeout;
  s.MaxConnsPerHost = c.MaxConnsPerHost;
  return s;
}

// The defaults are converted during the call and passed on as settings, so the factory is not
// handed the configuration section itself. The result has the type that setupOutput takes as its
// users argument.
std::shared_ptr<pipeline::output::UserOutputFactory> SplunkUserOutputs(
    std::shared_ptr<core::kubernetes::api::Client> client, const configuration::OutputSplunkConfig& defaults,
    const std::string& userAgent) {
  return pipeline::output::splunk::NewUserOutputFactory(std::move(client), splunkSettings(defaults), userAgent);
}

// Fills in one function for each kind of output. A function left empty in a kit makes the matching
// set-up answer that the output is not available in this build, so callers may pass a partial kit.
OutputKit DefaultOutputKit() {
  // The output packages add their builders here as they are linked in.
  OutputKit kit;
  kit.Splunk = [](const configuration::OutputSplunkConfig& section, const std::string& labelPrefix,
                  const std::string& name, const std::string& userAgent) -> core::Result<ClosableOutputBuilder> {
    auto b = pipeline::output::splunk::CreateSplunkOutputBuilder(splunkSettings(section), labelPrefix, name,
                                                                 userAgent);
    if (!b) return std::unexpected(b.error());
    // The cast has to come before the builder is moved out on the next line. It shares ownership
    // with the builder, and is null if the builder does not implement Closer.
    auto closer = std::dynamic_pointer_cast<pipeline::Closer>(*b);
    return ClosableOutputBuilder{.Builder = std::move(*b), .Closer = std::move(closer)};
  };
  // The kind is 0 for the primary output and 1 for a named secondary; it reaches the builder as a
  // bool, so any other nonzero value would count as secondary.
  kit.ElasticSearch = [](const core::Context& ctx, int kind, const configuration::OutputElasticSearchConfig& section,
                         const std::string& labelPrefix, const std::string& name,
                         std::shared_ptr<pipeline::EventFields> baseFields, const std::string& userAgent,
                         const pipeline::EventAnnotations& annotations) -> core::Result<ClosableOutputBuilder> {
    auto b = pipeline::output::elasticsearch::CreateElasticSearchOutputBuilder(
        ctx, kind != 0, elasticSearchSettings(section), labelPrefix, name, std::move(baseFields), userAgent,
        annotations);
    if (!b) return std::unexpected(b.error());
    auto closer = std::dynamic_pointer_cast<pipeline::Closer>(*b);
    return ClosableOutputBuilder{.Builder = std::move(*b), .Closer = std::move(closer)};
  };
  // Returns the output itself and not a builder, unlike the other two; setupSyslogOutput wraps it.
  kit.Syslog = [](const std::string& network, const std::string& address) {
    return pipeline::output::syslog::New(network, address);
  };
  return kit;
}

// Only the first section found is set up, in the order Splunk, syslog, Elasticsearch, so a
// configuration with both Splunk and syslog sends to Splunk. The user outputs are used by Splunk
// alone and dropped in the other cases. The identity's configuration must not be null.
core::Result<OutputSetup> setupOutput(const core::Context& ctx, const OutputKit& kit,
                                      std::shared_ptr<pipeline::output::UserOutputFactory> users,
                                      const IdentityContext& identity) {
  const configuration::Configuration& conf = *identity.Configuration;
  if (conf.OutputSplunk) return setupSplunkOutput(kit, std::move(users), identity);
  if (conf.OutputSyslog) return setupSyslogOutput(kit, identity);
  if (conf.OutputElasticSearch) return setupElasticSearchOutput(ctx, kit, identity);
  // Sending everything to devnull is a complete configuration on its own: it
  // needs no destination section (and must not be refused for lacking one).
  if (conf.General && conf.General->DefaultOutput == "devnull") return setupDevnullOutput();
  // Reached when no section exists and the default is not devnull, for example a default of
  // "splunk" without its section.
  return core::Fail("unknown output");
}

// Both names share one builder, so pipelines that name no output and those that name devnull end
// in the same place. The list of closers stays empty.
core::Result<OutputSetup> setupDevnullOutput() {
  auto factory = pipeline::output::NewFactory(nullptr);
  auto devnull = pipeline::output::devnull::NewBuilder();
  factory->Register("", devnull);
  factory->Register("devnull", devnull);
  OutputSetup out;
  out.Factory = factory;
  return out;
}

// Requires the primary section to be present, which setupOutput has checked before calling.
core::Result<OutputSetup> setupSplunkOutput(const OutputKit& kit,
                                            std::shared_ptr<pipeline::output::UserOutputFactory> users,
                                            const IdentityContext& identity) {
  const configuration::Configuration& conf = *identity.Configuration;
  // Counts what is configured, before anything is built: a primary with two named sections stores
  // 3, even if one of those fails below.
  core::metrics::GetGauge("output_splunk_count",
                          "Number of Splunk outputs configured on this quorvand instance (primary + secondaries).")
      ->Store(1 + static_cast<int64_t>(conf.OutputSplunks.size()));

  if (!kit.Splunk) return std::unexpected(notInBuild("the splunk output"));
  auto primary = kit.Splunk(*conf.OutputSplunk, "", "splunk", identity.HTTPUserAgent);
  // Returns before the factory exists, so a failed primary leaves no half-filled set-up behind.
  if (!primary) return std::unexpected(primary.error());

  auto factory = pipeline::output::NewFactory(std::move(users));
  auto devnull = pipeline::output::devnull::NewBuilder();
  // Pipelines with no output name of their own look up the empty name, so the default is
  // registered beside the explicit names.
  registerDefault(*factory, identity, "splunk", primary->Builder, devnull);
  factory->Register("splunk", primary->Builder);
  factory->Register("devnull", devnull);

  OutputSetup out;
  out.Factory = factory;
  out.Closers.push_back({kOutputOrder, "output::splunk", primary->Closer});

  // A section called "eu" is registered as "splunk::eu" and closed as "output::splunk::eu". Null
  // entries are skipped, and a failed one is never registered, so looking up its name will not
  // find a builder from here.
  for (const auto& [name, section] : conf.OutputSplunks) {
    if (!section) continue;
    const std::string outputName = "splunk::" + name;
    auto b = kit.Splunk(*section, outputLabelPrefix(name), outputName, identity.HTTPUserAgent);
    if (!b) {
      logger().Warn().Printf("failed to create splunk output {}. {}", name, b.error().Message());
      continue;
    }
    out.Factory->Register(outputName, b->Builder);
    out.Closers.push_back({kOutputOrder, "output::" + outputName, b->Closer});
  }
  return out;
}

// Follows the same steps as the Splunk set-up, but also passes the context, the base fields and
// the annotations to each builder. The primary section must be present.
core::Result<OutputSetup> setupElasticSearchOutput(const core::Context& ctx, const OutputKit& kit,
                                                   const IdentityContext& identity) {
  const configuration::Configuration& conf = *identity.Configuration;
  logger().Debug().Printf("elasticsearch output is enabled");
  core::metrics::GetGauge("output_elasticsearch_count",
                          "Number of Elasticsearch outputs configured on this quorvand instance (primary + "
                          "secondaries).")
      ->Store(1 + static_cast<int64_t>(conf.OutputElasticSearchs.size()));

  if (!kit.ElasticSearch) return std::unexpected(notInBuild("the elasticsearch output"));
  auto primary = kit.ElasticSearch(ctx, 0, *conf.OutputElasticSearch, "", "elasticsearch", identity.BaseFields,
                                   identity.HTTPUserAgent, identity.Annotations);
  if (!primary) return std::unexpected(primary.error());

  // No user outputs here: the factory is made with a null user factory and knows just the names
  // registered below.
  auto factory = pipeline::output::NewFactory(nullptr);
  auto devnull = pipeline::output::devnull::NewBuilder();
  registerDefault(*factory, identity, "elasticsearch", primary->Builder, devnull);
  factory->Register("elasticsearch", primary->Builder);
  factory->Register("devnull", devnull);

  OutputSetup out;
  out.Factory = factory;
  // The primary is closed under the plain name "output", while the secondaries carry their full
  // names.
  out.Closers.push_back({kOutputOrder, "output", primary->Closer});

  for (const auto& [name, section] : conf.OutputElasticSearchs) {
    if (!section) continue;
    const std::string outputName = "elasticsearch::" + name;
    auto b = kit.ElasticSearch(ctx, 1, *section, outputLabelPrefix(name), outputName, identity.BaseFields,
                               identity.HTTPUserAgent, identity.Annotations);
    // One bad secondary costs only its own name; the primary and the other secondaries stay in
    // use.
    if (!b) {
      logger().Warn().Printf("failed to create elasticsearch output {}. {}", name, b.error().Message());
      continue;
    }
    out.Factory->Register(outputName, b->Builder);
    out.Closers.push_back({kOutputOrder, "output::" + outputName, b->Closer});
  }
  return out;
}

// Syslog has a single output and no named secondaries, so the gauge is simply 1 and there is no
// loop. The syslog section must be present.
core::Result<OutputSetup> setupSyslogOutput(const OutputKit& kit, const IdentityContext& identity) {
  const configuration::Configuration& conf = *identity.Configuration;
  core::metrics::GetGauge("output_syslog_count", "Set to 1 when this quorvand instance has a syslog output configured.")
      ->Store(1);

  if (!kit.Syslog) return std::unexpected(notInBuild("the syslog output"));
  auto output = kit.Syslog(conf.OutputSyslog->Network, conf.OutputSyslog->Address);
  // A kit function that returns no output gets the same answer as a kit without the function.
  if (!output) return std::unexpected(notInBuild("the syslog output"));
  // The outcome is the output's own business: it reports and retries
  // delivery problems itself.
  (void)output->Initialize(pipeline::Context(core::Background(), output->Name()));
  logger().Debug().Printf("using {} output threads", 1);
  // Wraps the one output so that it can be registered as a builder like the others.
  auto threads = pipeline::output::NewThreadsBuilder("syslog", {output});

  auto factory = pipeline::output::NewFactory(nullptr);
  auto devnull = pipeline::output::devnull::NewBuilder();
  registerDefault(*factory, identity, "syslog", threads, devnull);
  factory->Register("syslog", threads);
  factory->Register("devnull", devnull);

  OutputSetup out;
  out.Factory = factory;
  // The threads builder serves as its own closer, so no cast is needed as it is for the other
  // kinds.
  out.Closers.push_back({kOutputOrder, "output", threads});
  return out;
}

}  // namespace quorvand::environment
