// Test helpers of the older table-file store: file bytes in and out, and
// the bytes of table-file rows and log records.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "core/database/legacy/value.h"

namespace quorvand::core::database::legacy::testing {

// The version byte every file starts with.
inline const std::string kVersion(1, '\1');

std::string FileBytes(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);
// The names in a directory.
std::set<std::string> Names(const std::filesystem::path& dir);

// A table-file row, a log put and a log delete.
inline std::string Row(const Value& k, const Value& v) { return k.Encode() + v.Encode(); }
inline std::string Put(const Value& k, const Value& v) { return k.Encode() + Value::Byte(1).Encode() + v.Encode(); }
inline std::string Del(const Value& k) { return k.Encode() + Value::Byte(2).Encode(); }

}  // namespace quorvand::core::database::legacy::testing
