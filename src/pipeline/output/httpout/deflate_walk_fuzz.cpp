// libFuzzer target of the deflate block walker. The first byte chooses:
//   even: the rest is a raw deflate stream of any shape. Whatever the walker
//         says, it reads nothing outside the input; where it and zlib both
//         take the stream, they end it at the same byte, and the reopened
//         stream closed by an empty final block inflates to the same bytes.
//   odd:  the rest is data that libdeflate compresses at level (byte / 2) %
//         12 + 1; the walker must take every such stream, and the reopened
//         stream followed by itself inflates to the data twice.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/deflate_walk_fuzz/) by the test run.
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/output/httpout/deflate_walk.h"

namespace {

using quorvand::pipeline::output::httpout::reopenDeflate;
using quorvand::pipeline::output::httpout::walkDeflate;

// Raw inflate of the whole stream: the output, and the bytes it used; false
// when zlib refuses it or it does not end.
bool inflateRaw(std::string_view in, std::string& out, size_t& used) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (out.size() > (size_t{64} << 20)) break;
  }
  used = zs.total_in;
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 1) == 0) {
    auto end = walkDeflate(rest);
    if (!end) return 0;
    if ((end->endBit + 7) / 8 != rest.size()) std::abort();
    std::string plain;
    size_t used = 0;
    if (!inflateRaw(rest, plain, used)) return 0;
    if (used != rest.size()) std::abort();
    std::string reopened(rest);
    if (!reopenDeflate(reopened, *end)) std::abort();
    reopened += std::string{'\x03', '\x00'};
    std::string again;
    if (!inflateRaw(reopened, again, used) || again != plain || used != reopened.size()) std::abort();
    return 0;
  }
  const int level = (mode / 2) % 12 + 1;
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string stream(libdeflate_deflate_compress_bound(c, rest.size()), '\0');
  stream.resize(libdeflate_deflate_compress(c, rest.data(), rest.size(), stream.data(), stream.size()));
  libdeflate_free_compressor(c);
  auto end = walkDeflate(stream);
  if (!end || !reopenDeflate(stream, *end)) std::abort();
  const std::string twice = stream + stream + std::string{'\x03', '\x00'};
  std::string plain;
  size_t used = 0;
  if (!inflateRaw(twice, plain, used) || plain != std::string(rest) + std::string(rest) || used != twice.size()) {
    std::abort();
  }
  return 0;
}
