/*
 * Compresses request bodies and decompresses answers with zlib, reusing the costly zlib states
 * through free lists. A writer comes from acquireGzipWriter, does its work in GzipCompress and
 * goes back to the list of its level when its unique_ptr lets go of it. A reader checks the gzip
 * header in Make, borrows an Inflater and returns it in Close, which the destructor also calls.
 * Each list has its own mutex, held only to take or put back an entry; a state in use belongs to
 * one holder and is not locked.
 */
#include "core/httpx/pools.h"

#include <zlib.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log/logger.h"

namespace quorvand::core::httpx {

class GzipWriter {
 public:
  explicit GzipWriter(int level) : level_(level) {}
  // deflateEnd may run only on a state that Init set up, so a writer whose level was refused skips
  // it.
  ~GzipWriter() {
    if (ok_) deflateEnd(&z_);
  }
  Result<void> Init() {
    // zlib has no level -2. Here it selects Huffman coding alone, a strategy in zlib, with 1
    // passed as a valid level beside it.
    int lvl = level_ == -2 ? 1 : level_;
    int strategy = level_ == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
    // trailer.
    if (deflateInit2(&z_, lvl, Z_DEFLATED, 31, 8, strategy) != Z_OK)
      return Fail(fmt::format("gzip: invalid compression level: {}", level_));
    ok_ = true;
    return Ok();
  }
  int level() const { return level_; }
  z_stream& z() { return z_; }
  // Set by acquireGzipWriter once Init has succeeded; it tells the deleter whether to keep the
  // writer or free it.
  bool pooled = false;

 private:
  int level_;
  bool ok_ = false;
  z_stream z_{};
};

namespace {

std::atomic<int64_t> writers_made{0};
std::atomic<int64_t> readers_made{0};

struct WriterPool {
  std::mutex mu;
  std::vector<std::unique_ptr<GzipWriter>> free;
};

// Levels -2 .. 9 at index level + 2.
WriterPool* writerPools() {
  // Twelve lists for levels -2 to 9. They are never destroyed, so a writer released during program
  // exit still finds its list.
  static auto* pools = new WriterPool[12];
  return pools;
}

// The 20 bytes of an empty gzip member: a new decompressor reads it once,
// so that every pooled one has been through a whole stream.
constexpr unsigned char kEmptyMember[20] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct Inflater {
  z_stream z{};
  Inflater() {
    inflateInit2(&z, 31);
    unsigned char out[16];
    z.next_in = const_cast<unsigned char*>(kEmptyMember);
    z.avail_in = sizeof kEmptyMember;
    z.next_out = out;
    z.avail_out = sizeof out;
    inflate(&z, Z_FINISH);
    readers_made.fetch_add(1, std::memory_order_relaxed);
  }
  ~Inflater() { inflateEnd(&z); }
};

struct ReaderPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Inflater>> free;
};
ReaderPool& readerPool() {
  static auto* p = new ReaderPool();
  return *p;
}

// Takes the most recently returned state, or makes one outside the lock so that zlib's set-up does
// not hold up other threads.
std::unique_ptr<Inflater> takeInflater() {
  {
    std::lock_guard lock(readerPool().mu);
    if (!readerPool().free.empty()) {
      auto i = std::move(readerPool().free.back());
      readerPool().free.pop_back();
      return i;
    }
  }
  return std::make_unique<Inflater>();
}
void giveInflater(std::unique_ptr<Inflater> i) {
  if (!i) return;
  // Reset on the way in, so a state from the list is ready for a new stream. Writers do it the
  // other way round and are reset when they are taken.
  inflateReset(&i->z);
  std::lock_guard lock(readerPool().mu);
  readerPool().free.push_back(std::move(i));
}

}  // namespace

void GzipWriterDeleter::operator()(GzipWriter* w) const {
  if (w == nullptr) return;
  if (!w->pooled) {
    delete w;
    return;
  }
  // The index matches the one in acquireGzipWriter: level -2 goes to list 0, level 9 to list 11. A
  // writer in the wrong list would later compress at another level than asked.
  WriterPool& p = writerPools()[w->level() + 2];
  std::lock_guard lock(p.mu);
  p.free.emplace_back(w);
}

Result<std::unique_ptr<GzipWriter, GzipWriterDeleter>> acquireGzipWriter(int level) {
  bool pooled = level >= -2 && level <= 9;
  if (pooled) {
    WriterPool& p = writerPools()[level + 2];
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      // release() takes the pointer out of its unique_ptr before pop_back; otherwise the deleter
      // would run there and lock the mutex this thread already holds.
      GzipWriter* w = p.free.back().release();
      p.free.pop_back();
      deflateReset(&w->z());
      return std::unique_ptr<GzipWriter, GzipWriterDeleter>(w);
    }
  }
  auto w = std::make_unique<GzipWriter>(level);
  if (auto r = w->Init(); !r) {
    // Never happens for the pooled levels.
    if (pooled) log::ForPackage().Fatal().Printf("gzip pool: invalid level {}: {}", level, r.error().Message());
    return Fail(r.error());
  }
  writers_made.fetch_add(1, std::memory_order_relaxed);
  w->pooled = pooled;
  return std::unique_ptr<GzipWriter, GzipWriterDeleter>(w.release());
}

