#include "pipeline/output/httpout/common/post.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/httpx/secrets.h"

namespace quorvand::pipeline::output::httpout::common {

core::Result<size_t> BodyView::Read(char* buf, size_t n) {
  const size_t k = std::min(n, b_.size() - pos_);
  std::memcpy(buf, b_.data() + pos_, k);
  pos_ += k;
  return k;
}

core::Result<int64_t> BodyView::Seek(int64_t offset, core::httpx::Whence whence) {
  int64_t base = 0;
  if (whence == core::httpx::Whence::kCurrent) base = static_cast<int64_t>(pos_);
  if (whence == core::httpx::Whence::kEnd) base = static_cast<int64_t>(b_.size());
  const int64_t at = base + offset;
  if (at < 0) return core::Fail("seek before the start of the body");
  pos_ = std::min(static_cast<size_t>(at), b_.size());
  return static_cast<int64_t>(pos_);
}

PiecesView::PiecesView(size_t n, PieceFn piece, const void* ctx, int64_t size)
    : n_(n), piece_(piece), ctx_(ctx), size_(std::max<int64_t>(size, 0)) {}

core::Result<size_t> PiecesView::Read(char* buf, size_t n) {
  const size_t want = n;
  n = std::min(n, static_cast<size_t>(size_ - pos_));
  size_t got = 0;
  while (got < n && at_ < n_) {
    const std::string_view p = piece_(ctx_, at_);
    const size_t k = std::min(n - got, p.size() - off_);
    std::memcpy(buf + got, p.data() + off_, k);
    got += k;
    off_ += k;
    if (off_ == p.size()) {
      ++at_;
      off_ = 0;
    }
  }
  pos_ += static_cast<int64_t>(got);
  // A length announced wrong would frame the body wrong on the wire: the
  // read that would end the body fails instead, short of the length or with
  // bytes left past it.
  if (got == 0 && n > 0) {
    return core::Fail("body pieces end at " + std::to_string(pos_) + " of the " + std::to_string(size_) +
                      " bytes announced");
  }
  if (got == 0 && want > 0) {
    for (; at_ < n_; ++at_, off_ = 0) {
      if (piece_(ctx_, at_).size() > off_) {
        return core::Fail("body pieces run past the " + std::to_string(size_) + " bytes announced");
      }
    }
  }
  return got;
}

core::Result<int64_t> PiecesView::Seek(int64_t offset, core::httpx::Whence whence) {
  int64_t base = 0;
  if (whence == core::httpx::Whence::kCurrent) base = pos_;
  if (whence == core::httpx::Whence::kEnd) base = size_;
  const int64_t to = std::min(base + offset, size_);
  if (to < 0) return core::Fail("seek before the start of the body");
  if (to == pos_) return pos_;
  if (to == size_) {
    // Past every piece without asking each its size: a read from here finds
    // no bytes left.
    pos_ = size_;
    at_ = n_;
    off_ = 0;
    return pos_;
  }
  // Found from the first piece: a client rewinds to the start.
  pos_ = 0;
  at_ = 0;
  off_ = 0;
  while (at_ < n_) {
    const auto len = static_cast<int64_t>(piece_(ctx_, at_).size());
    if (pos_ + len > to) break;
    pos_ += len;
    ++at_;
  }
  off_ = static_cast<size_t>(to - pos_);
  pos_ = to;
  return pos_;
}

httpout::Response Post(const core::Context& ctx, core::httpx::ClientBase& client, const PostRequest& req,
                       const core::log::Logger& log) {
  httpout::Response out;
  core::httpx::ClientRequest r;
  r.Context = ctx;
  r.Method = req.Method;
  r.URL = req.URL;
  if (req.Gzip) r.Headers.Set("Content-Encoding", "gzip");
  // Framed by its length rather than sent in chunks: the peer can take the
  // body into room made for all of it at once.
  if (req.Piece) {
    auto pieces = std::make_shared<PiecesView>(req.PieceCount, req.Piece, req.PieceCtx, req.PieceBytes);
    r.Headers.Set("Content-Length", std::to_string(pieces->Size()));
    r.Body = std::move(pieces);
  } else {
    r.Headers.Set("Content-Length", std::to_string(req.Body.size()));
    r.Body = std::make_shared<BodyView>(req.Body);
  }
  r.Retry = 0;
  r.SkipCheckStatus = true;
  r.Labels = req.Labels;
  auto resp = client.Do(std::move(r));
  if (!resp) {
    out.TransportErr = resp.error();
    return out;
  }
  auto& answer = **resp;
  if (auto bytes = answer.BodyBytesUpTo(req.ReadBound); bytes) {
    out.Body = std::move(bytes->first);
    out.BodyTruncated = bytes->second;
  } else {
    log.Debug().Printf("failed to read response. {}", bytes.error().Message());
  }
  out.StatusCode = answer.Raw().StatusCode;
  out.RequestSecrets = core::httpx::RequestSecretsOf(answer);
  out.ContentType = answer.Raw().Headers.Get("Content-Type");
  if (auto closed = answer.Close(); !closed) log.Warn().Printf("failed to close response. {}", closed.error().Message());
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::common
