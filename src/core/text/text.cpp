/*
 * Turns durations, byte strings, floats, times and lists into fixed text forms, and reads
 * durations and RFC 3339 times back. For durations, quoting and floats the appending form does the
 * work and the returning form wraps it. Floats pass through a digits-plus-point form that the
 * plain and the exponent layout share. Both parsers peel the front off a string_view, build the
 * number in unsigned or 128-bit integers so that range checks come before the cast to int64, and
 * report failures as a Fail result that quotes the input. No state is kept between calls.
 */
#include "core/text/text.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvand::core::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// ---- Durations ----------------------------------------------------------

// Writes the fraction digits of v (prec of them, trailing zeros dropped)
// backwards into buf ending at w; returns the new start and v / 10^prec.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // print stays false until the first non-zero digit, which is how trailing zeros vanish while
  // inner zeros stay. With v = 1500000000 and prec = 9, eight zeros are skipped, '5' and '.' are
  // written, and v is left as 1 for FormatInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes backwards and returns the new start. Zero needs its own branch because the loop would
// write nothing, and "10m0s" would lose its last digit.
size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting of the duration parser's messages: bytes outside printable
// ASCII become \xNN, `"` and `\` are backslashed.
std::string TimeQuote(std::string_view s) {
  // Works on bytes, not runes, so the micro sign comes out as \xc2\xb5, and a newline as \x0a
  // where AppendQuoted writes \n. The two quoting forms are not interchangeable.
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// 2^63 is the magnitude of the lowest int64 and one more than the highest. ParseDuration collects
// an unsigned magnitude and settles the sign at the end, so that -9223372036854775808ns can be
// read.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Two code points for the micro prefix are listed because they look alike but differ in bytes. No
// entry may have zero nanoseconds: ParseDuration takes 0 to mean that the name was not found.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// ---- Floats -------------------------------------------------------------

// Shortest round-trip decimal digits of a finite, non-negative v: the digits
// without a point and the position of the decimal point (value =
// 0.digits * 10^point).
struct Digits {
  // Not NUL-terminated; the first n characters count. For 123.456 d holds 123456 and point is 3;
  // for 1.5e-7 d holds 15 and point is -6. A double's shortest form needs at most 17 digits.
  char d[32];
  int n = 0;
  int point = 0;
};

// Lets std::to_chars pick the digits and takes its scientific text apart: 123.456 arrives as
// 1.23456e+02, and exponent 2 becomes point 3. AppendFloat must strip the sign and handle NaN and
// infinity first, or their characters would be stored as digits.
Digits ShortestDigits(double v) {
  Digits out;
  if (v == 0) {
    out.d[0] = '0';
    out.n = 1;
    out.point = 1;
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.n++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  }
  // Drop trailing zeros that the scientific form may carry ("1.0e+00" does not
  // occur with shortest output, but be safe).
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  out.point = exp + 1;
  return out;
}

void AppendExp(std::string& out, const Digits& dg) {
  out.push_back(dg.d[0]);
  if (dg.n > 1) {
    out.push_back('.');
    out.append(dg.d + 1, static_cast<size_t>(dg.n - 1));
  }
  out.push_back('e');
  int exp = dg.n == 1 && dg.d[0] == '0' ? 0 : dg.point - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits. Three are enough, since a double's decimal exponent
  // stays between -324 and 308.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Digits 123456 with point 3 split into 123 and .456. Digit 1 with point 7 is padded to 1000000
// and gets no fraction, since frac is negative.
void AppendFixed(std::string& out, const Digits& dg) {
  // Integer part.
  if (dg.point > 0) {
    int m = std::min(dg.n, dg.point);
    out.append(dg.d, static_cast<size_t>(m));
    for (int i = m; i < dg.point; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  // Fraction: as many digits as remain after the point.
  int frac = dg.n - dg.point;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 1; i <= frac; ++i) {
      // j is negative while the leading zeros of the fraction last. For digits 15 with point -6,
      // six places get '0', then d[0] and d[1] follow: 0.00000015.
      int j = dg.point + i - 1;
      out.push_back(j < 0 || j >= dg.n ? '0' : dg.d[j]);
    }
  }
}

// ---- Times --------------------------------------------------------------

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string FormatTime(Time t, int offset_seconds, bool nanos) {
  using namespace std::chrono;
  // Whole seconds and the nanosecond remainder kept apart, so that times near
  // the ends of the representable range (saturated parses) cannot overflow.
  int64_t ns_total = t.time_since_epoch().count();
  int64_t secs = ns_total / 1000000000;
  int64_t sub = ns_total % 1000000000;
  // Division rounds toward zero, but the calendar needs the second below. One nanosecond before
  // 1970 splits into 0 and -1, which becomes second -1 with 999999999 nanoseconds.
  if (sub < 0) {
    sub += 1000000000;
    secs -= 1;
  }
  secs += offset_seconds;
  int64_t day_count = secs / 86400;
  int64_t sec_of_day = secs % 86400;
  if (sec_of_day < 0) {
    sec_of_day += 86400;
    day_count -= 1;
  }
  year_month_day ymd{sys_days{days{day_count}}};
  hh_mm_ss<nanoseconds> hms{seconds(sec_of_day) + nanoseconds(sub)};

  std::string out;
  out.reserve(36);
  int y = static_cast<int>(ymd.year());
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  char ybuf[16];
  auto r = std::to_chars(ybuf, ybuf + sizeof ybuf, y);
  for (auto len = r.ptr - ybuf; len < 4; ++len) out.push_back('0');
  out.append(ybuf, r.ptr);
  out.push_back('-');
  Append2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  Append2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  Append2(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(hms.seconds().count()));
  if (nanos) {
    auto ns = static_cast<uint64_t>(hms.subseconds().count());
    if (ns != 0) {
      char f[10];
      f[0] = '.';
      // Filling from the back keeps leading zeros: 1 gives .000000001. The trim below stops before
      // the point because ns was not 0, so some digit is non-zero.
      for (int i = 9; i >= 1; --i) {
        f[i] = static_cast<char>('0' + ns % 10);
        ns /= 10;
      }
      int len = 10;
      while (f[len - 1] == '0') --len;
      out.append(f, static_cast<size_t>(len));
    }
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken before the split into hours and minutes, since the hour part may be zero:
    // -1800 gives -30 minutes and prints as -00:30.
    int off = offset_seconds / 60;
    if (off < 0) {
      out.push_back('-');
      off = -off;
    } else {
      out.push_back('+');
    }
    Append2(out, static_cast<unsigned>(off / 60));
    out.push_back(':');
    Append2(out, static_cast<unsigned>(off % 60));
  }
  return out;
}

// month indexes the table, so it must be 1 to 12; ParseRFC3339Zoned checks that before it calls
// here.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// Two digits (or one, when !fixed and the second is not a digit).
bool GetNum(std::string_view& s, bool fixed, int& v) {
  // On success the digits are removed from s; on failure s and v stay as they were. The one-digit
  // form serves the hour, the only field read with fixed false: 5:04:05 has hour 5.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    v = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

// ---- Durations ----------------------------------------------------------

void AppendDuration(std::string& out, Duration d) {
  // Fills buf from the back, so the unit goes in first and the sign last. The longest result,
  // -2562047h47m16.854775808s, takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude does not fit
  // a signed value.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 as UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // FormatFrac has reduced u to whole seconds. For 90 seconds, 30 is written, u becomes 1
    // minute, and hours are left out. Hours are not split into days, so a day prints as 24h0m0s.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number that may stand without a unit. The sign is already gone, so -0 and +0 pass as
  // well, while 00 needs a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication so that v * 10 plus a digit cannot wrap; the second test
      // catches the few values just above 2^63.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are read but ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, later digits leave both f and scale alone, so their ratio stays right.
        // In 0.100000000000000000000h the digits after the nineteenth are skipped.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next digit or point.
    size_t k = 0;
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.nanos;
    }
    if (unit == 0) {
      return Fail("time: unknown unit " + TimeQuote(unit_name) + " in duration " + TimeQuote(orig));
    }
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    // For 1.5h, v is 3600000000000, f is 5 and scale is 10, so 1800000000000 is added. The whole
    // part stays in integers because counts such as 9007199254740993 have no exact double.
    if (f > 0) {
      // A double keeps fractions of an hour nanosecond-accurate.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // With a minus sign a magnitude of exactly 2^63 is allowed and becomes the lowest int64; without
  // it the limit is one less.
  if (neg) return Duration{static_cast<int64_t>(uint64_t{0} - d)};
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

// ---- Quoting ------------------------------------------------------------

DecodedRune DecodeRune(std::string_view s) {
  // The lead byte decides the length, and following bytes are checked before they are used. Each
  // failure gives width 1, so callers step over one byte and try the next, which may start a valid
  // rune. For E2 82 AC the payload bits join to U+20AC.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune kBad{0xFFFD, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return kBad;  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 2) return kBad;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;   // overlong
    if (c0 == 0xED) hi = 0x9F;   // surrogates
    if (p[1] < lo || p[1] > hi || !cont(2)) return kBad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 2) return kBad;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4};
  }
  return kBad;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // Separators, controls, format characters, private use and unassigned code points are outside
  // the mask, so U+00A0 is not printable. U+0020 is a separator too and passes only through the
  // ASCII test above.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // Plain printable ASCII runs go in one append.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      size_t i = 1;
      while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
        ++i;
      }
      out.append(s.data(), i);
      s.remove_prefix(i);
      continue;
    }
    DecodedRune dr = DecodeRune(s);
    // The width tells a broken byte from a real U+FFFD, which decodes with width 3 and is printed
    // as it is. A truncated E2 82 takes two turns and gives \xe2\x82.
    if (dr.width == 1 && dr.rune == 0xFFFD) {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = dr.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data(), dr.width);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(kLowerHex[(r >> 4) & 0xF]);
            out.push_back(kLowerHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          }
      }
    }
    s.remove_prefix(dr.width);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRunes(std::string_view s, size_t n) {
  // Runes are counted before quoting, so escapes do not use up n and no valid sequence is cut in
  // the middle. An n beyond the end takes the whole text.
  size_t i = 0;
  for (size_t runes = 0; i < s.size() && runes < n; ++runes) {
    i += DecodeRune(s.substr(i)).width;
  }
  return Quote(s.substr(0, i));
}

