/*
 * Turns the text of a single configuration value into a bool, number, byte size, duration, time
 * zone or regular expression, or reports why it cannot. All integer digits go through
 * readUnsigned, reached by way of readSigned for signed values and with just the leading digits
 * for sizes. The integer readers try plain decimal first and allow prefixes and underscores only
 * after a syntax failure. Durations, zones and patterns are passed on to other modules. The one
 * thing set up at run time and kept between calls is the locale used for out-of-range floats.
 */
#include "core/ini/values.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <utility>

#include "core/ini/location.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"

namespace quorvand::core::ini {
namespace {

constexpr std::string_view kValueWhite = " \t\r\n\v\f";

// Returns a view into the argument, or an empty one if there is nothing but white space. Of the
// readers here just ParseBool uses it; the number and size readers take their text as it comes.
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kValueWhite);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kValueWhite);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters alone, so the result does not depend on the locale and other bytes pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The number readers report failures in the words of the strconv functions
// the configuration's users know from other tools.
Error syntaxError(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, text::Quote(text)));
}
Error rangeError(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, text::Quote(text)));
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds what came last: '^' for the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. An underscore needs '0' before it and must not be followed
  // by '!' or the end, so "1__0", "1_" and "1_e3" all fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Makes the prefix count as a digit, which permits "0x_1F".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumStatus { kOk, kSyntax, kRange };

// Reads an unsigned number without sign. base 10 reads plain decimal; base 0
// takes the base from a prefix and allows underscores between digits.
NumStatus readUnsigned(std::string_view s, int base, int bits, uint64_t& out) {
  // The output is written only on kOk, so callers keep their old value after a failure.
  if (s.empty()) return NumStatus::kSyntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least three characters are needed, so that a digit follows the prefix. A lone "0x"
      // falls through to octal, where the x is refused.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero means octal here, so "0_10" gives 8. "010" never gets this far through
        // ParseSigned or ParseUnsigned, as their decimal attempt already accepts it as 10.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // 64 bits are treated apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t maxVal = bits == 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  // The smallest n for which n times base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumStatus::kSyntax;
    }
    if (d >= base) return NumStatus::kSyntax;
    // Returns at once, so an overlong number followed by junk counts as out of range and not as
    // bad syntax.
    if (n >= cutoff) return NumStatus::kRange;
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the addition wrapping: for 18446744073709551616 the product ends in
    // 610 and adding 6 gives 0. The second enforces narrower widths, such as 4294967296 with 32
    // bits.
    if (n1 < n || n1 > maxVal) return NumStatus::kRange;
    n = n1;
  }
  // Checks the text as it was before the prefix was removed, because the prefix may stand in front
  // of an underscore.
  if (underscores && !underscoreOK(s0)) return NumStatus::kSyntax;
  out = n;
  return NumStatus::kOk;
}

