#include "pipeline/output/httpout/deflate_walk.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/output/httpout/httpout_testutil.h"
#include "pipeline/output/httpout/parallel_gzip.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

// Inputs of the shapes a body meets and the block kinds they make: nothing,
// a few bytes, log lines (dynamic blocks with long matches), random bytes
// (stored blocks), long runs (the longest matches), text with rare bytes
// (long codes).
std::string input(const std::string& kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  if (kind == "random") {
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
  } else if (kind == "zeros") {
    s.assign(n, '\0');
  } else if (kind == "logs") {
    while (s.size() < n) {
      s += "{\"log\":\"2026-12-13T10:00:00.000Z INFO request handled method=GET path=/api/v1/carts/" +
           std::to_string(rng() % 1000000) + "/lines status=" + std::to_string(200 + rng() % 4 * 100) +
           " duration_ms=" + std::to_string(rng() % 5000) + "\\n\",\"stream\":\"stdout\"}\n";
    }
    s.resize(n);
  } else if (kind == "skewed") {
    // Mostly a few letters, every byte value now and then: codes up to 15
    // bits long.
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rng();
      s.push_back(r % 4096 == 0 ? static_cast<char>(r >> 16) : static_cast<char>('a' + (r >> 8) % 3));
    }
  } else {
    s = kind.substr(0, n);
  }
  return s;
}

std::string libdeflateRaw(int level, const std::string& in) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string zlibRaw(int level, int strategy, const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One gzip member of reopened streams one after the other, closed by an
// empty final block.
std::string member(const std::vector<std::string>& reopened, const std::string& plain) {
  std::string gz = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\x03'};
  for (const auto& r : reopened) gz += r;
  gz += std::string{'\x03', '\0'};
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()));
  for (int k = 0; k < 4; ++k) gz.push_back(static_cast<char>((crc >> (8 * k)) & 0xff));
  for (int k = 0; k < 4; ++k) gz.push_back(static_cast<char>((plain.size() >> (8 * k)) & 0xff));
  return gz;
}

struct walkCase {
  std::string coder;  // "libdeflate" or "zlib"
  int level;
  int strategy;  // zlib's
  std::string kind;
  size_t size;
};

class DeflateWalkTest : public ::testing::TestWithParam<walkCase> {};

// Every stream the two compressors make is walked to exactly its last
// byte; reopened, it joins others into one member that inflates to the
// inputs in order (two copies of it around a different stream, so that a
// wrong final bit or end shows in the middle of the member as well as at
// its end).
TEST_P(DeflateWalkTest, ReopenedStreamsJoinIntoOneMember) {
  const walkCase& c = GetParam();
  const std::string in = input(c.kind, c.size, 7);
  const std::string other = input("logs", 3000, 11);
  auto compress = [&](const std::string& s) {
    return c.coder == "libdeflate" ? libdeflateRaw(c.level, s) : zlibRaw(c.level, c.strategy, s);
  };
  std::string a = compress(in);
  std::string b = compress(other);
  const std::optional<finalBlock> ea = walkDeflate(a);
  const std::optional<finalBlock> eb = walkDeflate(b);
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ((ea->endBit + 7) / 8, a.size());
  EXPECT_LT(ea->finalHeaderBit, ea->endBit);
  std::string a2 = a;
  ASSERT_TRUE(reopenDeflate(a, *ea));
  ASSERT_TRUE(reopenDeflate(b, *eb));
  EXPECT_FALSE(walkDeflate(a)) << "a reopened stream has no final block";
  EXPECT_EQ(testutil::GunzipOneMember(member({a, b, a}, in + other + in)), in + other + in);
  // What follows the final block, or a stream cut short, is refused.
  EXPECT_FALSE(walkDeflate(a2 + '\0'));
  a2.pop_back();
  EXPECT_FALSE(walkDeflate(a2));
}

