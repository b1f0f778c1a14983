#include "tests/support/gzip.h"

#include <zlib.h>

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

}  // namespace quorvand::testsupport
