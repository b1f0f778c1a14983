/*
 * Compresses into a caller's string through zlib, and inflates whole buffers back. Open replaces
 * the zlib state; Write, SyncFlush and Close then go through run, the one place that calls deflate
 * and appends its output. Before the first Open the state is not live, so writes fail just as they
 * do after Close.
 */
#include "pipeline/output/httpout/gzip_stream.h"

#include <zlib.h>

namespace quorvand::pipeline::output::httpout {

struct GzipStream::state {
  z_stream zs{};
  bool live = false;
  ~state() {
    if (live) deflateEnd(&zs);
  }
};

GzipStream::GzipStream() : s_(std::make_unique<state>()) {}
GzipStream::~GzipStream() = default;

bool GzipStream::Open(std::string* out, int level) {
  // Replacing the state frees the previous one, so a member left unfinished stays in its old
  // buffer without a trailer.
  s_ = std::make_unique<state>();
  out_ = out;
  closed_ = false;
  // Window bits 15 + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&s_->zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    s_->live = true;
    return true;
  }
  s_->zs = z_stream{};
  s_->live = deflateInit2(&s_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  return false;
}

bool GzipStream::IsOpen() const { return s_->live && !closed_; }

core::Result<void> GzipStream::run(int flush, std::string_view in) {
  if (!s_->live || closed_) return core::Fail("gzip: write to a closed stream");
  z_stream& zs = s_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return core::Fail("gzip: compressor failed");
    out_->append(buf, sizeof buf - zs.avail_out);
    // Finishing may need several rounds of the 16384-byte buffer; only Z_STREAM_END says the
    // trailer is out.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) break;
      continue;
    }
    // A full output buffer may mean that zlib holds more, so the loop ends only once room is left
    // over and the input is used up.
    if (zs.avail_out != 0 && zs.avail_in == 0) break;
  }
  return core::Ok();
}

core::Result<void> GzipStream::Write(std::string_view bytes) {
  if (bytes.empty()) {
    if (!s_->live || closed_) return core::Fail("gzip: write to a closed stream");
    return core::Ok();
  }
  return run(Z_NO_FLUSH, bytes);
}

core::Result<void> GzipStream::SyncFlush() { return run(Z_SYNC_FLUSH, {}); }

core::Result<void> GzipStream::Close() {
  if (closed_) return core::Ok();
  auto r = run(Z_FINISH, {});
  // Set only after run, which refuses a closed stream, and set even when run failed, so the
  // trailer is not tried twice.
  closed_ = true;
  if (s_->live) {
    deflateEnd(&s_->zs);
    s_->live = false;
  }
  return r;
}

core::Result<std::string> Gunzip(std::string_view in) {
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    z_stream zs{};
    if (inflateInit2(&zs, 31) != Z_OK) return core::Fail("gzip: cannot start inflating");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    zs.avail_in = static_cast<uInt>(in.size() - at);
    char buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        inflateEnd(&zs);
        return core::Fail("gzip: invalid data");
      }
      out.append(buf, sizeof buf - zs.avail_out);
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
        inflateEnd(&zs);
        return core::Fail("gzip: unexpected EOF");
      }
    }
    // Moves to the next member: if 20 of 50 bytes are left unread, the next one starts at 30.
    at = in.size() - zs.avail_in;
    inflateEnd(&zs);
  }
  return out;
}

}  // namespace quorvand::pipeline::output::httpout
