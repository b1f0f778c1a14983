// Writing nlohmann::json values as compact JSON text, compiled in one place.
//
// nlohmann/json's serializer is a large template that every unit calling
// dump() generates again at -O2, about a second of compile time each.
// Callers call these instead; the text is dump()'s own: no indentation,
// member order as stored, non-ASCII written as is (not \u-escaped), control
// characters, '"' and '\' escaped, numbers as dump() writes them (a NaN or
// infinity as null). Safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvand::core::jsonx {

// What to do with a string that is not valid UTF-8.
enum class InvalidUTF8 {
  // Throw nlohmann::json::type_error (316), as dump() does by default.
  kThrow,
  // Write U+FFFD for each bad sequence (dump()'s error_handler_t::replace).
  kReplace,
};

// value.dump(-1, ' ', false, handler) with the handler `invalid` names.
std::string Dump(const nlohmann::json& value, InvalidUTF8 invalid = InvalidUTF8::kThrow);
std::string Dump(const nlohmann::ordered_json& value, InvalidUTF8 invalid = InvalidUTF8::kThrow);

}  // namespace quorvand::core::jsonx
