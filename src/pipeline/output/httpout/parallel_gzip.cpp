#include "pipeline/output/httpout/parallel_gzip.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::httpout {

namespace {

constexpr size_t kWindow = 32768;

struct chunkJob {
  std::string_view input;
  int level = -1;
  size_t n = 0;
  std::vector<std::string> out;
  std::vector<uLong> crc;
  std::vector<int> err;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex mu;  // with cv: the caller waits for the last chunk
  std::condition_variable cv;
};

void deflateChunk(chunkJob& j, size_t i) {
  const size_t start = i * kParallelGzipChunk;
  const std::string_view in = j.input.substr(start, kParallelGzipChunk);
  const bool last = i + 1 == j.n;
  z_stream zs{};
  int rc = deflateInit2(&zs, j.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const bool initialized = rc == Z_OK;
  if (rc == Z_OK && start > 0) {
    const size_t from = start > kWindow ? start - kWindow : 0;
    const std::string_view dict = j.input.substr(from, start - from);
    rc = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  }
  std::string& out = j.out[i];
  if (rc == Z_OK) {
    out.resize(deflateBound(&zs, in.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    size_t used = 0;
    for (;;) {
      if (used == out.size()) out.resize(out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      const size_t room = out.size() - used;
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
      used += room - zs.avail_out;
      if (last && rc == Z_STREAM_END) {
        rc = Z_OK;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      // A sync flush is complete once deflate left output room unused.
      if (!last && zs.avail_in == 0 && zs.avail_out != 0) {
        rc = Z_OK;
        break;
      }
    }
    out.resize(used);
  }
  if (initialized) deflateEnd(&zs);
  j.crc[i] = crc32(0L, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
  j.err[i] = rc == Z_STREAM_END ? Z_OK : rc;
}

// Claims and compresses chunks of the job until none is left.
void work(chunkJob& j) {
  for (;;) {
    const size_t i = j.next.fetch_add(1);
    if (i >= j.n) return;
    deflateChunk(j, i);
    if (j.finished.fetch_add(1) + 1 == j.n) {
      std::lock_guard lock(j.mu);
      j.cv.notify_all();
    }
  }
}

class chunkPool {
 public:
  static chunkPool& shared() {
    static chunkPool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
  }
  void submit(const std::shared_ptr<chunkJob>& j) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(j);
    }
    cv_.notify_all();
  }
  ~chunkPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  explicit chunkPool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  void loop() {
    for (;;) {
      std::shared_ptr<chunkJob> j;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        j = jobs_.front();
        // A job whose chunks are all claimed leaves the queue.
        if (j->next.load() >= j->n) jobs_.pop_front();
      }
      work(*j);
    }
  }

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<chunkJob>> jobs_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// One libdeflate compressor per thread and level: whole-buffer compression
// at about two and a half times zlib's speed, with a smaller result.
libdeflate_compressor* wholeCompressor(int level) {
  struct holder {
    std::array<libdeflate_compressor*, 10> c{};
    ~holder() {
      for (auto* p : c) {
        if (p != nullptr) libdeflate_free_compressor(p);
      }
    }
  };
  thread_local holder h;
  auto& c = h.c[static_cast<size_t>(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  return c;
}

}  // namespace

core::Result<std::string> gzipWhole(int level, std::string_view input) {
  if (level < 1 || level > 9) level = 6;
  libdeflate_compressor* c = wholeCompressor(level);
  if (c == nullptr) return core::Fail("gzip: cannot allocate a compressor");
  // Compressed into a buffer of the bound that is never cleared (only the
  // pages the body is written to are touched), then copied out at the
  // body's size: a cleared string of the bound would write every byte of it
  // and keep it.
  const size_t bound = libdeflate_gzip_compress_bound(c, input.size());
  std::unique_ptr<char[]> buf(new char[bound]);
  const size_t n = libdeflate_gzip_compress(c, input.data(), input.size(), buf.get(), bound);
  if (n == 0) return core::Fail("gzip: write: output does not fit");
  return std::string(buf.get(), n);
}

core::Result<std::string> gzipBody(int level, std::span<const std::string_view> payloads) {
  if (level < -2 || level > 9) level = -1;
  if (level == 0 || level == -2) return Gzip(level, payloads);
  size_t total = 0;
  for (auto p : payloads) total += p.size();
  if (total >= kParallelGzipMin) return gzipParallel(level, payloads);
  std::unique_ptr<char[]> input(new char[total == 0 ? 1 : total]);
  size_t at = 0;
  for (auto p : payloads) {
    if (p.empty()) continue;
    std::memcpy(input.get() + at, p.data(), p.size());
    at += p.size();
  }
  return gzipWhole(level == -1 ? 6 : level, std::string_view(input.get(), total));
}

core::Result<std::string> gzipParallel(int level, std::span<const std::string_view> payloads) {
  if (level < -2 || level > 9) level = -1;
  size_t total = 0;
  for (auto p : payloads) total += p.size();
  if (level == 0 || level == -2 || total <= kParallelGzipChunk) return Gzip(level, payloads);

  std::string input;
  input.reserve(total);
  for (auto p : payloads) input.append(p);
  auto j = std::make_shared<chunkJob>();
  j->input = input;
  j->level = level;
  j->n = (total + kParallelGzipChunk - 1) / kParallelGzipChunk;
  j->out.resize(j->n);
  j->crc.resize(j->n);
  j->err.resize(j->n);
  chunkPool::shared().submit(j);
  work(*j);
  {
    std::unique_lock lock(j->mu);
    j->cv.wait(lock, [&] { return j->finished.load() == j->n; });
  }
  size_t size = 18;
  uLong crc = 0;
  for (size_t i = 0; i < j->n; ++i) {
    if (j->err[i] != Z_OK) return core::Fail(fmt::format("gzip: write: {}", zError(j->err[i])));
    size += j->out[i].size();
    const size_t len = std::min(kParallelGzipChunk, total - i * kParallelGzipChunk);
    crc = i == 0 ? j->crc[0] : crc32_combine(crc, j->crc[i], static_cast<z_off_t>(len));
  }
  std::string out;
  out.reserve(size);
  // Header: no name, no time; the extra flags as zlib sets them.
  const char xfl = level == 9 ? 2 : (level == 1 ? 4 : 0);
  out.append({'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', xfl, '\x03'});
  for (const auto& c : j->out) out.append(c);
  auto le32 = [&out](uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  le32(static_cast<uint32_t>(crc));
  le32(static_cast<uint32_t>(total));
  return out;
}

}  // namespace quorvand::pipeline::output::httpout
