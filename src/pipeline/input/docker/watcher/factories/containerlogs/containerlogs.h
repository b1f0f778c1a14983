// The Docker container-log factory: one object-watcher unit per Docker or
// Podman container, whose handler runs the container's log pipelines, one
// per output its definition names.
//
//   Config c;  c.Template = PipelineBuilder("containerlogs").SetOutputBuilder(out);
//   c.Root = "/var/lib/docker/containers"; c.OutputFactory = outputs; ...
//   std::shared_ptr<watcher::Factory> f = NewFactory(std::move(c), {WithRepeat(r)});
//   // handed to the Docker object watcher; Plan is called per container
//
// A pipeline reads one of three: the engine's json-file log of a Docker
// container with its rotated generations (then the Docker json-file line
// parser); the log file that Podman names for a container of its
// "k8s-file" or "json-file" driver (both write CRI lines, so the CRI line
// parser follows); or, for a container that logs to the journal (driver
// "journald"), the journal entries of that container. A rootless engine's
// container is read from the journal, or from its log file when that file
// passes CheckRootlessLog (podman_log.h); otherwise it is warned about once
// an hour and not read. Its input then reads beneath the user's storage
// (checked again at every look) and only files of the user's own. The shared container-log stages follow, then the
// output.
//
// Plan and the unit's Build run on the watcher's tasks, several at a time:
// after construction the factory is only read, the warning limiter has its
// own lock and the gauge "docker_handlers(name=container_logs)" is atomic.
// Log lines go to "quorvand/pipeline/input/docker".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/journald/input.h"
#include "pipeline/input/journald/picker.h"
#include "pipeline/watcher/contracts.h"
#include "pipeline/watcher/factories/containerlogs/pipeline.h"
#include "pipeline/watcher/metrics.h"

namespace quorvand::settings {
class Store;
}
namespace quorvand::pipeline::input::file::db {
class AckDB;
}
namespace quorvand::pipeline::output {
class Factory;
}

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {

namespace stages = ::quorvand::pipeline::watcher::factories::containerlogs;

// The factory's own values (what NewFactory takes besides the stage
// settings of Stages, which it keeps as they are).
struct Config {
  // The stage settings; Repeat, Fold and Patterns come from the options.
  stages::Pipeline Stages;
  // The configured environment name, used in Splunk sources.
  std::string Product;
  // The builder every pipeline starts from; never changed.
  PipelineBuilder Template;
  // The engine's container folder.
  std::string Root;
  // Base fields; copied at construction. Null: none.
  std::shared_ptr<EventFields> Fields;
  core::Duration PollingInterval{0};
  EventAnnotations Annotations;
  bool VerboseFields = false;
  core::Duration AckWait{0};
  int64_t FileInputBufferSize = 0;
  int64_t FileInputLineMaxSize = 0;
  int64_t FileInputChecksumSize = 0;
  // Partial-line reassembly, first in every file pipeline; may be null.
  std::shared_ptr<PipeBuilder> FilePartial;
  int64_t SamplingPercent = 0;
  core::regexpx::Regexp SamplingKey;
  int64_t ThruputPerSecond = 0;
  std::optional<core::Duration> TooOldEvents;
  std::optional<core::Duration> TooNewEvents;
  std::shared_ptr<output::Factory> OutputFactory;
  // The engine's effective logging driver.
  std::string LoggingDriver;
  // The journal folder; empty: not known.
  std::string JournaldPath;
  journald::RepickFunc JournaldRepick;
  core::Duration JournaldReopenInterval{0};
  // The uid that must have written a container's journal entries: 0 root,
  // -1 no check.
  int64_t JournaldWriterUID = 0;
  int MaxFilesPerContainer = 0;
  int RetainedLogsMinFreeSpacePercent = 0;
  core::Duration AckWriteInterval{0};
  std::shared_ptr<settings::Store> Store;
  std::shared_ptr<file::db::AckDB> AckDB;
  // The container storage of a rootless engine's user, beneath which its
  // log files must lie; null: DefaultRootlessStorage.
  std::function<core::Result<std::string>(int uid)> RootlessStorage;
};

// The driver name under which the factory reads the log file that Podman
// names (LogPath) with the CRI line parser.
inline constexpr std::string_view kPodmanFileDriver = "k8s-file";

class factory final : public pipeline::watcher::Factory {
 public:
  factory(Config c, core::Clock& clock);

  std::string Name() const override { return "container_logs"; }
  core::Result<std::vector<pipeline::watcher::Unit>> Plan(
      std::shared_ptr<const pipeline::watcher::Object> object) override;

  // ---- Internals, exposed for tests -----------------------------------------
  core::Result<std::shared_ptr<pipeline::watcher::Handler>> build(const client::ContainerInfo& c,
                                                                  const Definition& d);
  core::Result<std::unique_ptr<pipeline::Pipeline>> configureForOutput(const std::string& name,
                                                                       const std::string& index, const Definition& d,
                                                                       const client::ContainerInfo& c);
  // The builder configureForOutput would build, with its input set, and
  // that input.
  struct forOutput {
    PipelineBuilder Builder;
    std::shared_ptr<Input> In;
  };
  core::Result<forOutput> builderForOutput(const std::string& name, const std::string& index,
                                                 const Definition& d, const client::ContainerInfo& c);
  // "journald", "json-file" (the Docker folder's log), kPodmanFileDriver
  // (the file Podman names), or another driver of a Podman container,
  // whose logs are not read.
  std::string driverOf(const client::ContainerInfo& c) const;
  const Config& config() const { return c_; }
  // The openJournal function journal inputs get (the real one by default).
  journald::ReaderFactory openJournal;
  // How journal inputs are made (journald::NewInput by default).
  std::function<std::shared_ptr<Input>(journald::InputOptions)> newJournalInput;

 private:
  // The folder whose absence means the container's logs are gone: the
  // container's folder under Root, or the folder of Podman's log file.
  std::string folderOf(const client::ContainerInfo& c) const;
  // The container storage of a rootless engine's user.
  core::Result<std::string> rootlessStorage(int uid) const;
  // Whether a rootless engine's log file may be read (podman_log.h).
  core::Result<void> rootlessLogAllowed(const client::ContainerInfo& c) const;

  Config c_;
  std::unique_ptr<pipeline::watcher::LogLimiter> warned_;
  core::metrics::Gauge* mRate_;
};

// Never fails. Options are applied to the stage settings in order.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(Config c,
                                                                     const std::vector<stages::Option>& options = {},
                                                                     core::Clock& clock = core::RealClock());

// One minute before t; nothing for the zero time.
std::optional<core::WallTime> journalStart(client::Time t);

// Removes from each event's own fields every field whose key
// (pipeline::FieldKey) is one of the given set's, so that what a rootless
// engine reports cannot stand in for the agent's own fields. Events without
// own fields pass unchanged; nothing is dropped.
class ownFieldsPipe final : public PipeProcessor {
 public:
  explicit ownFieldsPipe(std::vector<std::string> keys) : own_(std::move(keys)) {}
  std::string Name() const override { return "ownfields"; }
  void Process(const Context& ctx, Event& event) override;

 private:
  std::vector<std::string> own_;  // sorted
};
std::shared_ptr<ownFieldsPipe> newOwnFieldsPipe(const EventFields& fields);

// The stream-tagging pipe: each event gets its stream's annotations.
std::shared_ptr<Pipe> newSourcePipe(const EventAnnotations& stdOut, const EventAnnotations& stdErr);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
