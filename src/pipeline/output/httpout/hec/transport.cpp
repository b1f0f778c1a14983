#include "pipeline/output/httpout/hec/transport.h"

#include <algorithm>
#include <cstring>

#include "core/httpx/body.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

// The batch body as the client reads it, rewound for each of its retries;
// the batch (and so the bytes) outlives the call.
class bodyView final : public core::httpx::ReadSeeker {
 public:
  explicit bodyView(std::string_view b) : b_(b) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  core::Result<int64_t> Seek(int64_t offset, core::httpx::Whence whence) override {
    int64_t base = 0;
    if (whence == core::httpx::Whence::kCurrent) base = static_cast<int64_t>(pos_);
    if (whence == core::httpx::Whence::kEnd) base = static_cast<int64_t>(b_.size());
    const int64_t at = base + offset;
    if (at < 0) return core::Fail("hec: seek before the start of the body");
    pos_ = std::min(static_cast<size_t>(at), b_.size());
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

httpout::Transport NewTransport(TransportConfig conf) {
  auto url = core::httpx::ParseURL(conf.PostPath);
  auto shared = std::make_shared<TransportConfig>(std::move(conf));
  std::optional<core::httpx::URL> postURL;
  if (url) postURL = std::move(*url);
  return [c = std::move(shared), postURL](const core::Context& ctx, const httpout::Batch& b,
                                          std::string_view body) -> httpout::Response {
    httpout::Response out;
    core::httpx::ClientRequest req;
    req.Method = "POST";
    req.URL = postURL;
    if (c->Gzip) req.Headers.Set("Content-Encoding", "gzip");
    req.Body = std::make_shared<bodyView>(body);
    req.SkipCheckStatus = true;
    req.Labels = {{"op", "post"}, {"owner", c->Owner}, {"partition", b.Partition()}};
    req.Context = ctx;
    auto resp = c->Client->Do(std::move(req));
    if (!resp) {
      out.TransportErr = resp.error();
      return out;
    }
    auto& r = **resp;
    auto bytes = r.BodyBytesUpTo(kMaxAnswerBytes);
    if (bytes) {
      out.Body = std::move(bytes->first);
      out.BodyTruncated = bytes->second;
    } else {
      c->Log.Debug().Printf("failed to read response. {}", bytes.error().Message());
    }
    out.StatusCode = r.Raw().StatusCode;
    if (auto closed = r.Close(); !closed) c->Log.Warn().Printf("failed to close response. {}", closed.error().Message());
    return out;
  };
}

}  // namespace quorvand::pipeline::output::httpout::hec
