// INI text to an untyped map of sections and keys.
//
// Parse reads one INI text into a Content: section name -> Values (key ->
// value). It is forgiving: apart from read failures (and lines of 1 MiB or
// more) it never rejects a text; what it cannot make sense of is logged
// through the "core/ini" logger and kept as a key.
//
//   ; comment            # comment            // comment
//   top = 1              <- default section, name ""
//   [Output.Splunk]      <- section "output.splunk" (names are lower-cased)
//   URL = https://x;y    <- key "url", value "https://x;y" (no inline comments)
//   flag                 <- key "flag", empty value
//
// Keys and section names are trimmed and lower-cased; values are trimmed and
// otherwise kept as written (quotes, ";" and "#" included). A repeated
// section merges into the first; a repeated key keeps its last value. An
// empty header "[]" resets the default section.
//
// Content::Override applies a later file over an earlier one, key by key:
//
//   auto base = ini::Parse(first_text);    // Result<Content>
//   auto next = ini::Parse(second_text);
//   base->Override(*next);                 // next wins on equal keys
//
// Typed records are filled from a Content by core/ini/unmarshal.h;
// environment overrides are applied by core/ini/env.h.
//
// A Content is a plain value (a std::map); it is not safe for concurrent
// modification. Parse is safe to call from any thread.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::ini {

// The keys of one section: lower-cased key -> value as written (trimmed).
using Values = std::map<std::string, std::string>;

// Section name (lower-cased; "" is the default section) -> its keys.
class Content : public std::map<std::string, Values> {
 public:
  using std::map<std::string, Values>::map;

  // Merges `other` into this map: every key of every section of `other`
  // replaces or adds the key of the same section here (DEBUG
  // "ini: section [s] key "k" overridden" when a different value is
  // replaced). Nothing is ever removed.
  void Override(const Content& other);
};

// The longest physical line Parse accepts, in bytes, line feed excluded.
inline constexpr size_t kMaxLineSize = (1 << 20) - 1;

// Parses an INI text. The result always holds the default section "".
// Errors: "ini: read failed: ..." when a line holds more than kMaxLineSize
// bytes. A byte-order mark at the very start is skipped.
Result<Content> Parse(std::string_view text);

// The same, reading the text from a stream (a file) with a line buffer that
// grows from 64 KiB up to 1 MiB. A read error of the stream is reported as
// "ini: read failed: ...".
Result<Content> Parse(std::istream& in);

}  // namespace quorvand::core::ini
