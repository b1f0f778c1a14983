#include "tests/support/gzip.h"

#include <dlfcn.h>
#include <libdeflate.h>
#include <zlib.h>

// ISA-L's header, where the machine has it (Debian's libisal-dev).
#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/igzip_lib.h>
#define QUORVAND_TESTS_IGZIP 1
#endif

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

namespace {

#ifdef QUORVAND_TESTS_IGZIP
// ISA-L's inflate, from libisal opened at the first call (null when the
// library is not installed), as the daemon opens it for its deflate.
struct igzipInflate {
  decltype(&::isal_inflate_init) init = nullptr;
  decltype(&::isal_inflate_reset) reset = nullptr;
  decltype(&::isal_inflate) inflate = nullptr;
};

const igzipInflate& igzip() {
  static const igzipInflate lib = [] {
    igzipInflate l;
    void* h = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    l.init = reinterpret_cast<decltype(l.init)>(dlsym(h, "isal_inflate_init"));
    l.reset = reinterpret_cast<decltype(l.reset)>(dlsym(h, "isal_inflate_reset"));
    l.inflate = reinterpret_cast<decltype(l.inflate)>(dlsym(h, "isal_inflate"));
    if (l.init == nullptr || l.reset == nullptr || l.inflate == nullptr) l = {};
    return l;
  }();
  return lib;
}
#endif

// The most bytes decoded at once: a piece stays in the core's caches for
// its reader.
constexpr size_t kPieceBytes = 64 * 1024;

}  // namespace

bool GunzipPieces(std::string_view in, const std::function<std::pair<char*, size_t>(size_t)>& space,
                  const std::function<void(size_t)>& done) {
#ifdef QUORVAND_TESTS_IGZIP
  const igzipInflate& lib = igzip();
  if (lib.inflate != nullptr && in.size() <= UINT32_MAX) {
    if (in.size() < 18) return false;
    // The state (about 45 KiB) of the threads that decode only.
    thread_local std::unique_ptr<inflate_state> state;
    if (!state) state = std::make_unique<inflate_state>();
    inflate_state& st = *state;
    // The flags' reserved bits, which ISA-L lets through and zlib refuses.
    auto member = [](const uint8_t* at) { return (at[3] & 0xe0) == 0; };
    const auto* next = reinterpret_cast<const uint8_t*>(in.data());
    if (!member(next)) return false;
    lib.init(&st);
    st.crc_flag = ISAL_GZIP;
    st.next_in = const_cast<uint8_t*>(next);
    st.avail_in = static_cast<uint32_t>(in.size());
    for (;;) {
      const auto [at, room] = space(kPieceBytes);
      const auto piece = static_cast<uint32_t>(std::min(room, kPieceBytes));
      const uint32_t before = st.avail_in;
      st.next_out = reinterpret_cast<uint8_t*>(at);
      st.avail_out = piece;
      const int r = lib.inflate(&st);
      const uint32_t n = piece - st.avail_out;
      if (n > 0) done(n);
      if (r < 0) return false;
      if (st.block_state == ISAL_BLOCK_FINISH) {
        if (st.avail_in == 0) return true;
        // Another member follows.
        next = st.next_in;
        const uint32_t left = st.avail_in;
        if (left >= 4 && !member(next)) return false;
        lib.reset(&st);
        st.crc_flag = ISAL_GZIP;
        st.next_in = const_cast<uint8_t*>(next);
        st.avail_in = left;
        continue;
      }
      // Cut, or (never seen) no progress.
      if ((st.avail_in == 0 && st.avail_out != 0) || (n == 0 && st.avail_in == before)) return false;
    }
  }
#endif
  const std::optional<std::string_view> whole = GunzipKept(in);
  if (!whole) return false;
  for (std::string_view rest = *whole; !rest.empty();) {
    const auto [at, room] = space(std::min(rest.size(), kPieceBytes));
    const size_t n = std::min(rest.size(), room);
    std::memcpy(at, rest.data(), n);
    done(n);
    rest.remove_prefix(n);
  }
  return true;
}

}  // namespace quorvand::testsupport
