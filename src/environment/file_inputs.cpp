#include "environment/file_inputs.h"

#include <algorithm>
#include <cstdint>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/outputs.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment {

namespace {

using namespace std::chrono_literals;
namespace dir = pipeline::input::file::dir;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// The watcher as the shutdown group sees it: closed without drain, and
// waited for until its drains of removed files have finished.
class watcherCloser final : public pipeline::Closer, public RunsOn {
 public:
  explicit watcherCloser(std::shared_ptr<dir::Watcher> w) : w_(std::move(w)) {}
  core::Result<void> Close() override { return w_->Close(); }
  core::Signal Done() override { return w_->Done(); }

 private:
  std::shared_ptr<dir::Watcher> w_;
};

// A size of [general] as the readers take it. The configuration refuses
// sizes past the readers' bounds at load, all far below 2^63.
int64_t sizeBytes(const configuration::Size& s) {
  return static_cast<int64_t>(std::min<uint64_t>(s.Bytes(), static_cast<uint64_t>(INT64_MAX)));
}

}  // namespace

core::Duration fileInputAckWait(const configuration::Configuration& conf) {
  core::Duration sum{0};
  if (const auto& splunk = conf.OutputSplunk) {
    sum = splunk->Frequency.value_or(core::Duration{0});
    if (splunk->AckEnabled.value_or(false)) sum += splunk->AckTimeout.value_or(core::Duration{0});
  }
  if (sum == core::Duration{0}) sum = 5s;
  // 2.5 times, truncated toward zero in nanoseconds.
  return core::Duration(sum.count() * 5 / 2);
}

dir::Config fileInputWatcherConfig(const PipelineContext& ctx, const std::string& name,
                                   const configuration::InputFilesConfig& section, const std::string& outputName) {
  static const configuration::GeneralConfig noGeneral;
  const auto& conf = *ctx.Configuration;
  const configuration::GeneralConfig& general = conf.General ? *conf.General : noGeneral;
  dir::Config c;
  c.Name = name;
  c.Root = section.Path;
  c.Glob = section.Glob;
  c.Match = section.Match;
  c.Exclude = section.Exclude;
  c.Recursive = section.Recursive;
  c.MaxDepth = general.WalkerMaximumDepth;
  c.MaxFiles = general.FileInputMaxFiles;
  c.AutodetectGzip = general.AutoSkipGzipFiles;
  c.WithLock = false;
  c.FollowSymlinks = true;
  c.WalkPolling = section.WalkingInterval;
  c.RelativeFilePath = false;
  c.Fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  c.Annotations.Source = section.Source;
  c.Annotations.Type = section.Type;
  c.Annotations.Index = section.Index;
  c.Annotations.Host = ctx.Annotations.Host;
  c.AckDB = ctx.AckDB.get();
  // The watcher and its readers hold the store: a shutdown cut short by its
  // time-out leaves their closes running after the instance has gone.
  c.SharedAckDB = ctx.AckDB;
  c.Reader.VerboseLevel = pipeline::input::file::reader::VerboseLevelFor(section.VerboseFields, outputName);
  c.Reader.Polling = section.PollingInterval;
  c.Reader.AckWait = fileInputAckWait(conf);
  c.Reader.BufferSize = sizeBytes(general.FileInputBufferSize);
  c.Reader.MaxLineSize = sizeBytes(general.FileInputLineMaxSize);
  c.Reader.ChecksumSize = sizeBytes(general.FileInputChecksumSize);
  c.Reader.AckWriteInterval = general.FileInputAckWriteInterval;
  c.Reader.NoRowState = false;
  return c;
}

std::vector<ContextClosable> setupLogs(const PipelineContext& ctx, std::optional<core::Error>& err) {
  std::vector<ContextClosable> closers;
  const auto& conf = *ctx.Configuration;
  if (conf.InputFiles.empty()) {
    logger().Debug().Printf("logs collection is disabled");
    return closers;
  }
  for (const auto& [name, section] : conf.InputFiles) {
    if (!section || section->Disabled) continue;
    if (!section->NodeSelector.empty()) {
      // Without node labels this is not a Kubernetes node, and a section
      // meant for some nodes must not run everywhere by mistake.
      const std::string label = "[input.files::" + name + "]";
      if (!ctx.NodeLabels) {
        err = core::Error(label + " `nodeSelector` matches the labels of a Kubernetes node, which this deployment has "
                                  "none of");
        return {};
      }
      err = core::Error(label + " nodeSelector: label selectors are not evaluated by this build");
      return {};
    }
  }
  for (const auto& [name, section] : conf.InputFiles) {
    if (!section || section->Disabled) continue;
    pipeline::PipelineBuilder builder = pipeline::PipelineBuilder("files-watcher:" + name)
                                            .SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(section->Output)
                                                                                : nullptr);
    dir::Config c = fileInputWatcherConfig(ctx, name, *section, builder.GetOutputName());
    c.PipelineBuilder = builder;
    auto w = dir::NewWatcher(std::move(c));
    if (!w) {
      err = core::Error::Wrap("failed to create watcher. " + w.error().Message(), w.error());
      return closers;
    }
    closers.push_back(ContextClosable{100, "logs:" + name, std::make_shared<watcherCloser>(*w)});
  }
  return closers;
}

}  // namespace quorvand::environment