NumStatus readSigned(std::string_view s, int base, int bits, int64_t& out) {
  if (s.empty()) return NumStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumStatus st = readUnsigned(s, base, bits, un);
  if (st == NumStatus::kSyntax) return st;
  // The negative range reaches one further than the positive: with 32 bits, 2147483648 is accepted
  // after a minus and refused without one.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (st == NumStatus::kRange) return NumStatus::kRange;
  if (!neg && un >= cutoff) return NumStatus::kRange;
  if (neg && un > cutoff) return NumStatus::kRange;
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude has
  // no positive signed counterpart.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumStatus::kOk;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Decides overflow versus underflow for a text that from_chars found out of
// range, with strtod in the "C" locale so the host's locale never matters.
double outOfRange(const std::string& text) {
  // Created on the first call and then reused. The text parameter is a std::string because
  // strtod_l needs a terminated buffer.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  return strtod_l(text.c_str(), nullptr, c_locale);
}

struct SizeSuffix {
  std::string_view suffix;
  uint64_t multiplier;
};

constexpr uint64_t kKi = 1024;
// Suffixes are matched exactly, case included, and case decides the unit: "kB" is 1000 but "KB"
// and "kb" are 1024. The array size must grow with each new row. The ull on the larger decimal
// products keeps them from overflowing int.
constexpr std::array<SizeSuffix, 38> sizeMultipliers{{
    {"", 1},
    {"b", 1},
    {"B", 1},
    {"kB", 1000},
    {"mB", 1000 * 1000},
    {"gB", 1000ull * 1000 * 1000},
    {"tB", 1000ull * 1000 * 1000 * 1000},
    {"pB", 1000ull * 1000 * 1000 * 1000 * 1000},
    {"k", kKi},
    {"kb", kKi},
    {"K", kKi},
    {"Kb", kKi},
    {"KB", kKi},
    {"KiB", kKi},
    {"m", kKi * kKi},
    {"mb", kKi * kKi},
    {"M", kKi * kKi},
    {"Mb", kKi * kKi},
    {"MB", kKi * kKi},
    {"MiB", kKi * kKi},
    {"g", kKi * kKi * kKi},
    {"gb", kKi * kKi * kKi},
    {"G", kKi * kKi * kKi},
    {"Gb", kKi * kKi * kKi},
    {"GB", kKi * kKi * kKi},
    {"GiB", kKi * kKi * kKi},
    {"t", kKi * kKi * kKi * kKi},
    {"tb", kKi * kKi * kKi * kKi},
    {"T", kKi * kKi * kKi * kKi},
    {"Tb", kKi * kKi * kKi * kKi},
    {"TB", kKi * kKi * kKi * kKi},
    {"TiB", kKi * kKi * kKi * kKi},
    {"p", kKi * kKi * kKi * kKi * kKi},
    {"pb", kKi * kKi * kKi * kKi * kKi},
    {"P", kKi * kKi * kKi * kKi * kKi},
    {"Pb", kKi * kKi * kKi * kKi * kKi},
    {"PB", kKi * kKi * kKi * kKi * kKi},
    {"PiB", kKi * kKi * kKi * kKi * kKi},
}};

}  // namespace

// Ignores case and surrounding white space, so " YES " is true. Empty text matches no word and
// gives nullopt, not false.
std::optional<bool> ParseBool(std::string_view text) {
  std::string w(trimSpace(text));
  for (char& c : w) c = lower(c);
  static constexpr std::string_view kTrue[] = {"1", "t", "y", "on", "yes", "true"};
  static constexpr std::string_view kFalse[] = {"0", "f", "n", "no", "off", "false"};
  for (auto t : kTrue)
    if (w == t) return true;
  for (auto f : kFalse)
    if (w == f) return false;
  return std::nullopt;
}

// Expects digits and then a suffix from the table, with no sign, fraction or space between. Empty
// text is zero, but a suffix without digits is an error.
Result<uint64_t> ParseSize(std::string_view text) {
  if (text.empty()) return 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return Fail(fmt::format("could not parse {} as size", text));
  uint64_t n = 0;
  // The slice holds nothing but digits, so overflow is the only failure left and can be reported
  // as a range error.
  if (readUnsigned(text.substr(0, digits), 10, 64, n) != NumStatus::kOk)
    return Fail(rangeError("ParseUint", text.substr(0, digits)));
  const std::string_view suffix = text.substr(digits);
  for (const auto& s : sizeMultipliers) {
    if (s.suffix != suffix) continue;
    // Dividing first avoids the overflow it looks for. For P the limit is 16383, so 16383P passes
    // and 16384P is refused.
    if (s.multiplier > 1 && n > UINT64_MAX / s.multiplier)
      return Fail(fmt::format("could not parse {} as size: value overflows uint64", text));
    return n * s.multiplier;
  }
  return Fail(fmt::format("could not parse {} as size", text));
}

namespace detail {

Result<bool> ParseBoolValue(std::string_view text) {
  if (auto b = ParseBool(text)) return *b;
  return Fail(fmt::format("{} is not a boolean: use true or false", text::Quote(text)));
}

// Decimal goes first so that leading zeros do not mean octal: "010" is 10. "-0x10" fails that
// attempt on the x and is then read as -16. A range failure ends the search, since the text was
// already understood as decimal.
Result<int64_t> ParseSigned(std::string_view text, int bits) {
  int64_t v = 0;
  NumStatus first = readSigned(text, 10, bits, v);
  if (first == NumStatus::kOk) return v;
  if (first == NumStatus::kRange) return Fail(rangeError("ParseInt", text));
  NumStatus second = readSigned(text, 0, bits, v);
  if (second == NumStatus::kOk) return v;
  if (second == NumStatus::kRange) return Fail(rangeError("ParseInt", text));
  return Fail(syntaxError("ParseInt", text));
}

// Follows the same two attempts as ParseSigned but accepts no sign at all, so "+1" is a syntax
// error just like "-1".
Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  uint64_t v = 0;
  NumStatus first = readUnsigned(text, 10, bits, v);
  if (first == NumStatus::kOk) return v;
  if (first == NumStatus::kRange) return Fail(rangeError("ParseUint", text));
  NumStatus second = readUnsigned(text, 0, bits, v);
  if (second == NumStatus::kOk) return v;
  if (second == NumStatus::kRange) return Fail(rangeError("ParseUint", text));
  return Fail(syntaxError("ParseUint", text));
}

