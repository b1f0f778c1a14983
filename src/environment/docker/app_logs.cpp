// Step 8 of the Docker backend's Configure: the application-log factory of
// [input.app_logs].
#include <algorithm>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "environment/file_inputs.h"
#include "environment/pipes.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/docker/watcher/factories/applogs/applogs.h"
#include "pipeline/watcher/factories/applogs/applogs.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipes/partial/partial.h"

namespace quorvand::environment::docker {

namespace dapplogs = ::quorvand::pipeline::input::docker::watcher::factories::applogs;

namespace {
inline namespace QUORVAND_UNITY_ID {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/docker");
  return l;
}

// Bytes() is unsigned, so a value above INT64_MAX would turn negative in the cast. It is capped
// first: 2^63 becomes 2^63 - 1.
int64_t appLogsBytes(const configuration::Size& s) {
  return static_cast<int64_t>(std::min<uint64_t>(s.Bytes(), INT64_MAX));
}

// The orders of the system context's stages in every application-log
// pipeline.
constexpr int kAppLogsSystemOrder = 100;
// Higher than the system order, so the message pipes are placed after time correction and the
// global throughput stage.
constexpr int kAppLogsMessageOrder = 200;

// The readers' verbosity: 3 with VerboseFields, else 1 into a syslog
// output, else 0.
int appLogsVerbosity(const configuration::InputApplicationLogsConfig& section, std::string_view outputName) {
  if (section.VerboseFields) return 3;
  return outputName == "syslog" ? 1 : 0;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Needs ctx.Configuration to be set, which Configure checks before its first step. Nothing is
// started here: the finished factory is filed in watcherFactories_, and buildWatcher later hands
// it to the watcher. A missing or disabled section counts as success and files nothing.
core::Result<void> Environment::setupApplicationLogs(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  // 1.
  if (!conf.InputApplicationLogs || conf.InputApplicationLogs->Disabled) {
    logger().Debug().Printf("app logs disabled");
    return core::Ok();
  }
  const configuration::InputApplicationLogsConfig& section = *conf.InputApplicationLogs;
  // Used when there is no general section, so the reads through g below find default values
  // instead of a null pointer.
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& g = conf.General ? *conf.General : noGeneral;

  // 2, 3. The template: partial lines first, the section's output, then the
  // system's stages.
  pipeline::PipelineBuilder tpl("applogs");
  // Order 0 puts this stage ahead of those at 100 and 200. The same maximum I/O wait is passed for
  // both of its time arguments.
  tpl = tpl.AddPipeBuilderWithOrder(pipeline::pipes::partial::NewPipeBuilder(g.FileInputMaxIOWait, g.FileInputMaxIOWait,
                                                                             appLogsBytes(g.FileInputLineMaxSize)),
                                    0);
  // The output has to be set before the verbosity is worked out below, because that step asks the
  // template for its output name.
  if (ctx.OutputFactory) tpl = tpl.SetOutputBuilder(ctx.OutputFactory->Get(section.Output));
  if (ctx.TimeCorrection) tpl = tpl.AddPipeBuilderWithOrder(ctx.TimeCorrection, kAppLogsSystemOrder);
  if (ctx.GlobalThruput) tpl = tpl.AddPipeBuilderWithOrder(ctx.GlobalThruput, kAppLogsSystemOrder);
  for (const auto& p : ctx.MessagePipes) tpl = tpl.AddPipeWithOrder(p, kAppLogsMessageOrder);

  // 4.
  const core::regexpx::Regexp pattern(section.EventPatternRegex);
  if (pattern) logger().Debug().Printf("default app logs pattern regexp is {}", pattern.String());

  dapplogs::Config c;
  // 5.
  c.Annotations.Source = section.Source;
  c.Annotations.Type = section.Type;
  c.Annotations.Index = section.Index;
  c.Annotations.Host = ctx.Annotations.Host;
  // 6.
  c.VerboseLevel = appLogsVerbosity(section, tpl.GetOutputName());
  // 7.
  c.Fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  // 8.
  c.AckWait = fileInputAckWait(conf);
  // 9.
  const std::vector<dapplogs::Option> options{dapplogs::WithRepeat(repeatSettings(section)),
                                              dapplogs::WithFold(foldSettings(section)),
                                              dapplogs::WithPatterns(patternsSettings(section, section.Type))};
  // 10.
  c.Product = g.Environment;
  // The template is copied in with its stages complete. A stage added to tpl after this line would
  // not reach the factory.
  c.Template = tpl;
  c.Root = section.Root;
  c.DefaultGlob = section.Glob;
  // Both intervals pass through the application-log helpers, whereas setupContainerLogs hands over
  // its polling interval as configured.
  c.PollingInterval = pipeline::watcher::factories::applogs::ReaderPolling(section.PollingInterval);
  c.WalkingInterval = pipeline::watcher::factories::applogs::WalkPolling(section.WalkingInterval);
  c.EventPatternRegex = pattern;
  c.EventPatternMaxInterval = section.EventPatternMaxInterval;
  c.EventPatternMaxWait = section.EventPatternMaxWait;
  c.EventPatternMaxSize = appLogsBytes(section.EventPatternMaxSize);
  c.SamplingPercent = section.SamplingPercent;
  c.SamplingKey = core::regexpx::Regexp(section.SamplingKey);
  c.ThruputPerSecond = appLogsBytes(section.ThruputPerSecond);
  c.TooOldEvents = section.TooOldEvents;
  c.TooNewEvents = section.TooNewEvents;
  c.FileInputBufferSize = appLogsBytes(g.FileInputBufferSize);
  c.FileInputLineMaxSize = appLogsBytes(g.FileInputLineMaxSize);
  c.FileInputChecksumSize = appLogsBytes(g.FileInputChecksumSize);
  c.WalkerMaxDepth = g.WalkerMaximumDepth;
  c.FileInputMaxFiles = g.FileInputMaxFiles;
  c.AutoSkipGzipFiles = g.AutoSkipGzipFiles;
  c.FollowSymlinks = section.FollowSymlinks;
  c.OutputFactory = ctx.OutputFactory;
  c.AckWriteInterval = g.FileInputAckWriteInterval;
  c.AckDB = ctx.AckDB;
  c.ThruputExemptRules = ctx.ThruputExemptRules;
  // The configuration is moved into the factory, so c must not be read after this call.
  auto f = dapplogs::NewFactory(std::move(c), options);
  if (!f) {
    logger().Debug().Printf("failed to construct docker application logs factory. {}", f.error().Message());
    // Returning before fileFactory leaves the factory map as it was. Configure then closes
    // whatever its earlier steps started.
    return std::unexpected(f.error());
  }
  // 11.
  fileFactory(*f);
  return core::Ok();
}

}  // namespace quorvand::environment::docker
