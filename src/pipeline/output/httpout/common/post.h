// One request of an engine-based HTTP output: a body the caller keeps alive
// posted through the output's client, and the answer read up to a bound, in
// the shape the delivery engine judges (httpout::Response).
//
//   httpout::Response r = common::Post(ctx, *client,
//       {.URL = url, .Body = body, .Gzip = true,
//        .Labels = {{"op", "post"}, {"owner", id}}, .ReadBound = 4096}, log);
//
// The body goes with its Content-Length, not in chunks, from one piece of
// memory or from several (PiecesView). The client makes a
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

// Pieces of bytes the caller keeps alive, read one after another as one
// body the client can rewind: a body sent from the records it is made of,
// without a copy of them put together first.
//
// A body is posted once per batch, but read record by record: the caller
// gives the pieces' total (which it already keeps) instead of having every
// piece asked for its size first, and a plain function with its context
// rather than a std::function, so that a read costs one plain call per
// piece and no pass over the records comes before the first byte goes out.
class PiecesView final : public core::httpx::ReadSeeker {
 public:
  // The i-th of n pieces of `ctx` (asked again after a rewind: it must give
  // the same bytes every time).
  using PieceFn = std::string_view (*)(const void* ctx, size_t i);
  // `size` is the sum of the pieces' sizes: a read that finds the pieces
  // end before it, or run past it, fails rather than send a body whose
  // length differs from the one announced.
  PiecesView(size_t n, PieceFn piece, const void* ctx, int64_t size);
  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Result<int64_t> Seek(int64_t offset, core::httpx::Whence whence) override;
  // All the pieces' bytes.
  int64_t Size() const { return size_; }

 private:
  size_t n_;
  PieceFn piece_;
  const void* ctx_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  size_t at_ = 0;   // the piece holding pos_
  size_t off_ = 0;  // pos_ within it
};

struct PostRequest {
  std::string Method = "POST";
  // Resolved by the client against its endpoint.
  core::httpx::URL URL;
  // Must outlive the call.
  std::string_view Body;
  // Or, when Piece is set, the body in PieceCount pieces of PieceCtx
  // (Body unused), PieceBytes in all, sent one after another: they must
  // outlive the call too.
  size_t PieceCount = 0;
  PiecesView::PieceFn Piece = nullptr;
  const void* PieceCtx = nullptr;
  int64_t PieceBytes = 0;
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
