// Gzip decoding for the loopback servers of the tests (HEC collector,
// Elasticsearch bulk server), which take bodies as a collector would.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvand::testsupport {

// Appends the decoded bytes of the gzip stream `in` (concatenated members
// allowed) to `out`. False when the stream is corrupt or cut; `out` then
// holds what was decoded before the fault. `members`, when given, receives
// the number of complete members.
bool Gunzip(std::string_view in, std::string& out, size_t* members = nullptr);

// The decoded bytes of the gzip stream `in` (concatenated members allowed),
// for the servers' counting modes: each member is inflated whole by
// libdeflate, about twice as fast as zlib's streaming inflate, into a buffer
// the calling thread keeps for its next call, with `padding` more bytes of
// room behind the decoded ones (a parser's padding). Nullopt when the stream
// is corrupt, cut or empty (the verdict Gunzip gives). The view stays valid
// until the thread's next call.
std::optional<std::string_view> GunzipKept(std::string_view in, size_t padding = 0);

// The decoded bytes of the gzip stream `in` (concatenated members allowed)
// a piece at a time, so that a reader can take each piece while it is in
// the core's caches: `space(want)` tells where the next go (room for at
// least `want`, and how much), `done(len)` that `len` bytes were written
// there. ISA-L's inflate (libisal, where installed, opened at the first
// call) decodes them, a fifth faster than libdeflate on level-1 bodies;
// without it the stream is inflated whole by GunzipKept and handed over
// in pieces. False when the stream is corrupt, cut or empty: Gunzip's
// verdict (header checksums, reserved flags and the sizes of the trailers
// included), given after the pieces decoded before the fault.
bool GunzipPieces(std::string_view in, const std::function<std::pair<char*, size_t>(size_t want)>& space,
                  const std::function<void(size_t len)>& done);

}  // namespace quorvand::testsupport
