#include "pipeline/output/httpout/hec/transport.h"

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
    return common::Post(ctx, *c->Client,
                        {.URL = postURL,
                         .Body = body,
                         .Gzip = c->Gzip,
                         .Labels = {{"op", "post"}, {"owner", c->Owner}, {"partition", b.Partition()}},
                         .ReadBound = kMaxAnswerBytes},
                        c->Log);
  };
}

}  // namespace quorvand::pipeline::output::httpout::hec
