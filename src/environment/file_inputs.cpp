#include "environment/file_inputs.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/outputs.h"
#include "core/log/logger.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"
#include "environment/node_selector.h"
#include "environment/pipes.h"
#include "pipeline/builder.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/time_extract/time_extract.h"
#include "pipeline/pipes/trim/trim.h"

namespace quorvand::environment {

namespace {

using namespace std::chrono_literals;
namespace dir = pipeline::input::file::dir;

// RFC 3339 with up to nine fraction digits, as a time layout.
constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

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

pipeline::PipelineBuilder addExtraction(pipeline::PipelineBuilder b, const configuration::InputFilesConfig& section) {
  if (section.Extraction) {
    std::vector<std::string> writers;
    for (auto& w : configuration::splitList(section.ExtractionWriterFields)) writers.push_back(std::move(w));
    b = b.AddPipeBuilder(newProcessorBuilder([re = core::regexpx::Regexp(section.Extraction),
                                              field = section.ExtractionMessageField.value_or(""), writers] {
      return pipeline::pipes::extract_fields::NewProcessor(re, field, writers);
    }));
  }
  if (!section.TimestampField.empty()) {
    pipeline::pipes::time_extract::Config c;
    c.Field = section.TimestampField;
    c.Layout = section.TimestampFormat.empty() ? std::string(kRFC3339Nano) : section.TimestampFormat;
    c.Location = section.TimestampLocation;  // null: the host's zone
    c.NumericUnit = 1s;
    c.SetMonth = section.TimestampSetMonth;
    c.SetDay = section.TimestampSetDay;
    b = b.AddPipeBuilder(newProcessorBuilder([c] { return pipeline::pipes::time_extract::NewProcessor(c); }));
  }
  return b;
}

pipeline::PipelineBuilder addFilePipes(pipeline::PipelineBuilder b, const PipelineContext& ctx, const std::string& name,
                                       const configuration::InputFilesConfig& section) {
  b = addEventJoin(b, *ctx.Configuration, section.EventPattern,
                   [](pipeline::pipes::join::Config& j) { j.Terminator = "\r\n"; });
  // After the join, so that the joined record loses its last line end.
  b = b.AddPipeBuilder(newProcessorBuilder(
      [] { return std::make_shared<pipeline::pipes::trim::pipe>(pipeline::pipes::trim::Side::kEnd, "\r\n"); }));
  b = addExtraction(b, section);

  InputCommonOptions o = commonOptions(name, section);
  o.TooOldEvents = section.TooOldEvents;
  return addInputCommonPipes(b, ctx, o);
}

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
  // Links are followed out of the tree, but only those root made or the
  // owner of their target made: an account that owns a folder of the tree
  // cannot have a file it may not read itself read through its link.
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
  // The file input's series exist from the start, at zero, so that rate
  // alerts and dashboards see them before the first file is opened or the
  // first position write fails.
  pipeline::input::file::OpenFiles();
  pipeline::input::file::reader::ReadBytes();
  pipeline::input::file::reader::AckWriteFailures();
  std::set<std::string> skipped;
  for (const auto& [name, section] : conf.InputFiles) {
    if (!section || section->Disabled || section->NodeSelector.empty()) continue;
    auto matches = NodeSelectorMatches("[input.files::" + name + "]", section->NodeSelector, ctx.NodeLabels.get());
    if (!matches) {
      err = matches.error();
      return {};
    }
    if (!*matches) {
      logger().Info().Printf("[input.files::{}] not read on this node: its labels do not match nodeSelector {}", name,
                             core::text::Quote(section->NodeSelector));
      skipped.insert(name);
    }
  }
  for (const auto& [name, section] : conf.InputFiles) {
    if (!section || section->Disabled || skipped.contains(name)) continue;
    pipeline::PipelineBuilder builder = pipeline::PipelineBuilder("files-watcher:" + name)
                                            .SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(section->Output)
                                                                                : nullptr);
    builder = addFilePipes(builder, ctx, name, *section);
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
