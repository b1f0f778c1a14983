// The CRI line parser: turns a line that a CRI runtime (CRI-O, containerd)
// wrote to a container's log file back into what the container printed.
//
// A CRI line is "<time> <stream> <tag> <message>": an RFC 3339 time with an
// offset, the stream name, a tag whose first byte "P" marks a piece of a
// longer line, and the rest of the line as the message. The processor,
// named "crio_parser", sets the event time and the event field "stream", and
// moves the message to the front of the event's own message bytes (no new
// buffer); a piece ("P") loses the one trailing newline, so that every
// complete line ends with a newline and every piece without one (what the
// partial pipe joins by). A line without three spaces, or whose time cannot
// be read, is tagged "crio_parser", counted in "pipe_error" series
// "crio_parser" and passed on unchanged; no event is ever dropped.
//
//   builder = builder.AddPipeWithOrder(crio_parser::NewPipe(), order);
//
// One parser serves the one read task of its pipeline; Close gives back its
// unit of the "pipe" gauge (series "crio_parser") once.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/metrics/metrics.h"
#include "pipeline/contracts.h"
#include "pipeline/pipes/crio_parser/split.h"

namespace quorvand::pipeline::pipes::crio_parser {

inline constexpr std::string_view kName = "crio_parser";

class parser final : public PipeProcessor, public Closer {
 public:
  parser();

  std::string Name() const override { return std::string(kName); }
  void Process(const Context& ctx, Event& event) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  // Counts and tags a line that is not in the CRI form.
  void reject(Event& event);
  // The instant of a line's time as core::text::ParseRFC3339 reads it.
  // Runtimes write many lines in one second: a time that begins with the
  // date and time of day of the last one read costs only its fraction and
  // offset.
  core::Result<Time> parseTime(std::string_view text);

  PipeGauge gauge_;
  core::metrics::Counter* errors_;
  // "2006-01-02T15:04:05" of the last time read, and that instant in UTC.
  static constexpr size_t kSecondLength = 19;
  std::array<char, kSecondLength> second_{};
  bool haveSecond_ = false;
  Time secondTime_{};
};

// A parser wrapped in a pipe stream, ready to add to a pipeline.
std::shared_ptr<Pipe> NewPipe();

}  // namespace quorvand::pipeline::pipes::crio_parser
