// Small helpers of the procfs readers: whole-file reads, lexical paths,
// line and field splitting, and strict number parsing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/readfile.h"

namespace quorvand::pipeline::input::system {

// The file's whole content; the read error as a system error otherwise.
inline core::Result<std::string> readFile(const std::string& path) { return core::ReadFile(path); }
// dir joined with rel, cleaned lexically.
std::string join(const std::string& dir, const std::string& rel);
// Duplicate and trailing separators removed, "." and ".." resolved.
std::string cleanPath(std::string_view p);
std::string_view trim(std::string_view s);
std::vector<std::string_view> fields(std::string_view s);
// Calls fn with each line (without its line feed) until it returns false.
void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& fn);
// Whole-string decimal numbers; false on anything else.
bool parseUint(std::string_view s, uint64_t& v);
bool parseInt(std::string_view s, int64_t& v);
bool parseHex(std::string_view s, uint64_t& v);
bool parseFloat(std::string_view s, double& v);
// The text of a failed parse: `strconv.ParseInt: parsing "x": invalid syntax`.
std::string numError(std::string_view fn, std::string_view s);

}  // namespace quorvand::pipeline::input::system
