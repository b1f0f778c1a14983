// Run order of a container's application-log configurations.
//
// A container may declare several application-log configurations (files of
// a volume chosen by glob and match, each sent to an output). A file that
// two configurations select for the same output is read once, by the
// earlier configuration in natural name order ("logs" < "logs-2" <
// "logs-10"). The application-log factories use these helpers:
//
//   auto earlier = applogs::Before(def.Volume, name);     // configurations before `name`
//   ... keep those whose SameOutput(...) holds, with their resolved Selection ...
//   auto skip = applogs::Skip(earlierWithSelections, onTaken);
//   if (skip && skip(path)) ... another configuration reads it ...
//
// and put a SourcePipe into each application-log pipeline, which rewrites
// the pipeline's source annotation into "<prefix>/<volume>:<relative path>".
//
// Before, OutputName and SameOutput are pure functions; the predicate of
// Skip may be called from several tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/contracts.h"
#include "pipeline/definition.h"
#include "pipeline/input/file/dir/selection.h"

namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::watcher::factories::applogs {

struct Configuration {
  std::string Name;
  DefinitionApplicationLogs Logs;
};

// An earlier configuration with the selection the factory resolved for the
// container.
struct Earlier {
  Configuration Config;
  input::file::dir::Selection Selection;
};

// The enabled configurations with a volume name (Logs.Name) whose
// configuration names come before `name` in natural order, in that order.
// Empty when `name` is not in `table` or its configuration has no volume
// name.
std::vector<Configuration> Before(const std::map<std::string, DefinitionVolume>& table, std::string_view name);

// Called with the path and the earlier configuration that reads it.
using TakenFunc = std::function<void(std::string_view path, const Earlier& by)>;
// A predicate that is true for a path that one of `earlier` selects,
// calling `taken` (may be empty) with the first such configuration; empty
// (no predicate) when `earlier` is empty. The selections are compiled once,
// here.
std::function<bool(std::string_view path)> Skip(std::vector<Earlier> earlier, TakenFunc taken);

// The output name a configured output leads to: `defaultName` when none is
// configured, when the text names an index or several outputs, or when the
// factory resolves names and does not know this one; a user-defined output
// ("splunk::user/...") as it is; else the name of the builder the factory
// gives for it.
std::string OutputName(output::Factory& outputs, std::string_view defaultName,
                       const std::optional<std::string>& configured);

// True when the earlier configuration's output is `current` (the output of
// the configuration being built) or the output that `mine` leads to.
bool SameOutput(output::Factory& outputs, std::string_view defaultName, std::string_view current,
                const std::optional<std::string>& mine, const std::optional<std::string>& earlier);

// [input.app_logs] leaves its intervals to the factories: unset (or not
// positive, which the reader and walker would refuse for every volume) they
// are those of [input.files], 250 ms between reads of a quiet file and 5 s
// between walks of a volume.
core::Duration ReaderPolling(core::Duration configured);
core::Duration WalkPolling(core::Duration configured);

// Rewrites the pipeline's source annotation from a host path below Root to
// Prefix joined with "<Volume>:<path relative to Root>" when the pipeline
// initialises, and gives that source to every event: the line reader fills
// an event's annotations from its own record, not from what the pipes made
// of the pipeline's. A source not under Root (equal to it or continuing it
// with "/") is kept and warned about. One per pipeline (each file has its
// own source): add it through SourcePipeBuilder.
class SourcePipe final : public Pipe {
 public:
  std::string Root;
  std::string Volume;
  std::string Prefix;

  core::Result<void> Initialize(const Context& ctx, const std::shared_ptr<const PipelineConfiguration>& conf) override;
  std::string Name() const override { return "app-logs-source-update"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, pipeline::Source& source) override;

 private:
  std::string source_;
};

// Makes a fresh SourcePipe like `Like` for each pipeline built.
class SourcePipeBuilder final : public PipeBuilder {
 public:
  explicit SourcePipeBuilder(SourcePipe like) : like_(std::move(like)) {}
  core::Result<std::shared_ptr<Pipe>> Build() override { return std::make_shared<SourcePipe>(like_); }

 private:
  SourcePipe like_;
};

}  // namespace quorvand::pipeline::watcher::factories::applogs
