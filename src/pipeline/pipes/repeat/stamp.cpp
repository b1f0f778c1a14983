/*
 * Parses a message's leading bytes into a stamp, then compares that stamp with the event's time to
 * decide which byte range can be cut. findStamp first tries the shapes that must begin the
 * message, then visits the number starts given by numberStarts and lets Msg::anywhere try the
 * dated and epoch shapes there. A dated shape must also pass ownPlace, which judges the text
 * before it by time keys and prefixWord; an epoch number has checked its own key. stamp::near does
 * the calendar arithmetic and relies on the markers the parsers leave: day 0 for a bare clock,
 * year 0 for a date without a year.
 */
#include "pipeline/pipes/repeat/stamp.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unordered_set>

namespace quorvand::pipeline::pipes::repeat {
namespace {

constexpr int64_t kSlackMs = 60000;
constexpr int64_t kQuarterMs = 900000;
// 183 days: beyond this distance a date without a year is moved to the neighbouring year.
constexpr int64_t kHalfYearMs = 15811200000;
// 14 hours plus the 60 s slack, in step with the largest hour numericZone accepts.
constexpr int64_t kMaxOffsetMs = 50460000;
constexpr int64_t kDayMs = 86400000;
// At most 64, since numberStarts keeps one bit per byte in a 64-bit mask.
constexpr size_t kNear = 64;

// The level words; built once, only read afterwards.
const std::unordered_set<std::string_view>& severities() {
  static const std::unordered_set<std::string_view> s = {
      "T",    "D",      "I",    "N",       "W",        "E",     "C",     "F",     "V",
      "TRACE", "DEBUG", "DBG",  "INFO",    "NOTICE",   "WARN",  "WARNING", "ERROR", "ERR",
      "CRIT", "CRITICAL", "ALERT", "EMERG", "FATAL", "PANIC", "SEVERE"};
  return s;
}

// Each key carries its own delimiter, because ownPlace compares it with the very end of the text
// before the stamp. The quoted keys delimit themselves; the bare ones also need a word boundary in
// front.
constexpr std::array<std::string_view, 11> kTimeKeys = {"\"ts\":", "\"t\":",        "\"@t\":",      "\"time\":",
                                                        "\"timestamp\":", "\"@timestamp\":", "\"$date\":", "ts=",
                                                        "t=",     "time=",       "timestamp="};
// Without the colon, because epoch steps back over the colon and the spaces around it before it
// compares.
constexpr std::array<std::string_view, 4> kEpochKeys = {"\"ts\"", "\"time\"", "\"timestamp\"", "\"@timestamp\""};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The reads of one message: every access checks the length.
struct Msg {
  std::string_view m;
  int64_t n;

  explicit Msg(std::string_view s) : m(s), n(static_cast<int64_t>(s.size())) {}
  // A zero byte stands for out of range; use is or has where a real zero byte must be told apart.
  char at(int64_t p) const { return p >= 0 && p < n ? m[static_cast<size_t>(p)] : '\0'; }
  bool has(int64_t p) const { return p >= 0 && p < n; }
  bool digit(int64_t p) const { return has(p) && isDigit(m[static_cast<size_t>(p)]); }
  bool is(int64_t p, char c) const { return has(p) && m[static_cast<size_t>(p)] == c; }
  // k digits at p as a number, or -1.
  int64_t num(int64_t p, int k) const {
    int64_t v = 0;
    for (int j = 0; j < k; ++j) {
      if (!digit(p + j)) return -1;
      v = v * 10 + (m[static_cast<size_t>(p + j)] - '0');
    }
    return v;
  }
  // The month (1 to 12) named at p, or 0.
  int month(int64_t p) const {
    // This check also keeps substr from throwing on a start past the end.
    if (p + 3 > n) return 0;
    std::string_view w = m.substr(static_cast<size_t>(p), 3);
    for (size_t k = 0; k < kMonths.size(); ++k) {
      if (w == kMonths[k]) return static_cast<int>(k) + 1;
    }
    return 0;
  }
  bool weekday(int64_t p) const {
    if (p + 3 > n) return false;
    std::string_view w = m.substr(static_cast<size_t>(p), 3);
    for (auto d : kWeekdays) {
      if (w == d) return true;
    }
    return false;
  }

