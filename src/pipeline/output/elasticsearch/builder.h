// The Elasticsearch output builder: turns the settings of one
// [output.elasticsearch] or [output.elasticsearch::<name>] section into the
// builder that hands the output's threads to pipelines.
//
//   elasticsearch::Settings s;                 // from the configuration record
//   s.Host = "https://es.example:9200"; s.DataStream = "logs-{{app}}";
//   auto b = elasticsearch::CreateElasticSearchOutputBuilder(ctx, /*background=*/false, s, "",
//       "elasticsearch", baseFields, userAgent, annotations);
//   if (!b) return b.error();                  // nothing was started
//   factory->Register("elasticsearch", *b);
//   ...
//   dynamic_cast<pipeline::Closer&>(**b).Close();   // at the outputs' shutdown order
//
// Each thread is an engine-based output ("httpEngine" = v2) or a data-stream
// separator over older writers (any other value). One HTTP client is shared
// by every thread. The "put." bootstrap requests
// are made inside the call for the default section (a refusal for good
// fails it), and behind a gate for a named section (background = true):
// its threads hold their events until the requests succeeded. The returned
// builder is also a pipeline::Closer that closes every thread. The builder
// runs once per section at start-up; what it returns is safe to share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::output::elasticsearch {

// The settings of one section, already verified and (for a named section)
// merged with the default section by the configuration. Absent fields take
// the builder's fallbacks.
struct Settings {
  std::optional<std::string> Host;
  std::map<std::string, std::string> Hosts;  // "hosts." + name
  std::optional<std::string> HostSelection;  // "random" when absent
  std::optional<std::string> AuthorizationBasicUsername;
  std::optional<std::string> AuthorizationBasicPassword;
  std::map<std::string, std::string> Headers;  // "headers." + name
  bool Insecure = false;
  std::string CAPath;
  std::string CAName;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  std::optional<core::Duration> Frequency;  // 5 s
  std::optional<int64_t> Events;            // 0: no limit
  std::optional<int64_t> BatchSize;         // 768 KiB
  std::optional<std::string> ProxyURL;
  std::optional<std::string> ProxyBasicAuth;
  std::optional<core::Duration> Timeout;  // the client's default
  // The parsed gzip level: -1 default, 0 none, 1 to 9.
  std::optional<int> CompressionLevel;
  std::optional<int64_t> Threads;  // 1
  std::optional<std::string> ThreadsAlgorithm;
  std::optional<std::string> DataStream;              // "logs-quorvand-{{agent.version}}"
  std::optional<std::string> DataStreamFailedEvents;  // none
  std::map<std::string, std::string> Put;             // URL path -> file path
  std::optional<int64_t> QueueSize;                   // 1024
  std::optional<std::string> HTTPEngine;              // "v2": engine-based threads
  std::optional<int64_t> RawBatchSize;                // 4 MiB
};

inline constexpr std::string_view kDefaultDataStream = "logs-quorvand-{{agent.version}}";

// Builds the output (see the file comment). `ctx` bounds the synchronous
// bootstrap and the gate; `logPrefix` is "" for the default section and
// "output=<escaped name> " for a named one; `baseFields` and `annotations`
// only render "dataStreamFailedEvents". Errors: the URL selection's, "failed
// to parse host: ..." / "failed to parse hosts.<name>: ...", the client's,
// "failed to update <path>, failed to read file", the synchronous
// bootstrap's, and "failed to create elasticsearch output. ..." for an older
// writer's thread.
core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> CreateElasticSearchOutputBuilder(
    const core::Context& ctx, bool background, const Settings& settings, const std::string& logPrefix,
    const std::string& outputName, std::shared_ptr<pipeline::EventFields> baseFields, const std::string& userAgent,
    const pipeline::EventAnnotations& annotations);

}  // namespace quorvand::pipeline::output::elasticsearch
