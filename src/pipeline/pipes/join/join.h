// The join pipe: joins multi-line records (stack traces, wrapped messages)
// into one event.
//
// A configured pattern recognises the first line of each record; every
// following line that does not begin a new record is appended to the held
// one. A line begins a new record when, in this order: its emitter differs
// from the held event's; the pattern finds a match in it (after the trailing
// characters of Terminator are removed); its event time lies more than
// Interval after the reference time; or it would make the joined message
// longer than MaxSize (the record is then cut there, with a warning, a few
// a minute in full and the rest summed up). A held record is emitted when the next one begins,
// when the source has had no data for longer than Wait, when the source is
// exhausted, or when the pipeline closes with no data. The emitted event
// carries the acknowledgements of every line in it.
//
//   join::Config conf;
//   conf.Pattern = *core::regexpx::Compile(R"(^\d{4}-\d\d-\d\d)");
//   conf.Interval = 100ms; conf.Wait = 1s; conf.MaxSize = 102400;
//   auto pipe = join::NewPipe(conf);       // or an error
//
// Wall time comes from the clock of the context of each call (the
// pipeline's clock), so tests drive it. A pipe is used by its pipeline's
// read task only.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "core/regexpx/search.h"
#include "pipeline/contracts.h"
#include "pipeline/pipes/internal/hold/hold.h"

namespace quorvand::pipeline::pipes::join {

inline constexpr std::string_view kName = "join";

struct Config {
  // A line in which it finds a match begins a new record. Required.
  core::regexpx::Regexp Pattern;
  // A line whose event time is later than the reference time plus this
  // begins a new record.
  core::Duration Interval{0};
  // A held record is emitted when the source has had nothing for longer
  // than this since the wait clock started.
  core::Duration Wait{0};
  // Interval and Wait are measured from the last appended line instead of
  // the first.
  bool GapBased = false;
  // A line that would make the joined message longer than this begins a
  // new record.
  int64_t MaxSize = 0;
  // Put between joined lines.
  std::string Separator;
  // Characters removed from the end of a line before the pattern is
  // applied to it.
  std::string Terminator;
};

class pipe final : public Pipe, public Closer {
 public:
  explicit pipe(Config conf);

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return std::string(kName); }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  // Whether `ev` begins a new record rather than joining the held one;
  // `cut` is set when only the maximum size makes it begin one.
  bool beginsRecord(const Event& ev, bool& cut);

  Config conf_;
  // conf_.Pattern, remembering its last match for lines that begin alike.
  core::regexpx::RepeatMatcher pattern_;
  PipeGauge gauge_;
  hold::Buffer buf_;
  hold::CutReports cuts_;
};

// Checks the settings and makes a join pipe: "join: event pattern is
// required" without a pattern, "join: separator and terminator are mutually
// exclusive" when both are given.
core::Result<std::shared_ptr<pipe>> NewPipe(Config conf);

// A pipe builder that makes one join pipe per pipeline from a copy of
// `conf`.
std::shared_ptr<PipeBuilder> NewPipeBuilder(Config conf);

}  // namespace quorvand::pipeline::pipes::join
