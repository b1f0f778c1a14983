// The json-file line parser: turns a line that Docker's json-file log driver
// wrote back into what the container printed.
//
// A per-event processor (pipeline::PipeProcessor) named "docker_json_parser":
// the event's message must be one json-file record (record.h). Its "log"
// becomes the message, its "stream" and then each member of "attrs" become
// event fields, and its "time" (RFC 3339 with an offset) the event time. A
// line that is not such a record, or whose time cannot be read, is tagged
// "docker_json_parser", counted in "pipe_error" series "docker_parser" and
// passed on; no event is ever dropped.
//
//   auto pipe = docker_json_parser::NewPipe();   // a PipeStream
//   builder = builder.AddPipeWithOrder(pipe, order);
//
// One parser serves the one read task of its pipeline; Close gives back its
// unit of the "pipe" gauge (series "docker_parser") once.
#pragma once

#include <memory>
#include <string>

#include "core/metrics/metrics.h"
#include "pipeline/contracts.h"
#include "pipeline/pipes/docker_json_parser/record.h"

namespace quorvand::pipeline::pipes::docker_json_parser {

inline constexpr std::string_view kName = "docker_json_parser";
// The label of its "pipe" and "pipe_error" series.
inline constexpr std::string_view kSeries = "docker_parser";

class jsonParser final : public PipeProcessor, public Closer {
 public:
  jsonParser();

  std::string Name() const override { return std::string(kName); }
  void Process(const Context& ctx, Event& event) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  PipeGauge gauge_;
  core::metrics::Counter* errors_;
  // Decoded per line; kept only so that its buffers are reused.
  Record record_;
};

// A parser wrapped in a pipe stream, ready to add to a pipeline.
std::shared_ptr<Pipe> NewPipe();

}  // namespace quorvand::pipeline::pipes::docker_json_parser
