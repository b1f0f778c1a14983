#include "core/jsonx/parse.h"

#include <istream>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvand::core::jsonx {

Result<nlohmann::json> Parse(std::string_view text, std::string* repeated) {
  // A string_view's iterators are plain pointers, the same parser that
  // json.hpp's own _json literal needs, so no second one is made here.
  const char* first = text.data();
  const char* last = first + text.size();
  try {
    if (repeated == nullptr) return nlohmann::json::parse(first, last);
    repeated->clear();
    // The parser's event callback sees every member name in document order:
    // one set of names per open object finds a repeated member.
    std::vector<std::set<std::string>> open;
    auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      switch (event) {
        case nlohmann::json::parse_event_t::object_start:
          open.emplace_back();
          break;
        case nlohmann::json::parse_event_t::object_end:
          if (!open.empty()) open.pop_back();
          break;
        case nlohmann::json::parse_event_t::key:
          if (!open.empty() && !open.back().insert(parsed.get_ref<const std::string&>()).second && repeated->empty())
            *repeated = parsed.get_ref<const std::string&>();
          break;
        default:
          break;
      }
      return true;
    };
    return nlohmann::json::parse(first, last, cb);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<void> ReadValue(std::istream& in, nlohmann::json& value) {
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return Ok();
}

}  // namespace quorvand::core::jsonx
