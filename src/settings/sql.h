// SQL texts of the settings store. A statement names the value column of
// its kind between two fixed pieces; the key and the value are always bound.
#pragma once

#include <string_view>

namespace quorvand::settings::sql {

inline constexpr std::string_view kSelectPrefix = "SELECT ";
inline constexpr std::string_view kSelectSuffix = " FROM settings WHERE key = ?";
inline constexpr std::string_view kReplacePrefix = "REPLACE INTO settings(key, ";
inline constexpr std::string_view kReplaceSuffix = ") VALUES (?, ?)";

// The value columns, one per kind.
inline constexpr std::string_view kNumber = "number";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kBlob = "blob";
inline constexpr std::string_view kTimestamp = "timestamp";

}  // namespace quorvand::settings::sql
