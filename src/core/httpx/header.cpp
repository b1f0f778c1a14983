/*
 * Stores header fields under one canonical spelling and checks configured fields before they reach
 * a request. Header's accessors all pass the name through CanonicalHeaderKey first, so the map
 * holds one entry per name however it was written. The two checks return errors that name the
 * setting and leave out the value, which may be a secret.
 */
#include "core/httpx/header.h"
#include "core/httpx/header_check.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quorvand::core::httpx {

namespace {

// The token characters HTTP allows in a field name. Blanks, colons, control characters and bytes
// from 0x80 up are not among them.
bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Values returns a reference, so the answer for a missing name needs an object that outlives the
// call. It is never destroyed and stays valid during program exit.
const std::vector<std::string>& emptyValues() {
  static const std::vector<std::string>* v = new std::vector<std::string>();
  return *v;
}

}  // namespace

Result<void> CheckHeaderValue(std::string_view key, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Tab is refused too, being below 0x20, while bytes from 0x80 up pass. For "ab\ncd" the loop
    // stops at i = 2 and reports byte 3 of 5.
    if (c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("{} holds a control character (byte {} of {}): it would break the request headers", key,
                              i + 1, value.size()));
    }
  }
  return Ok();
}

Result<void> CheckHeaderField(std::string_view key, std::string_view name, std::string_view value) {
  // Starts false for an empty name, which the loop alone would accept.
  bool token = !name.empty();
  for (unsigned char c : name) token = token && isTokenChar(c);
  if (!token) return Fail(fmt::format("{}: {} is not a valid header name", key, text::Quote(name)));
  return CheckHeaderValue(key, value);
}

// The result is a view into s and lives only as long as the text behind it.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // One byte outside the token set leaves the whole name as it is, so such names are matched by
  // exact case.
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter a capital, any other character makes it small: "x-REQUEST-id"
    // becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  // An absent name and an empty first value both give "". Has tells them apart.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

// The reference points into the map: later Set and Add calls show through it, and Del of the name
// leaves it dangling.
const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? emptyValues() : it->second;
}

bool Header::Has(std::string_view name) const { return fields_.count(CanonicalHeaderKey(name)) != 0; }

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace quorvand::core::httpx
