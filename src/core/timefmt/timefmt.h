// Reference-time layouts: formatting and parsing times by example.
//
// A layout is written the way the reference moment, Monday, January 2nd
// 2006 at 15:04:05.999999999 in a zone seven hours west of UTC called MST,
// would be shown: "2006-01-02T15:04:05Z07:00" is RFC 3339. The elements:
//
//   year          2006 (four digits), 06 (two digits)
//   month         01, 1, Jan, January
//   day           02, 2, _2 (space-padded); day of year 002, __2
//   weekday       Mon, Monday (parsing checks and ignores them)
//   hour          15 (24-hour), 03 or 3 (12-hour) with PM or pm
//   minute        04 or 4; second 05 or 5
//   fraction      after the seconds, "." or "," and 0s (exactly that many
//                 digits) or 9s (up to that many, trailing zeros dropped)
//   zone          MST (abbreviation), Z07:00 Z0700 Z07 Z07:00:00 Z070000
//                 (write Z for UTC), -07:00 -0700 -07 -07:00:00 -070000
//
// Every other character is copied (format) or must appear as written
// (parse); a blank in a layout matches any run of blanks. "Jan" and "Mon"
// followed by a lower-case letter are literal text ("Janet").
//
// Compile a layout once with Layout and use it for every time; the free
// functions compile on each call. Everything here is pure and safe to call
// from any thread; a Layout is immutable once built.
//
//   static const timefmt::Layout kStamp("Jan _2 15:04:05.000");
//   std::string s;
//   kStamp.AppendFormat(s, t, timefmt::Zone{3600, "CET"});
//   auto m = kStamp.ParseInLocation("Mar  7 10:20:30.250", zone);
//   if (!m) return m.error();          // parsing time "..." as "...": ...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::timefmt {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zone a time is shown in: offset east of UTC in seconds and the zone's
// abbreviation ("CEST", "UTC"). A zone without a name shows its offset where
// a layout asks for the abbreviation ("+0200").
struct Zone {
  int Offset = 0;
  std::string Name;

  friend bool operator==(const Zone&, const Zone&) = default;
};

// Offset 0 called "UTC".
Zone UTCZone();

// A set of zone rules: which zone is in force at an instant. Implementations
// must be safe to call from any thread. core/ini's Location answers these
// questions from the system's zoneinfo files; adapt it with a small subclass.
class Location {
 public:
  virtual ~Location() = default;
  // The zone in force at `unix` (seconds since 1970-01-01T00:00:00Z).
  virtual Zone Lookup(int64_t unix) const = 0;
  // The offset of this location's zone called `name` ("EST"), for a wall
  // time that reads `unix` when taken as UTC; nothing when the location has
  // no zone of that name. The default asks Lookup about the instants around
  // that wall time, which finds every zone in force within a day of it.
  virtual std::optional<int> LookupName(std::string_view name, int64_t unix) const;
};

// A location that is always one zone.
class FixedZone final : public Location {
 public:
  FixedZone(std::string name, int offset) : zone_{offset, std::move(name)} {}
  Zone Lookup(int64_t) const override { return zone_; }

 private:
  Zone zone_;
};

// The shared UTC location (offset 0, "UTC").
const Location& UTC();

// A moment and the zone it is shown in. Seconds are counted in 64 bits from
// the Unix epoch, so every year a layout can read (0 to 9999) fits, unlike
// Time, which holds about 1678 to 2262.
struct Moment {
  int64_t Unix = 0;   // seconds since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;  // 0 to 999999999
  Zone zone;

  static Moment FromTime(Time t, Zone z = UTCZone());
  // The instant as a Time; moments outside Time's range saturate to
  // Time::min() or Time::max().
  Time ToTime() const;

  friend bool operator==(const Moment&, const Moment&) = default;
};

// A moment's calendar fields in its own zone.
struct Civil {
  int64_t Year = 0;
  int Month = 1;       // 1 to 12
  int Day = 1;         // 1 to 31
  int Hour = 0;        // 0 to 23
  int Minute = 0;      // 0 to 59
  int Second = 0;      // 0 to 59
  int Nanosecond = 0;  // 0 to 999999999
  int Weekday = 0;     // 0 = Sunday
  int YearDay = 1;     // 1 to 366
};
Civil Split(const Moment& m);

// The moment of the given wall time in `loc`. Fields out of their range are
// carried into the next larger one, so month 13 is January of the next year
// and October 32 is November 1. A wall time that a zone change skips or
// repeats takes the zone in force just before the change.
Moment Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
            int64_t nanosecond, const Location& loc);

// A layout compiled once: its elements found, ready to format and parse.
// Any text is a valid layout (text without elements is copied as it is).
class Layout {
 public:
  // The empty layout: formats as the empty text.
  Layout() = default;
  explicit Layout(std::string_view layout);

  // The layout text as given.
  const std::string& String() const noexcept { return text_; }

  // Appends `m` in its own zone.
  void AppendFormat(std::string& out, const Moment& m) const;
  // Appends `t` shown in zone `z`.
  void AppendFormat(std::string& out, Time t, const Zone& z) const;
  std::string Format(const Moment& m) const;
  std::string Format(Time t, const Zone& z) const;

  // Reads `value`. A zone offset in the value wins; a zone abbreviation is
  // looked up in `loc` (unknown ones give a zone of that name at offset 0,
  // "GMT+3" and the like at their offset); a value without either is a wall
  // time in `loc`. Missing fields default to year 0, January, day 1, 00:00.
  // On failure the error reads like Go's: `parsing time "x" as "2006":
  // cannot parse "x" as "2006"`, `parsing time "25:00": hour out of range`,
  // `parsing time "1:00 x": extra text: " x"`.
  Result<Moment> ParseInLocation(std::string_view value, const Location& loc) const;
  // ParseInLocation in UTC.
  Result<Moment> Parse(std::string_view value) const { return ParseInLocation(value, UTC()); }

 private:
  void appendFormat(std::string& out, int64_t unix, int32_t nanos, const Zone& zone) const;

  // One element with the literal text before it (offsets into text_).
  struct Chunk {
    uint32_t prefixBegin = 0;
    uint32_t prefixLen = 0;
    uint32_t elemBegin = 0;
    uint32_t elemLen = 0;
    uint8_t kind = 0;    // 0: none (the trailing literal)
    uint8_t digits = 0;  // fraction digits
    char sep = '.';      // fraction separator
  };

  std::string text_;
  std::vector<Chunk> chunks_;
};

// One-shot forms of the Layout operations (compile the layout each call).
std::string Format(Time t, const Zone& z, std::string_view layout);
void AppendFormat(std::string& out, Time t, const Zone& z, std::string_view layout);
Result<Moment> Parse(std::string_view layout, std::string_view value);
Result<Moment> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);

// Common layouts.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace quorvand::core::timefmt
