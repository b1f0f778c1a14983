/*
 * Turns buffered HTTP/1.x bytes into a request in three steps. FindHeadEnd measures the head,
 * ParseRequestHead splits exactly that slice into a RequestHead or fills a HeadError, and
 * ChunkedDecoder::Feed takes the bytes behind it when the head is chunked. The first two keep no
 * state between calls, while the decoder carries its place in the framing from one Feed to the
 * next. Parsing works on views into the caller's buffer and copies what it stores.
 */
#include "core/httpx/request_head.h"
#include "core/text/numbers.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace quorvand::core::httpx::server {

// The sizes are compared first so that strncasecmp, bounded by a.size(), cannot read past the end
// of b.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr auto equalFold = EqualFoldASCII;

// A token character of a method or a header name.
bool isTChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters, 'A' (0x41) to 'a' (0x61); '@' and '['
  // become '`' and '{', just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  // all_of holds for an empty range, so emptiness is tested apart.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTChar(static_cast<unsigned char>(c)); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be present: "%4" stops here, while "%41" passes and gives 4 * 16 + 1 = 65,
    // 'A'. On failure `out` keeps what was decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = core::text::HexValue(in[i + 1]), lo = core::text::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits the next line off `s` (without its CRLF or LF).
std::string_view nextLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  // Without a line feed the whole rest is the line and `s` ends up empty, which lets the callers'
  // loops finish.
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool bad(HeadError& err, int status, std::string reason) {
  err.Status = status;
  err.Reason = std::move(reason);
  return false;
}

bool parseLength(std::string_view v, int64_t& n) {
  // from_chars would take a leading minus, so only digits get through to it; a number too large
  // for int64_t comes back as an error in ec.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size();
}

// The comma-separated elements of a header value, each trimmed.
template <typename F>
void forEachElement(std::string_view v, F&& f) {
  while (true) {
    size_t comma = v.find(',');
    std::string_view e = trimOWS(v.substr(0, comma));
    // Empty elements are passed over: "close, ,keep-alive" yields two calls.
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

size_t FindHeadEnd(std::string_view buffered, size_t resumeAt) {
  size_t start = 0;
  // Empty lines before the request line are skipped, as HTTP/1.1 allows.
  while (true) {
    if (buffered.substr(start).starts_with("\r\n")) {
      start += 2;
    } else if (buffered.substr(start).starts_with("\n")) {
      start += 1;
    } else {
      break;
    }
  }
  // Starting at `start` or later keeps skipped empty lines from counting as the end. For "GET /
  // HTTP/1.1\r\n\r\n" the line feed at 15 is followed by CRLF at 16 and 17, so the result is 18.
  for (size_t nl = buffered.find('\n', std::max(start, resumeAt)); nl != std::string_view::npos;
       nl = buffered.find('\n', nl + 1)) {
    size_t next = nl + 1;
    if (next < buffered.size() && buffered[next] == '\n') return next + 1;
    if (next + 1 < buffered.size() && buffered[next] == '\r' && buffered[next + 1] == '\n') return next + 2;
  }
  return 0;
}

bool ParseRequestHead(std::string_view head, RequestHead& out, HeadError& err) {
  // Fields are filled as parsing goes on, so after a false return `out` may be half filled and
  // only `err` is meaningful.
  out = RequestHead{};
  std::string_view rest = head;
  std::string_view line;
  do {
    if (rest.empty()) return bad(err, 400, "missing request line");
    line = nextLine(rest);
  } while (line.empty());

  // Request line: method, target, version, one blank apart.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are accepted, so a doubled blank between the parts is refused too.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad(err, 400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!isToken(method)) return bad(err, 400, "invalid method");
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        // As a signed char, a byte from 0x80 up would be negative and count as a control;
        // unsigned, it passes.
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      })) {
    return bad(err, 400, "invalid request target");
  }
  if (proto != "HTTP/1.1" && proto != "HTTP/1.0") {
    // A well-formed but other version such as "HTTP/2.0" gets 505; "HTTP/2" or "http/1.1" is
    // malformed and gets 400.
    if (proto.size() == 8 && proto.starts_with("HTTP/") && proto[6] == '.' && proto[5] >= '0' && proto[5] <= '9' &&
        proto[7] >= '0' && proto[7] <= '9') {
      return bad(err, 505, "unsupported protocol version");
    }
    return bad(err, 400, "malformed HTTP version");
  }
  out.Method = std::string(method);
  out.Target = std::string(target);
  out.Proto = std::string(proto);

  // The path: origin form "/p?q", absolute form "http://host/p?q", or "*".
  std::string_view path = target;
  if (!path.starts_with("/") && path != "*") {
    size_t scheme = path.find("://");
    if (scheme == std::string_view::npos) return bad(err, 400, "invalid request target");
    path.remove_prefix(scheme + 3);
    size_t slash = path.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    if (path.starts_with("?")) path = "/";
  }
  // The query goes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives "/a?b".
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (!percentDecode(path, out.Path)) return bad(err, 400, "invalid URL escape");

  bool sawLength = false;
  bool sawTE = false;
  bool closeAsked = false, keepAliveAsked = false;
  while (!rest.empty()) {
    line = nextLine(rest);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return bad(err, 400, "folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad(err, 400, "malformed header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOWS(line.substr(colon + 1));
    // The name is not trimmed, so a blank before the colon, as in "Host : x", is refused here.
    if (!isToken(name)) return bad(err, 400, "invalid header name");
    if (std::any_of(value.begin(), value.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7F;
        })) {
      return bad(err, 400, "invalid header value");
    }
    if (equalFold(name, "Content-Length")) {
      int64_t n = 0;
      if (!parseLength(value, n)) return bad(err, 400, "invalid Content-Length");
      // Repeating the same length is accepted; only differing values conflict.
      if (sawLength && n != out.ContentLength) return bad(err, 400, "conflicting Content-Length");
      sawLength = true;
      out.ContentLength = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      bool ok = true;
      forEachElement(value, [&](std::string_view e) {
        // out.Chunked persists across header lines, so a second "chunked" is refused whether it
        // stands in the same line or a later one.
        if (!equalFold(e, "chunked") || out.Chunked) ok = false;
        out.Chunked = true;
      });
      if (!ok) return bad(err, 501, "unsupported transfer encoding");
      sawTE = true;
    } else if (equalFold(name, "Connection")) {
      forEachElement(value, [&](std::string_view e) {
        if (equalFold(e, "close")) closeAsked = true;
        if (equalFold(e, "keep-alive")) keepAliveAsked = true;
      });
    } else if (equalFold(name, "Expect")) {
      if (equalFold(value, "100-continue")) out.ExpectContinue = true;
    }
    out.Headers.emplace_back(std::string(name), std::string(value));
  }
  // Catches a Transfer-Encoding with no elements, for which the callback above never ran.
  if (sawTE && !out.Chunked) return bad(err, 501, "unsupported transfer encoding");
  // A body length declared twice over is how requests are smuggled past a
  // proxy: refused rather than guessed.
  if (sawTE && sawLength) return bad(err, 400, "both Transfer-Encoding and Content-Length");
  if (out.Chunked) out.ContentLength = -1;
  // "close" wins when both options are sent.
  out.KeepAlive = out.Proto == "HTTP/1.1" ? !closeAsked : (keepAliveAsked && !closeAsked);
  return true;
}

