// Typed reading of the members of parsed JSON objects, for decoders that
// bind an outside answer or file to a record.
//
// Members are found as FindMember finds them (exact name first, else
// without regard to case); an absent member or a null leaves the output as
// it was; a value of another kind fails with
// "json: cannot unmarshal <kind> into the member <name> of type <type>".
//
//   std::string id; int64_t pid = 0;
//   if (auto r = jsonx::ReadString(doc, "ID", id); !r) return Fail(r.error());
//   if (auto r = jsonx::ReadInt(doc, "Pid", pid); !r) return Fail(r.error());
//
// Pure functions, safe from any thread. Includes nlohmann/json: for .cpp
// files of decoders only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::jsonx {

// "object", "array", "string", "bool", "null" or "number".
const char* KindOf(const nlohmann::json& v);
// The mismatch error named above.
Error Mismatch(const nlohmann::json& v, std::string_view member, std::string_view type);

Result<void> ReadString(const nlohmann::json& obj, std::string_view name, std::string& out);
Result<void> ReadBool(const nlohmann::json& obj, std::string_view name, bool& out);
// An integer within the range of Int (type name "int32" or "int64" in
// the error); a fraction or an out-of-range value fails.
Result<void> ReadInt32(const nlohmann::json& obj, std::string_view name, int32_t& out);
Result<void> ReadInt64(const nlohmann::json& obj, std::string_view name, int64_t& out);
// The object under name: nullptr when absent or null.
Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view name);
// An object of strings; a null value is taken as "".
Result<void> ReadStringMap(const nlohmann::json& obj, std::string_view name,
                           std::map<std::string, std::string>& out);

}  // namespace quorvand::core::jsonx
