/*
 * Turns one section of Splunk settings into running output threads, or into a lone output for a
 * user-defined one. Both entry points go through prepareForSplunkOutput, which checks the
 * settings, fills in fallbacks and makes the HTTP client; its result is then copied into the
 * config of either the v2 engine or the older writer. Endpoints and request paths travel apart:
 * the client knows schemes, hosts and users, while the writers get one post path and one ack path.
 * The section builder prepares once, so its threads share that client, and it initializes each
 * thread before wrapping them all for the pipelines. In both cases the outermost layer supplies
 * the default metrics index.
 */
#include "pipeline/output/splunk/builder.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/httpx/client.h"
#include "core/httpx/options.h"
#include "core/httpx/url.h"
#include "core/httpx/url_selection.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "pipeline/context.h"
#include "pipeline/output/httpout/hec/ack_channel.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/httpout/hec/output.h"
#include "pipeline/output/httpout/hec/rejected_indexes.h"
#include "pipeline/output/metrics_defaulting.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/splunk/checks.h"
#include "pipeline/output/splunk/separator.h"
#include "pipeline/output/splunk/writer.h"
#include "pipeline/output/threads.h"
#include "pipeline/output/weighted/weighted.h"

namespace quorvand::pipeline::output::splunk {

namespace {

using namespace std::chrono_literals;
namespace httpx = core::httpx;

// Fallbacks for absent settings. The batch size serves both writers: it is the compressed limit of
// the v2 engine and the send size of the older writer.
constexpr core::Duration kDefaultFrequency = 5s;
constexpr core::Duration kDefaultAckTimeout = 30s;
constexpr int64_t kDefaultBatchSize = 786432;
constexpr int64_t kDefaultRawBatchSize = 4194304;
constexpr int64_t kDefaultQueueSize = 1024;
// 64 MiB. This budget and the two partition limits below have no setting and reach the v2 engine
// only.
constexpr int64_t kMemoryBudget = 67108864;
constexpr int64_t kMaxActivePartitions = 64;
constexpr int64_t kMaxPartitions = 256;
// An older writer of an index idle for this many send periods is closed.
constexpr int64_t kCleanPeriods = 30;

// The logger is looked up on first use and kept for the life of the process; C++ makes that first
// initialization safe across threads.
const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/splunk");
  return l;
}

// Used to compare setting values without regard to case. The lambda takes unsigned char because
// std::tolower is undefined for negative values, which a plain char above 0x7f can have.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A version-4 UUID in its text form, from OpenSSL's random bytes.
std::string newUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator is seeded by the system at start; failing here means
    // the process has no randomness at all.
    std::abort();
  }
  // Puts the version, 4, in the high half of byte 6 and keeps the random low half: 0xab becomes
  // 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to binary 10, the UUID variant, and keeps the other six: 0xff
  // becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4
    // dashes fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// Compares against six fixed characters, so the locale plays no part. Text made only of blanks
// comes back empty.
std::string trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Gives the protocol number used on the wire by TLS 1.2 or 1.3. Any other text, the empty string
// included, gives 0, which stands for no bound.
uint16_t tlsVersion(std::string_view name) {
  const std::string l = lower(name);
  if (l == "tlsv1.2") return 0x0303;
  if (l == "tlsv1.3") return 0x0304;
  return 0;
}

// The request-path parts of a URL: no scheme, host or user.
httpx::URL pathOf(const httpx::URL& u) {
  // Built by copying chosen fields, so the scheme, host and credentials stay out of both the
  // stored request path and the log lines made from it.
  httpx::URL p;
  p.path = u.path;
  p.raw_path = u.raw_path;
  p.raw_query = u.raw_query;
  p.fragment = u.fragment;
  p.raw_fragment = u.raw_fragment;
  p.opaque = u.opaque;
  p.force_query = u.force_query;
  return p;
}

// One configured URL: the setting it came from, for messages, and its text as written. The text
// may hold a password, so it goes to the log through RawURLForLog.
struct keyed {
  std::string key;
  std::string raw;
};

