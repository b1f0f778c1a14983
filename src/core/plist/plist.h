// A reader of property lists, binary ("bplist00") and XML, into a tree of
// plain values. It only reads; it never writes property lists.
//
//   auto v = plist::Parse(bytes);
//   if (!v) return v.error();                       // "plist: ..."
//   if (const plist::Dict* d = v->AsDict()) {
//     if (auto it = d->find("CFBundleIdentifier"); it != d->end())
//       if (const std::string* id = it->second.AsString()) use(*id);
//   }
//
// Every input is treated as hostile: sizes, offsets and references are
// checked, nesting is limited to 64 levels below the top value, and the work
// and memory are bounded by the size of the input (texts and byte strings
// that a binary list references many times are shared, not copied). XML is
// read without DTD processing or entity expansion.
//
// Values are immutable and cheap to copy (containers, texts and bytes are
// shared); they are safe to read from any number of threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quorvand::core::plist {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Bytes = std::vector<uint8_t>;

class Value;

// A dictionary key: an immutable shared text that compares with text.
class Key {
 public:
  explicit Key(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  explicit Key(std::string s) : s_(std::make_shared<const std::string>(std::move(s))) {}
  const std::string& str() const { return *s_; }
  operator std::string_view() const { return *s_; }

  friend bool operator==(const Key& a, const Key& b) { return a.str() == b.str(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) { return a.str() <=> b.str(); }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) {
    return std::string_view(a.str()) <=> b;
  }

 private:
  std::shared_ptr<const std::string> s_;
};

// Keys in no particular order of the input; a repeated key keeps its last
// value. find() takes plain text.
using Dict = std::map<Key, Value, std::less<>>;
using Array = std::vector<Value>;

class Value {
 public:
  enum class Kind { kDict, kArray, kString, kData, kInteger, kReal, kBoolean, kDate };

  // The boolean false.
  Value() : v_(false) {}

  static Value FromDict(Dict d) { return Value(tag{}, std::make_shared<const Dict>(std::move(d))); }
  static Value FromArray(Array a) { return Value(tag{}, std::make_shared<const Array>(std::move(a))); }
  static Value FromString(std::string s) { return Value(tag{}, std::make_shared<const std::string>(std::move(s))); }
  static Value FromString(std::shared_ptr<const std::string> s) { return Value(tag{}, std::move(s)); }
  static Value FromData(Bytes b) { return Value(tag{}, std::make_shared<const Bytes>(std::move(b))); }
  static Value FromInteger(int64_t i) { return Value(tag{}, i); }
  static Value FromReal(double r) { return Value(tag{}, r); }
  static Value FromBoolean(bool b) { return Value(tag{}, b); }
  static Value FromDate(Time t) { return Value(tag{}, t); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The value when it is of the asked kind, else nullptr (nullopt).
  const Dict* AsDict() const;
  const Array* AsArray() const;
  const std::string* AsString() const;
  const Bytes* AsData() const;
  std::optional<int64_t> AsInteger() const;
  std::optional<double> AsReal() const;
  std::optional<bool> AsBoolean() const;
  std::optional<Time> AsDate() const;

  // The shared text of a string value (nullptr for other kinds).
  const std::shared_ptr<const std::string>* SharedString() const {
    return std::get_if<std::shared_ptr<const std::string>>(&v_);
  }

  // Deep equality; reals compare by value.
  friend bool operator==(const Value& a, const Value& b);

  // A compact, readable rendering for messages and tests.
  std::string DebugString() const;

 private:
  using Rep = std::variant<std::shared_ptr<const Dict>, std::shared_ptr<const Array>,
                           std::shared_ptr<const std::string>, std::shared_ptr<const Bytes>, int64_t, double, bool,
                           Time>;
  struct tag {};
  Value(tag, Rep v) : v_(std::move(v)) {}
  Rep v_;
};

// Reads a whole property list. Input of at least 8 bytes that starts with
// "bplist00" is read as the binary form, anything else as XML. Errors are
// plain values whose messages start with "plist: "; no partial value is
// returned.
Result<Value> Parse(std::string_view input);

// The two forms, for callers and tests that know which one they hold.
Result<Value> parseBinary(std::string_view input);
Result<Value> parseXML(std::string_view input);

// The deepest nesting below the top value that is read.
inline constexpr int kMaxDepth = 64;

}  // namespace quorvand::core::plist
