// Helpers shared by the source files of the SQL store; not for other
// packages.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/context.h"
#include "core/log/logger.h"

namespace quorvand::pipeline::input::file::db::internal {

// The component logger of the acknowledgement stores.
inline core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/file");
  return l;
}

// Unsigned 64-bit values are stored as the signed integer with the same
// bits, and read back the same way.
inline std::int64_t bits(std::uint64_t v) { return static_cast<std::int64_t>(v); }
inline std::uint64_t unbits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Whole Unix seconds of t (rounded down), and back.
inline std::int64_t unixSeconds(core::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
inline core::WallTime fromUnix(std::int64_t s) { return core::WallTime(std::chrono::seconds(s)); }

// A context that never ends: statements of the store have no deadline of
// their own; the database's busy timeout applies.
inline const core::Context& statementContext() {
  static const core::Context ctx = core::Background();
  return ctx;
}

}  // namespace quorvand::pipeline::input::file::db::internal
