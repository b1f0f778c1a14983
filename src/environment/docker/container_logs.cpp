// Step 9 of the Docker backend's Configure: the container-log factory.
#include <filesystem>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/pipes.h"
#include "core/log/logger.h"
#include "environment/container_join.h"
#include "environment/docker/docker.h"
#include "environment/file_inputs.h"
#include "environment/pipes.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/picker.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipes/partial/partial.h"

namespace quorvand::environment::docker {

namespace dlogs = ::quorvand::pipeline::input::docker::watcher::factories::containerlogs;
namespace stages = ::quorvand::pipeline::watcher::factories::containerlogs;
namespace journald = ::quorvand::pipeline::input::journald;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/docker");
  return l;
}

// Caps before the cast, since an unsigned size above INT64_MAX would otherwise come out negative
// and no longer act as a large limit.
int64_t bytesOf(const configuration::Size& s) { return static_cast<int64_t>(std::min<uint64_t>(s.Bytes(), INT64_MAX)); }

// The orders of the system context's stages in every container-log
// pipeline.
constexpr int kSystemOrder = 100;
constexpr int kMessageOrder = 200;

}  // namespace

// Needs ctx.Configuration to be set, as Configure ensures. It gathers one configuration for the
// factory and files the result for buildWatcher, starting nothing itself. A missing or disabled
// section is a success that files nothing.
core::Result<void> Environment::setupContainerLogs(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  // 1.
  if (!conf.InputContainerFiles || conf.InputContainerFiles->Disabled) {
    logger().Debug().Printf("container logs disabled");
    return {};
  }
  const configuration::InputContainerFilesConfig& files = *conf.InputContainerFiles;
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& g = conf.General ? *conf.General : noGeneral;

  // 2. The template.
  pipeline::PipelineBuilder tpl = pipeline::PipelineBuilder("containerlogs");
  // Unlike the application-log template, this one holds no partial-line stage. That stage is
  // handed over separately as FilePartial below, so the factory can decide where it belongs.
  if (ctx.OutputFactory) tpl = tpl.SetOutputBuilder(ctx.OutputFactory->Get(files.Output));
  if (ctx.TimeCorrection) tpl = tpl.AddPipeBuilderWithOrder(ctx.TimeCorrection, kSystemOrder);
  if (ctx.GlobalThruput) tpl = tpl.AddPipeBuilderWithOrder(ctx.GlobalThruput, kSystemOrder);
  for (const auto& p : ctx.MessagePipes) tpl = tpl.AddPipeWithOrder(p, kMessageOrder);

  dlogs::Config c;
  // 3, 4. Event-pattern rules, by section name, and the multi-line and
  // partial-line join limits.
  containerJoin(conf, c.Stages);
  // Set after containerJoin has filled the same structure, so the section's own values are the
  // ones that stay.
  c.Stages.JoinPartialEvents = files.JoinPartialEvents;
  c.Stages.StripTerminalEscapeSequences = files.StripTerminalEscapeSequences;
  c.Stages.StripTerminalEscapeSequencesRegex = core::regexpx::Regexp(files.StripTerminalEscapeSequencesRegex);
  c.Stages.ThruputExemptRules = ctx.ThruputExemptRules;

  // 5. Annotations.
  c.Annotations.Source = files.Source;
  c.Annotations.Type = files.Type;
  c.Annotations.Index = files.Index;
  c.Annotations.Host = ctx.Annotations.Host;

  // 6. The journal and its writer, as the main runtime only.
  c.JournaldReopenInterval = std::chrono::hours(1);
  // Root and the one-hour interval are the starting values. They stay in force when Docker is not
  // the main runtime, or when the section that would replace them is missing.
  c.JournaldWriterUID = 0;
  if (g.Environment == "docker") {
    if (const auto& j = conf.InputJournald) {
      // One opener serves both the first pick and the later repicks, so a directory is tried the
      // same way each time.
      const journald::ReaderFactory open = [](const std::string& dir) { return journald::OpenJournal(dir); };
      auto picked = journald::PickWorkingPath(j->Path, j->Paths, open);
      // Finding no journal does not stop the start. JournaldPath is left unset, and the repicker
      // and reopen interval are still filled in below.
      if (!picked) {
        logger().Debug().Printf("failed to find journald path: {}", picked.error().Message());
      } else {
        c.JournaldPath = *picked;
      }
      c.JournaldRepick = journald::Repicker(j->Path, j->Paths, open);
      c.JournaldReopenInterval = j->ReopenInterval;
    }
    if (conf.GeneralDocker) {
      std::error_code ec;
      // The error_code overload keeps an unreadable link from throwing. It is then passed on as an
      // empty string, which engineWriterUID takes as no sign of a user namespace, so it goes on to
      // look at the socket.
      const auto link = std::filesystem::read_symlink(userNamespaceLink, ec);
      // For a unix URL this is the socket's owner, such as 1000 for an engine run by uid 1000. A
      // result of -1 means the writer is not to be checked.
      c.JournaldWriterUID = engineWriterUID(conf.GeneralDocker->URL, ec ? std::string() : link.string());
    }
  }

  // 7.
  c.MaxFilesPerContainer = files.MaxFilesPerContainer == 0 ? 10 : static_cast<int>(files.MaxFilesPerContainer);
  // 8.
  c.Fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  // 9.
  c.AckWait = fileInputAckWait(conf);
  // 10.
  c.FilePartial =
      pipeline::pipes::partial::NewPipeBuilder(g.FileInputMaxIOWait, g.FileInputMaxIOWait, bytesOf(g.FileInputLineMaxSize));
  // 11.
  const std::vector<stages::Option> options{stages::WithRepeat(repeatSettings(files)),
                                            stages::WithFold(foldSettings(files)),
                                            stages::WithPatterns(patternsSettings(files, files.Type))};
  // 12.
  c.Product = g.Environment;
  // Copied once its stages are complete, so later changes to tpl would not reach the factory.
  c.Template = tpl;
  c.Root = files.Path;
  // Passed on as configured, without the helper that setupApplicationLogs applies to its
  // intervals.
  c.PollingInterval = files.PollingInterval;
  c.VerboseFields = files.VerboseFields;
  c.FileInputBufferSize = bytesOf(g.FileInputBufferSize);
  c.FileInputLineMaxSize = bytesOf(g.FileInputLineMaxSize);
  c.FileInputChecksumSize = bytesOf(g.FileInputChecksumSize);
  c.SamplingPercent = files.SamplingPercent;
  c.SamplingKey = core::regexpx::Regexp(files.SamplingKey);
  c.ThruputPerSecond = bytesOf(files.ThruputPerSecond);
  c.TooOldEvents = files.TooOldEvents;
  c.TooNewEvents = files.TooNewEvents;
  c.OutputFactory = ctx.OutputFactory;
  c.LoggingDriver = ctx.LoggingDriver;
  c.RetainedLogsMinFreeSpacePercent = static_cast<int>(files.RetainedLogsMinFreeSpacePercent);
  c.AckWriteInterval = g.FileInputAckWriteInterval;
  c.Store = ctx.Settings;
  c.AckDB = ctx.AckDB;
  // Moves the configuration into the factory, so everything in c has to be set above this line.
  auto f = dlogs::NewFactory(std::move(c), options);
  if (!f) {
    logger().Debug().Printf("failed to construct container logs factory. {}", f.error().Message());
    // The factory map is unchanged at this point. The caller gets the constructor's error and
    // closes what earlier steps started.
    return std::unexpected(f.error());
  }
  // 13.
  fileFactory(*f);
  return {};
}

}  // namespace quorvand::environment::docker
