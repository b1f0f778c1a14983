#include "pipeline/output/httpout/hec/transport.h"

#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/common/post.h"

namespace quorvand::pipeline::output::httpout::hec {

httpout::Transport NewTransport(TransportConfig conf) {
  auto url = core::httpx::ParseURL(conf.PostPath);
  auto shared = std::make_shared<TransportConfig>(std::move(conf));
  // An empty reference (the path did not parse) resolves to the endpoint.
  core::httpx::URL postURL;
  if (url) postURL = std::move(*url);
  return [c = std::move(shared), postURL](const core::Context& ctx, const httpout::Batch& b,
                                          std::string_view body) -> httpout::Response {
    // Sent to the endpoint resolved here, which the answer then names: an
    // acknowledgement poll about this post must go to the same collector,
    // whatever endpoint the client moves on to meanwhile.
    std::optional<core::httpx::URL> at = c->Client->ResolveURL(postURL);
    common::PostRequest req{.URL = at ? *at : postURL,
                            .Body = body,
                            .Gzip = c->Gzip,
                            .Labels = {{"op", "post"}, {"owner", c->Owner}, {"partition", b.Partition()}},
                            .ReadBound = kMaxAnswerBytes};
    if (!c->Gzip) {
      // Uncompressed, the body is the wire records' payloads one after
      // another: sent from them rather than from a copy put together.
      req.PieceCount = static_cast<size_t>(b.WireCount());
      req.PieceCtx = &b;
      req.PieceBytes = b.PayloadBytes();
      req.Piece = [](const void* batch, size_t i) -> std::string_view {
        return static_cast<const httpout::Batch*>(batch)->WireRecord(static_cast<int>(i)).Payload;
      };
    }
    httpout::Response r = common::Post(ctx, *c->Client, req, c->Log);
    if (at && !at->host.empty()) {
      core::httpx::URL& e = r.Endpoint.emplace();
      e.scheme = at->scheme;
      e.user = at->user;
      e.host = at->host;
    }
    return r;
  };
}

}  // namespace quorvand::pipeline::output::httpout::hec
