/*
 * Converts a column value to the type behind a caller's pointer, or explains why it cannot.
 * ConvertValue first picks a branch by destination type, and the branch then looks at the kind of
 * the source value; integer and text targets share helpers for this. The destination is written
 * only once the conversion has succeeded, so a failed call leaves the caller's variable as it was.
 * The name lookups used in error texts depend on the order of the variant alternatives. Arguments
 * going the other way are named and range-checked here too.
 */
#include "core/database/value.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace quorvand::core::database {
namespace {

// Inherits from several lambdas and exposes all their call operators, so std::visit picks one by
// overload resolution on the held type.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Indexed by the position in Dest, so both lists must change together. TimePoint and ZonedTime are
// both called "time".
std::string_view destName(const Dest& d) {
  static constexpr std::string_view kNames[] = {"int64",  "int",  "uint64",         "double",
                                                "text",   "bytes", "time",          "time",
                                                "nullable int64", "nullable text", "value"};
  return kNames[d.index()];
}

// The generic lambda compares whichever pointer type is held. ConvertValue calls this first, which
// lets its branches dereference without a check.
bool destIsNull(const Dest& d) {
  return std::visit([](auto* p) { return p == nullptr; }, d);
}

core::Error unsupported(const Value& v, const Dest& d) {
  return core::Error(fmt::format("unsupported conversion from {} to {}", KindName(v), destName(d)));
}

// A decimal integer text, whole text, optional sign.
template <typename T>
std::optional<T> parseInt(std::string_view s) {
  // from_chars reads a leading minus but no plus, so the plus is taken off first: "+42" becomes
  // "42".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text: "4x" yields 4 but stops at the x, so it is
  // refused. A number too large for T sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Works like parseInt, and also takes fractions and exponents: "1e3" gives 1000.
std::optional<double> parseDouble(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string formatDouble(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits easily in 64 characters. The general format may use an exponent: 1e6 becomes
  // "1e+06".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
  return std::string(buf, r.ptr);
}

// Accepts integers and integer texts. A double is refused even when it is whole, and null is
// refused as well; d serves only the error text.
Result<std::int64_t> toInt64(const Value& v, const Dest& d) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto n = parseInt<std::int64_t>(*s)) return *n;
    return Fail(fmt::format("converting text {:?} to {}: invalid syntax", *s, destName(d)));
  }
  return Fail(unsupported(v, d));
}

// A string is moved out of v, while the other kinds are copied or formatted. Null and time fall to
// the generic handler, since the exact overloads win for the rest.
Result<std::string> toText(Value&& v, const Dest& d) {
  return std::visit(overloaded{
                        [&](std::string& s) -> Result<std::string> { return std::move(s); },
                        [](Bytes& b) -> Result<std::string> { return std::string(b.begin(), b.end()); },
                        [](std::int64_t i) -> Result<std::string> { return std::to_string(i); },
                        [](double x) -> Result<std::string> { return formatDouble(x); },
                        [&](auto&) -> Result<std::string> { return Fail(unsupported(v, d)); },
                    },
                    v);
}

}  // namespace

// Indexed by the position in Value, so the table must keep the order of its alternatives.
std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {"null", "int64", "double", "text", "bytes", "time"};
  return kNames[v.index()];
}

std::string_view Arg::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kInt64: return "int64";
    case Kind::kDouble: return "double";
    case Kind::kText: return "text";
    case Kind::kBytes: return "bytes";
    case Kind::kTime: return "time";
    case Kind::kBool: return "bool";
    case Kind::kUnsignedTooLarge: return "uint64";
  }
  return "unknown";
}

std::optional<core::Error> CheckArg(const Arg& a) {
  // The Arg constructor has already compared the value with the limit, so the kind alone decides:
  // 2^63-1 was stored as kInt64, and 2^63 is refused here.
  if (a.kind() == Arg::Kind::kUnsignedTooLarge)
    return core::Error(fmt::format("sqlite: unsigned value {} is larger than 2^63-1 and cannot be bound", a.uint64()));
  return std::nullopt;
}

