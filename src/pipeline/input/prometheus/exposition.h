// Exposition: one Prometheus text exposition held by its owner (the output
// of a scripted input whose format is "prometheus") turned into pipeline
// events; and `admitted`, the metric-name filter every Prometheus reader
// applies.
//
// The owner starts each stream with Read and pulls events with Next until
// it reports ErrEndOfStream. The same Exposition serves every stream of its
// owner, so the emitter's per-series history (previous counter values)
// carries from one run to the next.
//
//   Exposition e("script::" + name, fields, withHelp, interval, white, black, annotations, routing);
//   e.Read(std::make_unique<httpx::BytesReader>(output), now);
//   for (;;) { auto ev = e.Next(); if (!ev) break; if (*ev) send(std::move(*ev)); }
//
// Used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/httpx/body.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/event.h"
#include "pipeline/input/prometheus/emitter.h"
#include "pipeline/input/prometheus/parser.h"

namespace quorvand::pipeline::input::prometheus {

// Whether a sample of this metric name passes: a whitelist that is set must
// match it, a blacklist that is set must not (unanchored searches of the
// name only). Dropped names are logged at trace.
bool admitted(const core::regexpx::Regexp& whitelist, const core::regexpx::Regexp& blacklist, std::string_view name);

// At the end of a reading: one WARN for its samples whose labels the parser
// cut, and one for its HELP texts cut; nothing when nothing was cut.
void tellCut(std::string_view name, const Parser& p);

class Exposition {
 public:
  // Copies `fields`; the blacklist also filters the family counts the
  // emitter derives. Never fails.
  Exposition(std::string name, const std::shared_ptr<EventFields>& fields, bool withHelp, core::Duration interval,
             core::regexpx::Regexp whitelist, core::regexpx::Regexp blacklist, EventAnnotations annotations,
             const MetricsRouting& routing, core::Clock& clock = core::RealClock());

  // Starts a new stream, abandoning what the previous one left (its
  // metric events not yet handed out included). `now` is the default time
  // of the stream's samples.
  void Read(std::unique_ptr<core::httpx::Reader> r, pipeline::Time now);

  // The next event; ErrEndOfStream when the stream is finished (at once
  // before any Read); any other error ends the stream, is counted as a
  // "parse" failure and abandons the packed metrics of the stream.
  core::Result<std::unique_ptr<Event>> Next();

  // Samples admitted in the current stream.
  int64_t count() const { return count_; }

 private:
  std::string name_;
  sampleEmitter emitter_;
  core::regexpx::Regexp whitelist_;
  core::regexpx::Regexp blacklist_;
  std::unique_ptr<Parser> p_;
  // The sample being passed along; its buffers serve the next one.
  Metric sample_;
  int64_t count_ = 0;
};

}  // namespace quorvand::pipeline::input::prometheus
