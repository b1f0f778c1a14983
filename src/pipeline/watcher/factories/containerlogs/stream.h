// Stream split of container logs: one pipeline, two streams.
//
// A container log mixes standard output and standard error; each event
// names its stream in its own field ("stream": "stdout" or "stderr"). The
// types here let one pipeline process the two streams differently and keep
// their acknowledgements apart:
//
//   ackStream         records the event's stream in its acknowledgement
//                     (AckID becomes "<id>/stdout" when the input's payload
//                     takes streams);
//   StreamProcessor   runs one of two processors by the event's stream;
//   StreamPipeBuilder builds a streamPipe: two sub-pipes over one source
//                     that share a look-ahead of one event;
//   SourcePipe        gives each event its stream's annotations and tags its
//                     acknowledgement key with the stream.
//
//   auto split = std::make_shared<StreamPipeBuilder>();
//   split->Field = "stream";
//   split->StdErr = join::NewPipeBuilder(conf);   // stdout passes unchanged
//   builder = builder.AddPipeBuilder(split);
//
// Threads: like every pipe, these are called from their pipeline's read task
// only; the look-ahead slot of a streamPipe is not locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/contracts.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {

// The pipeline's Source, also where the object watcher's Source (of the
// enclosing namespace) is declared before this header.
using Source = ::quorvand::pipeline::Source;

inline constexpr std::string_view kStdOut = "stdout";
inline constexpr std::string_view kStdErr = "stderr";
// The event field that names a container event's stream.
inline constexpr std::string_view kStreamField = "stream";

// The stream an event names in its own field `field` (its EventFields only,
// not its base fields); nullopt when the field is missing or not a text.
std::optional<std::string_view> StreamByField(const Event& ev, std::string_view field);

// Records each event's stream, read from its field, with SetAckStream, so
// that inputs whose acknowledgement payload takes streams keep the two
// streams' positions apart. Events of any other stream pass unchanged.
class ackStream final : public PipeProcessor {
 public:
  explicit ackStream(std::string field) : field_(std::move(field)) {}
  std::string Name() const override { return "ack_stream"; }
  void Process(const Context& ctx, Event& event) override;

 private:
  std::string field_;
};

// Applies StdOut to "stdout" events and StdErr to "stderr" events (each may
// be null: those events pass unchanged); events of any other stream pass
// unchanged. Close closes the processors that are Closers, stderr first; a
// failure is logged as a warning and never returned.
class StreamProcessor final : public PipeProcessor, public Closer {
 public:
  std::string Field;
  std::shared_ptr<PipeProcessor> StdOut;
  std::shared_ptr<PipeProcessor> StdErr;

  std::string Name() const override { return "stream_processor"; }
  void Process(const Context& ctx, Event& event) override;
  core::Result<void> Close() override;
};

// One event or one source error held between the two sides of a
// streamPipe.
struct sourceResult {
  std::unique_ptr<Event> e;
  std::optional<core::Error> err;
  // Bumped whenever the slot is filled from the source or emptied, so that
  // the pipe can tell a pass in which nothing moved.
  uint64_t moves = 0;
};

// One stream's view of a streamPipe's source: hands out only the events of
// its stream; an event of the other stream stays in the slot and the view
// answers ErrOtherStream. A source error stays in the slot, and both views
// return it, until the pipe clears it.
class filteredSource final : public pipeline::Source {
 public:
  filteredSource(pipeline::Source& source, std::string_view stream, sourceResult& result, std::string_view field,
                 bool byAck)
      : source_(source), stream_(stream), result_(result), field_(field), byAck_(byAck) {}
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override;

 private:
  pipeline::Source& source_;
  std::string_view stream_;
  sourceResult& result_;
  std::string_view field_;
  bool byAck_;
};

// Two sub-pipes over one source, one per stream; either may be null (that
// stream's events pass unprocessed). Events whose stream is neither are
// returned without passing either side. Streams are read from the field
// `field`, or, with `byAck`, from the event's acknowledgement stream (as
// ackStream recorded it). A source error is returned once and cleared. A
// call in which neither side moved the look-ahead (both answered without
// reading their view) ends with ErrNoData rather than asking them again.
class streamPipe final : public Pipe, public Closer {
 public:
  streamPipe(std::string field, bool byAck, std::shared_ptr<Pipe> stdout, std::shared_ptr<Pipe> stderr)
      : field_(std::move(field)), byAck_(byAck), stdout_(std::move(stdout)), stderr_(std::move(stderr)) {}

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return "stream_pipe"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, pipeline::Source& source) override;
  core::Result<void> Close() override;

  const std::shared_ptr<Pipe>& stdoutPipe() const { return stdout_; }
  const std::shared_ptr<Pipe>& stderrPipe() const { return stderr_; }

 private:
  std::string field_;
  bool byAck_;
  std::shared_ptr<Pipe> stdout_;
  std::shared_ptr<Pipe> stderr_;
  sourceResult result_;
};

// Builds a streamPipe from one builder per stream (either may be null).
// Build returns the first sub-pipe's build error unchanged.
class StreamPipeBuilder final : public PipeBuilder {
 public:
  std::string Field;
  bool ByAckStream = false;
  std::shared_ptr<PipeBuilder> StdOut;
  std::shared_ptr<PipeBuilder> StdErr;

  core::Result<std::shared_ptr<Pipe>> Build() override;
};

// Replaces a "stdout" or "stderr" event's annotations with its stream's and
// appends the stream to its AckID (no separator), keeping the former key as
// the acknowledgement source when that is still empty. Events of any other
// stream, and errors, pass unchanged.
class SourcePipe final : public Pipe {
 public:
  std::string Field;
  EventAnnotations StdOutAnnotations;
  EventAnnotations StdErrAnnotations;

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return "source_pipe"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, pipeline::Source& source) override;
};

}  // namespace quorvand::pipeline::watcher::factories::containerlogs
