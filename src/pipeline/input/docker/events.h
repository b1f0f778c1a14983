// The Docker events input: one pipeline event per event of the engine's
// event feed, resumable across restarts.
//
//   auto in = docker::NewDockerEventsInput(fields, client, 24s, docker::SettingsEventsStore(settings), annotations);
//   auto p = pipeline::PipelineBuilder("events-collector").SetInput(*in).SetOutputBuilder(out).Build();
//
// The input reads the engine's /events stream in windows of a fixed length
// (8/10 of the client's timeout, so the client never cuts a healthy stream),
// one line at a time. Each event is handed out with its message rewritten
// as compact JSON with sorted keys and without "time" and "timeNano"; its
// acknowledgement saves the event's time ("dockerevents_acktimestamp") and
// the SHA-256 of its raw line ("dockerevents_acksha") in the settings store.
// After a restart the engine is asked again from the saved time, and what
// lies before it, or is the saved event itself, is skipped. A line longer
// than the client's event limit (client::EngineTraits) is passed over with
// a warning: asked again, the engine would send it again.
//
// Next runs on the pipeline's read task; Close may run on another task
// while Next waits for a line, and cancels the open window (Next then
// answers ErrExhausted, now and on every later call). Acknowledgements may
// come from any task. Log lines go to "quorvand/pipeline/input/docker".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/database/value.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"

namespace quorvand::settings {
class Store;
}

namespace quorvand::pipeline::input::docker {

// The settings keys of the saved position.
inline constexpr std::string_view kAckTimestampKey = "dockerevents_acktimestamp";
inline constexpr std::string_view kAckShaKey = "dockerevents_acksha";

// Where the position is read and saved. A key without value answers
// core::database::EndOfData.
class dockerEventsStore {
 public:
  virtual ~dockerEventsStore() = default;
  virtual core::Result<core::database::Bytes> GetBytes(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<int64_t> GetInt64(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<void> SaveBytes(const core::Context& ctx, std::string_view key,
                                       const core::database::Bytes& value) = 0;
  virtual core::Result<void> SaveInt64(const core::Context& ctx, std::string_view key, int64_t value) = 0;
};

// The settings store of the state database as the events input's store.
std::shared_ptr<dockerEventsStore> SettingsEventsStore(std::shared_ptr<settings::Store> store);

// One event handed out, and the saved position.
struct dockerEventAckRecord {
  std::array<uint8_t, 32> sha{};
  int64_t timestamp = 0;  // ns since the Unix epoch
  friend bool operator==(const dockerEventAckRecord&, const dockerEventAckRecord&) = default;
};

// Empty source type and source become "docker_events" and "/docker". Never
// fails. clock (tests) gives "now"; null is the real clock.
core::Result<std::shared_ptr<Input>> NewDockerEventsInput(const std::shared_ptr<EventFields>& fields,
                                                          std::shared_ptr<client::Client> client,
                                                          core::Duration interval,
                                                          std::shared_ptr<dockerEventsStore> store,
                                                          EventAnnotations annotations,
                                                          const core::Clock* clock = nullptr);

// ---- Internals, exposed for tests, the fuzz target and the benchmark ----

// One line of the feed, parsed: the event's time, its record and its
// rewritten message.
struct parsedDockerEvent {
  int64_t timestamp = 0;
  dockerEventAckRecord record;
  std::string message;
};

// Parses one raw line (newline included). Not a JSON object: an error.
// Without an integer "timeNano" the time is `now` (with a warning) and
// "time" stays.
core::Result<parsedDockerEvent> parseDockerEvent(std::string_view line, core::WallTime now);

// The saved position: time 0 and zero digest for missing keys; any other
// store failure is reported ("AckDB corrupted. ...") with what was read.
std::pair<dockerEventAckRecord, core::Result<void>> getPos(const core::Context& ctx, dockerEventsStore& store);
// Saves time first, then, when that worked, the digest.
core::Result<void> savePos(dockerEventsStore& store, const dockerEventAckRecord& r);

}  // namespace quorvand::pipeline::input::docker