  // A comma is also ordinary punctuation, so it opens a fraction only before exactly three digits
  // that end the text or meet a listed delimiter. "12:00:00,123 x" has a fraction; in "12:00:00,5
  // x" the clock ends before the comma.
  bool commaFraction(int64_t p) const {
    if (!is(p, ',') || num(p + 1, 3) < 0) return false;
    if (p + 4 == n) return true;
    switch (at(p + 4)) {
      case '\t':
      case ' ':
      case '+':
      case '-':
      case 'Z':
      case ']':
      case 'z':
        return true;
      default:
        return false;
    }
  }

  // A time of day at p: its milliseconds and end.
  bool clock(int64_t p, int64_t& ms, int64_t& end) const {
    const int64_t hh = num(p, 2), mm = num(p + 3, 2), ss = num(p + 6, 2);
    if (hh < 0 || mm < 0 || ss < 0 || !is(p + 2, ':') || !is(p + 5, ':')) return false;
    // Second 60 is allowed for leap seconds.
    if (hh > 23 || mm > 59 || ss > 60) return false;
    // A third digit means this was not a seconds field, as in "12:34:567". The outputs are still
    // untouched here.
    if (digit(p + 8)) return false;
    ms = hh * 3600000 + mm * 60000 + ss * 1000;
    end = p + 8;
    if ((is(p + 8, '.') && digit(p + 9)) || commaFraction(p + 8)) {
      // The scale runs 100, 10, 1, 0, so digits past the third add nothing but are still consumed:
      // ".123456" gives 123 ms and the whole fraction lies within the range to cut.
      int64_t q = p + 9, scale = 100;
      while (digit(q)) {
        ms += scale * (m[static_cast<size_t>(q)] - '0');
        scale /= 10;
        ++q;
      }
      end = q;
    }
    return true;
  }

  // Reads a day padded with a space (" 5"), of two digits ("05") or of one digit before a space
  // ("5 "). next is the place after the day, where the callers require a space, which is what
  // turns down " 15".
  bool dayOfMonth(int64_t p, int& day, int64_t& next) const {
    if (is(p, ' ')) {
      int64_t d = num(p + 1, 1);
      if (d < 1) return false;
      day = static_cast<int>(d);
      next = p + 2;
      return true;
    }
    if (int64_t d = num(p, 2); d >= 0) {
      if (d < 1 || d > 31) return false;
      day = static_cast<int>(d);
      next = p + 2;
      return true;
    }
    int64_t d = num(p, 1);
    if (d < 1 || !is(p + 1, ' ')) return false;
    day = static_cast<int>(d);
    next = p + 1;
    return true;
  }

  // Reads +hh:mm, +hhmm and, with hoursAlone, +hh: "-03:30" gives -12600000. end may be written
  // before a later check fails, so read the outputs only after true.
  bool numericZone(int64_t p, bool hoursAlone, int64_t& offset, int64_t& end) const {
    if (!is(p, '+') && !is(p, '-')) return false;
    const int64_t hh = num(p + 1, 2);
    if (hh < 0 || hh > 14) return false;
    int64_t mm = 0;
    if (is(p + 3, ':') && num(p + 4, 2) >= 0) {
      mm = num(p + 4, 2);
      end = p + 6;
    } else if (num(p + 3, 2) >= 0) {
      mm = num(p + 3, 2);
      end = p + 5;
    } else if (hoursAlone) {
      end = p + 3;
    } else {
      return false;
    }
    if (mm > 59 || digit(end)) return false;
    offset = hh * 3600000 + mm * 60000;
    if (is(p, '-')) offset = -offset;
    return true;
  }

