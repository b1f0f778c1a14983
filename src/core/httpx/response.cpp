#include "core/httpx/response_impl.h"

#include <pugixml.hpp>

#include <fmt/format.h>

#include <cstring>
#include <sstream>

#include "core/jsonx/parse.h"
#include "core/log/logger.h"

namespace quorvand::core::httpx {

namespace {

log::Logger& logger() {
  static auto& l = log::ForPackage();
  return l;
}

// What of the answer may be logged: the body without the secret values of
// the request it answers (a peer that echoes the request would put them in
// the log).
// A body cut by a read bound may end inside a secret: what is left of it
// goes too.
std::string forLog(const std::shared_ptr<const Secrets>& secrets, std::string_view body, bool cut = false) {
  if (!secrets) return std::string(body);
  return cut ? secrets->RedactExcerpt(body) : secrets->Redact(body);
}

// A reader that hands out bytes already read, then the rest of a stream.
class PrefixReader final : public Reader {
 public:
  PrefixReader(std::string prefix, Reader* rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::memcpy(buf, prefix_.data() + off_, k);
      off_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }

 private:
  std::string prefix_;
  size_t off_ = 0;
  Reader* rest_;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A reader that claims more bytes than the room it was handed has written
// past it: the read stops there rather than trusting the count.
Error errReadPastRoom(size_t got, size_t room) {
  return Error(fmt::format("httpx: the body reader returned {} bytes for a room of {}", got, room));
}

}  // namespace

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  if (pos_ >= static_cast<int64_t>(bytes_.size())) return size_t{0};
  size_t k = std::min(n, bytes_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : static_cast<int64_t>(bytes_.size());
  int64_t p = base + offset;
  if (p < 0) return Fail("bytes.Reader.Seek: negative position");
  pos_ = p;
  return p;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 16 * 1024;
  for (;;) {
    size_t have = out.size();
    out.resize(have + chunk);
    auto n = r.Read(out.data() + have, chunk);
    if (!n) return Fail(n.error());
    if (*n > chunk) return Fail(errReadPastRoom(*n, chunk));
    out.resize(have + *n);
    if (*n == 0) return out;
    if (chunk < (1u << 20)) chunk *= 2;
  }
}

response::response(Response raw) : raw_(std::move(raw)) {}

std::unique_ptr<response> wrapResponse(Response raw) {
  auto r = std::make_unique<response>(std::move(raw));
  if (!r->raw_.Body) return r;
  if (r->raw_.Headers.Get("Content-Encoding") == "gzip") {
    std::string consumed;
    auto gz = PooledGzipReader::Make(r->raw_.Body.get(), consumed);
    if (!gz) {
      logger().Warn().Printf("failed to initialize gzip reader. {}", gz.error().Message());
      // Nothing read while looking is lost: the reader starts with it.
      r->prefix_ = std::make_unique<PrefixReader>(std::move(consumed), r->raw_.Body.get());
      r->reader_ = r->prefix_.get();
      return r;
    }
    r->gzip_ = std::move(*gz);
    r->reader_ = r->gzip_.get();
    return r;
  }
  r->reader_ = r->raw_.Body.get();
  return r;
}

namespace {

Error errBodyTooLarge() {
  return Error(fmt::format("response body exceeds {} bytes (BodyBuffer limit)", kBodyBufferLimit));
}

// Moves the first `have` bytes of buf into a new block of `want` bytes, not
// zero-filled (the reads fill it). A fresh string rather than a larger size
// of the same one: std::string would give that at least twice the old
// capacity, the old block still beside it. The size is the one asked for,
// never the one the operation is handed: that is the capacity allocated
// (30 for a size of 16 to 29 asked of an empty string), and the buffer would
// pass the cap.
void growTo(std::string& buf, size_t have, size_t want) {
  std::string next;
  next.resize_and_overwrite(want, [&](char* p, size_t) {
    if (have > 0) std::memcpy(p, buf.data(), have);
    return want;
  });
  buf.swap(next);
}

}  // namespace

Result<void> response::BodyBuffer() { return BodyBuffer(nullptr); }

Result<void> response::BodyBuffer(const BodyRoom& room) {
  if (reader_ == nullptr) return Fail("httpx: the response has no body to read");
  // The declared length counts the bytes of a body read as sent (not of a
  // decoded one): one declared past the limit is refused before a byte of
  // it is read, and the connection is closed rather than read to its end.
  const bool asSent = reader_ == raw_.Body.get() || (prefix_ != nullptr && reader_ == prefix_.get());
  if (asSent && raw_.ContentLength > kBodyBufferLimit) {
    (void)Close();
    reader_ = nullptr;
    return Fail(errBodyTooLarge());
  }
  // Read straight into the copy, never past the limit and one byte that
  // tells it was passed. Room that is not written is not resident (the
  // room is not zero-filled, and the allocator maps large blocks afresh or
  // hands back their pages once freed), so a declared length gets all its
  // room at once, however much of it comes. Without one, the room doubles
  // from 64 KiB while the copies are small, then takes the whole cap in one
  // step: doubling on to the cap held the old block beside the new one, up
  // to 64 MiB beside 64 MiB for a body that ends past the limit.
  constexpr size_t kCap = static_cast<size_t>(kBodyBufferLimit) + 1;
  constexpr size_t kDoubleUpTo = 4 << 20;
  size_t size = 64 * 1024;
  if (asSent && raw_.ContentLength > 0) size = static_cast<size_t>(raw_.ContentLength) + 1;
  std::string buf;
  size_t have = 0;
  size_t granted = room ? 0 : kCap;
  for (;;) {
    if (have == buf.size()) {
      if (have == kCap) break;
      growTo(buf, have, have == 0 ? size : have < kDoubleUpTo ? std::min(kCap, have * 2) : kCap);
    }
    if (have >= granted) {
      auto g = room(static_cast<int64_t>(have));
      if (!g) {
        (void)Close();
        reader_ = nullptr;
        return Fail(g.error());
      }
      granted = std::max(have + 1, static_cast<size_t>(std::max<int64_t>(*g, 0)));
    }
    const size_t left = std::min(buf.size(), granted) - have;
    auto n = reader_->Read(buf.data() + have, left);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (*n > left) return Fail(errReadPastRoom(*n, left));
    have += *n;
  }
  if (have > static_cast<size_t>(kBodyBufferLimit)) {
    (void)Close();
    reader_ = nullptr;
    return Fail(errBodyTooLarge());
  }
  buf.resize(have);
  (void)Close();
  buffered_ = true;
  memory_ = std::make_unique<BytesReader>(std::move(buf));
  reader_ = memory_.get();
  return Ok();
}

Result<std::string> response::BodyBytes() {
  if (reader_ == nullptr) return std::string();
  auto b = ReadAll(*reader_);
  if (!b) return Fail(b.error());
  if (logger().TraceEnabled()) logger().Trace().Printf("body={}", forLog(secrets_, *b));
  return b;
}

Result<std::pair<std::string, bool>> response::BodyBytesUpTo(int64_t limit) {
  if (reader_ == nullptr) return std::pair<std::string, bool>{"", false};
  if (limit < 0) return std::pair<std::string, bool>{"", true};
  std::string out;
  uint64_t cap = static_cast<uint64_t>(limit) + 1;
  char tmp[64 * 1024];
  while (out.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof tmp, cap - out.size()));
    auto n = reader_->Read(tmp, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(tmp, *n);
  }
  bool truncated = out.size() > static_cast<uint64_t>(limit);
  if (truncated) out.resize(static_cast<size_t>(limit));
  if (logger().TraceEnabled()) logger().Trace().Printf("body={} (truncated={})", forLog(secrets_, out, truncated), truncated);
  return std::pair<std::string, bool>{std::move(out), truncated};
}

Result<void> response::BodyCopy(const std::function<Result<void>(std::string_view)>& w) {
  if (reader_ == nullptr) return Ok();
  char tmp[64 * 1024];
  for (;;) {
    auto n = reader_->Read(tmp, sizeof tmp);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (auto r = w(std::string_view(tmp, *n)); !r) return r;
  }
}

Result<void> response::BodyDiscard() {
  return BodyCopy([](std::string_view) { return Ok(); });
}

Result<void> response::BodyJSON(nlohmann::json& value) {
  if (reader_ == nullptr) return Fail("failed to parse response as JSON. the response has no body");
  auto all = ReadAll(*reader_);
  if (!all) return Fail(all.error());
  if (logger().TraceEnabled()) logger().Trace().Printf("{}", forLog(secrets_, *all));
  size_t first = 0;
  while (first < all->size() && isBlank((*all)[first])) ++first;
  if (first == all->size()) return Fail("failed to parse response as JSON. body is empty");
  std::istringstream in(*all);
  if (auto r = jsonx::ReadValue(in, value); !r)
    return Fail(fmt::format("failed to parse response as JSON. error: {}", r.error().Message()));
  std::streamoff pos = in.tellg();
  if (pos < 0) pos = static_cast<std::streamoff>(all->size());
  size_t rest = static_cast<size_t>(pos);
  while (rest < all->size() && isBlank((*all)[rest])) ++rest;
  if (rest < all->size() && (*all)[rest] != ']' && (*all)[rest] != '}')
    logger().Debug().Printf("response has more data:\n{}",
                            forLog(secrets_, std::string_view(*all).substr(static_cast<size_t>(pos))));
  return Ok();
}

Result<void> response::BodyXML(pugi::xml_document& doc) {
  if (reader_ == nullptr) return Fail("failed to parse response as XML. the response has no body");
  auto all = ReadAll(*reader_);
  if (!all) return Fail(all.error());
  auto res = doc.load_buffer(all->data(), all->size());
  if (!res) return Fail(fmt::format("failed to parse response as XML. error: {}", res.description()));
  return Ok();
}

Result<void> response::Close() {
  if (closed_.exchange(true)) return Ok();
  if (reader_ == nullptr) return Ok();
  if (gzip_) {
    if (auto r = gzip_->Close(); !r) logger().Debug().Printf("failed to close the body reader. {}", r.error().Message());
  }
  if (buffered_ || !raw_.Body) return Ok();
  if (raw_.ContentLength >= 0 && raw_.ContentLength <= kDrainLimit) {
    char tmp[16 * 1024];
    int64_t left = kDrainLimit;
    while (left > 0) {
      auto n = raw_.Body->Read(tmp, static_cast<size_t>(std::min<int64_t>(left, sizeof tmp)));
      if (!n) {
        logger().Debug().Printf("failed to drain the body before close. {}", n.error().Message());
        break;
      }
      if (*n == 0) break;
      left -= static_cast<int64_t>(*n);
    }
  }
  return raw_.Body->Close();
}

namespace {
std::string mediaType(const Response& r) {
  std::string ct = r.Headers.Get("Content-Type");
  std::string m(TrimSpace(std::string_view(ct).substr(0, ct.find(';'))));
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return m;
}
}  // namespace

bool response::HasContentType(std::string_view media_type) const {
  std::string want(media_type);
  for (auto& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return mediaType(raw_) == want;
}
bool response::IsJSON() const { return HasContentType("application/json"); }
bool response::IsStatusCode4xx() const { return raw_.StatusCode >= 400 && raw_.StatusCode <= 499; }
bool response::IsStatusCode5xx() const { return raw_.StatusCode >= 500 && raw_.StatusCode <= 599; }
bool response::StatusOk() const { return raw_.StatusCode >= 200 && raw_.StatusCode <= 299; }

Error buildResponseError(response& r) {
  const Response& raw = r.Raw();
  std::string msg;
  std::string body;
  if (r.reader_ == nullptr) {
    msg = fmt::format("request failed (status = {})", raw.Status);
  } else {
    auto b = r.BodyBytesUpTo(kDrainLimit);
    if (!b) {
      logger().Debug().Printf("failed to read body of non 2xx response. {}", b.error().Message());
      msg = fmt::format("request failed (status = {})", raw.Status);
    } else {
      // The error reaches logs: no secret of the request in it.
      body = forLog(r.secrets_, b->first, b->second);
      msg = fmt::format("request failed (status = {}). response:\n{}", raw.Status, body);
    }
  }
  if (auto c = r.Close(); !c) logger().Debug().Printf("failed to close the body. {}", c.error().Message());
  int code = raw.StatusCode;
  std::string retryAfter = code == 429 || code == 503 ? raw.Headers.Get("Retry-After") : std::string();
  return Error::WithDetail(std::move(msg), ResponseError{code, std::move(body), std::move(retryAfter)});
}

std::shared_ptr<const Secrets> RequestSecretsOf(const ClientResponse& r) {
  const auto* own = dynamic_cast<const response*>(&r);
  return own != nullptr ? own->secrets_ : nullptr;
}

}  // namespace quorvand::core::httpx
