#include "core/httpx/sensitive_headers.h"

#include "core/httpx/header.h"

namespace quorvand::core::httpx {

bool IsSensitiveHeader(std::string_view name) {
  std::string c = CanonicalHeaderKey(name);
  return c == "Authorization" || c == "Proxy-Authorization" || c == "Cookie" || c.rfind("Impersonate-", 0) == 0;
}

}  // namespace quorvand::core::httpx
