#include "pipeline/input/macos/helpers.h"

#include <cmath>
#include <limits>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::macos {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

double positiveOrNaN(double v) { return v > 0 ? v : std::numeric_limits<double>::quiet_NaN(); }

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = 0;
  while (n < max) {
    const auto r = core::text::DecodeRune(s.substr(n));
    // A replacement rune of width 1 is how the decoder reports a byte that
    // starts no valid sequence (or one cut short).
    if (r.rune == 0xFFFD && r.width == 1) break;
    if (n + r.width > max) break;
    n += r.width;
  }
  return s.substr(0, n);
}

core::Duration operator-(const Instant& to, const Instant& from) {
  if (to.steady && from.steady) return *to.steady - *from.steady;
  return std::chrono::duration_cast<core::Duration>(to.wall - from.wall);
}

core::Duration elapsed(const Instant& from, const Instant& to) {
  return longer(to - from, std::chrono::duration_cast<core::Duration>(to.wall - from.wall));
}

}  // namespace quorvand::pipeline::input::macos
