// The Docker application-log factory ("app_logs"): a container's labels may
// name application-log configurations (volume.<name>-logs-*), each reading
// the files a program writes into one of the container's volumes. The
// factory plans one object-watcher unit per enabled configuration whose
// volume is mounted, in the string order of the configuration names; the
// unit's handler is a directory watcher over the volume's folder on the
// host (Root joined with the mount's Source) that reads every selected file
// through a pipeline of its own into the configuration's output.
//
//   Config c;  c.Product = "docker"; c.Template = PipelineBuilder("applogs")...;
//   c.Root = "/rootfs"; c.AckDB = ackdb; c.OutputFactory = outputs; ...
//   auto f = NewFactory(std::move(c), {WithRepeat(r), WithFold(f), WithPatterns(p)});
//   // handed to the Docker object watcher; Plan is called per container
//
// A file that several configurations of one container select for one
// output is read once, by the first configuration in natural name order
// ("2" before "10"); the others leave it and say so once an hour.
//
// Plan, the unit's Build and the skip functions' reports run on the
// watcher's tasks, several at a time: after construction the factory is only
// read; the warning limiter and the reader set lock internally and the
// gauge "docker_handlers(name=app_logs)" is atomic. Log lines go to
// "quorvand/pipeline/input/docker".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/file/dir/reader_group.h"
#include "pipeline/input/file/dir/selection.h"
#include "pipeline/pipes/fold/fold.h"
#include "pipeline/pipes/patterns/patterns.h"
#include "pipeline/pipes/repeat/repeat.h"
#include "pipeline/pipes/thruput/rule.h"
#include "pipeline/watcher/contracts.h"
#include "pipeline/watcher/factories/applogs/applogs.h"
#include "pipeline/watcher/metrics.h"

namespace quorvand::pipeline::input::file::db {
class FileAckDB;
}
namespace quorvand::pipeline::input::file::dir {
class Watcher;
}
namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::docker::watcher::factories::applogs {

namespace common = ::quorvand::pipeline::watcher::factories::applogs;

inline constexpr std::string_view kFactoryName = "app_logs";

// The factory's values, from [general] and [input.app_logs].
struct Config {
  // The configured environment name; the Splunk source prefix is
  // "/<Product>/logs".
  std::string Product;
  // The builder every pipeline starts from (partial lines, the default
  // output, the system's stages); never changed.
  PipelineBuilder Template;
  // The folder in front of every volume's host path.
  std::string Root;
  // Base fields; copied at construction. Null: none.
  std::shared_ptr<EventFields> Fields;
  // Default Source, Type, Index and Host.
  EventAnnotations Annotations;
  std::string DefaultGlob;
  core::Duration PollingInterval{0};  // line readers
  core::Duration WalkingInterval{0};  // folder walks
  int VerboseLevel = 0;
  core::regexpx::Regexp EventPatternRegex;
  core::Duration EventPatternMaxInterval{0};
  core::Duration EventPatternMaxWait{0};
  int64_t EventPatternMaxSize = 0;
  int64_t SamplingPercent = 0;
  core::regexpx::Regexp SamplingKey;
  int64_t ThruputPerSecond = 0;
  std::optional<core::Duration> TooOldEvents;
  std::optional<core::Duration> TooNewEvents;
  int64_t FileInputBufferSize = 0;
  int64_t FileInputLineMaxSize = 0;
  int64_t WalkerMaxDepth = 0;
  int64_t FileInputChecksumSize = 0;
  bool AutoSkipGzipFiles = false;
  // Taken for the section's sake but never applied: a link in a volume names
  // a path inside the container, which on the host is another file (or one
  // the container should not reach), so volumes are always read confined to
  // their folder.
  bool FollowSymlinks = false;
  int64_t FileInputMaxFiles = 0;
  std::shared_ptr<output::Factory> OutputFactory;
  core::Duration AckWait{0};
  core::Duration AckWriteInterval{0};
  std::shared_ptr<file::db::FileAckDB> AckDB;
  std::vector<std::shared_ptr<const pipes::thruput::Rule>> ThruputExemptRules;
};

class factory;
using Option = std::function<void(factory&)>;
Option WithRepeat(pipes::repeat::Settings settings);
Option WithFold(pipes::fold::Settings settings);
Option WithPatterns(pipes::patterns::Settings settings);

class factory final : public pipeline::watcher::Factory, public std::enable_shared_from_this<factory> {
 public:
  // The clock of the warning limiter.
  factory(Config c, core::Clock& clock);

  std::string Name() const override { return std::string(kFactoryName); }
  core::Result<std::vector<pipeline::watcher::Unit>> Plan(
      std::shared_ptr<const pipeline::watcher::Object> object) override;

  // ---- Internals, exposed for tests -----------------------------------------
  // A planned unit's Build: null (and no error) when there is nothing to
  // read.
  core::Result<std::shared_ptr<pipeline::watcher::Handler>> build(const client::ContainerInfo& r,
                                                                  const std::string& name,
                                                                  const client::MountInfo& mount,
                                                                  const std::vector<common::Configuration>& earlier,
                                                                  const DefinitionApplicationLogs& v);
  // The directory watcher of one configuration; null: nothing to read.
  core::Result<std::shared_ptr<file::dir::Watcher>> setup(const client::ContainerInfo& r, const std::string& name,
                                                          const client::MountInfo& mount,
                                                          const std::vector<common::Configuration>& earlier,
                                                          const DefinitionApplicationLogs& v);
  // The pipeline of the configuration's files (the template, its output and
  // the configuration's stages), with the fields and annotations its events
  // get.
  struct built {
    PipelineBuilder Builder;
    std::shared_ptr<EventFields> Fields;
    EventAnnotations Annotations;
  };
  built pipelineOf(const client::ContainerInfo& r, const std::string& hostPath, const DefinitionApplicationLogs& v);
  // The predicate that leaves the files an earlier configuration reads into
  // the same output; empty when there is none.
  std::function<bool(std::string_view path)> skip(const client::ContainerInfo& r, const std::string& name,
                                                  const std::string& hostPath, const std::string& outputName,
                                                  const DefinitionApplicationLogs& v,
                                                  const std::vector<common::Configuration>& earlier);
  // The first mount named `volume`, or null.
  static const client::MountInfo* findMount(const client::ContainerInfo& r, const std::string& volume);
  file::dir::Selection selection(const std::string& hostPath, const DefinitionApplicationLogs& v) const;
  // Root joined with the mount's source, cleaned.
  std::string hostPath(const client::MountInfo& mount) const;
  const Config& config() const { return c_; }

 private:
  friend Option WithRepeat(pipes::repeat::Settings);
  friend Option WithFold(pipes::fold::Settings);
  friend Option WithPatterns(pipes::patterns::Settings);

  Config c_;
  pipes::repeat::Settings repeat_;
  pipes::fold::Settings fold_;
  pipes::patterns::Settings patterns_;
  core::metrics::Gauge* mRate_;
  std::unique_ptr<pipeline::watcher::LogLimiter> warned_;
  std::shared_ptr<file::dir::ReaderSet> readers_;
};

// Never fails. Options are applied in order.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(Config c, const std::vector<Option>& options = {},
                                                                     core::Clock& clock = core::RealClock());

// The hold a draining close may keep files for: whole seconds of the
// configured value; none when unset or negative.
std::optional<core::Duration> holdAfterClose(const Leaf<core::Duration>& configured);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::applogs
