// Gzip compressors and decompressors shared by all clients (internal to
// core/httpx), so that no compressor state is made per request.
//
// One writer pool per level (0 to 9, -1 the default, -2 Huffman only); a
// level outside them gets a fresh writer. The reader pool's decompressors
// read concatenated gzip members. Pools are safe for concurrent use; a
// borrowed writer or reader belongs to one task until it is given back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/httpx/body.h"

namespace quorvand::core::httpx {

class GzipWriter;
struct GzipWriterDeleter {
  void operator()(GzipWriter* w) const;
};
// A writer of `level` from its pool (or a fresh one), reset; given back to
// its pool when the handle is destroyed. Fails for a level zlib refuses.
Result<std::unique_ptr<GzipWriter, GzipWriterDeleter>> acquireGzipWriter(int level);
// Compresses all of src into out (replacing its content) as one gzip member.
// Errors: "gzip body: ..." for a read failure, "gzip close: ..." for a
// failure to finish.
Result<void> GzipCompress(GzipWriter& w, Reader& src, std::string& out);

// A decompressing reader over raw from the reader pool. Fails (and gives
// the decompressor back) when raw does not start with a gzip header; the
// bytes read while looking are then in `consumed`.
class PooledGzipReader : public ReadCloser {
 public:
  ~PooledGzipReader() override;
  static Result<std::unique_ptr<PooledGzipReader>> Make(Reader* raw, std::string& consumed);
  Result<size_t> Read(char* buf, size_t n) override;
  // Gives the decompressor back; later reads read as end of data.
  Result<void> Close() override;

 private:
  PooledGzipReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many decompressors the reader pool has made so far (for tests and
// benchmarks: pooled reads do not make new ones).
int64_t GzipReadersMade();
int64_t GzipWritersMade();

}  // namespace quorvand::core::httpx
