// The macOS pipelines: one per enabled macOS input section, in a fixed
// order, each with its one input, the event pipes or the metrics routing
// that fit it, and the output its section names.
//
//   auto closers = pipelines(systemContext);   // order 100, named as below
//
// "macos-stats", "macos-processes", "macos-status" (metrics), "macos-events",
// "macos-crash-reports", "macos-connections", "macos-apps", "macos-logs",
// then "macos-log-counts" (metrics). The processes, status and events
// inputs share one host-events hub (only when the events section is on);
// the logs section builds the counts input too, which the counts pipeline
// then takes. A section that cannot be built closes what was built before
// it, and nothing after it is built.
//
// Runs on the initializing task; each pipeline runs its own read task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/state.h"

namespace quorvand::environment::macos {

// One planned pipeline.
struct section {
  std::string name;
  std::string typ;
  std::string index;
  std::string source;
  std::string output;
  bool metrics = false;
  std::string indexType;
  std::string metricsIndex;
  std::string metricsOutput;
  // Makes the input with the pipeline's annotations and base fields.
  std::function<core::Result<std::shared_ptr<pipeline::Input>>(const pipeline::EventAnnotations&,
                                                                const std::shared_ptr<pipeline::EventFields>&)>
      build;
  // The host-events hub the input is given; null when it gets none.
  std::shared_ptr<pipeline::input::macos::HostEvents> hub;
};

// The sections to build, in order; makes the shared hub and the log-counts
// cell, nothing else.
std::vector<section> sections(const configuration::Configuration& conf,
                              const std::shared_ptr<pipeline::input::macos::State>& state);

// Builds and starts the pipeline of one section; its error begins with the
// pipeline's name.
core::Result<ContextClosable> buildPipeline(const SystemContext& ctx, const section& s);

// Every macOS pipeline of the context's configuration.
core::Result<std::vector<ContextClosable>> pipelines(const SystemContext& ctx);

}  // namespace quorvand::environment::macos
