// SQL texts of the SQLite binding, kept together.
#pragma once

#include <string_view>

namespace quorvand::core::database::sql {

inline constexpr std::string_view kBegin = "BEGIN TRANSACTION;";
inline constexpr std::string_view kCommit = "COMMIT TRANSACTION;";
inline constexpr std::string_view kRollback = "ROLLBACK TRANSACTION;";

// Pragmas of a new connection; the value is the configuration's own text.
inline constexpr std::string_view kJournalModeFmt = "PRAGMA journal_mode={};";
inline constexpr std::string_view kSynchronousFmt = "PRAGMA synchronous={};";
inline constexpr std::string_view kForeignKeysOn = "PRAGMA foreign_keys=ON;";

}  // namespace quorvand::core::database::sql
