#include "pipeline/output/httpout/parallel_gzip.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/cpus.h"
#include "pipeline/output/httpout/deflate_walk.h"
#include "pipeline/output/httpout/elastic_pool.h"
#include "pipeline/output/httpout/payload.h"

// igzip's header, where the build machine has it (Debian's libisal-dev);
// without it level 1 is made by libdeflate, as the other levels.
#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#define QUORVAND_IGZIP 1
#endif

namespace quorvand::pipeline::output::httpout {

// Tasks 0..n-1 run by whichever thread claims them: the shared workers and
// the caller.
struct parallelJob {
  size_t n = 0;
  std::function<void(size_t)> task;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex mu;  // with cv: the caller waits for the last task
  std::condition_variable cv;
};

namespace {

constexpr size_t kWindow = 32768;

// Counts task i as finished, waking the caller after the last one.
void finished(parallelJob& j) {
  if (j.finished.fetch_add(1) + 1 == j.n) {
    std::lock_guard lock(j.mu);
    j.cv.notify_all();
  }
}

// Claims and runs tasks of the job until none is left.
void work(parallelJob& j) {
  for (;;) {
    const size_t i = j.next.fetch_add(1);
    if (i >= j.n) return;
    j.task(i);
    finished(j);
  }
}

// Waits until every task of the job has finished.
void waitFinished(parallelJob& j) {
  std::unique_lock lock(j.mu);
  j.cv.wait(lock, [&] { return j.finished.load() == j.n; });
}

}  // namespace

size_t compressThreads() {
  static const size_t n = std::max<size_t>(2, static_cast<size_t>(core::UsableCPUs()));
  return n;
}

namespace {

// The workers that take tasks of parallel jobs beside their callers. A job
// stays queued until its every task is claimed.
class chunkPool {
 public:
  static chunkPool& shared() {
    static chunkPool pool(compressThreads());
    return pool;
  }
  void submit(const std::shared_ptr<parallelJob>& j) {
    // One worker per task beyond the caller's own.
    (void)pool_.push(j, j->n > 2 ? j->n - 1 : 1);
  }

 private:
  explicit chunkPool(size_t n)
      : pool_({.name = "gzip-pieces", .maxThreads = n},
              [](std::shared_ptr<parallelJob>& j) { work(*j); },
              [](std::deque<std::shared_ptr<parallelJob>>& q, std::shared_ptr<parallelJob>& out) {
                // Jobs whose tasks are all claimed leave the queue.
                while (!q.empty() && q.front()->next.load() >= q.front()->n) q.pop_front();
                if (q.empty()) return false;
                out = q.front();
                return true;
              }) {}

  elasticPool<std::shared_ptr<parallelJob>> pool_;
};

// Runs task(0..n-1) on the shared workers and this thread; returns when all
// ended.
void runParallel(size_t n, std::function<void(size_t)> task) {
  if (n == 0) return;
  auto j = std::make_shared<parallelJob>();
  j->n = n;
  j->task = std::move(task);
  if (n > 1) chunkPool::shared().submit(j);
  work(*j);
  waitFinished(*j);
}

// Runs deflate over `in` into `out` from `used` on (growing it when full)
// until a sync flush, or with finish the stream's end, is complete; `used`
// ends as the output's length. Returns Z_OK or zlib's error.
int deflateAll(z_stream& zs, std::string_view in, std::string& out, size_t& used, bool finish) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    const size_t room = out.size() - used;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH);
    used += room - zs.avail_out;
    if (finish && rc == Z_STREAM_END) return Z_OK;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
    // A sync flush is complete once deflate left output room unused.
    if (!finish && zs.avail_in == 0 && zs.avail_out != 0) return Z_OK;
  }
}

// Output of one chunk of gzipParallel.
struct chunkOut {
  std::string out;
  uLong crc = 0;
  int err = Z_OK;
};

