/*
 * Formats and parses times by a layout that shows a sample date, such as "2006-01-02 15:04". The
 * Layout constructor runs nextChunk over the text once and keeps a list of chunks, each a literal
 * prefix and the element after it. Formatting splits the moment into calendar fields and writes
 * chunk after chunk; parsing eats the input from the front by the same chunks, then checks the
 * date and picks the zone. Both directions count days from 1970-01-01 through daysFromCivil and
 * civilFromDays. Zone offsets are the seconds to add to UTC to get the wall time.
 */
#include "core/timefmt/timefmt.h"

#include <array>
#include <limits>

namespace quorvand::core::timefmt {
namespace {

// The sample beside each value is the spelling nextChunk looks for in a layout. Layout stores the
// value in its chunks, and the formatter and the parser each switch on it, so a new element needs
// a case in nextChunk and in both switches.
enum Kind : uint8_t {
  kNone = 0,
  kLongMonth,             // January
  kMonth,                 // Jan
  kNumMonth,              // 1
  kZeroMonth,             // 01
  kLongWeekDay,           // Monday
  kWeekDay,               // Mon
  kDay,                   // 2
  kUnderDay,              // _2
  kZeroDay,               // 02
  kUnderYearDay,          // __2
  kZeroYearDay,           // 002
  kHour,                  // 15
  kHour12,                // 3
  kZeroHour12,            // 03
  kMinute,                // 4
  kZeroMinute,            // 04
  kSecond,                // 5
  kZeroSecond,            // 05
  kLongYear,              // 2006
  kYear,                  // 06
  kPM,                    // PM
  kpm,                    // pm
  kTZ,                    // MST
  kISO8601TZ,             // Z0700
  kISO8601SecondsTZ,      // Z070000
  kISO8601ShortTZ,        // Z07
  kISO8601ColonTZ,        // Z07:00
  kISO8601ColonSecondsTZ, // Z07:00:00
  kNumTZ,                 // -0700
  kNumSecondsTz,          // -070000
  kNumShortTZ,            // -07
  kNumColonTZ,            // -07:00
  kNumColonSecondsTZ,     // -07:00:00
  kFracSecond0,           // .0, .00, ... ,000
  kFracSecond9,           // .9, .99, ... ,999
};

// January comes first, so a month from 1 to 12 is looked up at Month - 1, and the index from
// lookupName needs 1 added.
constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int64_t kSecondsPerDay = 86400;

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool startsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// One element found in a layout.
struct Found {
  size_t begin = 0;  // where the element starts (end of the literal prefix)
  size_t len = 0;    // its length
  Kind kind = kNone;
  uint8_t digits = 0;
  char sep = '.';
};

// Finds the first element at or after `from`; kind kNone when there is none.
Found nextChunk(std::string_view layout, size_t from) {
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  auto found = [](size_t i, size_t n, Kind k) { return Found{i, n, k, 0, '.'}; };
  // Within a case the longer spelling wins over the shorter one it starts with, or "January" would
  // be taken as "Jan" and "uary" left as literal text. A character that starts no element is
  // skipped and so ends up in the literal prefix of the next one.
  for (size_t i = from; i < layout.size(); ++i) {
    char c = layout[i];
    switch (c) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return found(i, 7, kLongMonth);
          // A lower-case letter after "Jan" means an ordinary word such as "Janet", which stays
          // literal.
          if (!startsWithLowerCase(layout.substr(i + 3))) return found(i, 3, kMonth);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return found(i, 6, kLongWeekDay);
          if (!startsWithLowerCase(layout.substr(i + 3))) return found(i, 3, kWeekDay);
        }
        if (at(i, "MST")) return found(i, 3, kTZ);
        break;
      case '0':
        // 01 to 06 are told apart by their second digit, which indexes the table: "05" gives entry
        // 4, kZeroSecond. "002" can't come this way, as its second character is 0.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Kind zeroKinds[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return found(i, 2, zeroKinds[layout[i + 1] - '1']);
        }
        if (at(i, "002")) return found(i, 3, kZeroYearDay);
        break;
      case '1':
        if (at(i, "15")) return found(i, 2, kHour);
        return found(i, 1, kNumMonth);
      case '2':
        if (at(i, "2006")) return found(i, 4, kLongYear);
        return found(i, 1, kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(i + 1, "2006")) return found(i + 1, 4, kLongYear);
          return found(i, 2, kUnderDay);
        }
        if (at(i, "__2")) return found(i, 3, kUnderYearDay);
        break;
      case '3':
        return found(i, 1, kHour12);
      case '4':
        return found(i, 1, kMinute);
      case '5':
        return found(i, 1, kSecond);
      case 'P':
        if (at(i, "PM")) return found(i, 2, kPM);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, 2, kpm);
        break;
      case '-':
        // The spellings overlap: "-07" begins all the others, and "-0700" begins "-070000", so the
        // order of these tests decides the kind. The Z forms below follow the same order.
        if (at(i, "-070000")) return found(i, 7, kNumSecondsTz);
        if (at(i, "-07:00:00")) return found(i, 9, kNumColonSecondsTZ);
        if (at(i, "-0700")) return found(i, 5, kNumTZ);
        if (at(i, "-07:00")) return found(i, 6, kNumColonTZ);
        if (at(i, "-07")) return found(i, 3, kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(i, 7, kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return found(i, 9, kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return found(i, 5, kISO8601TZ);
        if (at(i, "Z07:00")) return found(i, 6, kISO8601ColonTZ);
        if (at(i, "Z07")) return found(i, 3, kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fraction when the run of digits ends here.
          if (!isDigitAt(layout, j)) {
            size_t n = j - (i + 1);
            return Found{i, j - i, ch == '0' ? kFracSecond0 : kFracSecond9,
                         static_cast<uint8_t>(n > 255 ? 255 : n), c};
          }
        }
        break;
      default:
        break;
    }
  }
  return Found{layout.size(), 0, kNone, 0, '.'};
}