// `single` under `singleKey` when not empty, then the map's keys in
// ascending order with non-empty values under `prefix` + key.
std::vector<keyed> gather(const std::optional<std::string>& single, std::string_view singleKey,
                          const std::map<std::string, std::string>& more, std::string_view prefix) {
  // The order matters, because post and ack URLs are later paired by position and not by key.
  // Empty values leave no gap: a single URL \"a\" with the map x=\"b\", y=\"\", z=\"c\" gives url,
  // urls.x, urls.z.
  std::vector<keyed> out;
  if (single && !single->empty()) out.push_back({std::string(singleKey), *single});
  for (const auto& [k, v] : more) {
    if (!v.empty()) out.push_back({std::string(prefix) + k, v});
  }
  return out;
}

}  // namespace

// Every endpoint of an output is sent the same stored path, so a URL with a different one could
// not be honoured. Scheme, host and user may differ between URLs and are not compared here.
core::Result<void> sameRequestPath(std::string_view kind, const httpx::URL& first, const httpx::URL& u) {
  if (u.path != first.path || u.raw_path != first.raw_path) {
    return core::Fail(fmt::format("splunk url {} path differs. {} != {}", kind, httpx::URLForLog(first),
                                  httpx::URLForLog(pathOf(u))));
  }
  // The query and fragment are part of the stored path as well, so a difference there is refused
  // too, with its own message.
  if (u.raw_query != first.raw_query || u.fragment != first.fragment) {
    return core::Fail(fmt::format(
        "splunk url {} path differs in its query or fragment (path {}): every url must have the same ones", kind,
        httpx::URLForLog(first)));
  }
  return {};
}

std::string userOutputClientID(const std::string& outputName) {
  // Static, so distinct names are counted over the whole process; a bound made on each call would
  // start counting afresh and limit nothing.
  static const core::metrics::LabelBound bound = core::metrics::NewLabelBound("splunk user outputs", "output", 100);
  return "output=" + bound.Value(outputName) + " ";
}