// Replaces out with one complete gzip member holding all of src. An empty src still gives a valid,
// empty member. After an error out may hold a partial stream and must not be used.
Result<void> GzipCompress(GzipWriter& w, Reader& src, std::string& out) {
  out.clear();
  z_stream& z = w.z();
  char in[64 * 1024];
  auto pump = [&](int flush) -> bool {
    do {
      size_t have = out.size();
      // Makes room for 64 KiB and, after the call, cuts off what deflate left unused: with 65,000
      // of 65,536 bytes free, only 536 stay.
      out.resize(have + 64 * 1024);
      z.next_out = reinterpret_cast<unsigned char*>(out.data() + have);
      z.avail_out = 64 * 1024;
      int rc = deflate(&z, flush);
      out.resize(have + 64 * 1024 - z.avail_out);
      // Z_BUF_ERROR is not a failure here. It means no progress was possible, as when the previous
      // call filled the buffer exactly and nothing was pending.
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH && rc == Z_STREAM_END) return true;
    } while (z.avail_out == 0 || z.avail_in > 0);
    return true;
  };
  for (;;) {
    auto n = src.Read(in, sizeof in);
    if (!n) return Fail(Error::WrapPrefix("gzip body: ", n.error()));
    if (*n == 0) break;
    z.next_in = reinterpret_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(*n);
    if (!pump(Z_NO_FLUSH)) return Fail("gzip body: compression failed");
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  // Z_FINISH writes out what deflate still buffers and then the trailer with checksum and length,
  // without which a reader sees a cut-off stream.
  if (!pump(Z_FINISH)) return Fail("gzip close: compression failed");
  return Ok();
}

struct PooledGzipReader::Impl {
  std::unique_ptr<Inflater> inf;
  // Not owned: it must outlive the last Read.
  Reader* raw = nullptr;
  std::string in;
  size_t in_off = 0;
  bool raw_eof = false;
  bool stream_end = false;
  bool released = false;
};

PooledGzipReader::~PooledGzipReader() { (void)Close(); }

Result<std::unique_ptr<PooledGzipReader>> PooledGzipReader::Make(Reader* raw, std::string& consumed) {
  // Read the fixed part of the header, so that a body that is not gzip is
  // told at once.
  consumed.clear();
  char buf[10];
  // A reader may return fewer bytes than asked, so the loop collects them. It asks for no more
  // than the 10 bytes, and consumed holds what was taken from raw even when Make fails.
  while (consumed.size() < 10) {
    auto n = raw->Read(buf, 10 - consumed.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    consumed.append(buf, *n);
  }
  if (consumed.size() < 10) return Fail(consumed.empty() ? "EOF" : "unexpected EOF");
  if (static_cast<unsigned char>(consumed[0]) != 0x1f || static_cast<unsigned char>(consumed[1]) != 0x8b ||
      consumed[2] != 8)
    return Fail("gzip: invalid header");
  std::unique_ptr<PooledGzipReader> r(new PooledGzipReader());
  r->impl_ = std::make_unique<Impl>();
  // Borrowed only after the header has passed, so the failures above have nothing to give back.
  r->impl_->inf = takeInflater();
  r->impl_->raw = raw;
  // The inflater must see the header as well, so the bytes already read become its first input.
  r->impl_->in = consumed;
  return r;
}

// Returns as soon as some output exists, and 0 only at the end of the body, after Close or for n =
// 0. An inflate call that yields nothing, such as one that saw only the header, goes round again
// for more input.
Result<size_t> PooledGzipReader::Read(char* buf, size_t n) {
  Impl& s = *impl_;
  if (s.released || n == 0) return size_t{0};
  for (;;) {
    if (s.stream_end) {
      // Another member may follow.
      if (s.in_off == s.in.size() && !s.raw_eof) {
        char tmp[16 * 1024];
        auto r = s.raw->Read(tmp, sizeof tmp);
        if (!r) return Fail(r.error());
        if (*r == 0) s.raw_eof = true;
        s.in.assign(tmp, *r);
        s.in_off = 0;
      }
      // The input ended on a member boundary, which is the one regular end of the body.
      if (s.in_off == s.in.size()) return size_t{0};
      inflateReset(&s.inf->z);
      s.stream_end = false;
    }
    if (s.in_off == s.in.size() && !s.raw_eof) {
      s.in.resize(64 * 1024);
      auto r = s.raw->Read(s.in.data(), s.in.size());
      if (!r) return Fail(r.error());
      s.in.resize(*r);
      s.in_off = 0;
      if (*r == 0) s.raw_eof = true;
    }
    z_stream& z = s.inf->z;
    z.next_in = reinterpret_cast<unsigned char*>(s.in.data() + s.in_off);
    z.avail_in = static_cast<uInt>(s.in.size() - s.in_off);
    z.next_out = reinterpret_cast<unsigned char*>(buf);
    // avail_out is a 32-bit count, so a larger buffer is filled 1 GiB at most per call.
    z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    // Input that inflate left over stays in s.in for the next round or the next member.
    s.in_off = s.in.size() - z.avail_in;
    size_t produced = std::min<size_t>(n, 1u << 30) - z.avail_out;
    if (rc == Z_STREAM_END) s.stream_end = true;
    else if (rc == Z_BUF_ERROR && s.raw_eof && s.in_off == s.in.size()) return Fail("unexpected EOF");
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(z.msg != nullptr ? fmt::format("gzip: {}", z.msg) : "gzip: invalid data");
    if (produced > 0) return produced;
  }
}

Result<void> PooledGzipReader::Close() {
  // A second Close does nothing, so the Inflater cannot enter the list twice.
  if (!impl_ || impl_->released) return Ok();
  impl_->released = true;
  giveInflater(std::move(impl_->inf));
  return Ok();
}

// Counts states created, not borrowed: a number that stands still between requests shows that the
// lists are being reused.
int64_t GzipReadersMade() { return readers_made.load(); }
int64_t GzipWritersMade() { return writers_made.load(); }

}  // namespace quorvand::core::httpx
