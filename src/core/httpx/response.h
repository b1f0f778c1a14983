// ClientResponse: the answer of a successful httpx::Client::Do, with
// reading operations of fixed limits; ResponseError: the error Do returns
// for an answer whose status it does not accept.
//
//   auto resp = client->Do(req);
//   if (!resp) { if (auto* re = core::As<httpx::ResponseError>(resp.error())) ...; }
//   auto [bytes, truncated] = (*resp)->BodyBytesUpTo(4096).value();
//   (*resp)->Close();                      // always, read or not
//
// The reading operations are for one task at a time; Close may be called
// from several tasks and runs once. Close returns the connection to the
// pool when the body was read to its end (or is short enough to drain).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/httpx/body.h"
#include "core/httpx/message.h"

namespace pugi {
class xml_document;
}

namespace quorvand::core::httpx {

// BodyBuffer's limit: 64 MiB.
inline constexpr int64_t kBodyBufferLimit = 67108864;
// The most bytes Close drains, and of an error answer kept in RawBody.
inline constexpr int64_t kDrainLimit = 65536;

// The detail of the error of a non-2xx answer: find it with
// core::As<ResponseError>(err). The error's text is "request failed
// (status = 404 Not Found). response:\n<body>".
struct ResponseError {
  int StatusCode = 0;
  std::string RawBody;  // at most 65536 bytes of the answer's body
  std::string RetryAfter = {};  // the answer's "Retry-After" header, as sent (429 and 503 only)
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  // Reads the whole body (at most 64 MiB) into memory and releases the
  // connection; later reads read the copy. Over the limit the response is
  // closed and left without body: "response body exceeds 67108864 bytes
  // (BodyBuffer limit)". A body read as sent whose declared length passes
  // the limit fails so at once, unread.
  virtual Result<void> BodyBuffer() = 0;
  // As BodyBuffer, with the copy's room taken as it fills: before a read
  // finds the copy at the bytes room last answered, room(have) is asked
  // how many bytes it may hold in all (more than have), and the read stops
  // there; an error ends the buffering with it (the response is closed).
  using BodyRoom = std::function<Result<int64_t>(int64_t have)>;
  virtual Result<void> BodyBuffer(const BodyRoom& room) = 0;
  // The whole body.
  virtual Result<std::string> BodyBytes() = 0;
  // At most limit bytes, and whether the body was longer; a negative limit
  // reads nothing and answers truncated.
  virtual Result<std::pair<std::string, bool>> BodyBytesUpTo(int64_t limit) = 0;
  // Copies the body to w.
  virtual Result<void> BodyCopy(const std::function<Result<void>(std::string_view)>& w) = 0;
  // Reads the body to its end, keeping nothing.
  virtual Result<void> BodyDiscard() = 0;
  // Decodes the first JSON value of the body; more text after it is logged
  // at debug, not an error. An empty body fails with "failed to parse
  // response as JSON. body is empty".
  virtual Result<void> BodyJSON(nlohmann::json& value) = 0;
  // The body reader (null when there is none). Valid until Close.
  virtual Reader* BodyReader() = 0;
  // Parses the body as an XML document.
  virtual Result<void> BodyXML(pugi::xml_document& doc) = 0;
  // Ends the response; only the first call acts.
  virtual Result<void> Close() = 0;
  // True when the Content-Type's media type equals media_type (case
  // ignored, parameters ignored).
  virtual bool HasContentType(std::string_view media_type) const = 0;
  virtual bool IsJSON() const = 0;
  virtual bool IsStatusCode4xx() const = 0;
  virtual bool IsStatusCode5xx() const = 0;
  // The transport's answer: status, headers, declared length.
  virtual const Response& Raw() const = 0;
  // True for a status of 200 to 299.
  virtual bool StatusOk() const = 0;
};

}  // namespace quorvand::core::httpx
