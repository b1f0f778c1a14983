// The timestamp finder of the repeat key: finds the line's own timestamp
// (at its start, or among its first 64 bytes where the words before it are
// the kind that precede a line's own time) so that the repeat key can leave
// it out, and tells whether it lies within 60 s of the event's time under
// any time-zone offset of whole quarter hours.
//
// Pure functions over read-only word lists built once; every read checks
// the message length first.
#pragma once

#include <cstdint>
#include <string_view>

#include "pipeline/field_map.h"

namespace quorvand::pipeline::pipes::repeat {

// One recognized timestamp.
struct stamp {
  // What is cut: [start, end).
  int64_t start = 0, end = 0;
  // An epoch number: an absolute instant.
  bool abs = false;
  int64_t epochMs = 0;
  // The written date, 0 where the shape has none.
  int64_t year = 0;
  int month = 0, day = 0;
  // The written time of day, fraction included.
  int64_t msOfDay = 0;
  // The shape states its offset from UTC (east positive).
  bool zoned = false;
  int64_t zoneMs = 0;

  // Within 60 s of the event time `t`.
  bool near(Time t) const;
};

// A timestamp in its own place in `m`; fills `s`.
bool findStamp(std::string_view m, stamp& s);

// The range of `m` to cut: its own timestamp near `t`.
struct Cut {
  bool found = false;
  int64_t start = 0, end = 0;
};
Cut ownTimestamp(std::string_view m, Time t);

// Bit i set: m[i] is a digit that starts a number (i < 64).
uint64_t numberStarts(std::string_view m);
// Whether a word may stand before a line's own timestamp: a level word
// (brackets, parentheses, commas and colons trimmed), dashes, a syslog
// priority or an IP address.
bool prefixWord(std::string_view w);

}  // namespace quorvand::pipeline::pipes::repeat
