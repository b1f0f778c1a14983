/*
 * Serializes both nlohmann value types through one template, so the json and ordered_json
 * overloads cannot drift apart in formatting or in how they treat invalid UTF-8.
 */
#include "core/jsonx/dump.h"

#include <nlohmann/json.hpp>

namespace quorvand::core::jsonx {

namespace {

template <typename Json>
std::string dumpAs(const Json& value, InvalidUTF8 invalid) {
  // A negative indent selects dump()'s single-line form.
  return value.dump(-1, ' ', false,
                    invalid == InvalidUTF8::kReplace ? Json::error_handler_t::replace : Json::error_handler_t::strict);
}

}  // namespace

std::string Dump(const nlohmann::json& value, InvalidUTF8 invalid) { return dumpAs(value, invalid); }
std::string Dump(const nlohmann::ordered_json& value, InvalidUTF8 invalid) { return dumpAs(value, invalid); }

}  // namespace quorvand::core::jsonx
