/*
 * Tests a header's canonical name against three exact names and one prefix, and describes a value
 * by its byte count alone.
 */
#include "core/httpx/sensitive_headers.h"

#include "core/httpx/header.h"

namespace quorvand::core::httpx {

std::string LengthMarker(std::string_view value) { return "header-len-" + std::to_string(value.size()); }

bool IsSensitiveHeader(std::string_view name) {
  std::string c = CanonicalHeaderKey(name);
  return c == "Authorization" || c == "Proxy-Authorization" || c == "Cookie" || c.rfind("Impersonate-", 0) == 0;
}

}  // namespace quorvand::core::httpx
