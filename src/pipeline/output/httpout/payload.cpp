#include "pipeline/output/httpout/payload.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvand::pipeline::output::httpout {

void BufferedWriter::writeSlow(std::string_view s) {
  // Fill the buffer, then hand whole buffers' worth straight to the byte
  // buffer instead of copying them through the small one.
  while (s.size() > kBufferSize - n_) {
    if (n_ == 0) {
      out_->append(s);
      return;
    }
    const size_t room = kBufferSize - n_;
    s.substr(0, room).copy(buf_ + n_, room);
    n_ += room;
    s.remove_prefix(room);
    flushBuffer();
  }
  s.copy(buf_ + n_, s.size());
  n_ += s.size();
}

namespace {

// Scratch buffers larger than these do not go back to their pools, so one
// unusually large record or body does not pin that much in every entry.
constexpr size_t kEncodeKeepCap = 64 * 1024;
constexpr size_t kGzipKeepCap = 1024 * 1024;

struct scratchWriter {
  std::string buf;
  BufferedWriter w;
};

// A pool of T: a free list under a mutex. A thread keeps one entry of its
// own in front of it, so the common call of one encoder per thread takes no
// lock.
template <typename T>
class pool {
 public:
  std::unique_ptr<T> get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void put(std::unique_ptr<T> p) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<T>> free_;
};

pool<scratchWriter>& encodeScratch() {
  static pool<scratchWriter> p;
  return p;
}

thread_local std::unique_ptr<scratchWriter> localEncodeScratch;

std::unique_ptr<scratchWriter> takeEncodeScratch() {
  if (localEncodeScratch) return std::move(localEncodeScratch);
  if (auto p = encodeScratch().get()) return p;
  return std::make_unique<scratchWriter>();
}

void giveEncodeScratch(std::unique_ptr<scratchWriter> s) {
  if (s->buf.capacity() > kEncodeKeepCap) return;
  if (!localEncodeScratch) {
    localEncodeScratch = std::move(s);
    return;
  }
  encodeScratch().put(std::move(s));
}

struct gzipScratchWriter {
  explicit gzipScratchWriter(int level) {
    zs.zalloc = Z_NULL;
    zs.zfree = Z_NULL;
    zs.opaque = Z_NULL;
    // 15 window bits + 16: a gzip wrapper rather than zlib's own.
    const int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
    const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    initErr = deflateInit2(&zs, zlevel, Z_DEFLATED, 15 + 16, 8, strategy);
  }
  ~gzipScratchWriter() {
    if (initErr == Z_OK) deflateEnd(&zs);
  }
  gzipScratchWriter(const gzipScratchWriter&) = delete;
  gzipScratchWriter& operator=(const gzipScratchWriter&) = delete;

  z_stream zs{};
  int initErr = Z_OK;
  std::string buf;
};

std::array<pool<gzipScratchWriter>, 12>& gzipScratch() {
  static std::array<pool<gzipScratchWriter>, 12> p;
  return p;
}

core::Error zlibError(const char* what, int code, const z_stream& zs) {
  return core::Error(fmt::format("gzip: {}: {}", what, zs.msg != nullptr ? zs.msg : zError(code)));
}

// Runs deflate over `in` with `flush`, growing the buffer as needed.
core::Result<void> deflateInto(gzipScratchWriter& g, size_t& used, std::string_view in, int flush) {
  g.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  g.zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (used == g.buf.size()) g.buf.resize(std::max<size_t>(g.buf.size() * 2, 4096));
    g.zs.next_out = reinterpret_cast<Bytef*>(g.buf.data() + used);
    const size_t room = g.buf.size() - used;
    g.zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&g.zs, flush);
    used += room - g.zs.avail_out;
    if (rc == Z_STREAM_END) return core::Ok();
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(zlibError("write", rc, g.zs));
    if (flush == Z_NO_FLUSH && g.zs.avail_in == 0) return core::Ok();
    if (rc == Z_BUF_ERROR && g.zs.avail_out != 0) {
      return std::unexpected(zlibError("write", rc, g.zs));
    }
  }
}

}  // namespace

core::Result<std::string> EncodePayload(const Encoder& encode) {
  std::unique_ptr<scratchWriter> s = takeEncodeScratch();
  s->buf.clear();
  s->w.Reset(&s->buf);
  core::Result<std::string> out = [&]() -> core::Result<std::string> {
    if (auto r = encode(s->w); !r) return std::unexpected(r.error());
    if (auto r = s->w.Flush(); !r) return std::unexpected(r.error());
    return std::string(s->buf);
  }();
  s->w.Reset(nullptr);
  giveEncodeScratch(std::move(s));
  return out;
}

core::Result<std::string> Gzip(int level, std::span<const std::string_view> payloads) {
  if (level < -2 || level > 9) level = -1;
  auto& p = gzipScratch()[static_cast<size_t>(level + 2)];
  std::unique_ptr<gzipScratchWriter> g = p.get();
  if (g) {
    deflateReset(&g->zs);
  } else {
    g = std::make_unique<gzipScratchWriter>(level);
    if (g->initErr != Z_OK) return std::unexpected(zlibError("init", g->initErr, g->zs));
  }
  size_t total = 0;
  for (std::string_view s : payloads) total += s.size();
  if (g->buf.size() < 64) g->buf.resize(std::min<size_t>(deflateBound(&g->zs, total), 1 << 20) + 64);
  size_t used = 0;
  for (std::string_view s : payloads) {
    // zlib counts input in 32-bit units; feed very large payloads in pieces.
    while (!s.empty()) {
      const std::string_view piece = s.substr(0, size_t{1} << 30);
      if (auto r = deflateInto(*g, used, piece, Z_NO_FLUSH); !r) return std::unexpected(r.error());
      s.remove_prefix(piece.size());
    }
  }
  if (auto r = deflateInto(*g, used, {}, Z_FINISH); !r) return std::unexpected(r.error());
  std::string out(g->buf.data(), used);
  if (g->buf.capacity() > kGzipKeepCap) std::string().swap(g->buf);
  p.put(std::move(g));
  return out;
}

}  // namespace quorvand::pipeline::output::httpout
