#include "pipeline/input/kube/cluster/object_rules.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/cluster/support.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace {

using nlohmann::json;

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool keyMatches(std::string_view element, std::string_view key) {
  if (element.empty()) return false;
  if (element == "*") return true;
  if (element.front() == '*') return key.ends_with(element.substr(1));
  if (element.back() == '*') return key.starts_with(element.substr(0, element.size() - 1));
  return element == key;
}

// The hash text of one value: a string's bytes, anything else its JSON and
// a newline.
std::string hashValue(const json& value, const core::hashx::Factory& hash) {
  if (value.is_string()) return core::hashx::UseHashingFunc(value.get_ref<const std::string&>(), hash);
  std::string encoded;
  if (auto r = encodeSorted(value, encoded); !r) {
    client::kubeLogger().Warn().Printf("failed to encode value to be able to process the hash. {}",
                                       r.error().Message());
    return "HASH_FAILED";
  }
  encoded.push_back('\n');
  return core::hashx::UseHashingFunc(encoded, hash);
}

bool walk(const hashValueFactory& rule, size_t depth, json& obj);

// A value reached above the last element: objects are walked further,
// arrays element by element (consuming no element).
bool descend(const hashValueFactory& rule, size_t depth, json& value) {
  if (value.is_object()) return walk(rule, depth, value);
  if (!value.is_array()) return false;
  bool changed = false;
  for (auto& item : value) {
    if (item.is_object()) changed = walk(rule, depth, item) || changed;
  }
  return changed;
}

bool walk(const hashValueFactory& rule, size_t depth, json& obj) {
  const std::string& element = rule.path[depth];
  const bool last = depth + 1 == rule.path.size();
  bool changed = false;
  if (element.empty()) return false;
  const bool wildcard = element.front() == '*' || element.back() == '*';
  if (!wildcard) {
    auto it = obj.find(element);
    if (it == obj.end()) return false;
    if (!last) return descend(rule, depth + 1, *it);
    if (rule.isRemove) {
      obj.erase(it);
    } else {
      *it = hashValue(*it, rule.hash);
    }
    return true;
  }
  if (last && rule.isRemove) {
    for (auto it = obj.begin(); it != obj.end();) {
      if (keyMatches(element, it.key())) {
        it = obj.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!keyMatches(element, it.key())) continue;
    if (last) {
      it.value() = hashValue(it.value(), rule.hash);
      changed = true;
    } else {
      changed = descend(rule, depth + 1, it.value()) || changed;
    }
  }
  return changed;
}

}  // namespace

std::vector<hashValueFactory> valueRules(const std::map<std::string, std::string>& modifyValues) {
  std::vector<hashValueFactory> out;
  for (const auto& [path, action] : modifyValues) {
    hashValueFactory rule;
    rule.path = split(path);
    if (action == "remove") {
      rule.isRemove = true;
    } else if (action.starts_with("hash:")) {
      std::string name = action.substr(5);
      if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
      rule.hash = core::hashx::GetHashFunction(name);
    } else {
      client::kubeLogger().Warn().Printf(
          "unknown configuration for the modification of the values in the kubernetes watch input {}", action);
      continue;
    }
    out.push_back(std::move(rule));
  }
  return out;
}

bool applyValueRules(const std::vector<hashValueFactory>& rules, json& watchEvent) {
  if (!watchEvent.is_object()) return false;
  bool changed = false;
  for (const auto& rule : rules) changed = walk(rule, 0, watchEvent) || changed;
  return changed;
}

std::optional<std::string> pathValue(const std::string& path, const json& watchEvent, const EventFields* eventFields,
                                     const EventFields* baseFields) {
  if (const std::string* s = stringField(eventFields, path)) return *s;
  if (const std::string* s = stringField(baseFields, path)) return *s;
  const json* at = &watchEvent;
  size_t start = 0;
  while (true) {
    if (!at->is_object()) return std::nullopt;
    size_t dot = path.find('.', start);
    std::string_view key = std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return valueText(*at);
}

bool passesLists(const RegexMap& allow, const RegexMap& deny, const json& watchEvent, const EventFields* eventFields,
                 const EventFields* baseFields) {
  for (const auto& [path, re] : allow) {
    auto v = pathValue(path, watchEvent, eventFields, baseFields);
    if (!v || !re || !RE2::PartialMatch(*v, *re)) return false;
  }
  for (const auto& [path, re] : deny) {
    auto v = pathValue(path, watchEvent, eventFields, baseFields);
    if (v && re && RE2::PartialMatch(*v, *re)) return false;
  }
  return true;
}

}  // namespace quorvand::pipeline::input::kube::cluster
