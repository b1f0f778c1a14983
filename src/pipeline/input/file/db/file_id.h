// FileID: the identity of a log file in the acknowledgement stores.
//
// A plain value (device, inode, hash of the absolute parent directory),
// compared field by field and usable as a key of ordered and unordered maps.
// The file layer computes it; the stores only compare and store it. In
// messages it reads as its three numbers in decimal between braces:
//
//   logger.Debug().Printf("failed to refresh the held {}. {}", id, err);  // "{2049 131 77}"
//
// Immutable values; safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvand::pipeline::input::file::db {

struct FileID {
  // Device number of the file system that holds the file.
  std::uint64_t Dev = 0;
  // Inode number.
  std::uint64_t Inode = 0;
  // Hash of the file's absolute parent directory; 0 when the file layer
  // gives none.
  std::uint64_t ParentDirHash = 0;

  bool operator==(const FileID&) const = default;
  auto operator<=>(const FileID&) const = default;
};

// "{dev inode parent}".
std::string FormatFileID(const FileID& id);

}  // namespace quorvand::pipeline::input::file::db

template <>
struct std::hash<quorvand::pipeline::input::file::db::FileID> {
  std::size_t operator()(const quorvand::pipeline::input::file::db::FileID& id) const noexcept {
    // Inodes differ most; mixing the other two keeps files of many
    // directories with equal inode numbers apart.
    std::size_t h = std::hash<std::uint64_t>{}(id.Inode);
    h ^= std::hash<std::uint64_t>{}(id.Dev) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(id.ParentDirHash) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// format_to below would instantiate fmt's whole formatting engine
// (detail::vformat_to<char>, floats included) in every unit that formats a
// FileID, and optimise it there: about 4 of a file input unit's 14 CPU-s.
// libfmt.so exports that instance, and the executable's src/fmt_library.cpp
// defines it, so every unit calls the one copy.
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                        locale_ref);
}  // namespace detail
FMT_END_NAMESPACE

template <>
struct fmt::formatter<quorvand::pipeline::input::file::db::FileID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quorvand::pipeline::input::file::db::FileID& id, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", id.Dev, id.Inode, id.ParentDirHash);
  }
};