// Stops at the first failure, so the order of the steps decides which error is reported when
// several settings are wrong: URL selection, missing URL, number of ack URLs, token, then each URL
// in turn. The client comes after all of these, so a bad setting among them is reported before any
// client exists.
core::Result<prepared> prepareForSplunkOutput(const Settings& s, const std::string& userAgent) {
  prepared p;
  // 1.
  const std::string behavior = lower(s.IncorrectIndexBehavior.value_or(""));
  // Absent or unrecognized text means 0, redirect. The number is later cast to the enum of
  // whichever writer is used, so both enums must keep the values 0, 1 and 2 in this meaning.
  p.incorrectIndex = behavior == "drop" ? 1 : behavior == "retry" ? 2 : 0;

  // 2, 3.
  const std::vector<keyed> urls = gather(s.URL, "url", s.URLs, "urls.");
  for (const auto& u : urls) {
    if (u.key == "url") {
      packageLogger().Debug().Printf("registering splunk url {}", httpx::RawURLForLog(u.raw));
    } else {
      packageLogger().Debug().Printf("registering splunk url {} (key {})", httpx::RawURLForLog(u.raw), u.key);
    }
  }
  const std::vector<keyed> acks = gather(s.AckURL, "ackUrl", s.AckURLs, "ackUrls.");
  for (const auto& u : acks) {
    if (u.key != "ackUrl") {
      packageLogger().Debug().Printf("registering splunk ack url {} (key {})", httpx::RawURLForLog(u.raw), u.key);
    }
  }

  // 4.
  auto selection = httpx::ParseURLSelection(s.URLSelection.value_or("random"));
  if (!selection) return core::Fail(selection.error());

  // 5.
  if (urls.empty()) return core::Fail("splunk url is not specified");
  // The loop below reads acks[i] for each post URL, so there must be at least as many ack URLs: 3
  // URLs with 2 ack URLs fail here. Having no ack URL at all is accepted and leaves ackPath unset.
  if (!acks.empty() && acks.size() < urls.size()) {
    return core::Fail(fmt::format("not enough splunk ack urls for the configured splunk urls: {} ack urls for {} urls. "
                                  "specify one ack url for each url, in the same order",
                                  acks.size(), urls.size()));
  }
  if (auto ok = checkToken(s.Token); !ok) return core::Fail(ok.error());

  // 6.
  std::vector<httpx::URL> endpoints;
  // The first URL of each kind sets the request path, and later ones are compared with it.
  std::optional<httpx::URL> firstURL, firstAck;
  for (size_t i = 0; i < urls.size(); ++i) {
    packageLogger().Debug().Printf("parsing url: {}", httpx::RawURLForLog(urls[i].raw));
    auto u = httpx::ParseURLToDial(urls[i].raw);
    if (!u) return core::Fail(core::Error::Wrap("failed to parse splunk url: " + u.error().Message(), u.error()));
    // Only the setting's key is recorded, so the later warning can name the setting without
    // showing the credentials.
    if (u->user) p.unusedUserinfo.push_back(urls[i].key);
    if (!firstURL) {
      firstURL = *u;
      p.postPath = pathOf(*u).String();
    } else if (auto same = sameRequestPath("post", *firstURL, *u); !same) {
      return core::Fail(same.error());
    }
    if (!acks.empty()) {
      auto a = httpx::ParseURLToDial(acks[i].raw);
      if (!a) {
        return core::Fail(core::Error::Wrap("failed to parse splunk ack url: " + a.error().Message(), a.error()));
      }
      if (!firstAck) {
        firstAck = *a;
        p.ackPath = pathOf(*a).String();
      } else if (auto same = sameRequestPath("ack", *firstAck, *a); !same) {
        return core::Fail(same.error());
      }
      // The client is given the endpoint of the post URL only. An ack URL on another host or
      // scheme would have its host dropped and its path asked of the wrong server.
      if (a->host != u->host || a->scheme != u->scheme) {
        return core::Fail(fmt::format("host and scheme does not match between splunk url and ack url: {} != {}",
                                      httpx::URLForLog(*u), httpx::URLForLog(*a)));
      }
      // The endpoint takes its user from the post URL, so a different one on the ack URL would be
      // lost. A missing user counts as an empty one.
      const std::string ui = u->user ? u->user->String() : "";
      const std::string ai = a->user ? a->user->String() : "";
      if (ui != ai) {
        return core::Fail(fmt::format("splunk {} and {} do not carry the same user name and password ({})",
                                      urls[i].key, acks[i].key, httpx::URLForLog(*u)));
      }
      if (a->user) p.unusedUserinfo.push_back(acks[i].key);
    }
    // The path is left out because the writers supply it from postPath or ackPath.
    httpx::URL endpoint;
    endpoint.scheme = u->scheme;
    endpoint.host = u->host;
    endpoint.user = u->user;
    p.endpoints.push_back(httpx::URLForLog(endpoint));
    endpoints.push_back(std::move(endpoint));
  }

  // 7.
  if (urls.size() > 1) {
    packageLogger().Info().Printf("using post path = {}", httpx::URLForLog(pathOf(*firstURL)));
    if (firstAck) packageLogger().Info().Printf("using ack path = {}", httpx::URLForLog(pathOf(*firstAck)));
  }

  // 8.
  p.threads = std::max<int64_t>(1, s.Threads.value_or(1));
  p.frequency = s.Frequency.value_or(kDefaultFrequency);

  // 9.
  p.channel = newUUID();
  // These headers belong to the client, so posts and acknowledgement queries carry the same
  // channel. Splunk ties acknowledgement ids to the channel of the post, so a separate channel for
  // queries would not find them.
  httpx::Header headers;
  headers.Set("X-Splunk-Request-Channel", p.channel);
  headers.Set("Authorization", "Splunk " + s.Token);
  headers.Set("User-Agent", userAgent);
  headers.Set("Accept", "application/json");

  // 10.
  p.maxConnsPerHost = static_cast<int>(s.MaxConnsPerHost.value_or(8 * p.threads));
  // A cap of 0 means no cap, and must not turn into an idle pool of 0, so the thread count stands
  // in. With 4 threads and nothing set, the cap and both idle limits are 32; with the cap set to
  // 0, the idle limits are 4.
  const int base = p.maxConnsPerHost > 0 ? p.maxConnsPerHost : static_cast<int>(p.threads);
  p.maxIdleConns = static_cast<int>(s.MaxIdleConns.value_or(base));
  p.maxIdleConnsPerHost = static_cast<int>(s.MaxIdleConnsPerHost.value_or(base));
  // Ten send periods, 50 s at the default frequency, so a connection can stay open between sends.
  p.idleConnTimeout = s.IdleConnTimeout.value_or(10 * p.frequency);

  // 11.
  httpx::TLSConfiguration tls;
  tls.CAPath = s.CAPath;
  tls.CAName = s.CAName;
  tls.Insecure = s.Insecure;
  tls.MinTLSVersion = tlsVersion(s.MinTLSVersion);
  tls.MaxTLSVersion = tlsVersion(s.MaxTLSVersion);
  tls.TLSCurvePreferences = s.TLSCurvePreferences;
  tls.TLSCipherSuites = s.TLSCipherSuites;
  tls.ClientCertPath = s.ClientCertPath;
  tls.ClientKeyPath = s.ClientKeyPath;

  // 12.
  std::vector<httpx::Option> options{
      httpx::WithHeaders(headers),
      httpx::WithMultiURL(endpoints, *selection),
      httpx::WithURLAsBase(),
      httpx::WithMaxIdleConns(p.maxIdleConns),
      httpx::WithMaxIdleConnsPerHost(p.maxIdleConnsPerHost),
      httpx::WithMaxConnsPerHost(p.maxConnsPerHost),
      httpx::WithTLS(tls),
      httpx::WithIdleConnTimeout(p.idleConnTimeout),
  };
  // These are added only when set, which leaves the client's own defaults in force otherwise.
  if (s.ProxyURL) options.push_back(httpx::WithProxyURL(*s.ProxyURL));
  if (s.ProxyBasicAuth) options.push_back(httpx::WithProxyBasicAuth(*s.ProxyBasicAuth));
  if (s.Timeout) options.push_back(httpx::WithTimeout(*s.Timeout));
  auto client = httpx::New(options);
  if (!client) return core::Fail(client.error());
  p.client = std::move(*client);

  // 13.
  p.ackEnabled = s.AckEnabled;
  p.ackTimeout = s.AckTimeout.value_or(kDefaultAckTimeout);
  p.batchSize = s.BatchSize.value_or(kDefaultBatchSize);
  p.events = s.Events.value_or(0);
  p.accurateEstimate = s.AccurateEstimate;
  p.gzipLevel = s.CompressionLevel.value_or(-1);
  p.requireExplicitIndex = s.RequireExplicitIndex;
  // A value made only of blanks ends up empty, the same as an absent one.
  p.defaultMetricsIndex = trimBlanks(s.DefaultMetricsIndex.value_or(""));
  p.includeEventID = s.IncludeEventID;
  p.maximumMessageLength = s.MaximumMessageLength;
  p.queueSize = s.QueueSize.value_or(kDefaultQueueSize);
  p.timestampPrecision = static_cast<int>(s.TimestampPrecision.value_or(3));
  // Any other value, or none, selects the older writer.
  p.engineV2 = s.HTTPEngine && lower(*s.HTTPEngine) == "v2";
  p.rawBatchSize = s.RawBatchSize.value_or(kDefaultRawBatchSize);
  p.underscoreTwins = s.DuplicateFieldsWithUnderscore;
  p.excludeFields = s.ExcludeFields;

  // 14.
  if (p.engineV2 && p.accurateEstimate) {
    // newV2Output does not pass this setting on, so without the warning it would be ignored
    // silently.
    packageLogger().Warn().Printf("accurateEstimate has no effect with httpEngine=v2");
  }
  // 15.
  if (p.maxConnsPerHost > 0 && !(s.ProxyURL && httpx::IsSOCKSProxy(*s.ProxyURL))) {
    // Stays null when there is no cap or the proxy is a SOCKS one. Only the v2 config receives it.
    p.capWatch = std::make_shared<httpout::hec::CapWatch>(p.maxConnsPerHost);
  }
  return p;
}

