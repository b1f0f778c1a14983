// One request of an engine-based HTTP output: a body the caller keeps alive
// posted through the output's client, and the answer read up to a bound, in
// the shape the delivery engine judges (httpout::Response).
//
//   httpout::Response r = common::Post(ctx, *client,
//       {.URL = url, .Body = body, .Gzip = true,
//        .Labels = {{"op", "post"}, {"owner", id}}, .ReadBound = 4096}, log);
//
// The body goes with its Content-Length, not in chunks. The client makes a
// single attempt and returns any status (the caller's
// interpretation reads it). A failed read of the answer is logged at DEBUG
// ("failed to read response. %s") and leaves the body empty; a failed close
// is logged at WARN ("failed to close response. %s"). The HEC and the
// Elasticsearch transports post this way. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::common {

// Bytes the caller keeps alive, as a body the client can rewind between
// its attempts.
class BodyView final : public core::httpx::ReadSeeker {
 public:
  explicit BodyView(std::string_view b) : b_(b) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Result<int64_t> Seek(int64_t offset, core::httpx::Whence whence) override;

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

struct PostRequest {
  std::string Method = "POST";
  // Resolved by the client against its endpoint.
  core::httpx::URL URL;
  // Must outlive the call.
  std::string_view Body;
  // The body is gzip: sent with "Content-Encoding: gzip".
  bool Gzip = false;
  std::map<std::string, std::string> Labels;
  // The most answer bytes read; the rest is discarded (BodyTruncated).
  int64_t ReadBound = 4096;
};

// Sends `req` once under ctx. No answer: a Response with only TransportErr.
httpout::Response Post(const core::Context& ctx, core::httpx::ClientBase& client, const PostRequest& req,
                       const core::log::Logger& log);

}  // namespace quorvand::pipeline::output::httpout::common
