// The container-log factory of the Kubernetes backend ("container_logs").
//
// For every container of a pod whose logs are to be read it plans one unit.
// Containers run by CRI-O or containerd are read from the kubelet's log tree
// (<root>/<namespace>_<pod>_<uid>/<container>/<restart>.log, with its rotated
// and compressed generations), one rotated input per run, through the CRI
// line parser and the container-log stages; a restarted container also gets
// a predecessor unit that reads the previous run's file to its end.
// Containers that run under Docker are planned by the Docker container-log
// factory and only wrapped here, so both kinds share one unit key, one
// fingerprint scheme and one handler gauge.
//
//   Settings s{.Product = "kubernetes", .Template = tpl, .Root = "/var/log/pods", ...};
//   auto f = containerlogs::NewFactory(std::move(s), {logs::WithRepeat(r), logs::WithPatterns(p)});
//   watcherConfig.Factories.push_back(*f);
//
// Registers the gauge <product>_handlers(name=container_logs) and the
// counters kube_crio_used and kube_containerd_used. The factory is immutable
// once made: Plan and the builds it returns may run on several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/annotations.h"
#include "pipeline/builder.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/watcher/contracts.h"
#include "pipeline/watcher/factories/containerlogs/pipeline.h"

namespace quorvand::pipeline::output {
class Factory;
}
namespace quorvand::pipeline::input::file::rotated {
class Inflater;
}

namespace quorvand::pipeline::input::kube::watcher::factories::containerlogs {

namespace logs = pipeline::watcher::factories::containerlogs;

inline constexpr std::string_view kName = "container_logs";

struct Settings {
  // The container-log stages' settings (joining, patterns, escape
  // stripping, exemption rules); the options fill repeat, fold and patterns.
  logs::Pipeline Stages;
  // Plans the containers whose runtime is "docker"; null: such containers
  // are warned about and skipped.
  std::shared_ptr<pipeline::watcher::Factory> DockerFactory;
  // The environment name ("kubernetes", "openshift"): gauge name and
  // default Splunk sources.
  std::string Product;
  // Every pipeline starts from a copy: its default output and shared pipes.
  pipeline::PipelineBuilder Template;
  // The kubelet's pod-log root. No element below it on the way to a
  // container's log folder may be a symbolic link.
  std::string Root;
  // The Docker root of the container folders ([input.files] path): a run's
  // file may be a symbolic link to exactly its container's own json log
  // there (<DockerRoot>/<id>/<id>-json.log, a kubelet running Docker through
  // a CRI shim); every other link is refused. Empty: none is followed.
  std::string DockerRoot;
  std::shared_ptr<const pipeline::EventFields> Fields;
  pipeline::EventAnnotations Annotations;
  core::Duration PollingInterval{0};
  core::Duration WalkingInterval{0};  // not used by this factory
  bool VerboseFields = false;
  int64_t BufferSize = 0;
  int64_t LineMaxSize = 0;
  int64_t ChecksumSize = 0;
  int64_t SamplingPercent = 0;
  core::regexpx::Regexp SamplingKey;
  int64_t ThruputPerSecond = 0;
  std::optional<core::Duration> TooOldEvents;
  std::optional<core::Duration> TooNewEvents;
  std::shared_ptr<pipeline::output::Factory> OutputFactory;
  core::Duration AckWait{0};
  core::Duration AckWriteInterval{0};
  int MaxFilesPerContainer = 0;
  int RetainedLogsMinFreeSpacePercent = 0;
  bool ReadCompressed = false;
  std::shared_ptr<file::rotated::Inflater> Inflater;
  // Also look for the kubelet layout before 1.14 (<root>/<uid>/<container>)
  // and never take an absent directory as final.
  bool LegacyCrioSupport = false;
  std::shared_ptr<file::db::FileAckDB> AckDB;
};

// Applies `options` to the stages in order and registers the metrics.
// Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(Settings settings,
                                                                     std::vector<logs::Option> options = {});

// The name a stage has in Trace (below): its pipe's or builder's Name()
// where it has one, else what the factory calls it.
struct TracedStage {
  int Order = 0;
  std::string Name;
  friend bool operator==(const TracedStage&, const TracedStage&) = default;
};
// Tests: records, per built pipeline, the stages the factory added in the
// order it added them (the template's own stages not included).
void TraceStagesForTest(std::function<void(const std::string& output, std::vector<TracedStage> stages)> tap);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::containerlogs
