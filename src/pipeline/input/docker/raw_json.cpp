/*
 * Splits a JSON array or object into its direct elements without re-encoding them, so numbers and
 * escapes keep their original spelling. The full parser first rejects invalid text, and the small
 * scanner then finds where each value begins and ends, relying on that validity. The results are
 * views into the caller's text, which must outlive them.
 */
#include "pipeline/input/docker/raw_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"

namespace quorvand::pipeline::input::docker {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

// The end of the string that begins at s[i] (a quote), past its closing
// quote.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that begins at s[i]. The text is valid JSON, so
// brackets balance and only strings need care.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One count serves both bracket kinds, since valid text nests them properly. In [1,{"a":"]"}]
    // it goes 1, 2, 1, 0; the quoted bracket is jumped over.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !blank(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// Used for error texts only.
const char* kindOf(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "number";
}

}  // namespace

core::Result<void> validJSON(std::string_view text) {
  auto v = core::jsonx::Parse(text);
  if (!v) return core::Fail(v.error());
  return core::Ok();
}

core::Result<std::vector<std::string_view>> splitArray(std::string_view text) {
  auto v = core::jsonx::Parse(text);
  if (!v) return core::Fail(v.error());
  if (!v->is_array()) return core::Fail(fmt::format("json: cannot unmarshal {} into a list", kindOf(*v)));
  std::vector<std::string_view> out;
  out.reserve(v->size());
  // The parse found an array, so the first character after the blanks is its bracket.
  size_t i = skipBlanks(text, 0) + 1;  // past "["
  for (;;) {
    i = skipBlanks(text, i);
    if (i >= text.size() || text[i] == ']') break;
    const size_t end = valueEnd(text, i);
    // Blanks around an element are left out: [ 1 , {"a":2} ] gives 1 and {"a":2}.
    out.push_back(text.substr(i, end - i));
    i = skipBlanks(text, end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

core::Result<std::map<std::string, std::string_view>> splitObject(std::string_view text) {
  auto v = core::jsonx::Parse(text);
  if (!v) return core::Fail(v.error());
  if (!v->is_object()) return core::Fail(fmt::format("json: cannot unmarshal {} into an object", kindOf(*v)));
  std::map<std::string, std::string_view> out;
  size_t i = skipBlanks(text, 0) + 1;  // past "{"
  for (;;) {
    i = skipBlanks(text, i);
    if (i >= text.size() || text[i] != '"') break;
    const size_t keyEnd = stringEnd(text, i);
    auto key = core::jsonx::Parse(text.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return core::Fail("json: unreadable member name");
    i = skipBlanks(text, keyEnd);
    if (i < text.size() && text[i] == ':') ++i;
    i = skipBlanks(text, i);
    const size_t end = valueEnd(text, i);
    // A repeated name replaces the earlier value: {"k":1,"k":2} leaves 2.
    out.insert_or_assign(key->get<std::string>(), text.substr(i, end - i));
    i = skipBlanks(text, end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

}  // namespace quorvand::pipeline::input::docker
