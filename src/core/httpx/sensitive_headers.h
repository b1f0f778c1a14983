// The one rule for which header fields carry credentials, shared by every
// place that writes headers to a log (the client's request dumps and the
// server wrapper's request dumps), so both redact the same fields.
//
//   if (httpx::IsSensitiveHeader(name)) value = "REDACTED";
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvand::core::httpx {

// The value written in place of a sensitive header's values.
inline constexpr std::string_view kRedacted = "REDACTED";

// What a log shows of a secret header value that is not REDACTED: its
// length only, "header-len-36" (the form of the configuration dump).
std::string LengthMarker(std::string_view value);

// True when the canonical form of name is "Authorization",
// "Proxy-Authorization" or "Cookie", or begins with "Impersonate-"; the name
// may be written in any case.
bool IsSensitiveHeader(std::string_view name);

}  // namespace quorvand::core::httpx
