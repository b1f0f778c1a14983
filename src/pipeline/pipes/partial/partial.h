// The partial pipe: puts back together one line that a container runtime
// (or the file reader) split into pieces.
//
// A piece is an event whose message does not end with a newline; it is held
// and the pieces after it are appended, with nothing between them, until one
// ends with a newline. A group is also let out when the next piece lies more
// than `interval` (event time) after the first, when it would pass
// `maxSize` (the line is then cut there, with a warning, a few a minute in
// full and the rest summed up), when the source has had no data for longer than `wait` since
// the first piece, when the source is exhausted, or when the pipeline closes
// with no data; both limits are measured from the first piece. A complete
// line that arrives while an older group has to go out first waits in the
// pending slot and comes out on the next call. The emitted event carries the
// acknowledgements of every piece in it.
//
//   auto builder = partial::NewPipeBuilder(interval, wait, maxSize);
//
// Wall time comes from the clock of the context of each call. A pipe is
// used by its pipeline's read task only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/contracts.h"
#include "pipeline/pipes/internal/hold/hold.h"

namespace quorvand::pipeline::pipes::partial {

inline constexpr std::string_view kName = "partial";

class pipe final : public Pipe, public Closer {
 public:
  pipe(core::Duration interval, core::Duration wait, int64_t maxSize);

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return std::string(kName); }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  core::Duration interval_;
  core::Duration wait_;
  int64_t maxSize_;
  PipeGauge gauge_;
  hold::Buffer buf_;
  hold::CutReports cuts_;
  // A complete line to return before pulling again.
  std::unique_ptr<Event> pending_;
};

// A pipe builder that makes one partial pipe per pipeline; never fails.
std::shared_ptr<PipeBuilder> NewPipeBuilder(core::Duration interval, core::Duration wait, int64_t maxSize);

}  // namespace quorvand::pipeline::pipes::partial
