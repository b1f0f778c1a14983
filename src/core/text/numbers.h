// Number readers for texts written by other programs: 64-bit floats in the
// forms Go's float parser takes (metrics expositions write them so) and
// signed 64-bit decimal integers.
//
// Both are pure functions of their text, allocate nothing on the usual
// (decimal) path and are safe from any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvand::core::text {

// A float in decimal or hexadecimal notation ("1", "-2.5e-3", ".5", "5.",
// "0x1p-2", "0x_1p4"), with an optional sign, or "NaN", "Inf", "Infinity"
// in any letter case and with an optional sign on the infinities.
// Underscores between digits are accepted only after a base prefix, and a
// hexadecimal mantissa needs its "p" exponent. A value too large for a
// float is refused; one too small becomes 0. Nothing on any failure.
std::optional<double> ParseFloat(std::string_view s);

// The common case of ParseFloat alone, for hot loops that fall back to it:
// a plain decimal ([+-]digits[.digits][e[+-]digits]) whose digits fit 2^53
// and whose power of ten lies within 22 either way is read into `out`
// exactly as ParseFloat reads it; false (out untouched) for any other text.
bool ParsePlainDecimal(std::string_view s, double& out);

// The value of one hexadecimal digit of either case, or -1 for any other
// byte: escapes (%XX, \uXXXX, &#x..;) and kernel tables are read with it.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A signed 64-bit decimal integer ("+12", "-7"); nothing when the text is
// not one or is out of range.
std::optional<int64_t> ParseInt64(std::string_view s);

// An integer of type T written in `base` with nothing before or after it
// (no sign, no space: kernel tables write them so); nothing when the text
// is not one or T cannot hold it.
template <typename T>
std::optional<T> ParseWhole(std::string_view s, int base = 10) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace quorvand::core::text