Result<void> ConvertValue(Value&& v, const Dest& dest) {
  // Must come before the visit, whose branches write through the pointer.
  if (destIsNull(dest)) return Fail("destination pointer is nil");
  // Used by the destinations that can express null; for the number, text and time destinations
  // null ends as an unsupported conversion.
  const bool isNull = std::holds_alternative<std::monostate>(v);
  return std::visit(
      overloaded{
          [&](std::int64_t* p) -> Result<void> {
            auto r = toInt64(v, dest);
            if (!r) return Fail(r.error());
            *p = *r;
            return Ok();
          },
          [&](int* p) -> Result<void> {
            auto r = toInt64(v, dest);
            if (!r) return Fail(r.error());
            // Compared in 64 bits before the cast, which would otherwise drop the high bits: 2^40
            // would become 0.
            if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max())
              return Fail(fmt::format("converting {} to int: value out of range", *r));
            *p = static_cast<int>(*r);
            return Ok();
          },
          [&](std::uint64_t* p) -> Result<void> {
            if (auto* i = std::get_if<std::int64_t>(&v)) {
              // A plain cast would wrap, turning -1 into 18446744073709551615.
              if (*i < 0) return Fail(fmt::format("converting negative int64 {} to uint64", *i));
              *p = static_cast<std::uint64_t>(*i);
              return Ok();
            }
            // Text can reach the upper half of the uint64 range, which a signed column integer
            // cannot hold.
            if (auto* s = std::get_if<std::string>(&v)) {
              if (auto n = parseInt<std::uint64_t>(*s)) {
                *p = *n;
                return Ok();
              }
              return Fail(fmt::format("converting text {:?} to uint64: invalid syntax", *s));
            }
            return Fail(unsupported(v, dest));
          },
          [&](double* p) -> Result<void> {
            if (auto* x = std::get_if<double>(&v)) {
              *p = *x;
              return Ok();
            }
            // Beyond 2^53 not every integer has an exact double, so large values may be rounded.
            if (auto* i = std::get_if<std::int64_t>(&v)) {
              *p = static_cast<double>(*i);
              return Ok();
            }
            if (auto* s = std::get_if<std::string>(&v)) {
              if (auto n = parseDouble(*s)) {
                *p = *n;
                return Ok();
              }
              return Fail(fmt::format("converting text {:?} to double: invalid syntax", *s));
            }
            return Fail(unsupported(v, dest));
          },
          [&](std::string* p) -> Result<void> {
            auto r = toText(std::move(v), dest);
            if (!r) return Fail(r.error());
            *p = std::move(*r);
            return Ok();
          },
          [&](Bytes* p) -> Result<void> {
            if (isNull) {
              // Null becomes an empty vector, so the caller cannot tell it from an empty blob.
              p->clear();
              return Ok();
            }
            if (auto* b = std::get_if<Bytes>(&v)) {
              *p = std::move(*b);
              return Ok();
            }
            if (auto* s = std::get_if<std::string>(&v)) {
              // Copies the bytes of the text one by one, with no change of encoding.
              p->assign(s->begin(), s->end());
              return Ok();
            }
            return Fail(unsupported(v, dest));
          },
          [&](TimePoint* p) -> Result<void> {
            // Only the instant is stored and the zone offset is dropped. Text and integers are not
            // read as times here.
            if (auto* t = std::get_if<ZonedTime>(&v)) {
              *p = t->time;
              return Ok();
            }
            return Fail(unsupported(v, dest));
          },
          [&](ZonedTime* p) -> Result<void> {
            if (auto* t = std::get_if<ZonedTime>(&v)) {
              *p = *t;
              return Ok();
            }
            return Fail(unsupported(v, dest));
          },
          [&](std::optional<std::int64_t>* p) -> Result<void> {
            // Null has to be caught before toInt64, which would refuse it.
            if (isNull) {
              p->reset();
              return Ok();
            }
            auto r = toInt64(v, dest);
            if (!r) return Fail(r.error());
            *p = *r;
            return Ok();
          },
          [&](std::optional<std::string>* p) -> Result<void> {
            // As above, toText would refuse null.
            if (isNull) {
              p->reset();
              return Ok();
            }
            auto r = toText(std::move(v), dest);
            if (!r) return Fail(r.error());
            *p = std::move(*r);
            return Ok();
          },
          [&](Value* p) -> Result<void> {
            *p = std::move(v);
            return Ok();
          },
      },
      dest);
}

}  // namespace quorvand::core::database
