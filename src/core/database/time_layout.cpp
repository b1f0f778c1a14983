/*
 * Turns time points into text and text back into time points. Parsing walks a layout and the text
 * side by side: reference numbers in the layout, such as 2006 or 15, stand for fields, and other
 * characters must match literally. The small readers advance the text only when they succeed, and
 * malformed or out-of-range input ends in nullopt. No state is kept here; the caller holds the
 * index of the layout that last matched, so that runs of similar texts parse quickly.
 */
#include "core/database/time_layout.h"

#include <fmt/format.h>

#include <limits>

namespace quorvand::core::database {
namespace {

using namespace std::chrono;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits.
bool fixedNum(std::string_view& s, size_t n, int* out) {
  // On failure both s and *out stay as they were. Signs and spaces are not digits and are refused.
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  s.remove_prefix(n);
  return true;
}

// Reads one or two digits (the hour of "15").
bool shortNum(std::string_view& s, int* out) {
  if (s.empty() || !isDigit(s[0])) return false;
  // Takes a second digit whenever there is one: "9:05" gives 9, "12:05" gives 12.
  if (s.size() >= 2 && isDigit(s[1])) return fixedNum(s, 2, out);
  return fixedNum(s, 1, out);
}

// A dot followed by at least one digit; digits past the ninth are dropped.
bool fraction(std::string_view& s, int* nanos) {
  if (s.size() < 2 || s[0] != '.' || !isDigit(s[1])) return false;
  size_t i = 1;
  int v = 0, digits = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (digits < 9) {
      v = v * 10 + (s[i] - '0');
      ++digits;
    }
    // Runs on past the ninth digit so that surplus digits are consumed too; left in the text, they
    // would fail the match.
    ++i;
  }
  // Scales to nanoseconds: ".5" reads as 5 and becomes 500000000.
  for (; digits < 9; ++digits) v *= 10;
  *nanos = v;
  s.remove_prefix(i);
  return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string FormatTime(TimePoint t) {
  // floor rounds towards the past, so the time of day is not negative even before 1970: -1.5 s
  // becomes 23:59:58.5 on 1969-12-31.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto ns = hms.subseconds().count();
  if (ns != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000", trimmed to
    // ".005".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::optional<ZonedTime> ParseTimeLayout(std::string_view layout, std::string_view text) {
  // Fields missing from the layout keep these values. Without a year the date falls in year 1,
  // which the range check below refuses.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
  std::string_view s = text;
  while (!layout.empty()) {
    if (startsWith(layout, "2006")) {
      if (!fixedNum(s, 4, &year)) return std::nullopt;
      layout.remove_prefix(4);
    } else if (startsWith(layout, "01")) {
      if (!fixedNum(s, 2, &month)) return std::nullopt;
      layout.remove_prefix(2);
    } else if (startsWith(layout, "02")) {
      if (!fixedNum(s, 2, &day)) return std::nullopt;
      layout.remove_prefix(2);
    } else if (startsWith(layout, "15")) {
      if (!shortNum(s, &hour)) return std::nullopt;
      layout.remove_prefix(2);
    } else if (startsWith(layout, "04")) {
      if (!fixedNum(s, 2, &minute)) return std::nullopt;
      layout.remove_prefix(2);
    } else if (startsWith(layout, "05")) {
      if (!fixedNum(s, 2, &second)) return std::nullopt;
      layout.remove_prefix(2);
      // A fraction is taken after the seconds whether or not the layout names one.
      fraction(s, &nanos);
      // The text's fraction is already consumed, so the layout's mark for it is only skipped.
      if (startsWith(layout, ".999999999")) layout.remove_prefix(10);
    } else if (startsWith(layout, ".999999999")) {
      fraction(s, &nanos);
      layout.remove_prefix(10);
    } else if (startsWith(layout, "-07:00")) {
      if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
      int sign = s[0] == '-' ? -1 : 1;
      // The digits are read from separate views, so s moves only once the whole offset has proved
      // valid.
      std::string_view h = s.substr(1, 2), m = s.substr(4, 2);
      int hh = 0, mm = 0;
      if (!fixedNum(h, 2, &hh) || !fixedNum(m, 2, &mm)) return std::nullopt;
      if (hh > 24 || mm > 60) return std::nullopt;
      // "-05:30" gives -(18000 + 1800) = -19800 seconds.
      offset = sign * (hh * 3600 + mm * 60);
      s.remove_prefix(6);
      layout.remove_prefix(6);
    } else {
      if (s.empty() || s[0] != layout[0]) return std::nullopt;
      s.remove_prefix(1);
      layout.remove_prefix(1);
    }
  }
  // Leftover text is a mismatch, so a short layout cannot accept the beginning of a longer text.
  if (!s.empty()) return std::nullopt;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  // Whole seconds first, so that years outside the nanosecond range are
  // refused instead of overflowing.
  std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL +
                      second - offset;
  // One second is held back so that adding up to 999999999 ns still fits in 64 bits.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000LL - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  ZonedTime z;
  // The fraction is added for negative seconds too: -2 s and 500000000 ns make -1.5 s.
  z.time = TimePoint{nanoseconds{secs * 1000000000LL + nanos}};
  z.offset_seconds = offset;
  return z;
}

std::optional<ZonedTime> ParseTime(std::string_view text, int* remembered) {
  // A negative or out-of-range index means that no layout is remembered. If the remembered one
  // fails, all are tried in order; the first match wins and replaces the index, which stays
  // unchanged if none fits.
  if (*remembered >= 0 && *remembered < static_cast<int>(kSupportedDateTimeFormats.size())) {
    if (auto t = ParseTimeLayout(kSupportedDateTimeFormats[*remembered], text)) return t;
  }
  for (size_t i = 0; i < kSupportedDateTimeFormats.size(); ++i) {
    if (auto t = ParseTimeLayout(kSupportedDateTimeFormats[i], text)) {
      *remembered = static_cast<int>(i);
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace quorvand::core::database
