/*
 * Turns the application-log section of the configuration into a watcher factory. The section check
 * comes first; after it a pipeline template is built, the settings are gathered from that section,
 * the general section and the Kubernetes section, and both are handed to the factory's
 * constructor. The two small rules, for verbosity and for the hold after close, are functions of
 * their own so that they can be tested without a client. No state is kept between calls beyond the
 * logger and one default general section.
 */
#include "environment/kubernetes/applogs.h"

#include <algorithm>

#include "configuration/general.h"
#include "configuration/outputs.h"
#include "core/log/logger.h"
#include "environment/file_inputs.h"
#include "environment/pipes.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/kube/watcher/factories/applogs/applogs.h"
#include "pipeline/watcher/factories/applogs/applogs.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipes/partial/partial.h"

namespace quorvand::environment::kubernetes {

namespace applogs = pipeline::input::kube::watcher::factories::applogs;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/kubernetes");
  return l;
}

// Caps before the cast: a size of 2^63 bytes or more would otherwise turn negative as a signed
// number. It comes out as INT64_MAX instead.
int64_t bytes(const configuration::Size& s) {
  return static_cast<int64_t>(std::min<uint64_t>(s.Bytes(), static_cast<uint64_t>(INT64_MAX)));
}

}  // namespace

// The output name is compared as a whole, so "syslog::a" gives 0 although "syslog" gives 1.
// VerboseFields is tested first and wins over any output name.
int appLogsVerbosity(const configuration::InputApplicationLogsConfig& section, std::string_view outputName) {
  if (section.VerboseFields) return 3;
  return outputName == "syslog" ? 1 : 0;
}

// The cast drops the fraction: 1500ms gives 1 and 999ms gives 0. Unset must stay apart from a
// configured zero, hence -1 for the one and 0 for the other.
int64_t appLogsHoldAfterClose(const std::optional<core::Duration>& maxHoldAfterClose) {
  if (!maxHoldAfterClose) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(*maxHoldAfterClose).count();
}

// Once the section is found enabled, the [general.kubernetes] section is dereferenced unchecked,
// so the caller must have made sure that it exists.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> newApplicationLogsFactory(
    const SystemContext& ctx, std::shared_ptr<core::kubernetes::api::Client> client) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& section = conf.InputApplicationLogs;
  if (!section || section->Disabled) {
    logger().Debug().Printf("app logs disabled");
    return std::shared_ptr<pipeline::watcher::Factory>{};
  }
  // Static because the reference below may bind to it and is used to the end of the function.
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& general = conf.General ? *conf.General : noGeneral;
  const auto& kc = *conf.GeneralKubernetes;

  // 1. The template.
  pipeline::PipelineBuilder b("applogs");
  b = b.AddPipeBuilder(pipeline::pipes::partial::NewPipeBuilder(general.FileInputMaxIOWait, general.FileInputMaxIOWait,
                                                                bytes(general.FileInputLineMaxSize)));
  // Must come before the verbosity step further down, which asks the builder for its output's
  // name. Without an output factory a null builder is set.
  b = b.SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(section->Output) : nullptr);
  b = AddEventPipes(ctx, b);

  applogs::Settings s;
  // An empty environment name counts as unset here, not just a missing general section.
  s.Product = general.Environment.empty() ? "kubernetes" : general.Environment;
  s.MetadataTTL = kc.MetadataTTL;
  s.Pipeline = b;
  s.Fields = ctx.BaseFields;
  s.Annotations.Source = section->Source;
  s.Annotations.Type = section->Type;
  s.Annotations.Index = section->Index;
  s.Annotations.Host = ctx.Annotations.Host;
  s.Root = section->Root;
  s.KubeletRoot = kc.VolumesRootDir;
  s.DefaultGlob = section->Glob;
  s.WalkerMaxDepth = general.WalkerMaximumDepth;
  s.PollingInterval = pipeline::watcher::factories::applogs::ReaderPolling(section->PollingInterval);
  s.WalkingInterval = pipeline::watcher::factories::applogs::WalkPolling(section->WalkingInterval);
  // 2. Verbosity.
  s.VerboseLevel = appLogsVerbosity(*section, b.GetOutputName());
  s.EventPatternRegex = core::regexpx::Regexp(section->EventPatternRegex);
  s.EventPatternMaxInterval = section->EventPatternMaxInterval;
  s.EventPatternMaxWait = section->EventPatternMaxWait;
  s.EventPatternMaxSize = bytes(section->EventPatternMaxSize);
  // 5. The acknowledgement wait, as for container logs.
  s.AckWait = fileInputAckWait(conf);
  s.FileInputBufferSize = bytes(general.FileInputBufferSize);
  s.FileInputLineMaxSize = bytes(general.FileInputLineMaxSize);
  s.FileInputChecksumSize = bytes(general.FileInputChecksumSize);
  s.FileInputMaxFiles = general.FileInputMaxFiles;
  s.SamplingPercent = section->SamplingPercent;
  s.SamplingKey = core::regexpx::Regexp(section->SamplingKey);
  s.ThruputPerSecond = bytes(section->ThruputPerSecond);
  s.TooOldEvents = section->TooOldEvents;
  s.TooNewEvents = section->TooNewEvents;
  s.OutputFactory = ctx.OutputFactory;
  // 3. Hold after close, applied to definitions that set none.
  s.MaxHoldAfterClose = appLogsHoldAfterClose(section->MaxHoldAfterClose);
  // 4. Unset means false.
  s.IgnoreCSIMountFolderForDiscovery = section->IgnoreCSIMountFolderForDiscovery.value_or(false);
  s.AutoSkipGzipFiles = general.AutoSkipGzipFiles;
  s.FollowSymlinks = section->FollowSymlinks;
  s.AckWriteInterval = general.FileInputAckWriteInterval;
  s.AckDB = ctx.AckDB;
  s.AckDBCleanup = ctx.AckDBCleanup;
  s.ThruputExemptRules = ctx.ThruputExemptRules;

  // Client and settings are moved away in this call, so every setting has to be filled in above
  // it. The repeat, fold and pattern rules travel as options beside the settings.
  auto f = applogs::NewFactory(std::move(client), std::move(s),
                               {applogs::WithRepeat(repeatSettings(*section)), applogs::WithFold(foldSettings(*section)),
                                applogs::WithPatterns(patternsSettings(*section, section->Type))});
  if (!f) {
    logger().Debug().Printf("failed to construct kubernetes application logs factory. {}", f.error().Message());
    return std::unexpected(f.error());
  }
  return *f;
}

}  // namespace quorvand::environment::kubernetes
