#include "core/text/numbers.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <locale.h>

namespace quorvand::core::text {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Underscores only between digits (or between the base prefix and a
// digit), as a base-prefixed literal allows them.
bool underscoresOK(std::string_view s) {
  char prev = '^';  // start
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!(isHexDigit(prev) || prev == 'x')) return false;
      if (i + 1 >= s.size() || !isHexDigit(s[i + 1])) return false;
    }
    prev = lower(c);
  }
  return true;
}

// Tells overflow from underflow for a text that from_chars found out of
// range; strtod in the "C" locale so the host's locale never matters.
double outOfRange(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::optional<double> fromChars(std::string_view body, bool hex) {
  if (body.empty()) return std::nullopt;
  // from_chars reads its own spellings of infinity and NaN; refuse any text
  // that does not start like a number.
  char c0 = body[0];
  if (!(isDigit(c0) || c0 == '.' || (hex && isHexDigit(c0)))) return std::nullopt;
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != body.data() + body.size() || ec == std::errc::invalid_argument) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    std::string text = hex ? "0x" + std::string(body) : std::string(body);
    v = outOfRange(text);
    if (std::isinf(v)) return std::nullopt;
  }
  return v;
}

// Plain decimals as exporters mostly write them ("42", "0.25", "1.5e-3"):
// when the digits fit 2^53 and the power of ten is at most 22 either way,
// both are exact doubles and one multiplication or division rounds
// correctly, so the result equals a full conversion's. False for anything
// else, which then takes the full path.
bool fastDecimal(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* const end = p + s.size();
  uint64_t mant = 0;
  int digits = 0;
  int exp10 = 0;
  bool any = false;
  for (; p != end && isDigit(*p); ++p) {
    any = true;
    if (digits == 0 && *p == '0') continue;
    if (++digits > 19) return false;
    mant = mant * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (p != end && *p == '.') {
    for (++p; p != end && isDigit(*p); ++p) {
      any = true;
      --exp10;
      if (digits == 0 && *p == '0') continue;
      if (++digits > 19) return false;
      mant = mant * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (!any) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negExp = false;
    if (p != end && (*p == '+' || *p == '-')) negExp = *p++ == '-';
    if (p == end) return false;
    int e = 0;
    for (; p != end && isDigit(*p); ++p) {
      if (e > 1000) return false;
      e = e * 10 + (*p - '0');
    }
    exp10 += negExp ? -e : e;
  }
  if (p != end || mant > (uint64_t{1} << 53)) return false;
  if (mant == 0) {
    out = 0;
    return true;
  }
  if (exp10 < -22 || exp10 > 22) return false;
  const double m = static_cast<double>(mant);
  out = exp10 < 0 ? m / kPow10[-exp10] : m * kPow10[exp10];
  return true;
}

}  // namespace

bool ParsePlainDecimal(std::string_view s, double& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double d;
  if (!fastDecimal(s, d)) return false;
  out = neg ? -d : d;
  return true;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  bool sign = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (equalFold(s, "inf") || equalFold(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFold(s, "nan")) {
    if (sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  const bool hex = s.size() > 2 && s[0] == '0' && lower(s[1]) == 'x';
  std::optional<double> v;
  if (hex || s.find('_') != std::string_view::npos) {
    // Base-prefixed forms are rare: copy without the underscores.
    if (!hex) return std::nullopt;
    std::string_view body = s.substr(2);
    if (!underscoresOK(s.substr(1))) return std::nullopt;
    std::string digits;
    digits.reserve(body.size());
    for (char c : body)
      if (c != '_') digits.push_back(c);
    if (digits.find_first_of("pP") == std::string::npos) return std::nullopt;
    v = fromChars(digits, true);
  } else {
    double d;
    if (fastDecimal(s, d)) {
      v = d;
    } else {
      v = fromChars(s, false);
    }
  }
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t u = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    u = u * 10 + d;
  }
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (u > maxPos + 1) return std::nullopt;
    return u == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  }
  if (u > maxPos) return std::nullopt;
  return static_cast<int64_t>(u);
}

}  // namespace quorvand::core::text
