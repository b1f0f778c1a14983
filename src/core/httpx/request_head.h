// request_head: reading an HTTP/1.x request head and a chunked request body
// from bytes as they arrive, for the daemon's HTTP server front-end.
//
//   size_t end = FindHeadEnd(buffered);           // 0 while incomplete
//   auto head = ParseRequestHead(buffered.substr(0, end));
//   if (!head) answer head.error().Status and close;
//
// Both work on plain bytes and hold no sockets: the server feeds them what
// it has read without blocking. Nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvand::core::httpx::server {

// Header names and tokens compared without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A refused request head: the status to answer with (400, 501, 505).
struct HeadError {
  int Status = 400;
  std::string Reason;
};

struct RequestHead {
  std::string Method;
  // The request target as sent (path and query).
  std::string Target;
  // The path of the target, percent-decoded, without the query.
  std::string Path;
  // "HTTP/1.0" or "HTTP/1.1".
  std::string Proto;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The declared body length; -1 for a chunked body, 0 when none.
  int64_t ContentLength = 0;
  bool Chunked = false;
  // The connection stays open after the answer (HTTP/1.1 unless
  // "Connection: close"; HTTP/1.0 only with "Connection: keep-alive").
  bool KeepAlive = true;
  // "Expect: 100-continue" was sent.
  bool ExpectContinue = false;
};

// The length of the head at the front of `buffered` including its ending
// empty line (lines end in CRLF or LF), or 0 when the empty line has not
// arrived yet. Empty lines before the request line belong to the head.
// `resumeAt` skips what an earlier call already searched: pass what
// HeadSearchedUpTo returned for the buffer as it was then, so that a head
// arriving in many small pieces is searched once, not once per piece.
size_t FindHeadEnd(std::string_view buffered, size_t resumeAt = 0);
// Where the next FindHeadEnd of a buffer that grew may resume, after one
// that found no end in `searched` bytes.
inline size_t HeadSearchedUpTo(size_t searched) { return searched > 3 ? searched - 3 : 0; }

// Parses a complete head (what FindHeadEnd measured). Refuses, with the
// status to answer: a malformed request line, target or header line (400),
// a version other than HTTP/1.0 and HTTP/1.1 (505), a transfer coding
// other than chunked (501), conflicting or malformed body lengths (400).
bool ParseRequestHead(std::string_view head, RequestHead& out, HeadError& err);

// Decodes a chunked body as its bytes arrive. Feed returns how many of the
// given bytes it used; the rest belongs to what follows the body.
class ChunkedDecoder {
 public:
  enum class State { kMore, kDone, kTooLarge, kBad };

  // `maxBody` bounds the decoded bytes, `maxOverhead` the bytes of size
  // lines, extensions and trailers together.
  ChunkedDecoder(int64_t maxBody, int64_t maxOverhead) : maxBody_(maxBody), maxOverhead_(maxOverhead) {}

  size_t Feed(std::string_view data);
  State state() const { return state_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer };
  int64_t maxBody_;
  int64_t maxOverhead_;
  int64_t overhead_ = 0;
  State state_ = State::kMore;
  Part part_ = Part::kSize;
  std::string line_;  // a size or trailer line in progress
  int64_t left_ = 0;  // data bytes left in the current chunk
  std::string body_;
};

}  // namespace quorvand::core::httpx::server
