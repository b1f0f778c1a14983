// Text renderings shared by every message and wire format of the agent.
//
// Durations in the compact unit form ("1m30s", "250ms", "350µs"), quoted
// strings in the %q form, floats in the shortest round-trip %v/%g form,
// RFC 3339 times with nanoseconds, and lists as "[a b]". Each rendering lives
// here once; no package formats these on its own. All functions are pure and
// safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::text {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "0s", "1ns", "350µs", "250ms", "1.5s", "1m30s", "10m0s", "2h0m0s", "-1.5s".
std::string FormatDuration(Duration d);
// Parses "1h2m3.5s", "250ms", "-1.5h", "1us"/"1µs"/"1μs", "0"; units ns us µs
// μs ms s m h; errors like `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// Go's %q: double-quoted with backslash escapes, \x for invalid UTF-8 bytes,
// \u/\U for non-printable runes.
std::string Quote(std::string_view s);
// %.Nq: quotes the first n runes of s.
std::string QuoteRunes(std::string_view s, size_t n);
// Appends Quote(s) to out without a temporary.
void AppendQuoted(std::string& out, std::string_view s);

// %v / %g of a float64: shortest round-trip digits, exponent form for
// exponents < -4 or >= 21 ("1e+21", "1.5e-07"), "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
// Plain fixed form with the shortest round-trip digits ("1000000", "0.5").
std::string FormatFloatFixed(double v);
// Shortest %g with the exponent threshold of strconv 'g' -1 ("1e+06").
std::string FormatFloatG(double v);

// RFC 3339 with nanoseconds, trailing zeros of the fraction removed, "Z" for
// UTC, otherwise the offset of `offset_seconds` ("+02:00").
std::string FormatRFC3339Nano(Time t, int offset_seconds = 0);
// RFC 3339 without fraction.
std::string FormatRFC3339(Time t, int offset_seconds = 0);
// Parses RFC 3339 with an optional fraction of up to 9 digits.
Result<Time> ParseRFC3339(std::string_view s);

// "[a b c]": the items joined by single blanks inside brackets.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace quorvand::core::text
