// Text renderings shared by every message and wire format of the agent.
//
// Durations in the compact unit form ("1m30s", "250ms", "350µs"), quoted
// strings in the %q form, floats in the shortest round-trip %v/%g form,
// RFC 3339 times with nanoseconds, and lists as "[a b]". Peers and log
// readers compare these byte for byte, so each rendering lives here once and
// no package formats them on its own. All functions are pure and safe to call
// from any thread.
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

// ---- Durations ----------------------------------------------------------

// "0s", "1ns", "1.1µs", "350µs", "250ms", "1.5s", "1m30s", "10m0s",
// "2h0m0s", "-1.5s". Below one second the largest unit that keeps an integer
// part is used (ns, µs with U+00B5, ms); from one second on the form is
// [h]m]s with hours left out when zero and minutes left out when hours and
// minutes are zero. Fractions carry no trailing zeros.
std::string FormatDuration(Duration d);
// Appends FormatDuration(d) to out.
void AppendDuration(std::string& out, Duration d);

// Parses a signed sequence of decimal numbers with optional fraction and a
// unit each: "300ms", "-1.5h", "2h45m", "1h2m3.5s", "1us"/"1µs"/"1μs", and the
// bare "0". Units: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`; a value beyond the int64
// nanosecond range is an invalid duration.
Result<Duration> ParseDuration(std::string_view s);

// ---- Quoting ------------------------------------------------------------

// %q of a text: double-quoted, `"` and `\` backslashed, \a \b \f \n \r \t \v,
// other control bytes and DEL as \xNN, bytes that are not valid UTF-8 as
// \xNN, runes that are not printable (printable: letters, marks, numbers,
// punctuation, symbols and U+0020) as \uNNNN or \UNNNNNNNN; printable runes
// are written as they are.
std::string Quote(std::string_view s);
// Appends Quote(s) to out without a temporary.
void AppendQuoted(std::string& out, std::string_view s);
// %.Nq: quotes the first n runes of s (an invalid byte counts as one rune).
std::string QuoteRunes(std::string_view s, size_t n);

// True when r is printable in the sense of Quote.
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at the front of s (s non-empty). Returns the
// rune and its width; an invalid or truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF yields U+FFFD with width 1.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values above
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// ---- Floats -------------------------------------------------------------

// %v (and %g) of a float64: the fewest digits that read back to the value,
// plain when the decimal exponent is from -4 to 5, otherwise exponent form
// with a sign and at least two exponent digits ("1e+06", "1.5e-07",
// "123456.7", "-0"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
// Same as FormatFloat: %g of a float64 with the shortest digits.
std::string FormatFloatG(double v);
// Plain fixed form with the shortest round-trip digits ("1000000", "0.5",
// "0.00000015"); "NaN", "+Inf", "-Inf".
std::string FormatFloatFixed(double v);

// Appends v with the shortest round-trip digits in the given form:
// 'e' ("1.5e-07", "1e+21"), 'f' ("0.00000015") or 'g' (as FormatFloat).
// Non-finite values are written "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v, char form);

// ---- Times --------------------------------------------------------------

// RFC 3339 with nanoseconds ("2006-01-02T15:04:05.999999999Z07:00"): the
// fraction loses its trailing zeros and is left out when zero; "Z" when the
// offset is zero, otherwise the offset in east-of-UTC seconds as "+02:00".
std::string FormatRFC3339Nano(Time t, int offset_seconds = 0);
// RFC 3339 without fraction ("2006-01-02T15:04:05Z07:00").
std::string FormatRFC3339(Time t, int offset_seconds = 0);

// A parsed time together with the offset it was written with.
struct ZonedTime {
  Time time;
  int offset_seconds = 0;
};

// Parses RFC 3339 ("2006-01-02T15:04:05Z07:00") with an optional fraction
// of any length (digits past the ninth are dropped) and "Z" or a ±hh:mm
// offset; the result is the instant in UTC. Instants outside what Time holds
// (about 1677 to 2262) saturate to Time::min() or Time::max(), so the
// all-zero "0001-01-01T00:00:00Z" reads as Time::min(). Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as
// "2006"` or `parsing time "2006-13-01T00:00:00Z": month out of range`.
Result<Time> ParseRFC3339(std::string_view s);
// As ParseRFC3339, keeping the written offset.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);

// ---- Lists --------------------------------------------------------------

// "[a b c]": the items joined by single blanks inside brackets ("[]" when
// empty), the %v form of a list of texts.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace quorvand::core::text