size_t ChunkedDecoder::Feed(std::string_view data) {
  size_t used = 0;
  auto overheadByte = [&] {
    // Bytes outside chunk data are counted because maxBody_ does not cover them; a size line
    // without a line feed would otherwise grow line_ without end.
    if (++overhead_ > maxOverhead_) state_ = State::kBad;
  };
  while (used < data.size() && state_ == State::kMore) {
    char c = data[used];
    switch (part_) {
      case Part::kSize:
      case Part::kTrailer: {
        ++used;
        overheadByte();
        if (c != '\n') {
          line_.push_back(c);
          break;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (part_ == Part::kTrailer) {
          // An empty line ends the body; other trailer lines are dropped unread.
          if (line_.empty()) state_ = State::kDone;
          line_.clear();
          break;
        }
        std::string_view size = line_;
        // Extensions are cut off: "1a;x=y" leaves "1a", which is 26 bytes.
        size = size.substr(0, size.find(';'));
        size = trimOWS(size);
        int64_t n = 0;
        auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        // Comparing p with the end refuses trailing junk such as "1g"; n < 0 is needed since
        // from_chars accepts a minus.
        if (size.empty() || ec != std::errc() || p != size.data() + size.size() || n < 0) {
          state_ = State::kBad;
          break;
        }
        line_.clear();
        // The size is checked before any of the chunk's data is taken, by subtraction so that a
        // huge n cannot overflow: with a bound of 1000 and 990 bytes held, 11 is too large.
        if (n == 0) {
          part_ = Part::kTrailer;
        } else if (n > maxBody_ - static_cast<int64_t>(body_.size())) {
          state_ = State::kTooLarge;
        } else {
          left_ = n;
          part_ = Part::kData;
        }
        break;
      }
      case Part::kData: {
        // A chunk may span many calls; left_ remembers what is still due.
        size_t take = std::min<size_t>(static_cast<size_t>(left_), data.size() - used);
        body_.append(data.data() + used, take);
        used += take;
        left_ -= static_cast<int64_t>(take);
        if (left_ == 0) part_ = Part::kDataEnd;
        break;
      }
      case Part::kDataEnd:
        // The CRLF (or LF) after a chunk's data.
        ++used;
        overheadByte();
        // line_, empty since the size line was read, marks that a CR was seen, so a second CR is
        // refused.
        if (c == '\r' && line_.empty()) {
          line_.push_back(c);
        } else if (c == '\n') {
          line_.clear();
          part_ = Part::kSize;
        } else {
          state_ = State::kBad;
        }
        break;
    }
  }
  // Bytes after the end are left alone: "1\r\nA\r\n0\r\n\r\nGET" returns 11, and "GET" remains for
  // the caller.
  return used;
}

}  // namespace quorvand::core::httpx::server
