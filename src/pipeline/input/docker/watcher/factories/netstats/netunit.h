// What the Docker network-statistics and socket-table factories share: the
// checks that decide whether a container gets a network unit, the unit
// itself (it owns <proc>/<pid>/net), the settings of a unit's input, and
// the pinned process directory through which a container's network is
// read.
//
//   auto c = netstats::networkContainer(object, confirm != nullptr, "cannot monitor ... pid=0. container {}");
//   if (!c) return std::unexpected(c.error());   // "invalid type"
//   if (!*c) return std::vector<Unit>{};         // skipped, logged at debug
//
// A record's pid may be another process's by the time a unit reads it (the
// container restarted and no event told it; a rootless engine's user
// swapped the process behind it): every unit opens <proc>/<pid> once,
// checks through it that the process is the container's, and reads below
// that directory only, so its reads stay on the process that was checked
// and fail once that process has ended.
// Everything here is stateless or guarded; log lines go to
// "quorvand/pipeline/input/docker".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::core::log {
class Logger;
}
namespace quorvand::core::metrics {
class Gauge;
}
namespace quorvand::pipeline {
class Pipeline;
}

namespace quorvand::pipeline::input::docker::watcher::factories::netstats {

core::log::Logger& dockerLogger();

// Confirms that the process pid of a rootless engine of uid may be entered.
using ConfirmFunc = std::function<core::Result<void>(int uid, int32_t pid)>;

// What the options of both factories set.
struct Options {
  ConfirmFunc Confirm;
};
using Option = std::function<void(Options&)>;

// Lets a factory read the network of rootless containers, through their
// pinned process directory, once confirm accepts the process.
Option WithRootlessConfirm(ConfirmFunc confirm);
// Applies the options in order.
Options applied(const std::vector<Option>& options);

// Plan's common checks: "invalid type" for an object that is not a
// container record; null (with a debug line) for a container that is not
// running, has pid 0 (pid0Format, with the id), has no address of its own,
// or is rootless while the factory cannot confirm processes.
core::Result<std::shared_ptr<const client::ContainerInfo>> networkContainer(
    const std::shared_ptr<const pipeline::watcher::Object>& object, bool canConfirm, std::string_view pid0Format);

// "<procPath>/<pid>/net".
std::string netDirectory(const std::string& procPath, int32_t pid);

// The container's fingerprint, its pid and its set of addresses.
std::string networkFingerprint(const client::ContainerInfo& c);

// The one unit "container" of a container, owning netDirectory.
pipeline::watcher::Unit networkUnit(const std::string& procPath, const client::ContainerInfo& c,
                                    std::function<core::Result<std::shared_ptr<pipeline::watcher::Handler>>()> build);

// The definition of a container, an empty one when it has none.
std::shared_ptr<const Definition> definitionOf(const client::ContainerInfo& c);

// A unit's annotations, fields and interval from the factory's defaults
// and the definition's part: an empty source becomes
// "/docker/container/<id>", the part's annotations replace the defaults,
// the container's fields are added, index, source and type are expanded
// over them, and the part's user fields come last (for a rootless container
// never replacing a field that is there).
struct UnitSettings {
  EventAnnotations Annotations;
  std::shared_ptr<EventFields> Fields;
  core::Duration Interval{0};
};
UnitSettings unitSettings(const EventAnnotations& defaults, const EventFields& base, core::Duration interval,
                          const client::ContainerInfo& c, const DefinitionEventAnnotations& part,
                          const Leaf<Duration>& partInterval);

// The process directory of a container, pinned once it proved to be the
// container's process (endpoints::CheckContainerProcess) and, for a
// rootless container, `confirm` accepted its pid. Nothing, with the debug
// line "not reading the <what> of [rootless ]container <id>: <cause>",
// when it cannot be pinned, is another's or is not confirmed.
std::optional<std::shared_ptr<endpoints::ProcessRoot>> pinFor(const std::string& procPath,
                                                              const client::ContainerInfo& c,
                                                              const ConfirmFunc& confirm, std::string_view what);

// Closes a pinned process directory, if there is one.
void closeRoot(const std::shared_ptr<endpoints::ProcessRoot>& root);

// What a unit's handler releases when it closes, once however often it is
// closed: the callbacks run in the order they were added.
class Release {
 public:
  void Add(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void Run() {
    if (done_.exchange(true)) return;
    for (auto& f : steps_) f();
  }

 private:
  std::vector<std::function<void()>> steps_;
  std::atomic<bool> done_{false};
};

// The handler of a unit over its running pipeline: its close runs
// `release`, then closes the pinned directory (if any) and lowers the gauge,
// raised here; all of it once, however often the handler is closed.
std::shared_ptr<pipeline::watcher::Handler> pipelineHandler(std::string name, std::unique_ptr<Pipeline> pipe,
                                                            std::shared_ptr<Release> release,
                                                            std::shared_ptr<endpoints::ProcessRoot> root,
                                                            core::metrics::Gauge* gauge);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netstats
