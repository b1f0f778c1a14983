/*
 * Gives typed read access to property list values, deep equality, a one-line debug rendering, and
 * the entry point that picks the binary or the XML reader. Each accessor probes the variant for
 * one alternative and answers null or nullopt for every other kind, without converting. Equality
 * and rendering switch on the kind first and then dereference the matching accessor unchecked,
 * recursing through dicts and arrays.
 */
#include <fmt/format.h>

#include <cmath>

#include "core/plist/plist.h"
#include "core/text/text.h"

namespace quorvand::core::plist {

// The pointer is borrowed from the shared_ptr held in v_, so it is good only while some Value
// still shares that dict. The other pointer accessors work the same way.
const Dict* Value::AsDict() const {
  auto* p = std::get_if<std::shared_ptr<const Dict>>(&v_);
  return p ? p->get() : nullptr;
}
const Array* Value::AsArray() const {
  auto* p = std::get_if<std::shared_ptr<const Array>>(&v_);
  return p ? p->get() : nullptr;
}
const std::string* Value::AsString() const {
  auto* p = std::get_if<std::shared_ptr<const std::string>>(&v_);
  return p ? p->get() : nullptr;
}
const Bytes* Value::AsData() const {
  auto* p = std::get_if<std::shared_ptr<const Bytes>>(&v_);
  return p ? p->get() : nullptr;
}
std::optional<int64_t> Value::AsInteger() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  return std::nullopt;
}
std::optional<double> Value::AsReal() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  return std::nullopt;
}
std::optional<bool> Value::AsBoolean() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}
std::optional<Time> Value::AsDate() const {
  if (auto* p = std::get_if<Time>(&v_)) return *p;
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) {
  // Must come first: the cases below dereference b's accessor on the strength of a's kind. It also
  // makes integer 1 and real 1.0 unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kDict: return *a.AsDict() == *b.AsDict();
    case Value::Kind::kArray: return *a.AsArray() == *b.AsArray();
    case Value::Kind::kString: return *a.AsString() == *b.AsString();
    case Value::Kind::kData: return *a.AsData() == *b.AsData();
    case Value::Kind::kInteger: return a.AsInteger() == b.AsInteger();
    // Plain double comparison: NaN differs even from itself, while 0.0 equals -0.0.
    case Value::Kind::kReal: return *a.AsReal() == *b.AsReal();
    case Value::Kind::kBoolean: return a.AsBoolean() == b.AsBoolean();
    case Value::Kind::kDate: return a.AsDate() == b.AsDate();
  }
  return false;
}

std::string Value::DebugString() const {
  switch (kind()) {
    case Kind::kDict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : *AsDict()) {
        if (!first) out += ", ";
        first = false;
        out += text::Quote(k.str()) + ": " + v.DebugString();
      }
      return out + "}";
    }
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < AsArray()->size(); ++i) {
        if (i > 0) out += ", ";
        out += (*AsArray())[i].DebugString();
      }
      return out + "]";
    }
    case Kind::kString: return text::Quote(*AsString());
    case Kind::kData: {
      std::string out = "<";
      for (uint8_t b : *AsData()) out += fmt::format("{:02x}", b);
      return out + ">";
    }
    case Kind::kInteger: return std::to_string(*AsInteger());
    case Kind::kReal: return text::FormatFloat(*AsReal());
    case Kind::kBoolean: return *AsBoolean() ? "true" : "false";
    case Kind::kDate: {
      // Saturated instants at the ends of the clock's range are shown by
      // their count: there is no calendar day around them to print.
      const Time t = *AsDate();
      constexpr auto kMargin = std::chrono::hours(48);
      // The margin is applied to the limits and not to t, since moving t itself could overflow for
      // just the instants this test is meant to catch.
      if (t < Time::min() + kMargin || t > Time::max() - kMargin) {
        return fmt::format("date({}ns)", t.time_since_epoch().count());
      }
      return text::FormatRFC3339Nano(t);
    }
  }
  return "";
}

Result<Value> Parse(std::string_view input) {
  // Only this exact magic selects the binary reader; shorter input, or another version such as
  // "bplist01", goes to the XML reader.
  if (input.size() >= 8 && input.substr(0, 8) == "bplist00") return parseBinary(input);
  return parseXML(input);
}

}  // namespace quorvand::core::plist
