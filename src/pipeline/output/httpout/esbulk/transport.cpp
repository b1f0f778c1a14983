/*
 * Turns a batch into one bulk post, through a function whose copies share a single constant
 * configuration.
 */
#include "pipeline/output/httpout/esbulk/transport.h"

#include "pipeline/output/esformat/esformat.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/common/post.h"

namespace quorvand::pipeline::output::httpout::esbulk {

// Two records with 1000 payload bytes allow 8192 + 2000 + 65536 = 75728 bytes.
int64_t responseBodyBound(int64_t payloadBytes, int64_t records) { return 4096 * records + 2 * payloadBytes + 65536; }

httpout::Transport NewTransport(TransportConfig conf) {
  auto c = std::make_shared<const TransportConfig>(std::move(conf));
  return [c](const core::Context& ctx, const httpout::Batch& b, std::string_view body) -> httpout::Response {
    common::PostRequest req;
    // A stream name that gives no valid path comes back as a transport error, before anything is
    // posted.
    if (auto set = req.URL.SetPath(esformat::BulkPath(b.Partition())); !set) {
      httpout::Response out;
      out.TransportErr = set.error();
      return out;
    }
    req.Body = body;
    req.Gzip = c->Gzip;
    req.Labels = {{"op", "post"}, {"datastream", b.Partition()}, {"owner", c->Owner}};
    req.ReadBound = responseBodyBound(b.PayloadBytes(), b.WireCount());
    return common::Post(ctx, *c->Client, req, c->Log);
  };
}

}  // namespace quorvand::pipeline::output::httpout::esbulk
