// Fuzz target for the reading of an answer's body: BodyBuffer and the other
// reading operations of a response over bodies of any framing and size,
// read in pieces of any length.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/body_reader_fuzz/) by the test run.
//
// The input chooses the framing (ending with the stream, a declared length
// that may be wrong, chunks of a given size, or gzip: members of a megabyte
// each, or the input's own bytes as a stream that may not decode), the
// body's size (small, or within 8 MiB of the 64 MiB limit either way) and
// the length of every piece the stream hands out. Checks: a reader is never
// handed more room than the buffer it writes into (every read fills all the
// room it gives, so AddressSanitizer sees a write past it); BodyBuffer keeps
// a body up to the limit whole and byte for byte and refuses a longer one
// with the limit's error, leaving no reader; BodyBytesUpTo gives the first
// bytes and says whether more followed.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/httpx/response_impl.h"

using namespace quorvand::core;
using namespace quorvand::core::httpx;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

char patternByte(uint64_t k) { return static_cast<char>('a' + k % 23); }

constexpr size_t kPatternBlock = 64 * 1024;
// kPatternBlock + 23 bytes of the pattern, to copy from at any offset.
const std::string& patternBlock() {
  static const std::string b = [] {
    std::string s(kPatternBlock + 23, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = patternByte(i);
    return s;
  }();
  return b;
}

// A stream of `size` bytes: the pattern, or `raw` as it is, in pieces whose
// lengths cycle through `pieces` (bytes of the input; 0 stands for a
// piece as long as the room).
class FuzzBody final : public ReadCloser {
 public:
  FuzzBody(uint64_t size, std::string_view raw, std::vector<uint32_t> pieces)
      : size_(raw.empty() ? size : raw.size()), raw_(raw), pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    check(!closed_, "read after close");
    if (n == 0 || off_ == size_) return size_t{0};
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - off_));
    if (!pieces_.empty()) {
      const uint32_t p = pieces_[next_++ % pieces_.size()];
      if (p != 0) k = std::min<size_t>(k, p);
    }
    // Touches the last byte of the room: a room larger than the buffer
    // shows.
    buf[n - 1] = 0;
    if (raw_.empty()) {
      for (size_t i = 0; i < k;) {
        const size_t part = std::min<size_t>(k - i, kPatternBlock);
        std::memcpy(buf + i, patternBlock().data() + (off_ + i) % 23, part);
        i += part;
      }
    } else {
      std::memcpy(buf, raw_.data() + off_, k);
    }
    off_ += k;
    return k;
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  uint64_t size_;
  std::string_view raw_;
  std::vector<uint32_t> pieces_;
  size_t next_ = 0;
  uint64_t off_ = 0;
  bool closed_ = false;
};

// One gzip member holding a mebibyte of the pattern: a body of k members
// decodes to k MiB.
const std::string& gzipMember() {
  static const std::string m = [] {
    std::string plain(1 << 20, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = patternByte(i);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // erase, not resize: the compiler cannot see that this only shortens.
    out.erase(static_cast<size_t>(z.total_out));
    deflateEnd(&z);
    return out;
  }();
  return m;
}

uint32_t u24(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint8_t shape = data[0];
  const int framing = shape & 3;  // 0 to the end, 1 declared length, 2 chunks, 3 gzip
  const bool nearLimit = (shape & 4) != 0;
  const bool lies = (shape & 8) != 0;
  const int op = (shape >> 4) & 3;
  const uint32_t amount = u24(data + 1);
  const uint32_t extra = u24(data + 4);
  const uint64_t limit = static_cast<uint64_t>(kBodyBufferLimit);
  uint64_t want = nearLimit ? limit - (8u << 20) + (amount & ((16u << 20) - 1)) : amount & 0xffff;
  std::vector<uint32_t> pieces;
  for (size_t i = 7; i + 1 < size && pieces.size() < 64; i += 2) {
    uint32_t p = uint32_t{data[i]} | uint32_t{data[i + 1]} << 8;
    if (framing == 2 && p == 0) p = 1;  // a chunk is never a whole room
    pieces.push_back(framing == 2 ? p : p * (1 + (extra & 15)));
  }

  std::string raw;
  std::string_view rawView;
  Response resp;
  resp.StatusCode = 200;
  resp.Status = "200 OK";
  if (framing == 3) {
    resp.Headers.Set("Content-Encoding", "gzip");
    if ((extra & 16) != 0) {
      // The input's own bytes: mostly not gzip at all.
      raw.assign(reinterpret_cast<const char*>(data), size);
    } else {
      const uint64_t members = want >> 20 == 0 ? 1 : want >> 20;
      want = members << 20;
      raw.reserve(members * gzipMember().size());
      for (uint64_t i = 0; i < members; ++i) raw += gzipMember();
    }
    rawView = raw;
  }
  if (framing == 1) resp.ContentLength = static_cast<int64_t>(lies ? want + (extra & 0xfff) - 0x800 : want);
  auto body = std::make_shared<FuzzBody>(want, rawView, std::move(pieces));
  resp.Body = body;
  auto r = wrapResponse(std::move(resp));
  const bool plain = framing != 3 || (extra & 16) == 0;
  // Byte k of the body as read: each gzip member starts the pattern again.
  const auto expected = [&](uint64_t k) { return patternByte(framing == 3 ? k % (uint64_t{1} << 20) : k); };

  if (op == 0 || op == 1) {
    auto b = r->BodyBuffer();
    if (!plain) {
      if (b) check(r->BodyBytes().value().size() <= limit, "a decoded body past the limit was kept");
    } else if (want <= limit) {
      check(b.has_value(), "a body within the limit was refused");
      auto all = r->BodyBytes();
      check(all.has_value() && all->size() == want, "the kept body has another length");
      for (uint64_t k = 0; k < want; k += 4093) check((*all)[k] == expected(k), "a kept byte moved");
      if (want > 0) check(all->back() == expected(want - 1), "the last kept byte moved");
    } else {
      check(!b.has_value(), "a body past the limit was kept");
      check(b.error().Message() == "response body exceeds 67108864 bytes (BodyBuffer limit)", "another error");
      check(r->BodyReader() == nullptr, "a refused body left a reader");
    }
  } else if (op == 2) {
    const int64_t upTo = static_cast<int64_t>(extra & 0x3ffff) - 16;
    auto b = r->BodyBytesUpTo(upTo);
    if (plain && b) {
      const uint64_t expect = upTo < 0 ? 0 : std::min<uint64_t>(want, static_cast<uint64_t>(upTo));
      check(b->first.size() == expect, "BodyBytesUpTo gave another length");
      check(b->second == (upTo < 0 || want > static_cast<uint64_t>(upTo)), "BodyBytesUpTo misjudged the cut");
      for (uint64_t k = 0; k < b->first.size(); k += 97) check(b->first[k] == expected(k), "a byte moved");
    }
  } else {
    (void)r->BodyDiscard();
  }
  (void)r->Close();
  return 0;
}
