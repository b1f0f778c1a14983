// Checks of header fields that configuration gives a request, made before a
// client is made: a field that would break the request head it is written
// into (a CR or LF ends the line and starts another header, or another
// request) is refused with an error naming the setting, never the value.
//
//   if (auto ok = httpx::CheckHeaderField("headers.X-Tenant", name, value); !ok) return Fail(ok.error());
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quorvand::core::httpx {

// Refuses a name that is empty or holds a byte other than a token
// character ("<key>: <name quoted> is not a valid header name"), and a
// value refused by CheckHeaderValue.
Result<void> CheckHeaderField(std::string_view key, std::string_view name, std::string_view value);
// Refuses a value holding a control character (below 0x20, or DEL): "<key>
// holds a control character (byte 3 of 10): it would break the request
// headers".
Result<void> CheckHeaderValue(std::string_view key, std::string_view value);

}  // namespace quorvand::core::httpx
