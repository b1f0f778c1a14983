// Small helpers every macOS input shares: the roundings and value rules of
// the reported metrics, a UTF-8-safe cut of texts, and the time value by
// which every macOS schedule decides that an interval has passed.
//
// An Instant carries both readings of a core::Clock: the wall time (what is
// reported) and the steady time (what measures intervals). A Mac that sleeps
// keeps its wall clock going while its monotonic clock stands still, and a
// wall clock can be set back; elapsed() takes the longer of the two
// differences, so neither can hide that an interval has passed:
//
//   Instant last = Instant::Now(clock);
//   ...
//   if (elapsed(last, Instant::Now(clock)) >= interval) { ...due... }
//
// Everything here is a pure function or a plain value, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "pipeline/field_map.h"
#include "pipeline/input/system/rounding.h"

namespace quorvand::core::log {
class Logger;
}

namespace quorvand::pipeline::input::macos {

// The package's one logger, "quorvand/pipeline/input/macos". Warnings of
// an input begin with its source-type word ("macos_events: ").
core::log::Logger& logger();

// Three and five decimals, halves away from zero; NaN and infinities pass.
using system::round3;
using system::round5;

// 1 for true, 0 for false.
constexpr double boolValue(bool b) { return b ? 1 : 0; }

// v when it is above 0, otherwise NaN.
double positiveOrNaN(double v);

// s when it has at most max bytes; otherwise its longest prefix of at most
// max bytes that is valid UTF-8 (a view into s).
std::string_view cutUTF8(std::string_view s, size_t max);

// A time with its wall and (when taken from a clock) steady readings.
struct Instant {
  core::WallTime wall{};
  // Absent for times that never came from a clock (a stored time, a
  // stripped one): their differences are wall-clock differences only.
  std::optional<core::SteadyTime> steady;

  // Both readings of clock, now.
  static Instant Now(const core::Clock& clock) { return Instant{clock.Now(), clock.Steady()}; }
  // A time known by its wall reading alone.
  static Instant FromWall(core::WallTime t) { return Instant{t, std::nullopt}; }
  // The same time with the steady reading stripped.
  Instant Wall() const { return FromWall(wall); }
  // The wall reading as an event time.
  pipeline::Time Time() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(wall); }

  // to - from by the steady readings when both have one, else by the wall
  // readings.
  friend core::Duration operator-(const Instant& to, const Instant& from);
};

// The larger of a and b.
constexpr core::Duration longer(core::Duration a, core::Duration b) { return a < b ? b : a; }

// How long passed from `from` to `to`: the longer of the steady and the
// wall-clock difference. A wall clock set back cannot shorten it, and wall
// time that passed while the steady clock stood (sleep) still counts.
core::Duration elapsed(const Instant& from, const Instant& to);

}  // namespace quorvand::pipeline::input::macos