void deflateChunk(std::string_view input, int level, size_t n, size_t i, chunkOut& res) {
  const size_t start = i * kParallelGzipChunk;
  const std::string_view in = input.substr(start, kParallelGzipChunk);
  const bool last = i + 1 == n;
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const bool initialized = rc == Z_OK;
  if (rc == Z_OK && start > 0) {
    const size_t from = start > kWindow ? start - kWindow : 0;
    const std::string_view dict = input.substr(from, start - from);
    rc = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  }
  std::string& out = res.out;
  if (rc == Z_OK) {
    out.resize(deflateBound(&zs, in.size()) + 16);
    size_t used = 0;
    rc = deflateAll(zs, in, out, used, last);
    out.resize(used);
  }
  if (initialized) deflateEnd(&zs);
  res.crc = libdeflate_crc32(0, in.data(), in.size());
  res.err = rc;
}

// A raw deflate stream per thread, kept between pieces: making one
// allocates and clears a few hundred KiB.
class pieceDeflater {
 public:
  ~pieceDeflater() {
    if (init_) deflateEnd(&zs_);
  }
  // Deflates `in` into `out` (replaced, exact size), ended by a sync flush.
  // Returns zlib's code.
  int run(int level, std::string_view in, std::string& out) {
    int rc = Z_OK;
    if (init_ && level_ == level) {
      rc = deflateReset(&zs_);
    } else {
      if (init_) deflateEnd(&zs_);
      init_ = false;
      zs_ = z_stream{};
      rc = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      init_ = rc == Z_OK;
      level_ = level;
    }
    if (rc != Z_OK) return rc;
    // A scratch of the bound, so the piece is copied out at its size (a
    // string of the bound would keep the bound's memory).
    const size_t bound = deflateBound(&zs_, in.size()) + 16;
    if (scratch_.size() < bound) scratch_.resize(bound);
    size_t used = 0;
    rc = deflateAll(zs_, in, scratch_, used, false);
    if (rc != Z_OK) return rc;
    out.assign(scratch_.data(), used);
    // Scratch beyond a few pieces' bound is not kept per thread.
    if (scratch_.size() > (size_t{2} << 20)) std::string().swap(scratch_);
    return Z_OK;
  }

 private:
  z_stream zs_{};
  bool init_ = false;
  int level_ = 0;
  std::string scratch_;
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

// `stream`, a whole deflate stream, copied into out and reopened, so that
// it ends on a byte boundary without ending the stream; false when its
// final block cannot be found or reopened.
bool reopenedCopy(std::string_view stream, std::string& out) {
  const std::optional<finalBlock> end = walkDeflate(stream);
  if (!end) return false;
  out.reserve(stream.size() + 5);
  out.assign(stream);
  return reopenDeflate(out, *end);
}

// Deflates `in` in one pass with libdeflate; with `reopen`, reopens the
// stream, so that it ends on a byte boundary without ending the stream, as
// a sync flush would (libdeflate has no flush: the walker finds the final
// block to reopen). False when a step fails (the caller then uses zlib).
bool libdeflatePiece(int level, std::string_view in, std::string& out, bool reopen) {
  libdeflate_compressor* c = wholeCompressor(level);
  if (c == nullptr) return false;
  // A scratch of the bound, never cleared, kept per thread below a few
  // pieces' size.
  thread_local std::unique_ptr<char[]> scratch;
  thread_local size_t scratchSize = 0;
  const size_t bound = libdeflate_deflate_compress_bound(c, in.size());
  if (scratchSize < bound) {
    scratch.reset(new char[bound]);
    scratchSize = bound;
  }
  const size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), scratch.get(), bound);
  bool ok = n != 0;
  if (ok && reopen) {
    ok = reopenedCopy(std::string_view(scratch.get(), n), out);
  } else if (ok) {
    out.assign(scratch.get(), n);
  }
  if (scratchSize > (size_t{4} << 20)) {
    scratch.reset();
    scratchSize = 0;
  }
  return ok;
}