Result<double> ParseFloat64(std::string_view text) {
  auto notFinite = [&] { return Fail(fmt::format("parsing {}: not a finite number", text::Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
    // A signed "nan" is not caught here; it fails further down as a syntax error.
    if (equalFold(s, "inf") || equalFold(s, "infinity")) return notFinite();
  } else if (equalFold(s, "inf") || equalFold(s, "infinity") || equalFold(s, "nan")) {
    return notFinite();
  }
  if (s.empty()) return Fail(syntaxError("ParseFloat", text));

  // from_chars knows no underscores, so they are checked for position and then left out of this
  // copy.
  std::string digits;
  if (s.find('_') != std::string_view::npos) {
    if (!underscoreOK(s)) return Fail(syntaxError("ParseFloat", text));
    for (char c : s)
      if (c != '_') digits.push_back(c);
  } else {
    digits.assign(s);
  }

  bool hex = digits.size() > 2 && digits[0] == '0' && lower(digits[1]) == 'x';
  std::chars_format format = std::chars_format::general;
  size_t start = 0;
  if (hex) {
    // A hexadecimal mantissa needs a binary exponent.
    if (digits.find_first_of("pP") == std::string::npos) return Fail(syntaxError("ParseFloat", text));
    // from_chars expects hexadecimal digits without the 0x, hence the start offset of 2.
    format = std::chars_format::hex;
    start = 2;
  }
  // from_chars reads its own spellings of infinity and NaN; those were
  // handled above, so anything alphabetic it would accept here is refused.
  if (start >= digits.size() || !(std::isxdigit(static_cast<unsigned char>(digits[start])) || digits[start] == '.'))
    return Fail(syntaxError("ParseFloat", text));
  // The check before lets a to f through, which are digits in the hexadecimal form alone. Both
  // checks also stop a second sign, which from_chars would otherwise accept in "--1".
  if (!hex && !(std::isdigit(static_cast<unsigned char>(digits[start])) || digits[start] == '.'))
    return Fail(syntaxError("ParseFloat", text));

  double v = 0;
  const char* first = digits.data() + start;
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, v, format);
  // Stopping short of the end means trailing junk, as in "1.5x". This is tested before the range
  // so that junk is reported as a syntax error.
  if (ptr != last || ec == std::errc::invalid_argument) return Fail(syntaxError("ParseFloat", text));
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched when out of range, so the text is read again; strtod
    // recognizes hexadecimal only with its prefix, which is put back. "1e400" becomes infinity and
    // an error, while "1e-400" underflows and is accepted.
    std::string c_text = hex ? "0x" + std::string(first, last) : std::string(first, last);
    v = outOfRange(c_text);
    if (std::isinf(v)) return Fail(rangeError("ParseFloat", text));
  }
  if (!std::isfinite(v)) return notFinite();
  // The sign was taken off at the start and is applied last, so "-0" keeps its negative zero.
  return neg ? -v : v;
}

Result<Duration> ParseDurationValue(std::string_view text) { return text::ParseDuration(text); }

Result<std::shared_ptr<const Location>> ParseLocation(std::string_view text) { return Location::Load(text); }

// Compiles through the same function as ParseCoreRegexp, but hands out the shared pointer taken
// from the wrapper instead of the wrapper itself. Compile errors are passed on unchanged.
Result<Regex> ParseRegex(std::string_view text) {
  auto re = regexpx::Compile(text);
  if (!re) return Fail(re.error());
  return re->Shared();
}

Result<regexpx::Regexp> ParseCoreRegexp(std::string_view text) { return regexpx::Compile(text); }

}  // namespace detail
}  // namespace quorvand::core::ini