namespace {

// Makes one v2 thread from the prepared values. The caller decides what is shared: pointers passed
// in go into the config unchanged, null included. `first` must be true for just one thread per
// client, since it asks for the request hook to be installed and the threads share the client.
std::shared_ptr<pipeline::Output> newV2Output(const prepared& p, const std::string& id, const std::string& clientID,
                                              const std::string& outputName, bool first, bool partitionByIndex,
                                              std::shared_ptr<httpout::hec::RejectedIndexes> rejected,
                                              std::shared_ptr<httpout::hec::AckChannel> channel,
                                              std::shared_ptr<httpout::hec::UnprovenAnswers> unproven) {
  httpout::hec::Config c;
  c.OutputName = outputName;
  c.ID = id;
  // Two size limits apply: this one before compression and the batch size after it. With the
  // defaults the raw limit is about 5.3 times the compressed one.
  c.Engine.RawBatchSize = p.rawBatchSize;
  c.Engine.MaxCompressed = p.batchSize;
  c.Engine.MaxEvents = p.events;
  c.Engine.Frequency = p.frequency;
  c.Engine.StartAge = httpout::kStartAge;
  c.Engine.QueueSize = p.queueSize;
  c.Engine.GzipLevel = p.gzipLevel;
  c.Engine.MemoryBudget = kMemoryBudget;
  c.Engine.MaxActivePartitions = kMaxActivePartitions;
  c.Engine.MaxPartitions = kMaxPartitions;
  c.Client = p.client;
  c.PostPath = p.postPath;
  // An empty path stands for no ack URL configured.
  c.AckPath = p.ackPath.value_or("");
  c.AckEnabled = p.ackEnabled;
  c.AckTimeout = p.ackTimeout;
  c.Encoder.RequireExplicitIndex = p.requireExplicitIndex;
  c.Encoder.MaximumMessageLength = p.maximumMessageLength;
  c.Encoder.IncludeEventID = p.includeEventID;
  c.Encoder.TimestampPrecision = p.timestampPrecision;
  for (const auto& [k, v] : p.excludeFields) c.Encoder.ExcludeFields.emplace(k, v);
  c.Encoder.UnderscoreTwins = p.underscoreTwins;
  c.Encoder.PartitionByIndex = partitionByIndex;
  c.IncorrectIndex = static_cast<httpout::hec::IncorrectIndexBehavior>(p.incorrectIndex);
  c.RejectedIndexes = std::move(rejected);
  c.AckChannel = std::move(channel);
  c.InstallRequestHook = first;
  c.ClientID = clientID;
  c.CapWatch = p.capWatch;
  c.Unproven = std::move(unproven);
  return httpout::hec::New(core::Background(), std::move(c));
}

// The older writer's settings for thread identity `id`.
WriterConfig olderWriterConfig(const prepared& p, const std::string& id, const std::string& outputName,
                                std::shared_ptr<httpout::hec::UnprovenAnswers> unproven) {
  WriterConfig c;
  c.Unproven = std::move(unproven);
  c.Client = p.client;
  c.PostPath = p.postPath;
  c.AckPath = p.ackPath.value_or("");
  c.AckEnabled = p.ackEnabled;
  c.AckTimeout = p.ackTimeout;
  c.SendFrequency = p.frequency;
  // The older writer gets this one size limit; the raw batch size is for the v2 engine.
  c.SendBytes = p.batchSize;
  c.SendEvents = p.events;
  c.IncorrectIndex = static_cast<IncorrectIndexBehavior>(p.incorrectIndex);
  c.AccurateEstimate = p.accurateEstimate;
  c.GzipCompressionLevel = p.gzipLevel;
  c.ID = id;
  c.ExcludeFields = p.excludeFields;
  c.UnderscoreTwins = p.underscoreTwins;
  c.RequireExplicitIndex = p.requireExplicitIndex;
  c.MaximumMessageLength = p.maximumMessageLength;
  c.OutputName = outputName;
  c.IncludeEventID = p.includeEventID;
  c.QueueSize = p.queueSize;
  c.TimestampPrecision = p.timestampPrecision;
  return c;
}

}  // namespace

