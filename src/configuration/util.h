// Small text helpers shared by the section checks of this package, and the
// package's component logger. Not for use outside src/configuration.
#pragma once

#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::configuration {

// The logger of configuration notices ("quorvand/configuration").
inline core::log::Logger& logger() { return core::log::ForName("quorvand/configuration"); }

// ASCII lower case.
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// s without leading and trailing white space.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

// Compact duration form used in every message: "1m0s", "250ms".
inline std::string dur(core::text::Duration d) { return core::text::FormatDuration(d); }

}  // namespace quorvand::configuration
