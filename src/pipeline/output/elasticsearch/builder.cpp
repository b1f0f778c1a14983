/*
 * Turns one elasticsearch output section into a builder over one or more output threads. Settings
 * are resolved into defaults, headers, endpoints and TLS options, from which a single HTTP client
 * is made and shared by the threads. Bootstrap files are read next, and without background mode
 * their requests must succeed before an output is created. Each thread then gets either a data
 * stream separator or, for engine "v2", an esbulk output. In background mode with requests to
 * send, the outputs are wrapped so that one shared gate holds their events, and last a weighted or
 * round-robin builder takes them over.
 */
#include "pipeline/output/elasticsearch/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/env/env.h"
#include "core/httpx/client.h"
#include "core/httpx/url.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/context.h"
#include "pipeline/output/elasticsearch/bootstrap.h"
#include "pipeline/output/elasticsearch/configured_headers.h"
#include "pipeline/output/elasticsearch/separator.h"
#include "pipeline/output/httpout/backoff.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/engine.h"
#include "pipeline/output/httpout/esbulk/output.h"
#include "pipeline/output/threads.h"
#include "pipeline/output/weighted/weighted.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::elasticsearch {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kDefaultFrequency = 5s;
constexpr int64_t kDefaultBatchSize = 768 * 1024;
// Used by the v2 engine alone, as the limit on raw bytes; there the 768 KiB batch size limits
// compressed bytes instead. The separator gets only the batch size.
constexpr int64_t kDefaultRawBatchSize = 4 * 1024 * 1024;
constexpr int64_t kDefaultQueueSize = 1024;
constexpr core::Duration kBackoffCap = 30s;
// Set in each thread's own engine configuration, not shared: four threads are configured with 64
// MiB each, 256 MiB together.
constexpr int64_t kMemoryBudget = 64 * 1024 * 1024;
constexpr int64_t kMaxActivePartitions = 64;
constexpr int64_t kMaxPartitions = 256;
// A separator's writer idle this many batch periods is closed.
constexpr int kCleanPeriods = 30;

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/elasticsearch");
  return l;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal with three iterators would otherwise read past
  // the end of a shorter b. The casts matter too, since std::tolower is undefined for negative
  // char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  // Inserting an empty buffer sets the fail bit on s, not on in, so an empty file yields an empty
  // string and not an error.
  s << in.rdbuf();
  if (in.bad()) return core::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

// The bootstrap requests of the "put." keys, their paths with a leading "/"
// whether the key has one or not; an empty file path is skipped.
core::Result<std::vector<bootstrapRequest>> bootstrapRequests(const std::map<std::string, std::string>& put) {
  std::vector<bootstrapRequest> out;
  // A std::map is walked in key order, so the list is sorted by key: "_component_template/x" comes
  // before "_index_template/x", whatever order the section had.
  for (const auto& [key, file] : put) {
    if (file.empty()) {
      packageLogger().Debug().Printf("skipping empty file path for {}", key);
      continue;
    }
    // Formatting comes before the slash check, so the check and the error text below both see the
    // final path.
    std::string path = core::env::Format(key);
    // "put._index_template/x" names the same path as "put./_index_template/x":
    // a request path without its leading "/" is not a URL the client can send.
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    auto content = readFile(file);
    if (!content) {
      packageLogger().Warn().Printf("failed to read content of the file {}. {}", file, content.error().Message());
      // One unreadable file fails the whole section, in background mode as well. The cause goes to
      // the log; the returned error names only the request path.
      return core::Fail(fmt::format("failed to update {}, failed to read file", path));
    }
    out.push_back(bootstrapRequest{.urlPath = path, .body = core::env::Format(*content)});
  }
  return out;
}

}  // namespace