core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> CreateSplunkOutputBuilder(
    const Settings& s, const std::string& logPrefix, const std::string& outputName, const std::string& userAgent) {
  // 1.
  const bool dedicated = s.DedicatedClientPerIndex;
  auto p = prepareForSplunkOutput(s, userAgent);
  if (!p) return core::Fail(p.error());
  // 2.
  if (!p->unusedUserinfo.empty()) {
    // Reported once preparation has succeeded, so a section that fails to prepare returns its
    // error without this warning.
    packageLogger().Warn().Printf("{}", unusedUserinfoWarning("[output." + outputName + "]", p->unusedUserinfo));
  }
  if (s.Insecure) packageLogger().Warn().Printf("{}", core::httpx::InsecureWarning("[output." + outputName + "]"));
  // 3.
  auto rejected = std::make_shared<httpout::hec::RejectedIndexes>(httpout::hec::RejectedIndexes::kTTL,
                                                                  httpout::hec::RejectedIndexes::kLimit);
  // Made once, outside the loop, so that what one thread learns is available to the others. The v2
  // threads take all three objects, the older writers only the last.
  auto channel = std::make_shared<httpout::hec::AckChannel>();
  auto unproven = std::make_shared<httpout::hec::UnprovenAnswers>();
  // 4.
  std::vector<std::shared_ptr<pipeline::Output>> outputs;
  outputs.reserve(static_cast<size_t>(p->threads));
  for (int64_t i = 0; i < p->threads; ++i) {
    // The trailing space lets the id stand directly before other text. With the prefix \"output=a
    // \" and the second thread this gives \"output=a thread=1 \" when clients are per index,
    // otherwise \"output=a index=* thread=1 \".
    const std::string id = dedicated ? fmt::format("{}thread={} ", logPrefix, i)
                                     : fmt::format("{}index=* thread={} ", logPrefix, i);
    std::shared_ptr<pipeline::Output> thread;
    if (p->engineV2) {
      // With the v2 engine a dedicated client per index becomes partitioning inside the thread;
      // the older writer needs the separator below for the same setting.
      thread = newV2Output(*p, id, logPrefix, outputName, i == 0, dedicated, rejected, channel, unproven);
    } else if (dedicated) {
      // The idle limit follows the send frequency: 30 periods of 5 s close a writer after 150 s
      // without use.
      auto sep = NewSplunkIndexSeparator(olderWriterConfig(*p, id, outputName, unproven), kCleanPeriods * p->frequency);
      if (!sep) return core::Fail(fmt::format("failed to create Splunk output. {}", sep.error().Message()));
      thread = std::move(*sep);
    } else {
      thread = NewSplunkPipelineOutput(olderWriterConfig(*p, id, outputName, unproven));
    }
    // Threads are initialized here, before a pipeline can receive one, and a single failure fails
    // the whole builder.
    if (auto init = thread->Initialize(pipeline::Context(core::Background(), thread->Name())); !init) {
      const std::string text = fmt::format("failed to create Splunk output. {}", init.error().Message());
      packageLogger().Debug().Printf("failed to create splunk output. {}", init.error().Message());
      return core::Fail(text);
    }
    outputs.push_back(std::move(thread));
  }
  // 5, 6.
  packageLogger().Debug().Printf("using {} output threads for splunk", p->threads);
  std::shared_ptr<pipeline::PipelineOutputBuilder> threads;
  // With one thread there is nothing to choose between, so the algorithm setting counts only from
  // two threads up. Any value other than \"weighted\" falls to the round-robin builder.
  if (p->threads >= 2 && s.ThreadsAlgorithm && lower(*s.ThreadsAlgorithm) == "weighted") {
    packageLogger().Debug().Printf("Using weighted threads algorithm for Splunk output {}", outputName);
    threads = weighted::NewWeightedThreadsBuilder(outputName, std::move(outputs));
  } else {
    if (p->threads >= 2) {
      packageLogger().Debug().Printf("Using round-robin threads algorithm for Splunk output {}", outputName);
    }
    threads = output::NewThreadsBuilder(outputName, std::move(outputs));
  }
  // 7.
  return std::shared_ptr<pipeline::PipelineOutputBuilder>(
      output::NewMetricsDefaultingBuilder(std::move(threads), p->defaultMetricsIndex));
}