std::vector<walkCase> walkCases() {
  std::vector<walkCase> out;
  for (const char* kind : {"", "x", "logs", "random", "zeros", "skewed"}) {
    for (size_t size : {size_t{1000}, size_t{300000}}) {
      for (int level : {1, 6, 9, 12}) out.push_back({"libdeflate", level, 0, kind, size});
      for (int level : {0, 1, 6, 9}) out.push_back({"zlib", level, Z_DEFAULT_STRATEGY, kind, size});
      out.push_back({"zlib", 6, Z_FIXED, kind, size});
      out.push_back({"zlib", 6, Z_HUFFMAN_ONLY, kind, size});
      out.push_back({"zlib", 6, Z_RLE, kind, size});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Streams, DeflateWalkTest, ::testing::ValuesIn(walkCases()),
                         [](const ::testing::TestParamInfo<walkCase>& i) {
                           const walkCase& c = i.param;
                           std::string kind = c.kind.empty() ? "empty" : c.kind;
                           return c.coder + "_" + std::to_string(c.level) + "_s" + std::to_string(c.strategy) + "_" +
                                  kind + "_" + std::to_string(c.size);
                         });

// Malformed streams are refused without reading outside them: a reserved
// block type, a stored block whose length and complement disagree or that
// runs past the end, a stream without a final block, and random bytes.
TEST(DeflateWalkTest, MalformedStreamsAreRefused) {
  EXPECT_FALSE(walkDeflate(""));
  EXPECT_FALSE(walkDeflate(std::string{'\x07'})) << "final block of the reserved type";
  EXPECT_FALSE(walkDeflate(std::string{'\x01', '\x05', '\0', '\xfa', '\xfe', 'a', 'b', 'c', 'd', 'e'}))
      << "stored length without its complement";
  EXPECT_FALSE(walkDeflate(std::string{'\x01', '\x05', '\0', '\xfa', '\xff', 'a', 'b'})) << "stored past the end";
  EXPECT_TRUE(walkDeflate(std::string{'\x01', '\x02', '\0', '\xfd', '\xff', 'a', 'b'})) << "the same, whole";
  EXPECT_FALSE(walkDeflate(std::string{'\0', '\0', '\0', '\xff', '\xff'})) << "a sync flush ends no stream";
  std::mt19937 rng(3);
  int walked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s(1 + rng() % 64, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    if (auto end = walkDeflate(s)) {
      ++walked;
      EXPECT_EQ((end->endBit + 7) / 8, s.size());
    }
  }
  // A few random inputs are valid streams (a short fixed block); most are
  // not.
  EXPECT_LT(walked, 2000);
}

// How zlib reads a raw stream: to its end within the last byte, or
// refused (with its message).
struct inflated {
  bool ended = false;  // the final block ended, in the last byte
  std::string msg;
};
inflated inflateWhole(const std::string& s) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  std::string out(1 << 16, '\0');
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflated r;
  r.ended = rc == Z_STREAM_END && zs.avail_in == 0;
  if (zs.msg != nullptr) r.msg = zs.msg;
  inflateEnd(&zs);
  return r;
}

// Streams of every block kind with bits flipped, bytes changed, cut or
// inserted: the walker ends a stream exactly where zlib does, and refuses
// the rest, but for distances too far back, which it does not check. The
// walker passes most symbols through tables made from each block's codes,
// so damage to the codes or to the symbols after them shows here.
TEST(DeflateWalkTest, DamagedStreamsEndWhereZlibEndsThem) {
  std::vector<std::string> streams;
  for (const char* kind : {"logs", "skewed", "random", "zeros"}) {
    const std::string in = input(kind, 40000, 9);
    for (int level : {1, 6, 12}) streams.push_back(libdeflateRaw(level, in));
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) streams.push_back(zlibRaw(1, strategy, in));
  }
  std::mt19937 rng(5);
  int agreed = 0;
  int walked = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string s = streams[rng() % streams.size()];
    // Mostly the first few thousand bytes: the block headers and the codes.
    if (rng() % 2 == 0 && s.size() > 4000) s.resize(4000);
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !s.empty(); --k) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        case 1: s[at] = static_cast<char>(rng()); break;
        case 2: s.resize(at); break;
        default: s.insert(at, 1, static_cast<char>(rng())); break;
      }
    }
    const std::optional<finalBlock> end = walkDeflate(s);
    const inflated z = inflateWhole(s);
    if (end) {
      ++walked;
      EXPECT_EQ((end->endBit + 7) / 8, s.size());
      EXPECT_TRUE(z.ended || z.msg == "invalid distance too far back") << "stream " << i << ": zlib says " << z.msg;
    } else {
      EXPECT_FALSE(z.ended) << "stream " << i << " ends for zlib but not for the walker";
    }
    if (z.ended == end.has_value()) ++agreed;
  }
  // Many damaged streams still end (a flipped bit in a literal), most do
  // not.
  EXPECT_GT(walked, 100);
  EXPECT_GT(agreed, 5000);
}

// Pieces deflated by libdeflate and by zlib make the same bodies once
// inflated, libdeflate's no larger on log lines; both read as one member.
TEST(DeflateWalkTest, LibdeflatePiecesInflateAsZlibPiecesDo) {
  const std::string logs = input("logs", 1 << 20, 5);
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < logs.size(); at += 997) parts.push_back(std::string_view(logs).substr(at, 997));
  for (int level : {1, 6, -1, 9}) {
    SCOPED_TRACE(level);
    auto ld = compressPieces(level, parts, 64 << 10, pieceCoder::libdeflate);
    auto zl = compressPieces(level, parts, 64 << 10, pieceCoder::zlib);
    ASSERT_FALSE(ld->err);
    ASSERT_FALSE(zl->err);
    ASSERT_EQ(ld->count(), zl->count());
    ASSERT_GT(ld->count(), 8u);
    EXPECT_EQ(testutil::GunzipOneMember(*ld->gzip(0, ld->count())), logs);
    EXPECT_EQ(testutil::GunzipOneMember(*ld->gzip(3, 7)), testutil::GunzipOneMember(*zl->gzip(3, 7)));
    EXPECT_LE(*ld->gzipSize(0, ld->count()), *zl->gzipSize(0, zl->count()));
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
