// Reading and decoding Kubernetes API response bodies within a size limit.
// Internal to the Kubernetes client packages (it pulls in nlohmann/json).
//
//   auto doc = api::decodeResponseJSON(*resp, cfg.MaxResponseBytes, api::DecodeMode::kStrict);
//   if (!doc) return Fail(doc.error());   // ErrResponseTooLarge, or a JSON error
//
// Strict (LIST pages, discovery): a repeated member name in any object is
// an error. Lenient (GET): the last repeated member wins; callers look
// members up without regard to case (jsonx::FindMember). Both accept
// invalid UTF-8 inside strings: such bytes become U+FFFD before decoding.
// A limit of 0 reads at most the HTTP client's 64 MiB buffered-body limit.
// Pure functions, safe from any thread (one response per call).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/httpx/response.h"

namespace quorvand::core::kubernetes::api {

enum class DecodeMode { kStrict, kLenient };

// The body bytes: with limit <= 0 the whole body (at most 64 MiB, else
// ErrResponseTooLarge naming 67108864); otherwise at most limit bytes, a
// longer body failing with ErrResponseTooLarge "(limit N bytes)" and no bytes.
Result<std::string> readResponseBytes(httpx::ClientResponse& resp, int64_t limit);

// readResponseBytes, then decodeJSON.
Result<nlohmann::json> decodeResponseJSON(httpx::ClientResponse& resp, int64_t limit, DecodeMode mode);

// Decodes one JSON document (nothing but blanks after it).
Result<nlohmann::json> decodeJSON(std::string_view text, DecodeMode mode);

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD;
// text itself (no copy made) when it is valid.
std::string_view toValidUTF8(std::string_view text, std::string& scratch);

}  // namespace quorvand::core::kubernetes::api