// Each call prepares afresh, so every output made here has its own client and channel, and the
// caller must initialize it. DedicatedClientPerIndex and ThreadsAlgorithm are not read, but
// Threads still sizes the connection limits.
core::Result<std::shared_ptr<pipeline::Output>> CreateSplunkOutput(const Settings& s, const std::string& outputName,
                                                                   const std::string& userAgent) {
  auto p = prepareForSplunkOutput(s, userAgent);
  if (!p) return core::Fail(p.error());
  // The random instance part keeps the ids of two outputs with the same name apart. The client
  // label leaves it out, so its set of values stays bounded.
  const std::string id =
      fmt::format("output={} instance={} ", core::metrics::LabelValue(outputName), newUUID());
  std::shared_ptr<pipeline::Output> out;
  if (p->engineV2) {
    // A lone thread has no siblings to share state with, hence the null pointers, and as the only
    // user of its client it installs the request hook itself.
    out = newV2Output(*p, id, userOutputClientID(outputName), outputName, true, false, nullptr, nullptr, nullptr);
  } else {
    out = NewSplunkPipelineOutput(olderWriterConfig(*p, id, outputName, nullptr));
  }
  return std::shared_ptr<pipeline::Output>(
      std::make_shared<output::metricsDefaultingOutput>(std::move(out), p->defaultMetricsIndex));
}

}  // namespace quorvand::pipeline::output::splunk
