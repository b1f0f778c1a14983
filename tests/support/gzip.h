// Gzip decoding for the loopback servers of the tests (HEC collector,
// Elasticsearch bulk server), which take bodies as a collector would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvand::testsupport {

// Appends the decoded bytes of the gzip stream `in` (concatenated members
// allowed) to `out`. False when the stream is corrupt or cut; `out` then
// holds what was decoded before the fault. `members`, when given, receives
// the number of complete members.
bool Gunzip(std::string_view in, std::string& out, size_t* members = nullptr);

}  // namespace quorvand::testsupport