// ---- calendar -------------------------------------------------------------

int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
  // differ: -1 / 86400 is 0, and the result is -1. Times before 1970 need this to land on the day
  // before.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from 1 March, which puts the leap day at the end of the year and lets one
  // formula give the month lengths. 400 years have 146097 days, and 719468 days lie between
  // 0000-03-01 and 1970-01-01. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and
  // doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // March is month 0 here and January is 10. The division by 5 gives the days before that month: 0
  // for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Undoes daysFromCivil step by step, again with years that start in March. Day 0 becomes 719468,
  // which is era 4 and doe 135080; that gives yoe 369, doy 306 and mp 10, so 1 January, and the
  // year goes up by one to 1970 because the month is January or February.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return days[month - 1];
}

// Days before the first of each month in a year that is not a leap year.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Carries lo into hi so that 0 <= lo < base.
void norm(int64_t& hi, int64_t& lo, int64_t base) {
  // Rounds up to the number of whole bases to borrow: with base 60, a lo of -1 borrows 1 and
  // becomes 59, and -60 also borrows 1 and becomes 0. A lo of 125 carries 2 and leaves 5.
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// Seconds since the epoch of a wall time read as UTC; fields normalised.
int64_t wallSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                    int64_t& nanos) {
  int64_t m = month - 1;
  norm(year, m, 12);
  // The smallest unit goes first, as each carry must reach the next unit before that one is
  // normalised itself. nanos is the caller's variable and comes back within one second.
  norm(second, nanos, 1000000000);
  norm(minute, second, 60);
  norm(hour, minute, 60);
  norm(day, hour, 24);
  // The day needs no norm: counted from the first of the month, day 0 is the last day of the month
  // before, and day 32 of January is 1 February.
  int64_t days = daysFromCivil(year, m + 1, 1) + (day - 1);
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// ---- formatting -----------------------------------------------------------

// Appends x in decimal, zero-padded to `width` digits; negative numbers get
// a "-" before the padding.
void appendInt(std::string& out, int64_t x, int width) {
  uint64_t u;
  if (x < 0) {
    out.push_back('-');
    // Negating as unsigned keeps the smallest int64_t, which has no positive counterpart, from
    // overflowing.
    u = static_cast<uint64_t>(0) - static_cast<uint64_t>(x);
  } else {
    u = static_cast<uint64_t>(x);
  }
  // Digits are written from the end backwards. 24 bytes hold the 20 digits of the largest
  // uint64_t; width may not go past 24.
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (end - p < width) *--p = '0';
  out.append(p, static_cast<size_t>(end - p));
}

void appendNano(std::string& out, int nanos, Kind kind, int digits, char sep) {
  bool trim = kind == kFracSecond9;
  if (digits > 9) digits = 9;
  if (trim && (digits == 0 || nanos == 0)) return;
  size_t start = out.size();
  out.push_back(sep);
  // All nine digits are written and then cut to the wanted number, so the fraction is truncated,
  // not rounded. 120 ms shows as ".120" for .000 and as ".12" for .999.
  appendInt(out, nanos, 9);
  out.resize(start + 1 + static_cast<size_t>(digits));
  if (trim) {
    while (out.size() > start && out.back() == '0') out.pop_back();
    // The digits left after the cut can all be zeros, as with 500 ns under .999; then the
    // separator goes too.
    if (out.size() > start && out.back() == sep) out.pop_back();
  }
}

bool isISOZone(Kind k) {
  return k == kISO8601TZ || k == kISO8601ColonTZ || k == kISO8601SecondsTZ || k == kISO8601ShortTZ ||
         k == kISO8601ColonSecondsTZ;
}

void appendZone(std::string& out, Kind k, int offset) {
  if (offset == 0 && isISOZone(k)) {
    out.push_back('Z');
    return;
  }
  // 19800 gives 330 minutes and so +05:30 for -07:00; -34200 gives -570 and so -0930 for -0700.
  int zone = offset / 60;  // minutes
  int absOffset = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    absOffset = -absOffset;
  } else {
    out.push_back('+');
  }
  appendInt(out, zone / 60, 2);
  if (k == kISO8601ColonTZ || k == kNumColonTZ || k == kISO8601ColonSecondsTZ || k == kNumColonSecondsTZ)
    out.push_back(':');
  if (k != kNumShortTZ && k != kISO8601ShortTZ) appendInt(out, zone % 60, 2);
  if (k == kISO8601SecondsTZ || k == kNumSecondsTz || k == kNumColonSecondsTZ || k == kISO8601ColonSecondsTZ) {
    if (k == kNumColonSecondsTZ || k == kISO8601ColonSecondsTZ) out.push_back(':');
    appendInt(out, absOffset % 60, 2);
  }
}