#ifdef QUORVAND_IGZIP
// igzip's two functions, from libisal opened at the first body of level 1
// rather than named at link time: every start of the executable (short
// commands, child readers) would otherwise load it, some 150,000
// instructions and 20 page faults of `version`. Null when the library is
// not installed: level 1 is then made by libdeflate.
struct igzipLibrary {
  decltype(&::isal_deflate_stateless_init) init = nullptr;
  decltype(&::isal_deflate_stateless) deflate = nullptr;
};

const igzipLibrary& igzip() {
  static const igzipLibrary lib = [] {
    igzipLibrary l;
    void* h = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    l.init = reinterpret_cast<decltype(l.init)>(dlsym(h, "isal_deflate_stateless_init"));
    l.deflate = reinterpret_cast<decltype(l.deflate)>(dlsym(h, "isal_deflate_stateless"));
    if (l.init == nullptr || l.deflate == nullptr) l = {};
    return l;
  }();
  return lib;
}
#endif

// Deflates `in` at level 1 in one pass with igzip, as a stream that ends
// on a byte boundary without ending the stream (final: with the final
// block). False when igzip is not there or fails (the caller then uses
// another coder).
bool isalDeflate(std::string_view in, std::string& out, bool final) {
#ifdef QUORVAND_IGZIP
  const igzipLibrary& lib = igzip();
  if (lib.deflate == nullptr || in.size() > (size_t{1} << 30)) return false;
  // At worst stored blocks: five bytes per 64 KiB beside the input.
  const size_t bound = in.size() + in.size() / 1024 + 1024;
  thread_local std::unique_ptr<uint8_t[]> scratch;
  thread_local size_t scratchSize = 0;
  if (scratchSize < bound) {
    scratch.reset(new uint8_t[bound]);
    scratchSize = bound;
  }
  // Level 1 without a level buffer: the stream's own hash table, no
  // memory beyond the stream's. The stream (80 KiB) is allocated by the
  // threads that compress only: as a thread_local of its own it would
  // grow every thread's static TLS block, which each new thread clears.
  thread_local std::unique_ptr<isal_zstream> stream;
  if (!stream) stream = std::make_unique<isal_zstream>();
  isal_zstream& zs = *stream;
  lib.init(&zs);
  zs.level = 1;
  zs.gzip_flag = IGZIP_DEFLATE;
  zs.end_of_stream = final ? 1 : 0;
  zs.flush = final ? NO_FLUSH : FULL_FLUSH;
  zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uint32_t>(in.size());
  zs.next_out = scratch.get();
  zs.avail_out = static_cast<uint32_t>(bound);
  const bool ok = lib.deflate(&zs) == COMP_OK && zs.avail_in == 0;
  if (ok) out.assign(reinterpret_cast<const char*>(scratch.get()), zs.total_out);
  if (scratchSize > (size_t{4} << 20)) {
    scratch.reset();
    scratchSize = 0;
  }
  return ok;
#else
  (void)in;
  (void)out;
  (void)final;
  return false;
#endif
}

// A gzip header without name or time, with the extra flags as zlib sets
// them.
void appendHeader(std::string& out, int level) {
  const char xfl = level == 9 ? 2 : (level == 1 ? 4 : 0);
  out.append({'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', xfl, '\x03'});
}

void appendLE32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

}  // namespace

backgroundTask::backgroundTask(std::function<void()> task) : job_(std::make_shared<parallelJob>()) {
  job_->n = 1;
  job_->task = [t = std::move(task)](size_t) { t(); };
  chunkPool::shared().submit(job_);
}

void backgroundTask::finish(bool run) {
  if (!job_) return;
  if (job_->next.fetch_add(1) == 0) {
    // No worker took it: run here, or drop it.
    if (run) job_->task(0);
    finished(*job_);
  } else {
    waitFinished(*job_);
  }
  job_.reset();
}

