#include "pipeline/pipes/crio_parser/crio_parser.h"

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/pipes/internal/streams/streams.h"

namespace quorvand::pipeline::pipes::crio_parser {
namespace {

core::log::Logger& logger() {
  static auto& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

}  // namespace

parser::parser() : gauge_(kName), errors_(PipeErrorFamily().WithLabels({kName})) {}

void parser::reject(Event& event) {
  errors_->Increment();
  event.ErrorTag(kName);
}

void parser::Process(const Context&, Event& event) {
  Line line;
  if (!Split(event.Message.view(), line)) return reject(event);
  auto t = core::text::ParseRFC3339(line.time);
  if (!t) {
    logger().Debug().Printf("crio_parser: failed to parse timestamp {}: {}", core::text::Quote(line.time),
                            t.error().Message());
    return reject(event);
  }
  event.Time = *t;
  if (!event.EventFields) event.EventFields = std::make_shared<pipeline::EventFields>();
  streams::SetStream(event.EventFields->V, line.stream);
  // The message is the tail of the line: moved to the front of the same
  // bytes, never copied into a new buffer.
  event.Message.assign(line.message);
}

std::shared_ptr<Pipe> NewPipe() { return std::make_shared<PipeStream>(std::make_shared<parser>()); }

}  // namespace quorvand::pipeline::pipes::crio_parser