// ---- parsing --------------------------------------------------------------

// The quoting of parse errors: double quotes, `"` and `\` backslashed,
// control and non-ASCII bytes as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

core::Error parseError(std::string_view layout, std::string_view value, std::string_view layoutElem,
                       std::string_view valueElem, std::string_view message) {
  // With no message the error names the element and the input it failed on; otherwise the message,
  // which brings its own ": ", follows the quoted input and the layout is not shown.
  if (message.empty()) {
    return core::Error("parsing time " + timeQuote(value) + " as " + timeQuote(layout) + ": cannot parse " +
                       timeQuote(valueElem) + " as " + timeQuote(layoutElem));
  }
  return core::Error("parsing time " + timeQuote(value) + std::string(message));
}

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Consumes `prefix` from the front of `value`; a blank in the prefix
// matches any run of blanks. False when the value does not match.
bool skip(std::string_view& value, std::string_view prefix) {
  // value is shortened as it matches, also when the result is false, so the caller's error quotes
  // the rest from the point that failed.
  while (!prefix.empty()) {
    if (prefix.front() == ' ') {
      // A run of blanks in the prefix needs at least one blank in the value, unless the value has
      // ended.
      if (!value.empty() && value.front() != ' ') return false;
      prefix = cutSpace(prefix);
      value = cutSpace(value);
      continue;
    }
    if (value.empty() || value.front() != prefix.front()) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Leading decimal digits; false on overflow or when there are none.
bool leadingInt(std::string_view s, int64_t& x, std::string_view& rest) {
  // With no digit at the front x becomes 0 and rest is the whole of s; parseSignedOffset tells
  // that case by the size of rest.
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (static_cast<uint64_t>(1) << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (static_cast<uint64_t>(1) << 63)) return false;
  }
  x = static_cast<int64_t>(v);
  rest = s.substr(i);
  return true;
}

// A whole text as a decimal integer with an optional sign.
bool atoi(std::string_view s, int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view rest;
  int64_t q = 0;
  if (!leadingInt(s, q, rest) || !rest.empty()) return false;
  x = neg ? -q : q;
  return true;
}

// One or two digits (exactly two when `fixed`).
bool getnum(std::string_view& s, bool fixed, int64_t& n) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when `fixed`).
bool getnum3(std::string_view& s, bool fixed, int64_t& n) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < 3 && isDigitAt(s, i); ++i) v = v * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  n = v;
  s.remove_prefix(i);
  return true;
}