// The context covers the bootstrap work, both the synchronous requests and the gate. The outputs
// themselves are started on the background context, so the end of ctx does not reach them through
// it. Errors are returned before a builder exists, and outputs already made by then are closed
// first.
core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> CreateElasticSearchOutputBuilder(
    const core::Context& ctx, bool background, const Settings& s, const std::string& logPrefix,
    const std::string& outputName, std::shared_ptr<pipeline::EventFields> baseFields, const std::string& userAgent,
    const pipeline::EventAnnotations& annotations) {
  // 1. URL selection.
  core::httpx::URLSelection selection{};
  if (s.HostSelection) {
    auto parsed = core::httpx::ParseURLSelection(*s.HostSelection);
    if (!parsed) return core::Fail(parsed.error());
    selection = *parsed;
  } else {
    // Dereferenced without a check, so the literal must remain a selection the parser accepts.
    selection = *core::httpx::ParseURLSelection("random");
  }

  // 2. Fallbacks.
  const int64_t threads = std::max<int64_t>(1, s.Threads.value_or(1));
  const core::Duration frequency = s.Frequency.value_or(kDefaultFrequency);
  const int64_t batchSize = s.BatchSize.value_or(kDefaultBatchSize);
  const int64_t events = s.Events.value_or(0);
  const int64_t queueSize = s.QueueSize.value_or(kDefaultQueueSize);
  const int gzipLevel = s.CompressionLevel.value_or(-1);

  // 3. Headers: a configured value is never replaced by a default.
  auto configured = ConfiguredHeadersOf(s.Headers);
  if (!configured) return core::Fail(configured.error());
  // Only the headers are moved out; the secret names stay in configured until the client options
  // take them.
  core::httpx::Header headers = std::move(configured->Headers);
  auto fallback = [&](std::string_view name, const std::string& value) {
    if (!headers.Has(name)) headers.Set(name, value);
  };
  fallback("Accept", "application/json");
  fallback("Content-Type", "application/json");
  fallback("User-Agent", userAgent);
  fallback("X-Opaque-Id", userAgent);

  // 4. Endpoints, noting the keys whose URL carries credentials.
  std::vector<core::httpx::URL> endpoints;
  std::vector<std::string> credentialKeys;
  // The single host, if set, goes ahead of the entries in hosts; both may be given and then share
  // one list.
  if (s.Host) {
    auto u = core::httpx::ParseURLToDial(*s.Host);
    if (!u) return core::Fail(core::Error::Wrap("failed to parse host: " + u.error().Message(), u.error()));
    if (u->user) credentialKeys.push_back("host");
    endpoints.push_back(std::move(*u));
  }
  for (const auto& [name, raw] : s.Hosts) {
    auto u = core::httpx::ParseURLToDial(raw);
    if (!u) {
      return core::Fail(
          core::Error::Wrap(fmt::format("failed to parse hosts.{}: {}", name, u.error().Message()), u.error()));
    }
    if (u->user) credentialKeys.push_back("hosts." + name);
    endpoints.push_back(std::move(*u));
  }

  // 5. Credentials in a URL are not what authenticates when the section
  // configures authentication of its own.
  const bool basicAuth = s.AuthorizationBasicUsername && s.AuthorizationBasicPassword;
  if (!credentialKeys.empty()) {
    std::string reason;
    if (basicAuth) {
      reason = "authorizationBasicUsername and authorizationBasicPassword authenticate";
    } else if (headers.Has("Authorization")) {
      reason = "headers.Authorization authenticates";
    }
    if (!reason.empty()) {
      // Sorting gives the message a fixed order: hosts.b, host and hosts.a are reported as "host,
      // hosts.a, hosts.b".
      std::sort(credentialKeys.begin(), credentialKeys.end());
      std::string keys;
      for (const auto& k : credentialKeys) keys += (keys.empty() ? "" : ", ") + k;
      // Names the keys and not their URLs, which would put the password into the log.
      packageLogger().Warn().Printf("[output.{}] {}: the user name and password in the url are not sent, {} instead",
                                    outputName, keys, reason);
    }
  }

  // 6. TLS.
  if (s.Insecure) packageLogger().Warn().Printf("{}", core::httpx::InsecureWarning("[output." + outputName + "]"));
  core::httpx::TLSConfiguration tls;
  tls.CAPath = s.CAPath;
  tls.CAName = s.CAName;
  tls.Insecure = s.Insecure;
  tls.ClientCertPath = s.ClientCertPath;
  tls.ClientKeyPath = s.ClientKeyPath;

  // 7. The client.
  std::vector<core::httpx::Option> options{
      core::httpx::WithHeaders(headers),
      core::httpx::WithSecretHeaders(std::move(configured->SecretNames)),
      core::httpx::WithMultiURL(endpoints, selection),
      core::httpx::WithURLAsBase(),
      core::httpx::WithMaxIdleConns(static_cast<int>(4 * threads)),
      core::httpx::WithMaxIdleConnsPerHost(static_cast<int>(2 * threads)),
      core::httpx::WithTLS(tls),
  };
  if (basicAuth) {
    options.push_back(core::httpx::WithBasicAuth(*s.AuthorizationBasicUsername, *s.AuthorizationBasicPassword));
  }
  if (s.ProxyURL) options.push_back(core::httpx::WithProxyURL(*s.ProxyURL));
  if (s.ProxyBasicAuth) options.push_back(core::httpx::WithProxyBasicAuth(*s.ProxyBasicAuth));
  if (s.Timeout) options.push_back(core::httpx::WithTimeout(*s.Timeout));
  // Tests the setting and not the resolved frequency, so an unset frequency leaves the client's
  // own idle timeout alone. A frequency of 2 s gives 20 s.
  if (s.Frequency) options.push_back(core::httpx::WithIdleConnTimeout(10 * *s.Frequency));
  auto made = core::httpx::New(options);
  if (!made) return core::Fail(made.error());
  std::shared_ptr<core::httpx::Client> client = std::move(*made);

  // 8. Bootstrap requests.
  auto requests = bootstrapRequests(s.Put);
  if (!requests) return core::Fail(requests.error());

  // 9, 10. The bootstrap back-off and the output's logger.
  const httpout::Backoff backoff = httpout::NewBackoff(frequency, kBackoffCap);
  const core::log::Logger log = packageLogger().WithPrefix(httpout::LogPrefix(outputName, logPrefix));

  // 11. The default section waits for its bootstrap requests.
  if (!background) {
    for (const bootstrapRequest& req : *requests) {
      // Blocks through transient failures such as 503, and returns an error on a permanent refusal
      // or when ctx ends. No output exists yet, so returning here leaves none to close.
      if (auto r = bootstrap(ctx, false, log, *client, req, backoff); !r) return core::Fail(r.error());
    }
  }

  // 12, 13. Data streams: the events' template stays a template; the
  // failed-events stream is rendered once.
  const std::string dataStream =
      s.DataStream && !s.DataStream->empty() ? *s.DataStream : std::string(kDefaultDataStream);
  // Stays empty when no failed-events stream is configured, and both engines are handed it that
  // way.
  std::string failedEvents;
  if (s.DataStreamFailedEvents && !s.DataStreamFailedEvents->empty()) {
    std::vector<const pipeline::EventFields*> fields;
    if (baseFields) fields.push_back(baseFields.get());
    failedEvents = pipeline::TemplateString(*s.DataStreamFailedEvents, fields, nullptr, std::nullopt, annotations,
                                            false);
  }

  // 14. Engine choice.
  const bool engineV2 = s.HTTPEngine && equalFold(*s.HTTPEngine, "v2");
  const int64_t rawBatchSize = s.RawBatchSize.value_or(kDefaultRawBatchSize);

  // 15. Threads.
  std::vector<std::shared_ptr<pipeline::Output>> outputs;
  outputs.reserve(static_cast<size_t>(threads));
  for (int64_t i = 0; i < threads; ++i) {
    const std::string id = fmt::format("{}thread={} ", logPrefix, i);
    if (!engineV2) {
      OutputConfig conf{.SendFrequency = frequency,
                        .SendBytes = batchSize,
                        .SendEvents = events,
                        .GZipCompressionLevel = gzipLevel,
                        .DataStream = dataStream,
                        .DataStreamForFailedEvents = failedEvents,
                        .QueueSize = queueSize};
      // The idle limit follows the frequency: with the default of 5 s it is 30 * 5 s = 150 s.
      auto sep = NewElasticSearchDataStreamSeparator(client, id, kCleanPeriods * frequency, outputName, conf);
      // A failed construction and a failed Initialize are folded into one result, so both take the
      // same clean-up path.
      core::Result<void> init = sep ? (*sep)->Initialize(pipeline::Context(core::Background(), outputName))
                                    : core::Result<void>(core::Fail(sep.error()));
      if (!init) {
        const std::string text = fmt::format("failed to create elasticsearch output. {}", init.error().Message());
        packageLogger().Debug().Printf("{}", text);
        // Closes the threads made in earlier rounds; the failing one is not in the list yet. The
        // cast to a reference throws std::bad_cast on a mismatch, so an output stored here must
        // also be a Closer.
        for (auto& o : outputs) (void)dynamic_cast<pipeline::Closer&>(*o).Close();
        return core::Fail(text);
      }
      outputs.push_back(std::move(*sep));
      continue;
    }
    httpout::esbulk::Config conf;
    conf.OutputName = outputName;
    conf.ID = id;
    conf.Engine.RawBatchSize = rawBatchSize;
    conf.Engine.MaxCompressed = batchSize;
    conf.Engine.MaxEvents = events;
    conf.Engine.Frequency = frequency;
    conf.Engine.StartAge = httpout::kStartAge;
    conf.Engine.QueueSize = queueSize;
    conf.Engine.GzipLevel = gzipLevel;
    conf.Engine.MemoryBudget = kMemoryBudget;
    conf.Engine.MaxActivePartitions = kMaxActivePartitions;
    conf.Engine.MaxPartitions = kMaxPartitions;
    conf.Client = client;
    conf.Encoder.DefaultDataStream = dataStream;
    conf.FailedEventsDataStream = failedEvents;
    // The threads share one client, so just the first is asked to install the request hook.
    conf.InstallRequestHook = i == 0;
    // Each thread gets a back-off of its own, apart from the one used for bootstrap requests.
    conf.Backoff = httpout::NewBackoff(frequency, kBackoffCap);
    std::shared_ptr<pipeline::Output> thread = httpout::esbulk::New(core::Background(), std::move(conf));
    (void)thread->Initialize(pipeline::Context(core::Background(), thread->Name()));
    outputs.push_back(std::move(thread));
  }

  // 16. A named section's threads hold their events behind one gate.
  if (background && !requests->empty()) {
    // Started only after all outputs exist, so the error return in the loop above cannot leave a
    // gate running. The requests are moved away and must not be used after this.
    auto gate = startBootstrapGate(ctx, log, client, std::move(*requests), backoff);
    // The list is replaced in place, so the builders below see only the holding wrappers. Closing
    // one of them stops the gate for all.
    for (auto& o : outputs) o = std::make_shared<heldOutput>(o, gate);
  }

  // 17, 18.
  packageLogger().Debug().Printf("using {} output threads for elasticsearch", threads);
  // With one thread there is nothing to distribute, so the algorithm setting is ignored. With
  // more, a name other than "weighted" falls through to round-robin without an error.
  if (threads > 1 && s.ThreadsAlgorithm && equalFold(*s.ThreadsAlgorithm, "weighted")) {
    packageLogger().Debug().Printf("using weighted threads algorithm for elasticsearch output {}", logPrefix);
    return std::shared_ptr<pipeline::PipelineOutputBuilder>(
        weighted::NewWeightedThreadsBuilder(outputName, std::move(outputs)));
  }
  if (threads > 1) {
    packageLogger().Debug().Printf("using round-robin threads algorithm for elasticsearch output {}", logPrefix);
  }
  return std::shared_ptr<pipeline::PipelineOutputBuilder>(output::NewThreadsBuilder(outputName, std::move(outputs)));
}

}  // namespace quorvand::pipeline::output::elasticsearch
