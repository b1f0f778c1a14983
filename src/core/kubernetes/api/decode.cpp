/*
 * Turns an HTTP response body into a JSON document in three stages: a read bounded by a byte
 * limit, a repair of invalid UTF-8, and a parse that can reject repeated member names.
 * decodeResponseJSON runs the whole chain, while decodeJSON serves callers that already hold the
 * text. Each stage hands its error up at once, so nothing is parsed from a body that was too
 * large.
 */
#include "core/kubernetes/api/decode.h"

#include <fmt/format.h>

#include "core/jsonx/parse.h"
#include "core/kubernetes/api/config.h"
#include "core/text/text.h"

namespace quorvand::core::kubernetes::api {

namespace {

// Wraps ErrResponseTooLarge so that Is still matches it, while the message gains the limit
// actually applied.
Error tooLarge(int64_t limit) {
  return Error::Wrap(fmt::format("{} (limit {} bytes)", ErrResponseTooLarge.Message(), limit), ErrResponseTooLarge);
}

}  // namespace

Result<std::string> readResponseBytes(httpx::ClientResponse& resp, int64_t limit) {
  // No server may make the agent hold memory without bound: "unlimited"
  // still stops at the HTTP client's buffered-body limit.
  int64_t effective = limit > 0 ? limit : httpx::kBodyBufferLimit;
  auto got = resp.BodyBytesUpTo(effective);
  if (!got) return Fail(got.error());
  if (got->second) return Fail(tooLarge(effective));
  return std::move(got->first);
}

// When a repair was needed the result points into scratch, so scratch must outlive it and stay
// unchanged.
std::string_view toValidUTF8(std::string_view text, std::string& scratch) {
  size_t i = 0;
  // Fast path: stop at the first byte that needs a look.
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto r = text::DecodeRune(text.substr(i));
    // Width 1 marks a bad byte; a genuine U+FFFD in the text takes three bytes and is kept.
    if (r.rune == U'\uFFFD' && r.width == 1) break;
    i += r.width;
  }
  if (i == text.size()) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      scratch += static_cast<char>(c);
      ++i;
      continue;
    }
    auto r = text::DecodeRune(text.substr(i));
    if (r.rune == U'\uFFFD' && r.width == 1) {
      // One bad byte grows to three: b FF c becomes b EF BF BD c.
      scratch += "\xEF\xBF\xBD";
    } else {
      scratch.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return scratch;
}

Result<nlohmann::json> decodeJSON(std::string_view text, DecodeMode mode) {
  std::string scratch;
  std::string_view valid = toValidUTF8(text, scratch);
  std::string repeated;
  // Lenient mode passes null, so repeated stays empty and the duplicate check below cannot fail.
  auto doc = jsonx::Parse(valid, mode == DecodeMode::kStrict ? &repeated : nullptr);
  if (!doc) return Fail(fmt::format("json: {}", doc.error().Message()));
  if (!repeated.empty()) return Fail(fmt::format("json: duplicate member {}", text::Quote(repeated)));
  return doc;
}

Result<nlohmann::json> decodeResponseJSON(httpx::ClientResponse& resp, int64_t limit, DecodeMode mode) {
  auto body = readResponseBytes(resp, limit);
  if (!body) return Fail(body.error());
  return decodeJSON(*body, mode);
}

}  // namespace quorvand::core::kubernetes::api
