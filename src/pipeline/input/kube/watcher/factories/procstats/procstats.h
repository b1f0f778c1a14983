// The process-statistics factory of the Kubernetes backend ("procstats").
// It reads nothing itself: for every container of every running pod it
// plans one unit whose handler, while it lives, keeps that container's
// event fields, annotations and output in a metadata map keyed by
// container ID. The pipe made with the factory sits in the host's
// process-statistics pipeline and looks each process's container up there.
//
//   auto made = procstats::NewFactory("kubernetes", filter, "", "stats", "", false, routing, parts);
//   watcher.Factories.push_back(made->Factory);   // plans and builds units
//   procStatPipes.push_back(made->Pipe);          // may be null, see EnrichParts
//
// The map is safe from any task; the factory is immutable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ini/values.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/watcher/factories/procstats/procstats.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::input::kube::watcher::factories::procstats {

// The map and its values are those of the Docker process-statistics
// factory: one enrich pipe type serves both.
using MetadataValue = docker::watcher::factories::procstats::MetadataValue;
using MetadataMap = docker::watcher::factories::procstats::MetadataMap;

// The pieces of the host-side enrich pipe, which the container-runtime
// environment provides: the pipe over the map, and whether a routing sends
// records of an output only to devnull. Without MakePipe no pipe is made;
// without ResolvesToDevNull only the output name "devnull" counts.
struct EnrichParts {
  std::function<std::shared_ptr<pipeline::Pipe>(bool isDevNull, std::shared_ptr<MetadataMap> metadata,
                                                core::ini::Regex filter, bool hideArgs)>
      MakePipe;
  std::function<bool(const pipeline::MetricsRouting& routing, const std::string& output)> ResolvesToDevNull;
};

struct Made {
  std::shared_ptr<pipeline::watcher::Factory> Factory;
  std::shared_ptr<pipeline::Pipe> Pipe;
  std::shared_ptr<MetadataMap> Metadata;
};

// Registers the gauge <product>_handlers(name=procstats). Never fails.
core::Result<Made> NewFactory(const std::string& product, core::ini::Regex containersFilter, std::string output,
                              std::string index, std::string source, bool hideArgs, pipeline::MetricsRouting routing,
                              EnrichParts parts = {});

}  // namespace quorvand::pipeline::input::kube::watcher::factories::procstats