// ---- Floats -------------------------------------------------------------

void AppendFloat(std::string& out, double v, char form) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit, unlike v < 0, is true for -0.0, which therefore prints as -0.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  Digits dg = ShortestDigits(v);
  if (form == 'e') {
    AppendExp(out, dg);
    return;
  }
  if (form == 'g') {
    // The shortest %g switches to exponent form outside exponents -4..5.
    int exp = dg.point - 1;
    // 999999 has exponent 5 and stays plain, 1000000 has 6 and becomes 1e+06; 0.0001 stays plain
    // and 0.00001 becomes 1e-05.
    if (v != 0 && (exp < -4 || exp >= 6)) {
      AppendExp(out, dg);
      return;
    }
  }
  AppendFixed(out, dg);
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v, 'g');
  return out;
}

std::string FormatFloatG(double v) { return FormatFloat(v); }

std::string FormatFloatFixed(double v) {
  std::string out;
  AppendFloat(out, v, 'f');
  return out;
}

// ---- Times --------------------------------------------------------------

std::string FormatRFC3339Nano(Time t, int offset_seconds) { return FormatTime(t, offset_seconds, true); }

std::string FormatRFC3339(Time t, int offset_seconds) { return FormatTime(t, offset_seconds, false); }

Result<ZonedTime> ParseRFC3339Zoned(std::string_view value) {
  // The quoted copy of the value is made only when a message needs it: hot
  // parsers (container runtime lines) call this for every line.
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail("parsing time " + TimeQuote(value) + " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
                TimeQuote(rest) + " as " + TimeQuote(elem));
  };
  auto range = [&](std::string_view what) {
    return Fail("parsing time " + TimeQuote(value) + ": " + std::string(what) + " out of range");
  };
  auto literal = [&](std::string_view& s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  std::string_view s = value;
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  int offset = 0;

  // Year: exactly four digits.
  if (s.size() < 4 || !IsDigit(s, 0) || !IsDigit(s, 1) || !IsDigit(s, 2) || !IsDigit(s, 3)) {
    return cannot(s, "2006");
  }
  year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!literal(s, '-')) return cannot(s, "-");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, month)) return cannot(hold, "01");
    if (month <= 0 || month > 12) return range("month");
  }
  if (!literal(s, '-')) return cannot(s, "-");
  {
    // The day's range depends on month and year and is tested after the whole text has been read,
    // so an error in the zone is reported first.
    std::string_view hold = s;
    if (!GetNum(s, true, day)) return cannot(hold, "02");
  }
  if (!literal(s, 'T')) return cannot(s, "T");
  {
    std::string_view hold = s;
    if (!GetNum(s, false, hour)) return cannot(hold, "15");
    if (hour >= 24) return range("hour");
  }
  if (!literal(s, ':')) return cannot(s, ":");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, min)) return cannot(hold, "04");
    if (min >= 60) return range("minute");
  }
  if (!literal(s, ':')) return cannot(s, ":");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, sec)) return cannot(hold, "05");
    if (sec >= 60) return range("second");
    // A fraction is accepted although the layout has none.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
      size_t n = 2;
      while (IsDigit(s, n)) ++n;
      // Ten characters cover the point and nine digits. For .25, used is 3, ns becomes 25, and
      // seven further steps of ten make 250000000.
      size_t used = std::min<size_t>(n, 10);
      int64_t ns = 0;
      for (size_t i = 1; i < used; ++i) ns = ns * 10 + (s[i] - '0');
      for (size_t i = used; i < 10; ++i) ns *= 10;
      nsec = ns;
      s.remove_prefix(n);
    }
  }
  {
    // hold is needed because s is shortened before the two numbers are checked, and the message
    // quotes the zone as written.
    std::string_view hold = s;
    if (!s.empty() && s[0] == 'Z') {
      s.remove_prefix(1);
    } else {
      if (s.size() < 6 || s[3] != ':') return cannot(hold, "Z07:00");
      char sign = s[0];
      std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
      s.remove_prefix(6);
      int hr = 0, mi = 0;
      if (!GetNum(hh, true, hr) || !GetNum(mm, true, mi)) return cannot(hold, "Z07:00");
      // Offsets of 24 hours or 60 minutes are written by some; accept them.
      if (hr > 24) return range("time zone offset hour");
      if (mi > 60) return range("time zone offset minute");
      offset = (hr * 60 + mi) * 60;
      if (sign == '-') {
        offset = -offset;
      } else if (sign != '+') {
        return cannot(hold, "Z07:00");
      }
    }
  }
  if (!s.empty()) {
    return Fail("parsing time " + TimeQuote(value) + ": extra text: " + TimeQuote(s));
  }
  if (day < 1 || day > DaysIn(month, year)) return range("day");

  using namespace std::chrono;
  sys_days date{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                std::chrono::day{static_cast<unsigned>(day)}};
  // Years 0 to 9999 reach past what int64 nanoseconds hold (1677 to 2262);
  // such instants, like the all-zero "0001-01-01T00:00:00Z", saturate.
  __int128 secs = static_cast<__int128>(date.time_since_epoch().count()) * 86400 + hour * 3600 + min * 60 +
                  sec - offset;
  // Year 9999 is about 2.5e11 seconds after 1970, which in nanoseconds is far beyond int64's
  // 9.2e18. The offset was subtracted because local time is UTC plus offset: 15:04:05+07:00 is
  // 08:04:05 UTC.
  __int128 ns = secs * 1'000'000'000 + nsec;
  Time t;
  if (ns > std::numeric_limits<int64_t>::max()) {
    t = Time::max();
  } else if (ns < std::numeric_limits<int64_t>::min()) {
    t = Time::min();
  } else {
    t = Time{nanoseconds{static_cast<int64_t>(ns)}};
  }
  return ZonedTime{t, offset};
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto z = ParseRFC3339Zoned(s);
  if (!z) return std::unexpected(z.error());
  return z->time;
}

// ---- Lists --------------------------------------------------------------

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  // Items go in without quotes, so {"x y", "z"} and {"x", "y", "z"} both read [x y z], and the
  // text cannot be split back reliably.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvand::core::text
