// The daemon logs through the root logger (the empty component name), as
// the process entry and the instance's set-up do.
#pragma once

#include "core/log/logger.h"

namespace quorvand::internal::daemon {

inline core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

}  // namespace quorvand::internal::daemon