core::Result<std::string> gzipWhole(int level, std::string_view input) {
  if (level < 1 || level > 9) level = 6;
  if (level == 1) {
    std::string deflated;
    if (isalDeflate(input, deflated, true)) {
      std::string out;
      out.reserve(deflated.size() + 18);
      appendHeader(out, level);
      out.append(deflated);
      appendLE32(out, libdeflate_crc32(0, input.data(), input.size()));
      appendLE32(out, static_cast<uint32_t>(input.size()));
      return out;
    }
  }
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
  const size_t n = (total + kParallelGzipChunk - 1) / kParallelGzipChunk;
  std::vector<chunkOut> chunks(n);
  runParallel(n, [&](size_t i) { deflateChunk(input, level, n, i, chunks[i]); });
  size_t size = 18;
  uLong crc = 0;
  for (size_t i = 0; i < n; ++i) {
    if (chunks[i].err != Z_OK) return core::Fail(fmt::format("gzip: write: {}", zError(chunks[i].err)));
    size += chunks[i].out.size();
    const size_t len = std::min(kParallelGzipChunk, total - i * kParallelGzipChunk);
    crc = i == 0 ? chunks[0].crc : crc32_combine(crc, chunks[i].crc, static_cast<z_off_t>(len));
  }
  std::string out;
  out.reserve(size);
  appendHeader(out, level);
  for (const auto& c : chunks) out.append(c.out);
  appendLE32(out, static_cast<uint32_t>(crc));
  appendLE32(out, static_cast<uint32_t>(total));
  return out;
}

// ---- pieces ----

size_t pieceSet::pieceAt(size_t w) const {
  if (starts.size() < 2) return npos;
  auto it = std::lower_bound(starts.begin(), starts.end() - 1, w);
  if (it == starts.end() - 1 || *it != w) return npos;
  return static_cast<size_t>(it - starts.begin());
}

void pieceSet::resize(size_t pieces) {
  deflated.resize(pieces);
  closed.assign(pieces, 0);
  crc.resize(pieces);
  inBytes.resize(pieces);
  reopenOnce_ = std::make_unique<std::once_flag[]>(pieces);
  reopened_.assign(pieces, std::string());
  reopenErr_.assign(pieces, Z_OK);
}

void pieceSet::place(size_t i, madePiece&& p) {
  deflated[i] = std::move(p.deflated);
  closed[i] = p.closed ? 1 : 0;
  crc[i] = p.crc;
  inBytes[i] = p.inBytes;
  if (p.closed && (!p.reopened.empty() || p.reopenErr != Z_OK)) {
    std::call_once(reopenOnce_[i], [&] {
      reopened_[i] = std::move(p.reopened);
      reopenErr_[i] = p.reopenErr;
    });
  }
}

core::Result<const std::string*> pieceSet::open(size_t i, const inputFn& input) const {
  if (!closed[i]) return &deflated[i];
  std::call_once(reopenOnce_[i], [&] {
    std::string& out = reopened_[i];
    if (reopenedCopy(deflated[i], out)) return;
    // Not expected of libdeflate's streams: the piece is deflated again by
    // zlib, which ends it on a sync flush.
    if (!input) {
      reopenErr_[i] = Z_DATA_ERROR;
      return;
    }
    std::string in;
    input(i, in);
    reopenErr_[i] = deflatePiece(level, in, out, pieceCoder::zlib);
  });
  if (reopenErr_[i] != Z_OK) return core::Fail(fmt::format("gzip: write: {}", zError(reopenErr_[i])));
  return &reopened_[i];
}

std::pair<int64_t, int64_t> pieceSet::gzipSizeBounds(size_t from, size_t to) const {
  // Header and trailer; an open last piece gets the empty final block.
  int64_t lo = 10 + 8;
  int64_t hi = lo;
  for (size_t i = from; i < to; ++i) {
    const auto n = static_cast<int64_t>(deflated[i].size());
    if (i + 1 == to) {
      lo += closed[i] ? n : n + 2;
      hi += closed[i] ? n : n + 2;
    } else if (closed[i]) {
      // Cut after the final block's end bit, three zero bits and padding to
      // the byte, then 00 00 FF FF.
      lo += n + 4;
      hi += n + 5;
    } else {
      lo += n;
      hi += n;
    }
  }
  return {lo, hi};
}