  // The zone after a clock that ended at e; false when the shape fails.
  bool zone(int64_t e, stamp& s) const {
    s.end = e;
    if (e >= n) return true;
    const char c = at(e);
    int64_t off = 0, end = 0;
    // After a space the zone is optional and must have minutes, as a lone "+02" could be message
    // text. If none reads, the stamp ends at the clock.
    if (c == ' ') {
      if (numericZone(e + 1, false, off, end)) {
        s.zoned = true;
        s.zoneMs = off;
        s.end = end;
      }
      return true;
    }
    // A sign attached to the clock must be a full zone, or the whole shape is refused.
    if (c == '+' || c == '-') {
      if (!numericZone(e, true, off, end)) return false;
      s.zoned = true;
      s.zoneMs = off;
      s.end = end;
      return true;
    }
    if (c == 'Z' || c == 'z') {
      s.zoned = true;
      s.zoneMs = 0;
      s.end = e + 1;
    }
    return true;
  }

  // Relies on atStart having matched a weekday and a space, hence the fixed places 4 for the month
  // and 8 for the day.
  bool ctime(stamp& s) const {
    const int month = this->month(4);
    if (month == 0 || !is(7, ' ')) return false;
    int day = 0;
    int64_t p = 0, ms = 0, e = 0;
    if (!dayOfMonth(8, day, p) || !is(p, ' ')) return false;
    if (!clock(p + 1, ms, e) || e >= n || !is(e, ' ')) return false;
    int64_t letters = 0;
    while (letters < 5 && has(e + 1 + letters) && at(e + 1 + letters) >= 'A' && at(e + 1 + letters) <= 'Z') {
      ++letters;
    }
    int64_t yearAt = e + 1;
    bool zoned = false;
    if (letters > 0) {
      if (!is(e + 1 + letters, ' ')) return false;
      std::string_view word = m.substr(static_cast<size_t>(e + 1), static_cast<size_t>(letters));
      // Only these two words fix the offset, at zero. Another word of up to five capitals is
      // stepped over and leaves the stamp unzoned, so near allows for an unknown offset.
      zoned = word == "UTC" || word == "GMT";
      // Skips the space, the word and its space: in "Mon Jan  2 15:04:05 UTC 2006" e is 19,
      // letters is 3 and the year is at 24.
      yearAt = e + letters + 2;
    }
    const int64_t year = num(yearAt, 4);
    if (year <= 0 || digit(yearAt + 4)) return false;
    s = stamp{};
    s.start = 0;
    s.end = yearAt + 4;
    s.year = year;
    s.month = month;
    s.day = day;
    s.msOfDay = ms;
    s.zoned = zoned;
    return true;
  }

  bool atStart(stamp& s) const {
    // The shortest shape, a bare hh:mm:ss, takes eight bytes.
    if (n < 8) return false;
    int64_t ms = 0, end = 0;
    if (digit(0) && clock(0, ms, end)) {
      s = stamp{};
      s.start = 0;
      s.end = end;
      s.msOfDay = ms;
      return true;
    }
    const char c = at(0);
    // A level letter joined to month and day, as in "I0102 15:04:05.678". The cut starts at 1 so
    // that the letter stays in the key. "Feb" also begins with F, but fails the digit test and
    // goes on to the month names below.
    if (c == 'I' || c == 'W' || c == 'E' || c == 'F') {
      const int64_t month = num(1, 2), day = num(3, 2);
      if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && is(5, ' ') && clock(6, ms, end)) {
        s = stamp{};
        s.start = 1;
        s.end = end;
        s.month = static_cast<int>(month);
        s.day = static_cast<int>(day);
        s.msOfDay = ms;
        return true;
      }
    }
    if (int month = this->month(0); month != 0 && is(3, ' ')) {
      int day = 0;
      int64_t next = 0;
      if (dayOfMonth(4, day, next) && is(next, ' ') && clock(next + 1, ms, end)) {
        s = stamp{};
        s.start = 0;
        s.end = end;
        s.month = month;
        s.day = day;
        s.msOfDay = ms;
        return true;
      }
    }
    if (weekday(0) && is(3, ' ')) return ctime(s);
    return false;
  }

