#include "tests/support/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quorvand::testsupport {

bool Gunzip(std::string_view in, std::string& out, size_t* members) {
  if (members) *members = 0;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  bool ok = true;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (ret == Z_STREAM_END) {
      if (members) ++*members;
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) {  // another member follows
        ok = false;
        break;
      }
      continue;
    }
    if (ret != Z_OK) {  // Z_BUF_ERROR here means the input ended early
      ok = false;
      break;
    }
  }
  inflateEnd(&zs);
  return ok;
}

std::optional<std::string_view> GunzipKept(std::string_view in, size_t padding) {
  struct kept {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // Not zero-filled: only the pages a body fills are ever touched.
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    ~kept() { libdeflate_free_decompressor(d); }
  };
  thread_local kept k;
  if (k.d == nullptr || in.size() < 18) return std::nullopt;
  size_t made = 0;
  auto grow = [&](size_t want) {
    if (k.cap >= want) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    if (made > 0) std::memcpy(bigger.get(), k.buf.get(), made);
    k.buf = std::move(bigger);
    k.cap = want;
  };
  // A single member's trailer tells its size (modulo 4 GiB; in a cut body
  // it is any number, hence the bound of deflate's largest ratio); room is
  // grown when a body holds several members.
  uint32_t last = 0;
  std::memcpy(&last, in.data() + in.size() - 4, 4);
  grow(std::clamp<size_t>(size_t{last} + 1, 1 << 16, std::max<size_t>(1100 * in.size(), 1 << 16)) + padding);
  while (!in.empty()) {
    size_t used = 0, n = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(k.d, in.data(), in.size(), k.buf.get() + made,
                                                              k.cap - padding - made, &used, &n);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && k.cap < (size_t{1} << 31)) {
      grow(2 * k.cap);
      continue;
    }
    if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
    made += n;
    in.remove_prefix(used);
  }
  return std::string_view(k.buf.get(), made);
}

}  // namespace quorvand::testsupport
