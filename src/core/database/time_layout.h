// Time texts of the SQLite binding.
//
// Times are stored as text in UTC with layout 0 below; reading accepts the
// nine layouts in order. Layouts are written in reference-date notation: 2006
// year (four digits), 01 month, 02 day, 15 hour (24-hour clock), 04 minute,
// 05 second, .999999999 an optional fraction of a second (formatting: up to
// nine digits with trailing zeros dropped and no dot for a whole second;
// parsing: any number of digits), -07:00 a numeric zone offset ±hh:mm; every
// other character stands for itself. A fraction after the seconds is
// accepted even where the layout has none. Pure functions, thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/database/value.h"

namespace quorvand::core::database {

inline constexpr std::array<std::string_view, 9> kSupportedDateTimeFormats = {
    "2006-01-02 15:04:05.999999999",
    "2006-01-02T15:04:05.999999999",
    "2006-01-02 15:04:05.999999999-07:00",
    "2006-01-02T15:04:05.999999999-07:00",
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05",
    "2006-01-02 15:04",
    "2006-01-02T15:04",
    "2006-01-02",
};

// t in UTC with layout 0: "2024-01-02 03:04:05.5", "2024-01-02 03:04:05".
std::string FormatTime(TimePoint t);

// Parses text with one layout; the whole text must fit. Layouts without an
// offset give UTC. nullopt when it does not fit or the instant cannot be
// represented (outside the years 1678 to 2262).
std::optional<ZonedTime> ParseTimeLayout(std::string_view layout, std::string_view text);

// Parses text with the supported layouts: the layout at *remembered first
// when it is not -1, then all of them in order; the first that fits wins and
// its index is stored in *remembered. nullopt when none fits.
std::optional<ZonedTime> ParseTime(std::string_view text, int* remembered);

}  // namespace quorvand::core::database
