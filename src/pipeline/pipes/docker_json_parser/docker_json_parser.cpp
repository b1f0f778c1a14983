/*
 * Decodes one json-file record and moves its parts into the event: message first, then fields,
 * then time. A record that fails to decode is tagged and counted before any of these is set. The
 * decoded record is a member reused from line to line, so one parser must not process two events
 * at once.
 */
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/pipes/internal/streams/streams.h"

namespace quorvand::pipeline::pipes::docker_json_parser {
namespace {

core::log::Logger& logger() {
  static auto& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

}  // namespace

jsonParser::jsonParser() : gauge_(kSeries), errors_(PipeErrorFamily().WithLabels({kSeries})) {}

void jsonParser::Process(const Context&, Event& event) {
  if (logger().TraceEnabled()) logger().Trace().Printf("{}", event.Message.view());
  if (auto ok = DecodeRecord(event.Message.view(), record_); !ok) {
    errors_->Increment();
    logger().Debug().Printf("docker_json_parser: failed to decode record: {}", ok.error().Message());
    event.ErrorTag(kName);
    return;
  }
  event.Message.assign(record_.log);
  if (!event.EventFields) event.EventFields = std::make_shared<pipeline::EventFields>();
  auto& fields = event.EventFields->V;
  streams::SetStream(fields, record_.stream);
  // Runs after the stream is set, so an attribute named "stream" replaces it.
  for (const auto& [name, value] : record_.attrs) fields.insert_or_assign(name, value);

  // Read last: a bad time still leaves the new message and fields in place, and only the event
  // time stays as it was.
  auto t = core::text::ParseRFC3339(record_.time);
  if (!t) {
    errors_->Increment();
    logger().Debug().Printf("docker_json_parser: failed to parse time {}: {}", core::text::Quote(record_.time),
                            t.error().Message());
    event.ErrorTag(kName);
    return;
  }
  event.Time = *t;
}

std::shared_ptr<Pipe> NewPipe() { return std::make_shared<PipeStream>(std::make_shared<jsonParser>()); }

}  // namespace quorvand::pipeline::pipes::docker_json_parser