  // Year 0 is refused because it marks a missing year. The day is only held to 31 here; near
  // checks the month's real length. s may be partly filled on false.
  bool date(int64_t i, int64_t year, char sep, stamp& s, int64_t& clockEnd) const {
    if (year == 0 || !is(i + 7, sep)) return false;
    const int64_t month = num(i + 5, 2), day = num(i + 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    s = stamp{};
    s.start = i;
    s.year = year;
    s.month = static_cast<int>(month);
    s.day = static_cast<int>(day);
    return clockAfter(i, sep, s, clockEnd);
  }
  bool clockAfter(int64_t i, char sep, stamp& s, int64_t& clockEnd) const {
    const char c = at(i + 10);
    // The dashed form takes a space, T or t before the clock, the slashed form only a space.
    if (sep == '-' ? (c != ' ' && c != 'T' && c != 't') : c != ' ') return false;
    return clock(i + 11, s.msOfDay, clockEnd);
  }

  bool iso(int64_t i, int64_t year, stamp& s) const {
    int64_t e = 0;
    if (!date(i, year, '-', s, e)) return false;
    return zone(e, s);
  }
  bool slashDate(int64_t i, int64_t year, stamp& s) const {
    int64_t e = 0;
    if (!date(i, year, '/', s, e)) return false;
    s.end = e;
    return true;
  }

  bool accessLog(int64_t i, stamp& s) const {
    const int64_t day = num(i, 2);
    if (day < 1 || day > 31) return false;
    const int month = this->month(i + 3);
    if (month == 0 || !is(i + 6, '/')) return false;
    const int64_t year = num(i + 7, 4);
    if (year <= 0) return false;
    if (!is(i + 11, ':') && !is(i + 11, ' ')) return false;
    int64_t ms = 0, e = 0;
    if (!clock(i + 12, ms, e)) return false;
    s = stamp{};
    s.start = i;
    s.end = e;
    s.year = year;
    s.month = month;
    s.day = static_cast<int>(day);
    s.msOfDay = ms;
    int64_t off = 0, end = 0;
    // The zone is optional: without a readable one the stamp stays unzoned and ends at the clock.
    if (is(e, ' ') && numericZone(e + 1, false, off, end)) {
      s.zoned = true;
      s.zoneMs = off;
      s.end = end;
    }
    return true;
  }

  bool epoch(int64_t i, stamp& s) const {
    // Walks back from the number over spaces, the colon and more spaces to the key's closing
    // quote, so both "ts":N and "ts" : N are accepted.
    int64_t j = i - 1;
    while (is(j, ' ')) --j;
    if (!is(j, ':')) return false;
    --j;
    while (is(j, ' ')) --j;
    if (!is(j, '"')) return false;
    std::string_view head = m.substr(0, static_cast<size_t>(j + 1));
    bool keyed = false;
    for (auto k : kEpochKeys) keyed = keyed || head.ends_with(k);
    if (!keyed) return false;
    int64_t q = i;
    // Unsigned: 19 digits can pass what a signed 64-bit number holds.
    uint64_t digits = 0;
    while (digit(q)) {
      if (q - i == 19) return false;  // a 20th digit
      digits = digits * 10 + static_cast<uint64_t>(m[static_cast<size_t>(q)] - '0');
      ++q;
    }
    uint64_t whole = 0;  // milliseconds
    // The digit count picks the unit: 10 seconds, 13 milliseconds, 16 microseconds, 19
    // nanoseconds. 1700000000 becomes 1700000000000 ms.
    switch (q - i) {
      case 10:
        whole = digits * 1000;
        break;
      case 13:
        whole = digits;
        break;
      case 16:
        whole = digits / 1000;
        break;
      case 19:
        whole = digits / 1000000;
        break;
      default:
        return false;
    }
    // Past this, the time is not one that nanoseconds since 1970 can hold.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(INT64_MAX) / 1000000 - 1000;
    if (whole > kMaxMs) return false;
    int64_t ms = static_cast<int64_t>(whole);
    // Only seconds may have a fraction: 1700000000.25 adds 200 + 50 ms.
    if (q - i == 10 && is(q, '.') && digit(q + 1)) {
      int64_t scale = 100;
      ++q;
      while (digit(q)) {
        ms += scale * (m[static_cast<size_t>(q)] - '0');
        scale /= 10;
        ++q;
      }
    }
    // An exponent or a leftover dot means the digits read are not the whole number.
    if (is(q, 'e') || is(q, 'E') || is(q, '.')) return false;
    s = stamp{};
    s.start = i;
    s.end = q;
    s.abs = true;
    s.epochMs = ms;
    return true;
  }

  bool anywhere(int64_t i, stamp& s) const {
    if ((is(i + 4, '-') || is(i + 4, '/'))) {
      const int64_t year = num(i, 4);
      // Once four digits and a separator are seen, the dated shape's answer is final; the other
      // shapes are not tried at this place.
      if (year >= 0) return is(i + 4, '-') ? iso(i, year, s) : slashDate(i, year, s);
    }
    if (is(i + 2, '/') && accessLog(i, s)) return true;
    if (i > 0 && (is(i - 1, ':') || is(i - 1, ' '))) return epoch(i, s);
    return false;
  }

  bool ownPlace(int64_t i) const {
    int64_t j = i;
    // Steps over one opening quote or bracket, then spaces, so that head ends with the key or word
    // before the stamp.
    if (i > 0 && (is(i - 1, '"') || is(i - 1, '[') || is(i - 1, '('))) j = i - 1;
    while (j > 0 && is(j - 1, ' ')) --j;
    if (j == 0) return true;
    std::string_view head = m.substr(0, static_cast<size_t>(j));
    for (auto k : kTimeKeys) {
      if (!head.ends_with(k)) continue;
      if (k[0] == '"') return true;
      const size_t at = head.size() - k.size();
      // The bare key must start a word: "start=" ends with "t=" but is not that key.
      if (at == 0 || head[at - 1] == ' ') return true;
    }
    // With no key in front, every word before the stamp must pass prefixWord; one ordinary word
    // makes it part of the message text.
    size_t p = 0;
    while (p < head.size()) {
      if (head[p] == ' ') {
        ++p;
        continue;
      }
      size_t q = head.find(' ', p);
      if (q == std::string_view::npos) q = head.size();
      if (!prefixWord(head.substr(p, q - p))) return false;
      p = q;
    }
    return true;
  }
};

// Digits in angle brackets, optionally followed directly by more digits: "<34>" and "<34>1" pass,
// "<>" does not.
bool priority(std::string_view w) {
  if (w.size() < 3 || w[0] != '<') return false;
  size_t close = w.find('>');
  if (close == std::string_view::npos || close < 2) return false;
  for (size_t k = 1; k < close; ++k) {
    if (!isDigit(w[k])) return false;
  }
  for (size_t k = close + 1; k < w.size(); ++k) {
    if (!isDigit(w[k])) return false;
  }
  return true;
}

bool address(std::string_view w) {
  if (w.empty()) return false;
  int colons = 0, dots = 0;
  bool hex = false;
  for (size_t k = 0; k < w.size(); ++k) {
    const char c = w[k];
    if (c == ':') {
      ++colons;
    } else if (c == '.') {
      ++dots;
      if (k == 0 || k + 1 == w.size() || !isDigit(w[k - 1])) return false;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      hex = true;
    } else if (!isDigit(c)) {
      return false;
    }
  }
  if (colons == 0 && !hex && dots == 3) return true;
  return colons >= 2 && (dots == 0 || dots == 3);
}

// Rounds down where plain division rounds toward zero, so times before 1970 land in the right day:
// floorDiv(-1, kDayMs) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The signed distance from d to the nearest quarter hour, from -450000 up to but not including
// 450000. 7230000 (2 h 30 s) gives 30000, and so does -870000.
int64_t residue(int64_t d) {
  int64_t r = d % kQuarterMs;
  if (r >= kQuarterMs / 2) r -= kQuarterMs;
  if (r < -kQuarterMs / 2) r += kQuarterMs;
  return r;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// month must be 1 to 12, as it indexes the table.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the day
  // of the year. January and February thus belong to the year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t civilYear(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The inverse of daysFromCivil, year only: January and February go back to the following
  // calendar year. Day 0 gives 369 + 1600 + 1 = 1970.
  return yoe + era * 400 + (month <= 2);
}

}  // namespace

bool prefixWord(std::string_view w) {
  std::string_view t = w;
  auto trimmed = [](char c) { return c == '[' || c == ']' || c == '(' || c == ')' || c == ',' || c == ':'; };
  while (!t.empty() && trimmed(t.front())) t.remove_prefix(1);
  while (!t.empty() && trimmed(t.back())) t.remove_suffix(1);
  // Only the level test uses the trimmed word, so "[INFO]:" passes. The tests below need the word
  // as written, since trimming would take the leading colons off "::1".
  if (severities().contains(t)) return true;
  if (!w.empty() && w.find_first_not_of('-') == std::string_view::npos) return true;
  return priority(w) || address(w);
}

uint64_t numberStarts(std::string_view m) {
  // Without a branch per byte: the digits as bits, less those whose
  // predecessor is a digit too.
  uint64_t digits = 0;
  const size_t n = std::min(m.size(), kNear);
  for (size_t i = 0; i < n; ++i) {
    // The cast wraps characters below '0' to large values, so one comparison tests both ends of
    // the digit range.
    digits |= static_cast<uint64_t>(static_cast<unsigned char>(m[i] - '0') < 10) << i;
  }
  // For "a12 3" the digit bits are 1, 2 and 4; shifted they are 2, 3 and 5, which leaves 1 and 4.
  return digits & ~(digits << 1);
}

bool findStamp(std::string_view m, stamp& s) {
  const Msg msg(m);
  if (msg.atStart(s)) return true;
  // Clearing the lowest set bit each round visits the number starts from left to right; the mask
  // is never zero at the bit count below.
  for (uint64_t mask = numberStarts(m); mask != 0; mask &= mask - 1) {
    const auto i = static_cast<int64_t>(__builtin_ctzll(mask));
    // A fresh stamp for each place, because a failed parse may leave fields set.
    stamp c;
    if (!msg.anywhere(i, c)) continue;
    if (c.abs || msg.ownPlace(i)) {
      s = c;
      return true;
    }
    // The first shape that reads decides: if it is out of place, later ones are not tried, as they
    // would have the same foreign text before them.
    return false;
  }
  return false;
}

bool stamp::near(Time t) const {
  const int64_t tMs = floorDiv(t.time_since_epoch().count(), 1000000);
  if (abs) return std::llabs(epochMs - tMs) <= kSlackMs;
  // Only a clock was written, so the times of day are compared modulo a quarter hour. This also
  // handles midnight: 23:59:50 against 00:00:10 differs by 86380000, whose residue is -20000.
  if (day == 0) {
    const int64_t ofDay = tMs - floorDiv(tMs, kDayMs) * kDayMs;
    return std::llabs(residue(msOfDay - ofDay)) <= kSlackMs;
  }
  int64_t y = year != 0 ? year : civilYear(floorDiv(tMs, kDayMs));
  auto diff = [&](int64_t yy) { return daysFromCivil(yy, month, day) * kDayMs + msOfDay - tMs; };
  int64_t d = diff(y);
  if (year == 0) {
    // The event's year was assumed first. For an event on 1 January, a stamp of 31 December lies
    // almost a year ahead and is moved to the year before; the branch below does the reverse.
    if (d > kHalfYearMs) {
      --y;
      d = diff(y);
    } else if (d < -kHalfYearMs) {
      ++y;
      d = diff(y);
    }
  }
  // Must follow the choice of year, since 29 February depends on it.
  if (day > daysIn(month, y)) return false;
  // Written time less its offset is UTC: 15:00 at +02:00 against an event at 13:00 UTC gives
  // 7200000 - 7200000 = 0.
  if (zoned) return std::llabs(d - zoneMs) <= kSlackMs;
  // Without a stated zone the difference must be a possible offset, and then lie within the slack
  // of a whole quarter hour.
  if (std::llabs(d) > kMaxOffsetMs) return false;
  return std::llabs(residue(d)) <= kSlackMs;
}

Cut ownTimestamp(std::string_view m, Time t) {
  stamp s;
  // Only the stamp findStamp settled on is judged; if it is far from t, nothing is cut and no
  // other is sought.
  if (!findStamp(m, s) || !s.near(t)) return {};
  return Cut{true, s.start, s.end};
}

}  // namespace quorvand::pipeline::pipes::repeat