core::Result<int64_t> pieceSet::gzipSize(size_t from, size_t to, const inputFn& input) const {
  if (from >= to) return int64_t{10 + 2 + 8};
  int64_t n = 10 + 8;
  for (size_t i = from; i + 1 < to; ++i) {
    auto piece = open(i, input);
    if (!piece) return std::unexpected(piece.error());
    n += static_cast<int64_t>((*piece)->size());
  }
  n += static_cast<int64_t>(deflated[to - 1].size()) + (closed[to - 1] ? 0 : 2);
  return n;
}

core::Result<std::string> pieceSet::gzip(size_t from, size_t to, const inputFn& input) const {
  auto size = gzipSize(from, to, input);
  if (!size) return std::unexpected(size.error());
  std::string out;
  out.reserve(static_cast<size_t>(*size));
  appendHeader(out, level);
  uLong c = 0;
  uint64_t len = 0;
  for (size_t i = from; i < to; ++i) {
    if (i + 1 < to) {
      out.append(**open(i, input));  // made by gzipSize
    } else {
      out.append(deflated[i]);
    }
    c = i == from ? crc[i] : crc32_combine(c, crc[i], static_cast<z_off_t>(inBytes[i]));
    len += inBytes[i];
  }
  // After a sync flush the stream sits on a byte boundary: an empty block
  // of fixed codes, whole bytes, ends it. A closed last piece ends it
  // itself.
  if (from == to || !closed[to - 1]) out.append({'\x03', '\x00'});
  appendLE32(out, static_cast<uint32_t>(c));
  appendLE32(out, static_cast<uint32_t>(len));
  return out;
}

bool igzipAvailable() {
#ifdef QUORVAND_IGZIP
  return igzip().deflate != nullptr;
#else
  return false;
#endif
}

pieceCoder piecesCoder(int level) { return level == 1 ? pieceCoder::isal : pieceCoder::libdeflate; }

int deflatePiece(int level, std::string_view in, std::string& out, pieceCoder coder) {
  if (level < 1 || level > 9) level = -1;
  if (coder == pieceCoder::isal && level == 1 && isalDeflate(in, out, false)) return Z_OK;
  if (coder != pieceCoder::zlib && libdeflatePiece(level == -1 ? 6 : level, in, out, true)) return Z_OK;
  thread_local pieceDeflater deflater;
  return deflater.run(level, in, out);
}

namespace {
// Keeps the first failure among zlib's codes of a set's pieces in its err.
void noteErrors(pieceSet& set, std::span<const int> codes) {
  for (int rc : codes) {
    if (rc != Z_OK) {
      set.err = core::Fail(fmt::format("gzip: write: {}", zError(rc))).error();
      return;
    }
  }
}
}  // namespace

