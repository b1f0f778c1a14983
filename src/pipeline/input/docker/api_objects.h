// The Engine API objects input: polls one path of the engine's Engine API
// every interval and turns the answer into events, one per element of a
// list answer (or of named lists inside an object answer), one for any
// other answer. It is how operators collect engine objects that have no
// event stream, such as Swarm services, nodes and tasks; one input per
// [input.docker_api::<name>] section, each in a pipeline of its own.
//
//   auto in = NewDockerAPIObjectsInput(fields, client, annotations, "tasks", 30s, "", "/tasks", "",
//                                      {}, "", "leader", "notRunning", settingsTasksStore(store),
//                                      "dockerapi.swarmtasks.seen.tasks");
//   builder.SetInput(in);
//
// Before a poll its Swarm gate (swarm.h) decides whether this host reads;
// with swarmTasks "notRunning" the Swarm task filter narrows a list of
// tasks and the last event of each poll carries the acknowledgement that
// moves the filter's saved position. A failed poll is no data, so the next
// poll comes one interval later. Never fails to build. Next runs on the
// pipeline's read task only; log lines go to
// "quorvand/pipeline/input/docker".
#pragma once

#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "pipeline/contracts.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/swarm.h"

namespace quorvand::pipeline::input::docker {

std::shared_ptr<Input> NewDockerAPIObjectsInput(std::shared_ptr<EventFields> fields,
                                                std::shared_ptr<client::Client> client, EventAnnotations annotations,
                                                const std::string& name, core::Duration interval,
                                                std::string apiVersion, std::string path, std::string query,
                                                std::map<std::string, std::string> listPath, std::string inspectPath,
                                                SwarmRole swarmRole, const std::string& swarmTasks,
                                                std::shared_ptr<SwarmTasksStore> store, std::string key,
                                                core::Clock& clock = core::RealClock());

// The parts joined with "/" as a file path and cleaned: doubled slashes
// and "." segments go, ".." takes the segment before it, no trailing slash
// ("/docker" and "/tasks" give "/docker/tasks").
std::string joinPath(std::initializer_list<std::string_view> parts);

// The message of one answer element: objects and arrays as written
// (blanks around them removed), strings without quotes, numbers in their
// shortest form, booleans, and "<nil>" for null.
std::string extractValue(std::string_view raw);

class apiObjectsInput final : public Input {
 public:
  apiObjectsInput(std::shared_ptr<EventFields> fields, std::shared_ptr<client::Client> client,
                  EventAnnotations annotations, const std::string& name, core::Duration interval,
                  std::string apiVersion, std::string path, std::string query,
                  std::map<std::string, std::string> listPath, std::string inspectPath, SwarmRole swarmRole,
                  const std::string& swarmTasks, std::shared_ptr<SwarmTasksStore> store, std::string key,
                  core::Clock& clock);

  std::string Name() const override { return "api_objects"; }
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override;

  // The element fetched in full through the inspect path, or the element
  // itself when that fails.
  std::string inspectObject(std::string_view element);

  // ---- For tests ----
  const EventAnnotations& annotations() const { return annotations_; }
  const std::string& ackID() const { return ackID_; }
  const std::shared_ptr<swarmTaskFilter>& tasks() const { return tasks_; }
  const swarmGate& swarm() const { return swarm_; }

 private:
  // The request as messages show it.
  std::string request() const;
  // One poll: fills events_ (maybe with nothing) or fails.
  core::Result<void> poll();
  std::unique_ptr<Event> event(Time at, std::string message, const std::string* source) const;

  EventAnnotations annotations_;
  std::shared_ptr<EventFields> fields_;
  std::shared_ptr<client::Client> client_;
  core::Duration interval_;
  std::string apiVersion_;
  std::string ackID_;
  std::string path_, query_, inspectPath_;
  std::map<std::string, std::string> listPath_;
  swarmGate swarm_;
  std::shared_ptr<swarmTaskFilter> tasks_;
  std::optional<std::deque<std::unique_ptr<Event>>> events_;
  core::Clock& clock_;
};

}  // namespace quorvand::pipeline::input::docker
