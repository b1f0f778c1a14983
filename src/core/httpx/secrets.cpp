#include "core/httpx/secrets.h"

#include <algorithm>

#include "core/httpx/url.h"

namespace quorvand::core::httpx {

void Secrets::Add(std::string_view value) {
  if (value.empty()) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  // Longest first: a value that contains another is replaced whole.
  auto at = std::find_if(values_.begin(), values_.end(), [&](const std::string& v) { return v.size() < value.size(); });
  values_.insert(at, std::string(value));
}

void Secrets::AddCredential(std::string_view headerValue) {
  Add(headerValue);
  const size_t blank = headerValue.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view rest = headerValue.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  Add(rest);
}

void Secrets::AddQueryValues(std::string_view rawQuery) {
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = pair.substr(eq + 1);
    Add(value);
    std::string plus(value);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    if (auto plain = PathUnescape(plus); plain) Add(*plain);
  }
}

std::string Secrets::Redact(std::string_view text) const {
  std::string out(text);
  for (const auto& v : values_) {
    for (size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + kMarker.size())) {
      out.replace(at, v.size(), kMarker);
    }
  }
  return out;
}

}  // namespace quorvand::core::httpx