std::shared_ptr<const pieceSet> compressPieces(int level, std::span<const std::string_view> payloads,
                                               size_t target, pieceCoder coder, size_t bodyBytes) {
  if (level < 1 || level > 9) level = -1;
  auto set = std::make_shared<pieceSet>();
  set->level = level;
  const size_t n = payloads.size();
  std::vector<uint64_t> prefix(n + 1, 0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + payloads[i].size();
  // Pieces that an expected body joins to a later one.
  std::vector<char> joined;
  // Cut as SplitHalves cuts: the first half holds n/2 records.
  auto plan = [&](auto& self, size_t lo, size_t hi, bool inBody) -> void {
    const uint64_t bytes = prefix[hi] - prefix[lo];
    if (!inBody && bytes <= bodyBytes) {
      const size_t first = set->starts.size();
      self(self, lo, hi, true);
      joined.resize(set->starts.size(), 0);
      for (size_t i = first; i + 1 < set->starts.size(); ++i) joined[i] = 1;
      return;
    }
    if (hi - lo < 2 || bytes <= target) {
      set->starts.push_back(lo);
      return;
    }
    const size_t mid = lo + (hi - lo) / 2;
    self(self, lo, mid, inBody);
    self(self, mid, hi, inBody);
  };
  if (n > 0) plan(plan, 0, n, false);
  const size_t pieces = set->starts.size();
  joined.resize(pieces, 0);
  set->starts.push_back(n);
  set->resize(pieces);
  std::vector<int> errs(pieces, Z_OK);
  runParallel(pieces, [&](size_t i) {
    madePiece p;
    makePiece(level, payloads.subspan(set->starts[i], set->starts[i + 1] - set->starts[i]), coder, joined[i] != 0, p);
    errs[i] = p.err;
    set->place(i, std::move(p));
  });
  noteErrors(*set, errs);
  return set;
}

void makePiece(int level, std::span<const std::string_view> payloads, pieceCoder coder, bool reopen,
               madePiece& out) {
  if (level < 1 || level > 9) level = -1;
  thread_local std::string input;
  input.clear();
  for (std::string_view p : payloads) input.append(p);
  out.inBytes = input.size();
  // libdeflate's CRC-32 (the same sums) runs several times faster than
  // zlib's on the carry-less multiply of the processor.
  out.crc = libdeflate_crc32(0, input.data(), input.size());
  if (coder == pieceCoder::isal && level == 1 && isalDeflate(input, out.deflated, false)) {
    // igzip's stream is open as it is made: nothing to walk.
    out.closed = false;
  } else if (coder != pieceCoder::zlib &&
             libdeflatePiece(level == -1 ? 6 : level, input, out.deflated, false)) {
    // libdeflate's whole stream, closed: it is reopened only if a body
    // joins it with a later piece; a stream the walker cannot reopen is
    // deflated again by zlib, which ends it on a sync flush.
    out.closed = true;
    if (reopen && !reopenedCopy(out.deflated, out.reopened)) {
      out.reopened.clear();
      out.reopenErr = deflatePiece(level, input, out.reopened, pieceCoder::zlib);
    }
  } else {
    out.err = deflatePiece(level, input, out.deflated, pieceCoder::zlib);
  }
  if (input.capacity() > (size_t{4} << 20)) std::string().swap(input);
}

pieceStream::pieceStream(int level, size_t restBytes)
    : level_(level < 1 || level > 9 ? -1 : level), restBytes_(std::max<size_t>(restBytes, 1)) {}

pieceStream::~pieceStream() {
  for (auto& q : pieces_) q->task->cancel();
}

void pieceStream::add(std::vector<std::string_view> payloads, std::unique_ptr<char[]> owned) {
  auto q = std::make_unique<queued>();
  q->payloads = std::move(payloads);
  q->owned = std::move(owned);
  records_ += q->payloads.size();
  queued* at = q.get();
  // Every piece added is followed by the records after it, at least at the
  // seal: it is reopened as it is made.
  q->task = std::make_unique<backgroundTask>([at, level = level_] {
    makePiece(level, at->payloads, piecesCoder(level), true, at->out);
  });
  pieces_.push_back(std::move(q));
}

std::shared_ptr<const pieceSet> pieceStream::finish(std::span<const std::string_view> payloads) {
  auto set = std::make_shared<pieceSet>();
  set->level = level_;
  // The added pieces' records, then the rest cut after every restBytes.
  size_t at = 0;
  for (const auto& q : pieces_) {
    set->starts.push_back(at);
    at += q->payloads.size();
  }
  const size_t early = pieces_.size();
  if (at > payloads.size()) {
    // Not pieces of this root: its body is made without them.
    set->err = core::Fail("gzip: pieces of more records than the batch holds").error();
    return set;
  }
  size_t bytes = 0;
  for (size_t k = at; k < payloads.size(); ++k) {
    if (bytes == 0) set->starts.push_back(k);
    bytes += payloads[k].size();
    if (bytes >= restBytes_) bytes = 0;
  }
  const size_t pieces = set->starts.size();
  set->starts.push_back(payloads.size());
  set->resize(pieces);
  std::vector<int> errs(pieces, Z_OK);
  // The rest on the workers and here, while the added ones end.
  if (pieces > early) {
    runParallel(pieces - early, [&](size_t t) {
      const size_t i = early + t;
      madePiece p;
      makePiece(level_, payloads.subspan(set->starts[i], set->starts[i + 1] - set->starts[i]),
                piecesCoder(level_), i + 1 < pieces, p);
      errs[i] = p.err;
      set->place(i, std::move(p));
    });
  }
  for (size_t i = 0; i < early; ++i) {
    pieces_[i]->task->join();
    errs[i] = pieces_[i]->out.err;
    set->place(i, std::move(pieces_[i]->out));
  }
  noteErrors(*set, errs);
  return set;
}

size_t pieceTarget(int64_t maxCompressed) {
  return static_cast<size_t>(std::clamp<int64_t>(maxCompressed, int64_t{4} << 10, int64_t{256} << 10));
}

namespace {
// A root halved until its expected body fits the limit: the payload of one
// of the parts then (leaf) and its expected body.
struct leafPlan {
  int64_t leaf = 0;
  int64_t body = 0;
  bool split = false;
};
leafPlan halveToFit(int64_t payloadBytes, int64_t expectBody, int64_t maxCompressed) {
  leafPlan p{payloadBytes, expectBody, false};
  while (maxCompressed > 0 && p.body > maxCompressed && p.leaf > 1) {
    p.leaf /= 2;
    p.body /= 2;
    p.split = true;
  }
  return p;
}
}  // namespace

size_t planBody(int64_t payloadBytes, int64_t expectBody, int64_t maxCompressed) {
  const leafPlan p = halveToFit(payloadBytes, expectBody, maxCompressed);
  // A root expected to be posted whole is one body, whatever its size.
  if (!p.split) return static_cast<size_t>(std::max<int64_t>(payloadBytes, 0));
  return static_cast<size_t>(p.leaf + p.leaf / 8);
}

size_t planTarget(int64_t payloadBytes, int64_t expectBody, int64_t maxCompressed) {
  const auto [leaf, body, split] = halveToFit(payloadBytes, expectBody, maxCompressed);
  // With room for uneven records: the plan halves a part by its number of
  // records, not its bytes.
  if (split) {
    return std::max(pieceTarget(maxCompressed), static_cast<size_t>(leaf / 2 + leaf / 8));
  }
  return std::max(kWholeBodyPieceMin, static_cast<size_t>(std::max<int64_t>(leaf / 4 + leaf / 16, 0)));
}
namespace {
// Body bytes per 65536 payload bytes last seen at each level (-2..9 at
// index level + 2); 0 before any.
std::array<std::atomic<int64_t>, 12> seenRatio{};

size_t ratioSlot(int level) {
  if (level < -2 || level > 9) level = -1;
  return static_cast<size_t>(level + 2);
}
}  // namespace

int64_t predictBodySize(int level, int64_t payloadBytes) {
  const int64_t r = seenRatio[ratioSlot(level)].load(std::memory_order_relaxed);
  if (r <= 0) return -1;
  return static_cast<int64_t>((static_cast<__int128>(payloadBytes) * r) >> 16);
}

void noteBodySize(int level, int64_t payloadBytes, int64_t bodyBytes) {
  if (payloadBytes <= 0) return;
  const int64_t r = std::max<int64_t>(1, static_cast<int64_t>((static_cast<__int128>(bodyBytes) << 16) / payloadBytes));
  seenRatio[ratioSlot(level)].store(r, std::memory_order_relaxed);
}

}  // namespace quorvand::pipeline::output::httpout
