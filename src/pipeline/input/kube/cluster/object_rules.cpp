/*
 * Removes or hashes values of a watch event and tests its values against allow and deny
 * expressions, over either an nlohmann tree or a simdjson document. The tree side changes the
 * event in place, one rule after another. The document side carries all the rules down together
 * and writes the result in a single pass, so it has to reproduce by bookkeeping what the tree side
 * gets from running in order. Key matching and the list decision are shared; a change to the
 * traversal, hashing or path lookup of one side needs its counterpart in the other.
 */
#include "pipeline/input/kube/cluster/object_rules.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <deque>
#include <span>

#include "core/jsonx/writer.h"
#include "core/text/text.h"

#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/cluster/support.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace {

using nlohmann::json;

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty element.
// The result therefore has at least one element, which lets walk read path[0] unchecked.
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

// A star counts at one end only, and the leading one is tested first: "*Id" matches by suffix,
// "app*" by prefix, and "*a*" matches keys that end in the literal text "a*". An empty element
// matches nothing.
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
  // On failure the fixed marker takes the value's place, so the unhashed value does not stay in
  // the event.
  if (auto r = encodeSorted(value, encoded); !r) {
    client::kubeLogger().Warn().Printf("failed to encode value to be able to process the hash. {}",
                                       r.error().Message());
    return "HASH_FAILED";
  }
  // The newline is part of the hashed text: the number 5 is hashed as "5" plus a newline, the
  // string "5" as that one byte. hashOf must do the same or the two sides give different hashes.
  encoded.push_back('\n');
  return core::hashx::UseHashingFunc(encoded, hash);
}

// Declared ahead because descend and walk call each other.
bool walk(const hashValueFactory& rule, size_t depth, json& obj);

// A value reached above the last element: objects are walked further,
// arrays element by element (consuming no element).
bool descend(const hashValueFactory& rule, size_t depth, json& value) {
  if (value.is_object()) return walk(rule, depth, value);
  if (!value.is_array()) return false;
  bool changed = false;
  for (auto& item : value) {
    // Scalars and arrays directly inside an array are skipped. The call stands left of || so that
    // later items are still walked once one has changed.
    if (item.is_object()) changed = walk(rule, depth, item) || changed;
  }
  return changed;
}

// Needs obj to be an object and depth to lie within the path. Returns true once a value was
// removed or hashed, and false when the path leads nowhere.
bool walk(const hashValueFactory& rule, size_t depth, json& obj) {
  const std::string& element = rule.path[depth];
  const bool last = depth + 1 == rule.path.size();
  bool changed = false;
  // This must come before front() and back(), which are undefined on an empty string. A path with
  // an empty part thus changes nothing.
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
        // erase returns the next member, so the iterator moves forward by hand only when nothing
        // was erased.
        it = obj.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  }
  // Hashing replaces values but neither adds nor removes keys, so the iteration stays valid.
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

