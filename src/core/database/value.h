// Values that cross the SQLite binding: statement arguments, column values
// and scan destinations.
//
// Arguments are bound by position. `Arg` converts a caller's value once:
// every signed integer width becomes a signed 64-bit integer, an unsigned
// value up to 2^63-1 too (a larger one is refused when the call binds it:
// store such values as the signed integer with the same bits), float becomes
// double, text and bytes are viewed (SQLite copies them while binding, so the
// caller's buffers only need to live for the call), a time point is bound as
// UTC text "2006-01-02 15:04:05.999999999". A bool is accepted here and
// refused by the binding ("unsupported type in parameters bool"); types with
// no conversion do not compile.
//
// A column is read as a `Value`: null, integer, double, text, bytes or time
// (columns declared TIMESTAMP, DATETIME or DATE read as times). `Dest` is one
// scan destination, a pointer to the caller's variable; ConvertValue stores a
// value into it or explains why it cannot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quorvand::core::database {

using Bytes = std::vector<std::uint8_t>;
// An instant with nanoseconds; the same type as core::text::Time.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the zone offset it was written in (seconds east
// of UTC). Texts with an offset ("...+02:00") read back with that offset;
// every other time reads as UTC (offset 0).
struct ZonedTime {
  TimePoint time{};
  int offset_seconds = 0;
  bool operator==(const ZonedTime&) const = default;
};

// A column value as read. monostate is NULL.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes, ZonedTime>;

// The kind name of a value, for error texts: "null", "int64", "double",
// "text", "bytes", "time".
std::string_view KindName(const Value& v);

// One statement argument. Holds views: it must not outlive the call it is
// passed to.
class Arg {
 public:
  enum class Kind { kNull, kInt64, kDouble, kText, kBytes, kTime, kBool, kUnsignedTooLarge };

  Arg() : kind_(Kind::kNull) {}
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}
  Arg(std::nullopt_t) : kind_(Kind::kNull) {}
  Arg(bool b) : kind_(Kind::kBool), i_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  Arg(T v) : kind_(Kind::kInt64), i_(static_cast<std::int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) {
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)) {
      kind_ = Kind::kUnsignedTooLarge;
      u_ = static_cast<std::uint64_t>(v);
    } else {
      kind_ = Kind::kInt64;
      i_ = static_cast<std::int64_t>(v);
    }
  }
  Arg(float v) : kind_(Kind::kDouble), d_(v) {}
  Arg(double v) : kind_(Kind::kDouble), d_(v) {}
  Arg(std::string_view s) : kind_(Kind::kText), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), s_(s) {}
  Arg(const char* s) : kind_(Kind::kText), s_(s) {}
  Arg(std::span<const std::uint8_t> b) : kind_(Kind::kBytes), b_(b) {}
  Arg(const Bytes& b) : kind_(Kind::kBytes), b_(b) {}
  template <typename D>
  Arg(std::chrono::sys_time<D> t)
      : kind_(Kind::kTime), t_(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)) {}
  Arg(const ZonedTime& t) : kind_(Kind::kTime), t_(t.time) {}
  template <typename T>
  Arg(const std::optional<T>& v) : Arg() {
    if (v) *this = Arg(*v);
  }

  Kind kind() const { return kind_; }
  std::int64_t int64() const { return i_; }
  std::uint64_t uint64() const { return u_; }
  double real() const { return d_; }
  std::string_view text() const { return s_; }
  std::span<const std::uint8_t> bytes() const { return b_; }
  TimePoint time() const { return t_; }
  // "null", "int64", "double", "text", "bytes", "time", "bool", "uint64".
  std::string_view KindName() const;

 private:
  Kind kind_;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
  };
  std::string_view s_;
  std::span<const std::uint8_t> b_;
  TimePoint t_{};
};

// The refusal of an argument that the conversion cannot take (an unsigned
// value above 2^63-1), or none.
std::optional<core::Error> CheckArg(const Arg& a);

// One scan destination: a pointer to the caller's variable. A null pointer
// fails the scan with "destination pointer is nil".
using Dest = std::variant<std::int64_t*, int*, std::uint64_t*, double*, std::string*, Bytes*, TimePoint*,
                          ZonedTime*, std::optional<std::int64_t>*, std::optional<std::string>*, Value*>;

// Stores v into dest following the scan conversions (see the header
// comment of handle.h); the error names the stored kind and the destination
// kind when v does not fit.
Result<void> ConvertValue(Value&& v, const Dest& dest);

}  // namespace quorvand::core::database
