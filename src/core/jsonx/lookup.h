// Case-insensitive member lookup over parsed JSON objects.
//
// Decoders that bind JSON objects to records accept member names in any
// letter case, preferring an exact match: FindMember(obj, "Name") finds
// "Name" when present, else the first member (in the object's iteration
// order) whose name equals "Name" under Unicode simple case folding
// ("name", "NAME"). Kept apart from the writer so that only decoders pull
// in nlohmann/json. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quorvand::core::jsonx {

// True when a and b are equal under Unicode simple case folding (each rune
// compared by its folded form; bytes that are not valid UTF-8 compare as
// U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

// The member of obj named name (exact match first, else the first
// case-insensitive one), or nullptr when there is none or obj is not an
// object. The pointer is valid while obj is unchanged. Works for
// nlohmann::json and nlohmann::ordered_json.
template <typename Json>
auto FindMember(Json& obj, std::string_view name) -> decltype(&*obj.begin()) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(name);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace quorvand::core::jsonx
