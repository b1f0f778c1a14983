// Time extraction: making an event field the event's time.
//
// The processor ("time_extract") reads one field of the event's own field
// set and, when it parses as a time, sets the event's time to it and
// removes the field. Integers count NumericUnit from the Unix epoch, floats
// the same with a fraction; texts are read with the layout (a
// reference-time layout such as "2006-01-02 15:04:05", or "@syslog", or
// "@unixtimestamp" for decimal seconds). A layout without a year, month or
// day is completed from the current time, never into the future. A value
// that does not parse, or a number too large for a time, tags the event
// "time_extract" and leaves field and time as they were; a missing field or
// one of another kind (a boolean, a list) is left alone silently.
//
//   time_extract::Config cfg;
//   cfg.Field = "ts";
//   cfg.Layout = "Jan _2 15:04:05";
//   auto p = time_extract::NewProcessor(cfg);
//
// Threads: the settings and the compiled layout are read only; a processor
// may serve any number of pipelines at once.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/ini/location.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::time_extract {

struct Config {
  // The event field that holds the time.
  std::string Field;
  // A reference-time layout, "@syslog" or "@unixtimestamp"; empty: RFC 3339
  // with nanoseconds.
  std::string Layout;
  // The zone of times written without an offset; null: the host's zone.
  std::shared_ptr<const core::ini::Location> Location;
  // The unit of numeric values; zero: one second.
  core::Duration NumericUnit{0};
  // The layout has no month (or day): take the current one.
  bool SetMonth = false;
  bool SetDay = false;
};

// The processor for `config` (defaults applied); completes dates against
// `clock`, which must outlive it. Takes one unit of the "time_extract" pipe
// gauge until closed.
std::shared_ptr<PipeProcessor> NewProcessor(Config config, core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::pipes::time_extract