// The map yields paths in byte order, and that is the order the rules run in. It matters where
// paths overlap: once "spec" is hashed it is a string, and "spec.x" finds nothing in it.
std::vector<hashValueFactory> valueRules(const std::map<std::string, std::string>& modifyValues) {
  std::vector<hashValueFactory> out;
  for (const auto& [path, action] : modifyValues) {
    hashValueFactory rule;
    rule.path = split(path);
    if (action == "remove") {
      rule.isRemove = true;
    } else if (action.starts_with("hash:")) {
      std::string name = action.substr(5);
      // Anything from a second colon on is dropped, so "hash:sha256:x" asks for "sha256".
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
  // walk stands left of || so that a change by one rule does not keep the next from running.
  for (const auto& rule : rules) changed = walk(rule, 0, watchEvent) || changed;
  return changed;
}

// Unlike the rules, this lookup knows no wildcards and does not enter arrays. Keys that contain a
// dot cannot be reached in the event: "labels.app.kubernetes.io/name" looks for "app" below
// labels.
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

namespace {

// The lists treat a missing value differently: it fails an allow entry but cannot trigger a deny
// entry, and a null expression acts likewise. All allow entries have to match, and two empty lists
// let everything through.
template <class ValueAt>
bool passesListsWith(const RegexMap& allow, const RegexMap& deny, ValueAt&& valueAt) {
  for (const auto& [path, re] : allow) {
    auto v = valueAt(path);
    if (!v || !re || !RE2::PartialMatch(*v, *re)) return false;
  }
  for (const auto& [path, re] : deny) {
    auto v = valueAt(path);
    if (v && re && RE2::PartialMatch(*v, *re)) return false;
  }
  return true;
}

}  // namespace

bool passesLists(const RegexMap& allow, const RegexMap& deny, const json& watchEvent, const EventFields* eventFields,
                 const EventFields* baseFields) {
  return passesListsWith(allow, deny, [&](const std::string& path) {
    return pathValue(path, watchEvent, eventFields, baseFields);
  });
}

// The document side. Rules are followed member by member: at each object,
// every rule whose path has reached it (in rule order, as applyValueRules
// runs them one after the other) either acts on a member (removes it, or
// hashes its value as it stands after the rules before) or goes on into
// the member's value.

namespace dom = simdjson::dom;

namespace {

// One member of the object being written. The key and value point into the parsed document and
// must not be used after it; index is the position in the source, which tells repeated keys apart.
struct member {
  std::string_view key;
  uint32_t index;
  dom::element value;
};

// A rule on its way down: its index in the rule list and the path element to match next.
struct ruleStep {
  uint32_t rule;
  uint32_t depth;
};

}  // namespace

struct documentRewriter::scratch {
  // Per nesting level, reused from one document to the next.
  std::deque<std::vector<member>> members;
  std::deque<std::vector<ruleStep>> steps;
  std::vector<ruleStep> top;
  // Borrowed from the caller for the length of one write, and set anew by each.
  const std::vector<hashValueFactory>* rules = nullptr;
  bool changed = false;

  // object holds references to its level's vectors while deeper calls add levels. Growing a deque
  // at the end leaves those references valid; growing a vector would not.
  template <class T>
  static std::vector<T>& at(std::deque<std::vector<T>>& pool, size_t level) {
    while (pool.size() <= level) pool.emplace_back();
    return pool[level];
  }

  // `place` follows object.metadata, whose managedFields is left out: 0 at
  // the top, 1 in object, 2 in its metadata, -1 anywhere else (or when
  // nothing is left out).
  void value(core::jsonx::Writer& w, dom::element v, std::span<const ruleStep> active, int place, size_t level) {
    switch (v.type()) {
      case dom::element_type::OBJECT:
        // The type is known: the unchecked access keeps simdjson's exception
        // paths (and its data symbols) out of the executable.
        object(w, dom::object(v.get_object().value_unsafe()), active, place, level);
        break;
      case dom::element_type::ARRAY: {
        w.BeginArray();
        const dom::array items = v.get_array().value_unsafe();
        for (dom::element item : items) {
          // Rules cross arrays into their objects only.
          value(w, item, item.is_object() ? active : std::span<const ruleStep>(), -1, level + 1);
        }
        w.EndArray();
        break;
      }
      case dom::element_type::STRING:
        w.String(v.get_string().value_unsafe());
        break;
      case dom::element_type::INT64:
        w.Int(v.get_int64().value_unsafe());
        break;
      case dom::element_type::UINT64:
        w.Uint(v.get_uint64().value_unsafe());
        break;
      case dom::element_type::DOUBLE:
        w.Double(v.get_double().value_unsafe());
        break;
      case dom::element_type::BOOL:
        w.Bool(v.get_bool().value_unsafe());
        break;
      default:
        w.Null();
        break;
    }
  }

  // Collects the members, sorts them and decides for each what the active rules leave of it before
  // anything is written, because a key already written could not be taken back.
  void object(core::jsonx::Writer& w, dom::object obj, std::span<const ruleStep> active, int place, size_t level) {
    std::vector<member>& ms = at(members, level);
    ms.clear();
    for (dom::key_value_pair kv : obj) ms.push_back({kv.key, static_cast<uint32_t>(ms.size()), kv.value});
    // Ordering equal keys by position puts the last occurrence at the end of its group.
    // {"b":1,"a":2,"b":3} sorts to a, b=1, b=3; b=1 is then skipped, and {"a":2,"b":3} is written.
    std::sort(ms.begin(), ms.end(), [](const member& a, const member& b) {
      return a.key < b.key || (a.key == b.key && a.index < b.index);
    });
    std::vector<ruleStep>& inner = at(steps, level);
    w.BeginObject();
    for (size_t i = 0; i < ms.size(); ++i) {
      // A decoder into a map keeps the last of repeated names.
      if (i + 1 < ms.size() && ms[i + 1].key == ms[i].key) continue;
      const member& m = ms[i];
      // This comes before the rules are looked at, so a rule aimed at managedFields has nothing to
      // act on. A hash of the whole metadata leaves it out too, as place is passed on to hashOf.
      if (place == 2 && m.key == "managedFields") {
        changed = true;
        continue;
      }
      const int next = place == 0 && m.key == "object" ? 1 : place == 1 && m.key == "metadata" ? 2 : -1;
      inner.clear();
      bool removed = false, hashed = false;
      std::string hash;
      for (const ruleStep& s : active) {
        const hashValueFactory& rule = (*rules)[s.rule];
        if (!keyMatches(rule.path[s.depth], m.key)) continue;
        if (s.depth + 1 < rule.path.size()) {
          // Going on into a value already hashed finds a string: nothing.
          if (!hashed) inner.push_back({s.rule, s.depth + 1});
          continue;
        }
        changed = true;
        if (rule.isRemove) {
          removed = true;
          // Later rules would no longer find the member, and a hash made by an earlier rule is
          // discarded with it.
          break;
        }
        // inner holds what earlier rules still have to do inside the value. With "*.x" removed and
        // "spec" hashed, "*.x" comes first and waits in inner, so the hash is taken of spec
        // without x. A second hash rule hashes the text of the first hash. The deeper level keeps
        // this object's vectors from being overwritten.
        hash = hashed ? core::hashx::UseHashingFunc(hash, rule.hash) : hashOf(m.value, inner, next, level + 1, rule.hash);
        hashed = true;
      }
      if (removed) continue;
      w.Key(m.key);
      if (hashed) {
        w.String(hash);
      } else {
        value(w, m.value, inner, next, level + 1);
      }
    }
    w.EndObject();
  }

  // hashValue of the value as the rules before left it.
  std::string hashOf(dom::element v, std::span<const ruleStep> active, int place, size_t level,
                     const core::hashx::Factory& fn) {
    if (v.is_string()) return core::hashx::UseHashingFunc(v.get_string().value_unsafe(), fn);
    std::string encoded;
    core::jsonx::Writer w(encoded);
    value(w, v, active, place, level);
    // Gives the same marker as hashValue, so both sides put the same text in the event.
    if (!w.Ok()) {
      client::kubeLogger().Warn().Printf("failed to encode value to be able to process the hash. {}", w.Error());
      return "HASH_FAILED";
    }
    encoded.push_back('\n');
    return core::hashx::UseHashingFunc(encoded, fn);
  }
};

// Constructor and destructor are defined here because unique_ptr needs the complete scratch type,
// which the header only declares.
documentRewriter::documentRewriter() : s_(std::make_unique<scratch>()) {}
documentRewriter::~documentRewriter() = default;

// Returns only whether something changed; an encoding error stays in w, where the caller has to
// look for it. The shared scratch space rules out two calls at once on one object.
bool documentRewriter::write(core::jsonx::Writer& w, const dom::element& doc, const std::vector<hashValueFactory>& rules,
                             bool dropManagedFields) {
  s_->rules = &rules;
  s_->changed = false;
  s_->top.clear();
  // applyValueRules reads objects only.
  if (doc.is_object()) {
    for (size_t i = 0; i < rules.size(); ++i) s_->top.push_back({static_cast<uint32_t>(i), 0});
  }
  // Place 0 starts the search for object.metadata.managedFields; -1 switches it off for the whole
  // document.
  s_->value(w, doc, s_->top, dropManagedFields ? 0 : -1, 0);
  return s_->changed;
}

namespace {

std::optional<std::string> documentText(const dom::element& v) {
  switch (v.type()) {
    case dom::element_type::STRING:
      return std::string(v.get_string().value_unsafe());
    case dom::element_type::BOOL:
      return v.get_bool().value_unsafe() ? "true" : "false";
    case dom::element_type::NULL_VALUE:
      // A null that is present gives empty text, not a missing value, so an allow entry "^$"
      // accepts it while an absent path fails.
      return std::string();
    case dom::element_type::INT64:
      return std::to_string(v.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return std::to_string(v.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return core::text::FormatFloatFixed(v.get_double().value_unsafe());
    default: {
      std::string out;
      core::jsonx::Writer w(out);
      // The empty rule list is a temporary that lives until this statement ends, which is as long
      // as write uses it.
      documentRewriter().write(w, v, {}, false);
      if (!w.Ok()) return std::nullopt;
      return out;
    }
  }
}

}  // namespace

std::optional<std::string> documentPathValue(const std::string& path, const dom::element& watchEvent,
                                     const EventFields* eventFields, const EventFields* baseFields, bool asDeletion) {
  if (const std::string* s = stringField(eventFields, path)) return *s;
  if (const std::string* s = stringField(baseFields, path)) return *s;
  dom::element at = watchEvent;
  size_t start = 0;
  while (true) {
    if (!at.is_object()) return std::nullopt;
    size_t dot = path.find('.', start);
    std::string_view key = std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Only the first path element is replaced: "type" gives "DELETED" and "type.x" has no value,
    // while "object.type" is read from the document. Event and base fields were consulted before
    // and win over these strings.
    if (asDeletion && start == 0 && (key == "type" || key == "reason")) {
      // The made-up deletion's own strings, with nothing below them.
      if (dot != std::string::npos) return std::nullopt;
      return std::string(key == "type" ? std::string_view("DELETED") : kAbsentReason);
    }
    dom::element next;
    const dom::object members = at.get_object().value_unsafe();
    if (!lastMember(members, key, next)) return std::nullopt;
    at = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return documentText(at);
}

// With asDeletion, a deny entry on "type" that matches DELETED rejects the deletion whatever type
// the document has, unless an event or base field named "type" comes first.
bool documentPassesLists(const RegexMap& allow, const RegexMap& deny, const dom::element& watchEvent,
                 const EventFields* eventFields, const EventFields* baseFields, bool asDeletion) {
  return passesListsWith(allow, deny, [&](const std::string& path) {
    return documentPathValue(path, watchEvent, eventFields, baseFields, asDeletion);
  });
}

}  // namespace quorvand::pipeline::input::kube::cluster
