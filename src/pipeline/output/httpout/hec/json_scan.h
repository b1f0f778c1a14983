// jsonScan: a streaming JSON tokenizer over a byte string, for reading a few
// members of HEC records and answers without building the values.
//
// The scanner walks the input once. It checks the JSON grammar of every
// value it passes (strings with their escapes, numbers, literals, nested
// objects and arrays up to kMaxDepth levels) but keeps nothing of a skipped
// value: callers note only positions (spans) and the few texts they ask for.
//
//   jsonScan s(record);
//   if (auto err = s.openObject(); err) return *err;  // "record is not a JSON object"
//   ...
//
// A scanner belongs to one task; it never allocates unless asked to decode a
// string that holds escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout::hec {

class jsonScan {
 public:
  // Nesting deeper than this is refused, so that hostile input cannot
  // exhaust the stack.
  static constexpr int kMaxDepth = 512;

  explicit jsonScan(std::string_view in) noexcept : in_(in) {}

  // Position of the next unread byte.
  size_t pos() const noexcept { return pos_; }
  std::string_view input() const noexcept { return in_; }
  // Skips blanks (space, tab, line feed, carriage return).
  void skipSpace() noexcept;
  // The next byte after blanks, or 0 at the end (the blanks are consumed).
  char peek() noexcept;
  // True at the end once blanks are skipped.
  bool atEnd() noexcept { return peek() == 0 && pos_ >= in_.size(); }
  // Consumes `c` after blanks, or returns the grammar error.
  std::optional<core::Error> expect(char c, std::string_view context);

  // Reads a string token; returns its raw content between the quotes
  // (escapes not decoded). The position ends after the closing quote.
  core::Result<std::string_view> rawString();
  // Skips one value of any kind.
  std::optional<core::Error> skipValue() { return skipValue(0); }
  // Reads a number that must be an integer fitting int64.
  core::Result<int64_t> integer();

  // The decoded text of a raw string content (escapes resolved; a lone
  // surrogate becomes U+FFFD).
  static std::string decode(std::string_view raw);
  // True when the raw content decodes to `want` (no allocation when the raw
  // content has no escape).
  static bool rawEquals(std::string_view raw, std::string_view want);

  // "unexpected end of JSON input" or "invalid character 'x' <context>".
  core::Error syntax(std::string_view context) const;

 private:
  std::optional<core::Error> skipValue(int depth);
  std::optional<core::Error> skipNumber();
  std::optional<core::Error> skipLiteral(std::string_view word);

  std::string_view in_;
  size_t pos_ = 0;
};

// Walks the members of the object that starts at the scanner's position:
// for each one, member(rawName, prevEnd) is called with the scanner at the
// member's value, which member must consume; prevEnd is where the previous
// value ended (right after the brace, blanks included, for the first
// member). Returns `notObject` when no object starts there, else the first
// grammar error or member's error; the scanner ends after the closing brace.
template <typename Member>
std::optional<core::Error> walkObject(jsonScan& s, const core::Error& notObject, Member member) {
  if (s.peek() != '{' || s.atEnd()) return notObject;
  s.expect('{', "");
  size_t prevEnd = s.pos();
  if (s.peek() == '}' && !s.atEnd()) {
    s.expect('}', "");
    return std::nullopt;
  }
  for (;;) {
    auto name = s.rawString();
    if (!name) return name.error();
    if (auto err = s.expect(':', "after object key")) return err;
    if (auto err = member(*name, prevEnd)) return err;
    prevEnd = s.pos();
    char c = s.peek();
    if (c == ',' && !s.atEnd()) {
      s.expect(',', "");
      continue;
    }
    if (c == '}' && !s.atEnd()) {
      s.expect('}', "");
      return std::nullopt;
    }
    return s.syntax("after object key:value pair");
  }
}

}  // namespace quorvand::pipeline::output::httpout::hec