// Case-free match of ASCII letters.
bool matchFold(std::string_view a, std::string_view b) {
  // b must be at least as long as a; lookupName cuts its text to the name's length first.
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c1 = static_cast<unsigned char>(a[i]);
    unsigned char c2 = static_cast<unsigned char>(b[i]);
    if (c1 != c2) {
      // Setting this bit turns an ASCII capital into its small letter. It also makes pairs such as
      // "[" and "{" equal, so the result must be a letter as well.
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

template <size_t N>
bool lookupName(const std::array<std::string_view, N>& table, std::string_view& value, int64_t& index) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view v = table[i];
    if (value.size() >= v.size() && matchFold(value.substr(0, v.size()), v)) {
      index = static_cast<int64_t>(i);
      value.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

bool commaOrPeriod(char c) { return c == '.' || c == ','; }

// Reads a fraction of `nbytes` bytes (separator included) into nanoseconds.
// `rangeErr` is set for a negative fraction.
bool parseNanoseconds(std::string_view value, size_t nbytes, int64_t& ns, std::string_view& rangeErr) {
  if (!commaOrPeriod(value[0])) return false;
  // One separator and nine digits are all that nanoseconds can show; further digits are dropped
  // here, and the caller steps over them.
  if (nbytes > 10) nbytes = 10;
  if (!atoi(value.substr(1, nbytes - 1), ns)) return false;
  if (ns < 0) {
    rangeErr = "fractional second";
    return true;
  }
  // Scales to nine digits: ".25" has nbytes 3, so 25 is multiplied by 10 seven times and gives
  // 250000000.
  for (size_t i = 0; i < 10 - nbytes; ++i) ns *= 10;
  return true;
}

// Length of a signed hour offset ("+3", "-12") at the front, 0 when there
// is none or it is past 12 hours.
size_t parseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  int64_t x = 0;
  std::string_view rest;
  if (!leadingInt(value.substr(1), x, rest) || rest.size() == value.size() - 1) return 0;
  if (x > 12) return 0;
  return value.size() - rest.size();
}

// Length of a zone abbreviation at the front of value; 0 when none.
size_t parseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two have a small letter inside, so the count of capitals below would miss them.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3 + parseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return parseSignedOffset(value);
  size_t upper = 0;
  // Counts as far as six, so that a run of six or more capitals is told from one of five and
  // refused.
  for (; upper < 6; ++upper) {
    if (upper >= value.size()) break;
    char c = value[upper];
    if (c < 'A' || c > 'Z') break;
  }
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Names of four or five letters must end in T, as "CEST" does; WITA is the exception.
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") return 4;
      return 0;
    case 5:
      if (value[4] == 'T') return 5;
      return 0;
    default:
      return 0;
  }
}

Civil split(int64_t unix, int32_t nanos, int offset) {
  Civil c;
  // Adding the offset gives the wall time as if it were UTC. floorDiv keeps secs from 0 to 86399
  // for times before 1970 too: -1 gives day -1 and 86399, which is 23:59:59 on 1969-12-31.
  int64_t local = unix + offset;
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  civilFromDays(days, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(secs / 3600);
  c.Minute = static_cast<int>(secs % 3600 / 60);
  c.Second = static_cast<int>(secs % 60);
  c.Nanosecond = nanos;
  // Day 0 gives 4, Thursday. The remainder keeps the sign, so day -5 gives -1, which becomes 6,
  // Saturday.
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.Weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.YearDay = static_cast<int>(days - daysFromCivil(c.Year, 1, 1) + 1);
  return c;
}

Moment momentIn(int64_t unix, int64_t nanos, const Location& loc) {
  return Moment{unix, static_cast<int32_t>(nanos), loc.Lookup(unix)};
}

}  // namespace

// ---- zones and moments ----------------------------------------------------------

Zone UTCZone() { return Zone{0, "UTC"}; }

const Location& UTC() {
  static const FixedZone utc("UTC", 0);
  return utc;
}

std::optional<int> Location::LookupName(std::string_view name, int64_t unix) const {
  // A zone of that name in force at the wall time: the common case, found
  // with two lookups.
  auto inForce = [&](const Zone& z) -> std::optional<int> {
    // unix is a wall time read as UTC, so z's offset is taken off to get the instant it would mean
    // under z. The name must hold at that instant as well, and the offset found there is returned.
    if (z.Name != name) return std::nullopt;
    Zone at = Lookup(unix - z.Offset);
    if (at.Name == name) return at.Offset;
    return std::nullopt;
  };
  // Near a zone change the zone at the wall time read as UTC can differ from the one at the true
  // instant, so the instant adjusted by the first offset is tried as well.
  Zone first = Lookup(unix);
  if (auto off = inForce(first)) return off;
  if (auto off = inForce(Lookup(unix - first.Offset))) return off;
  // Otherwise any zone of that name in force around that time of year.
  std::optional<int> any;
  // Steps outward one day at a time, the day before ahead of the day after, so a use of the name
  // near the date is found first. 183 days each way take in a year, and with it both summer and
  // winter time.
  for (int64_t day = 1; day <= 183; ++day) {
    for (int64_t sign : {-1, 1}) {
      Zone z = Lookup(unix + sign * day * kSecondsPerDay);
      if (z.Name != name) continue;
      if (auto off = inForce(z)) return off;
      // The first zone met with that name is kept as a fallback, for a wall time at which the name
      // is not in force, such as a summer-time name on a winter date.
      if (!any) any = z.Offset;
    }
  }
  return any;
}

