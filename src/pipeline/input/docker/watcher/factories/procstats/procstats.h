// The Docker process-statistics factory ("procstats") and its enrich pipe.
// Processes are sampled host-wide by the host process-statistics pipeline;
// this package attributes their records to containers. The factory's units
// run nothing: building one stores the container's fields, annotations and
// routing verdict in a metadata map, closing it removes them. The enrich
// pipe, which runs in the host pipeline, finds a record's container from
// its cgroup path ("cpuset"), adds that container's fields and annotations,
// drops records whose container sends process statistics only to devnull,
// and can hide command arguments.
//
//   auto made = procstats::NewFactory(filter, "splunk", "", "", false, routing,
//                                     {procstats::WithEngineOwners(1000)});
//   env.fileFactory(made->Factory);            // planned per container
//   probe.ProcStatPipes.push_back(made->Pipe); // runs in the host pipeline
//
// The Kubernetes process-statistics factory shares the map, the pipe and
// ResolvesToDevNull. The map is safe from any task and its values are never
// changed once stored; the pipe runs on one read task. Log lines go to
// "quorvand/pipeline/input/docker".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/ini/values.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline {
struct Definition;
}
namespace quorvand::core::metrics {
class Gauge;
}

namespace quorvand::pipeline::input::docker::watcher::factories::procstats {

// What the process records of one container get. Immutable once stored.
struct MetadataValue {
  std::shared_ptr<pipeline::EventFields> Fields;
  // Empty members leave the record's own value.
  pipeline::EventAnnotations Annotations;
  // The container's records go only to devnull.
  bool DevNull = false;
  // Absent: the pipe's default.
  std::optional<bool> HideArgs;
};

// Container key (ContainerInfo::Key, or a container id for Kubernetes) to
// its value; shared by the factory's handlers and the enrich pipe.
class MetadataMap {
 public:
  // Stores v, replacing a value of the same key.
  void Add(const std::string& key, MetadataValue v);
  std::optional<MetadataValue> Find(std::string_view key) const;
  // Loads and deletes.
  std::optional<MetadataValue> Remove(const std::string& key);
  // The stored value itself, without a copy (for the pipe).
  std::shared_ptr<const MetadataValue> find(std::string_view key) const;

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex dataMu_;
  std::unordered_map<std::string, std::shared_ptr<const MetadataValue>, hash, std::equal_to<>> data_;
};

// The first run of 64 letters or digits in a cgroup path element.
inline constexpr std::string_view containerIDRegex = "[0-9a-zA-Z]{64}";
// What containerIDRegex finds in text; empty when nothing.
std::string_view findContainerID(std::string_view text);

class EnrichPipe final : public pipeline::Pipe {
 public:
  // Verdict for records of no container.
  bool IsDevNull = false;
  std::shared_ptr<MetadataMap> Metadata;
  // Records whose cgroup path (or an ancestor) does not match are not
  // attributed; null: no filter.
  core::ini::Regex Filter;
  // Default for hiding command arguments.
  bool HideArgs = false;

  std::string Name() const override { return "enrich"; }
  core::Result<void> Initialize(const pipeline::Context&,
                                const std::shared_ptr<const pipeline::PipelineConfiguration>&) override {
    return core::Ok();
  }
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx, pipeline::Source& source) override;

  // Set by WithEngineOwners.
  bool byOwner = false;
  int primaryOwner = 0;

  // ---- internals, exposed for tests and the benchmark ----
  // The value for a cgroup path, or none.
  std::shared_ptr<const MetadataValue> lookupPath(std::string_view path) const;
  std::shared_ptr<const MetadataValue> lookupID(std::string_view id, int uid) const;
  // Enriches ev in place; returns whether it is dropped.
  bool enrich(pipeline::Event& ev) const;
};

using Option = std::function<void(EnrichPipe&)>;
// Processes are attributed by the owner of the user slice they run in: a
// rootless engine's containers are keyed "rootless/<uid>/<id>".
Option WithEngineOwners(int primaryOwner);

// Whether records of `output` under `routing` reach devnull only. Names
// are compared in lower case, without trimming.
bool ResolvesToDevNull(const pipeline::MetricsRouting& routing, const std::string& output);

// "cmdline" as the first blank-separated word, a blank and
// "HIDDEN_ARGS(<count of the other words>)"; unchanged without a blank.
std::string hideArgs(std::string_view cmdline);

// Holds the entries of its keys while it lives. The first close of any kind
// removes them; every later one fails at once with "already closed"
// (pipeline::AlreadyClosed) and changes nothing.
class Handler final : public pipeline::watcher::Handler {
 public:
  Handler(std::vector<std::string> ids, std::shared_ptr<MetadataMap> metadata, std::function<void()> onClose);
  ~Handler() override;
  core::Result<void> Close() override;
  core::Result<void> DrainAndClose() override { return Close(); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return Close(); }

  const std::vector<std::string> Ids;
  const std::shared_ptr<MetadataMap> Metadata;
  const std::function<void()> OnClose;

 private:
  // A second close must not remove an entry stored since, nor lower the
  // gauge twice.
  std::atomic<bool> closed_{false};
};

class factory final : public pipeline::watcher::Factory {
 public:
  factory(std::shared_ptr<MetadataMap> metadata, std::string output, std::string index, std::string source,
          pipeline::MetricsRouting routing);
  std::string Name() const override { return "procstats"; }
  core::Result<std::vector<pipeline::watcher::Unit>> Plan(
      std::shared_ptr<const pipeline::watcher::Object> object) override;
  // Never fails.
  std::shared_ptr<pipeline::watcher::Handler> build(const client::ContainerInfo& c, const pipeline::Definition& d);

 private:
  const std::shared_ptr<MetadataMap> metadata_;
  const std::string defaultOutput_;
  const std::string defaultIndex_;
  const std::string defaultSource_;
  const pipeline::MetricsRouting routing_;
  core::metrics::Gauge* const mRate_;
};

struct Made {
  std::shared_ptr<pipeline::watcher::Factory> Factory;
  std::shared_ptr<EnrichPipe> Pipe;
  std::shared_ptr<MetadataMap> Metadata;
};

// Registers the gauge "docker_handlers(name=procstats)". Never fails.
core::Result<Made> NewFactory(core::ini::Regex filter, std::string output, std::string index, std::string source,
                              bool hideArgs, pipeline::MetricsRouting routing, const std::vector<Option>& options = {});

}  // namespace quorvand::pipeline::input::docker::watcher::factories::procstats
