// SQL texts of the import of the older store into the state database, kept
// together. Arguments are always bound by position.
#pragma once

#include <string_view>

namespace quorvand::core::database::legacy::sql {

inline constexpr std::string_view kSaveText = "REPLACE INTO settings(key, text) VALUES (?, ?)";
inline constexpr std::string_view kSaveTimestamp = "REPLACE INTO settings(key, timestamp) VALUES (?, ?)";
inline constexpr std::string_view kSaveNumber = "REPLACE INTO settings(key, number) VALUES (?, ?)";
inline constexpr std::string_view kSaveBlob = "REPLACE INTO settings(key, blob) VALUES (?, ?)";

// Into the ack table in its version-2 form; output NULL matches every
// output.
inline constexpr std::string_view kInsertAck =
    "REPLACE INTO ack(dev, inode, parentdirhash, output, pos, timestamp, checksum) VALUES(?, ?, ?, ?, ?, ?, ?);";

}  // namespace quorvand::core::database::legacy::sql
