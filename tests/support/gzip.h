// Gzip decoding for the loopback servers of the tests (HEC collector,
// Elasticsearch bulk server), which take bodies as a collector would.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorvand::testsupport
