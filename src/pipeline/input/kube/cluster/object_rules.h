// The object-watch input's value rules (remove or hash values at a path of
// the watch event) and its allow and deny lists over field or JSON paths.
//
//   auto rules = valueRules(section.ModifyValues);        // warns about unknown actions
//   bool changed = applyValueRules(rules, watchEvent);
//   bool kept = passesLists(allow, deny, watchEvent, eventFields, baseFields);
//
// Internal to the package; pure functions over the caller's values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hashx/hashx.h"
#include "pipeline/event_fields.h"

namespace re2 {
class RE2;
}

namespace quorvand::pipeline::input::kube::cluster {

using RegexMap = std::map<std::string, std::shared_ptr<const re2::RE2>>;

// One modifyValues. rule.
struct hashValueFactory {
  std::vector<std::string> path;
  core::hashx::Factory hash;  // empty for a removal
  bool isRemove = false;
};

// The rules of a modifyValues. map (path -> "remove" | "hash:<function>");
// an unknown action is warned about and left out.
std::vector<hashValueFactory> valueRules(const std::map<std::string, std::string>& modifyValues);

// Applies every rule to the watch event; true when something changed.
bool applyValueRules(const std::vector<hashValueFactory>& rules, nlohmann::json& watchEvent);

// The text the lists read at path: a string field of that whole name in the
// event fields, then the base fields; else the value at the "."-separated
// path from the top of the watch event. Empty when the path has no value.
std::optional<std::string> pathValue(const std::string& path, const nlohmann::json& watchEvent,
                                     const EventFields* eventFields, const EventFields* baseFields);

// Every allow entry matches and no deny entry does (unanchored searches).
bool passesLists(const RegexMap& allow, const RegexMap& deny, const nlohmann::json& watchEvent,
                 const EventFields* eventFields, const EventFields* baseFields);

}  // namespace quorvand::pipeline::input::kube::cluster
