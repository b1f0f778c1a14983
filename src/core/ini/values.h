// Typed readers for INI values.
//
// Every configuration value arrives as text. This header holds the readers
// that turn one text into one typed value: booleans, integers, floats,
// durations, byte sizes, time zones and regular expressions. The unmarshaller
// (core/ini/unmarshal.h) picks the reader from the type of the field it
// fills, so a record never calls these directly; ParseBool and ParseSize are
// public because other packages read annotations and flags with them.
//
// Every function here is pure and safe to call from any thread. Errors are
// returned as values; no function throws.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text/text.h"

namespace re2 {
class RE2;
}
namespace quorvand::core::regexpx {
class Regexp;
}

namespace quorvand::core::ini {

class Location;

// A duration as configuration records hold it (nanoseconds).
using Duration = core::text::Duration;

// A compiled regular expression as configuration records hold it. Compiled
// with RE2's default, leftmost-first options (Perl classes, "^" and "$" at
// the ends of the text only). Null means "not set". Immutable once compiled,
// so it can be shared between threads.
using Regex = std::shared_ptr<const re2::RE2>;

// A count of bytes. Records declare byte quantities (buffer, batch and line
// sizes) with this type so that the unmarshaller reads them with ParseSize
// ("8kB", "16MiB") rather than as plain integers. It converts implicitly to
// and from uint64_t, so records compare and assign it like a number.
class Size {
 public:
  constexpr Size() = default;
  constexpr Size(uint64_t bytes) : bytes_(bytes) {}  // NOLINT: implicit by design
  constexpr operator uint64_t() const { return bytes_; }  // NOLINT
  constexpr uint64_t Bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// Reads a boolean word. Leading and trailing white space is ignored and case
// does not matter. Returns true for "1", "t", "y", "on", "yes", "true", false
// for "0", "f", "n", "no", "off", "false", and std::nullopt for anything
// else (including the empty text).
std::optional<bool> ParseBool(std::string_view text);

// Reads a byte size: a run of decimal digits followed by one of the unit
// suffixes "", "b", "B" (bytes), "kB" "mB" "gB" "tB" "pB" (powers of 1000),
// or "k" "kb" "K" "Kb" "KB" "KiB" and the same for m, g, t, p (powers of
// 1024). The suffix is matched exactly (no blanks, case-sensitive). The
// empty text is 0. Errors: "could not parse <text> as size" for anything
// that is not digits plus a known suffix, "could not parse <text> as size:
// value overflows uint64" when the product overflows, and the number
// reader's range error when the digits alone overflow.
Result<uint64_t> ParseSize(std::string_view text);

namespace detail {

// The value readers behind the unmarshaller's parser table. The messages of
// ParseBoolValue and ParseFloat64 are part of the configuration's external
// behaviour; the others name the text and the kind of failure.

// `"maybe" is not a boolean: use true or false`.
Result<bool> ParseBoolValue(std::string_view text);

// Integers: the text is read as decimal first, so "010" is ten. Only when
// that fails for a reason other than range is it read again with a base
// prefix ("0x", "0o", "0b", a bare leading "0" for octal) and with
// underscores allowed between digits. `bits` is 32 or 64.
Result<int64_t> ParseSigned(std::string_view text, int bits);
Result<uint64_t> ParseUnsigned(std::string_view text, int bits);

// A finite 64-bit float; NaN and infinities are refused with
// `parsing "NaN": not a finite number`.
Result<double> ParseFloat64(std::string_view text);

// "300ms", "1h30m", "1.5s", "-2m", "0".
Result<Duration> ParseDurationValue(std::string_view text);

// A zone of the system's time-zone database; "" and "UTC" give UTC,
// "Local" the host's zone.
Result<std::shared_ptr<const Location>> ParseLocation(std::string_view text);

// Compiles an RE2 expression; the error names the offending part
// ("error parsing regexp: missing closing ): `(a`").
Result<Regex> ParseRegex(std::string_view text);
// The same, wrapped in the base library's expression type.
Result<regexpx::Regexp> ParseCoreRegexp(std::string_view text);

}  // namespace detail
}  // namespace quorvand::core::ini

template <>
struct fmt::formatter<quorvand::core::ini::Size> : fmt::formatter<uint64_t> {
  auto format(quorvand::core::ini::Size s, format_context& ctx) const {
    return fmt::formatter<uint64_t>::format(s.Bytes(), ctx);
  }
};