Moment Moment::FromTime(Time t, Zone z) {
  int64_t ns = t.time_since_epoch().count();
  // Rounding down keeps Nanos from 0 to 999999999: -1 ns becomes second -1 and 999999999
  // nanoseconds.
  int64_t secs = floorDiv(ns, 1000000000);
  return Moment{secs, static_cast<int32_t>(ns - secs * 1000000000), std::move(z)};
}

Time Moment::ToTime() const {
  // The product can pass the range of int64_t, since Unix counts seconds and the result
  // nanoseconds; 128 bits hold it, and a result out of range becomes the earliest or latest Time.
  __int128 ns = static_cast<__int128>(Unix) * 1000000000 + Nanos;
  if (ns > std::numeric_limits<int64_t>::max()) return Time::max();
  if (ns < std::numeric_limits<int64_t>::min()) return Time::min();
  return Time(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

Civil Split(const Moment& m) { return split(m.Unix, m.Nanos, m.zone.Offset); }

Moment Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
            int64_t nanosecond, const Location& loc) {
  int64_t unix = wallSeconds(year, month, day, hour, minute, second, nanosecond);
  // The offset in force at the wall time read as UTC is right unless a zone
  // change lies between that instant and the true one; then the offset at
  // the adjusted instant is.
  int offset = loc.Lookup(unix).Offset;
  // For a wall time of 12:00 at offset 3600, the lookup is made again at 11:00 UTC, and the offset
  // found there is the one taken off.
  if (offset != 0) {
    int64_t utc = unix - offset;
    int again = loc.Lookup(utc).Offset;
    if (again != offset) offset = again;
    unix -= offset;
  }
  return momentIn(unix, nanosecond, loc);
}

// ---- Layout -------------------------------------------------------------------------

Layout::Layout(std::string_view layout) : text_(layout) {
  size_t pos = 0;
  while (true) {
    Found f = nextChunk(text_, pos);
    Chunk c;
    c.prefixBegin = static_cast<uint32_t>(pos);
    c.prefixLen = static_cast<uint32_t>(f.begin - pos);
    c.elemBegin = static_cast<uint32_t>(f.begin);
    c.elemLen = static_cast<uint32_t>(f.len);
    c.kind = f.kind;
    c.digits = f.digits;
    c.sep = f.sep;
    if (f.kind == kNone) {
      // A literal tail becomes a last chunk of kind kNone: "15:04h" gives kHour, then kZeroMinute
      // with prefix ":", then kNone with prefix "h". A layout that ends in an element gets no such
      // chunk, and an empty layout has no chunks at all.
      if (c.prefixLen != 0) chunks_.push_back(c);
      break;
    }
    chunks_.push_back(c);
    pos = f.begin + f.len;
  }
}

void Layout::AppendFormat(std::string& out, const Moment& m) const { appendFormat(out, m.Unix, m.Nanos, m.zone); }

void Layout::appendFormat(std::string& out, int64_t unix, int32_t nanos, const Zone& zone) const {
  if (chunks_.empty()) return;
  // Elements are seldom longer than their layout text; one growth at most.
  out.reserve(out.size() + text_.size() + zone.Name.size() + 16);
  Civil c = split(unix, nanos, zone.Offset);
  for (const Chunk& ch : chunks_) {
    if (ch.prefixLen != 0) out.append(text_, ch.prefixBegin, ch.prefixLen);
    switch (static_cast<Kind>(ch.kind)) {
      case kNone:
        break;
      case kYear:
        appendInt(out, (c.Year < 0 ? -c.Year : c.Year) % 100, 2);
        break;
      case kLongYear:
        // Four is the least width: year 33 shows as 0033, and year 12345 shows five digits.
        appendInt(out, c.Year, 4);
        break;
      case kMonth:
        out.append(kShortMonthNames[c.Month - 1]);
        break;
      case kLongMonth:
        out.append(kLongMonthNames[c.Month - 1]);
        break;
      case kNumMonth:
        appendInt(out, c.Month, 0);
        break;
      case kZeroMonth:
        appendInt(out, c.Month, 2);
        break;
      case kWeekDay:
        out.append(kShortDayNames[c.Weekday]);
        break;
      case kLongWeekDay:
        out.append(kLongDayNames[c.Weekday]);
        break;
      case kDay:
        appendInt(out, c.Day, 0);
        break;
      case kUnderDay:
        // appendInt pads with zeros only, so the blank is put in here; kUnderYearDay does the same
        // with up to two.
        if (c.Day < 10) out.push_back(' ');
        appendInt(out, c.Day, 0);
        break;
      case kZeroDay:
        appendInt(out, c.Day, 2);
        break;
      case kUnderYearDay:
        if (c.YearDay < 100) {
          out.push_back(' ');
          if (c.YearDay < 10) out.push_back(' ');
        }
        appendInt(out, c.YearDay, 0);
        break;
      case kZeroYearDay:
        appendInt(out, c.YearDay, 3);
        break;
      case kHour:
        appendInt(out, c.Hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        int hr = c.Hour % 12;
        if (hr == 0) hr = 12;  // noon is 12PM, midnight 12AM
        appendInt(out, hr, ch.kind == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        appendInt(out, c.Minute, 0);
        break;
      case kZeroMinute:
        appendInt(out, c.Minute, 2);
        break;
      case kSecond:
        appendInt(out, c.Second, 0);
        break;
      case kZeroSecond:
        appendInt(out, c.Second, 2);
        break;
      case kPM:
        out.append(c.Hour >= 12 ? "PM" : "AM");
        break;
      case kpm:
        out.append(c.Hour >= 12 ? "pm" : "am");
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ:
        appendZone(out, static_cast<Kind>(ch.kind), zone.Offset);
        break;
      case kTZ:
        if (!zone.Name.empty()) {
          out.append(zone.Name);
          break;
        }
        {
          // No name known: show the offset as -0700 does.
          int minutes = zone.Offset / 60;
          if (minutes < 0) {
            out.push_back('-');
            minutes = -minutes;
          } else {
            out.push_back('+');
          }
          appendInt(out, minutes / 60, 2);
          appendInt(out, minutes % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        appendNano(out, nanos, static_cast<Kind>(ch.kind), ch.digits, ch.sep);
        break;
    }
  }
}

void Layout::AppendFormat(std::string& out, Time t, const Zone& z) const {
  // The same split as in Moment::FromTime, done here without a Moment and so without a copy of the
  // zone.
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = floorDiv(ns, 1000000000);
  appendFormat(out, secs, static_cast<int32_t>(ns - secs * 1000000000), z);
}

std::string Layout::Format(const Moment& m) const {
  std::string out;
  AppendFormat(out, m);
  return out;
}

std::string Layout::Format(Time t, const Zone& z) const {
  std::string out;
  AppendFormat(out, t, z);
  return out;
}

Result<Moment> Layout::ParseInLocation(std::string_view input, const Location& loc) const {
  const std::string_view layout = text_;
  std::string_view value = input;
  std::string_view rangeErr;
  bool amSet = false;
  bool pmSet = false;

  int64_t year = 0;
  // -1 means the element was not in the input, which the checks after the loop tell from a value
  // that was read; year, hour and the smaller fields are simply 0 when left out.
  int64_t month = -1;
  int64_t day = -1;
  int64_t yday = -1;
  int64_t hour = 0;
  int64_t min = 0;
  int64_t sec = 0;
  int64_t nsec = 0;
  // utc, zoneOffset and zoneName record what the input says of its zone. After the loop they are
  // tried in that order, and loc's own rules serve when none is set.
  bool utc = false;
  std::optional<int> zoneOffset;
  std::string_view zoneName;

  for (size_t ci = 0; ci <= chunks_.size(); ++ci) {
    // The final pseudo-chunk checks that nothing is left.
    if (ci == chunks_.size()) {
      if (!value.empty()) return std::unexpected(parseError(layout, input, "", value, ": extra text: " + timeQuote(value)));
      break;
    }
    const Chunk& ch = chunks_[ci];
    std::string_view prefix = layout.substr(ch.prefixBegin, ch.prefixLen);
    std::string_view stdstr = layout.substr(ch.elemBegin, ch.elemLen);
    if (!skip(value, prefix)) return std::unexpected(parseError(layout, input, prefix, value, ""));
    Kind kind = static_cast<Kind>(ch.kind);
    if (kind == kNone) {
      if (!value.empty())
        return std::unexpected(parseError(layout, input, "", value, ": extra text: " + timeQuote(value)));
      break;
    }
    // Cases may shorten value before they fail, so this copy is what the error quotes.
    std::string_view hold = value;
    bool ok = true;
    switch (kind) {
      case kNone:
        break;
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        ok = atoi(p, year);
        // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
        if (ok) year += year >= 69 ? 1900 : 2000;
        break;
      }
      case kLongYear: {
        // atoi takes a sign, so the first character is checked to be a digit, and "-123" is
        // refused.
        if (value.size() < 4 || !isDigitAt(value, 0)) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 4);
        value.remove_prefix(4);
        ok = atoi(p, year);
        break;
      }
      case kMonth:
        ok = lookupName(kShortMonthNames, value, month);
        // lookupName counts from 0 and months from 1. After a failed lookup month is not used, as
        // ok ends the parse below.
        ++month;
        break;
      case kLongMonth:
        ok = lookupName(kLongMonthNames, value, month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = getnum(value, kind == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case kWeekDay: {
        int64_t ignored = 0;
        ok = lookupName(kShortDayNames, value, ignored);
        break;
      }
      case kLongWeekDay: {
        int64_t ignored = 0;
        ok = lookupName(kLongDayNames, value, ignored);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (kind == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getnum(value, kind == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i)
          if (kind == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getnum3(value, kind == kZeroYearDay, yday);
        break;
      case kHour:
        ok = getnum(value, false, hour);
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = getnum(value, kind == kZeroHour12, hour);
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = getnum(value, kind == kZeroMinute, min);
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = getnum(value, kind == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction in the value that the layout does not ask for is read
        // all the same, unless a fraction element follows in the layout.
        if (value.size() >= 2 && commaOrPeriod(value[0]) && isDigitAt(value, 1)) {
          Kind next = ci + 1 < chunks_.size() ? static_cast<Kind>(chunks_[ci + 1].kind) : kNone;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && isDigitAt(value, n)) ++n;
          // With the layout "15:04:05", the input "10:20:30.25" gives 250000000 nanoseconds.
          ok = parseNanoseconds(value, n, nsec, rangeErr);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (kind == kPM ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (kind == kPM ? "AM" : "am")) {
          amSet = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        if (isISOZone(kind) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        std::string_view sign, hh, mm, ss;
        // Each form first checks the length and the colons it needs, so the cuts at fixed places
        // stay inside value. Parts the form does not have are set to "00", which lets all forms
        // share the number reading below.
        if (kind == kISO8601ColonTZ || kind == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = "00";
          value.remove_prefix(6);
        } else if (kind == kNumShortTZ || kind == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", ss = "00";
          value.remove_prefix(3);
        } else if (kind == kISO8601ColonSecondsTZ || kind == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (kind == kISO8601SecondsTZ || kind == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = "00";
          value.remove_prefix(5);
        }
        int64_t h = 0, m = 0, s = 0;
        ok = getnum(hh, true, h) && getnum(mm, true, m) && getnum(ss, true, s);
        // People do write offsets of 24 hours or 60 minutes.
        if (h > 24) rangeErr = "time zone offset hour";
        if (m > 60) rangeErr = "time zone offset minute";
        if (s > 60) rangeErr = "time zone offset second";
        int off = static_cast<int>((h * 60 + m) * 60 + s);
        if (sign[0] == '-') {
          off = -off;
        } else if (sign[0] != '+') {
          ok = false;
        }
        if (ok) zoneOffset = off;
        break;
      }
      case kTZ: {
        // Tested first because parseTimeZone would take "UTC" as an ordinary three-letter name, to
        // be looked up in loc.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = parseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zoneName = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // Exactly as many digits as the layout has.
        size_t ndigit = 1 + static_cast<size_t>(ch.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = parseNanoseconds(value, ndigit, nsec, rangeErr);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || !commaOrPeriod(value[0]) || !isDigitAt(value, 1)) break;  // omitted
        // Any number of digits, even more than the layout shows.
        size_t i = 0;
        while (i + 1 < value.size() && isDigitAt(value, i + 1)) ++i;
        ok = parseNanoseconds(value, 1 + i, nsec, rangeErr);
        value.remove_prefix(1 + i);
        break;
      }
    }
    // The range error is tested first, so a number out of range is reported as such even where ok
    // is false too.
    if (!rangeErr.empty())
      return std::unexpected(
          parseError(layout, input, stdstr, value, ": " + std::string(rangeErr) + " out of range"));
    if (!ok) return std::unexpected(parseError(layout, input, stdstr, hold, ""));
  }

  // Done after the loop, as the marker and the hour may come in either order. 12 PM stays 12, 12
  // AM becomes 0, and PM does not move an hour already past 12.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int64_t d = 0;
    int64_t m = 0;
    // Days after 29 February move back by one so that the table for ordinary years fits. Day 60 of
    // a leap year is 29 February itself, which that table can't give, so it is set directly.
    if (isLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Comes after the shift, so day 366 passes in a leap year, as 365, and is refused in others.
    if (yday < 1 || yday > 365) return std::unexpected(parseError(layout, input, "", value, ": day-of-year out of range"));
    if (m == 0) {
      // No month is longer than 31 days, so the guess is not too late and at most one month early.
      // Day 60 of an ordinary year gives 59 / 31 + 1 = 2; 59 days lie before March, fewer than 60,
      // so the month is March and the day 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    if (month >= 0 && month != m)
      return std::unexpected(parseError(layout, input, "", value, ": day-of-year does not match month"));
    month = m;
    if (day >= 0 && day != d)
      return std::unexpected(parseError(layout, input, "", value, ": day-of-year does not match day"));
    day = d;
  } else {
    // Left-out fields become 1, so a layout with only a time gives 1 January of year 0.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }

  // Date would carry 30 February into March, so such a day is refused here. The test waits until
  // the year is known; with no year in the layout, year 0 counts as a leap year and 29 February
  // passes.
  if (day < 1 || day > daysIn(static_cast<int>(month), year))
    return std::unexpected(parseError(layout, input, "", value, ": day out of range"));

  if (utc) return Date(year, month, day, hour, min, sec, nsec, UTC());

  if (zoneOffset) {
    int64_t n = nsec;
    int64_t unix = wallSeconds(year, month, day, hour, min, sec, n) - *zoneOffset;
    // The location's own zone when it is the one in force with that offset.
    Zone z = loc.Lookup(unix);
    // A name in the input must match too; otherwise the moment gets a zone made of the offset and
    // name as read, with an empty name if none was given.
    if (z.Offset == *zoneOffset && (zoneName.empty() || z.Name == zoneName))
      return Moment{unix, static_cast<int32_t>(n), std::move(z)};
    return Moment{unix, static_cast<int32_t>(n), Zone{*zoneOffset, std::string(zoneName)}};
  }

  if (!zoneName.empty()) {
    int64_t n = nsec;
    int64_t unix = wallSeconds(year, month, day, hour, min, sec, n);
    // The name serves only to find the offset; momentIn then looks up the zone in force at the
    // resulting instant, which can carry another name.
    if (auto off = loc.LookupName(zoneName, unix)) {
      unix -= *off;
      return momentIn(unix, n, loc);
    }
    // A zone the location does not know: offset 0, except that "GMT+3",
    // "+03" and the like say their offset, which the wall time is read in.
    int offset = 0;
    // "GMT+3" leaves "+3", so the offset is 10800; plain "GMT" leaves nothing and keeps 0.
    std::string_view signedHours = zoneName.starts_with("GMT") ? zoneName.substr(3) : zoneName;
    if (int64_t h = 0; !signedHours.empty() && (signedHours[0] == '+' || signedHours[0] == '-') && atoi(signedHours, h))
      offset = static_cast<int>(h * 3600);
    return Moment{unix - offset, static_cast<int32_t>(n), Zone{offset, std::string(zoneName)}};
  }

  return Date(year, month, day, hour, min, sec, nsec, loc);
}

// ---- one-shot forms -------------------------------------------------------------

std::string Format(Time t, const Zone& z, std::string_view layout) { return Layout(layout).Format(t, z); }

void AppendFormat(std::string& out, Time t, const Zone& z, std::string_view layout) {
  // Reads the layout anew at each call, as the other one-shot forms do; code that uses one layout
  // many times can keep a Layout instead.
  Layout(layout).AppendFormat(out, t, z);
}

Result<Moment> Parse(std::string_view layout, std::string_view value) { return Layout(layout).Parse(value); }

Result<Moment> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  return Layout(layout).ParseInLocation(value, loc);
}

}  // namespace quorvand::core::timefmt
