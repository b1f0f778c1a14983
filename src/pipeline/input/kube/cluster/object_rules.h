// The object-watch input's value rules (remove or hash values at a path of
// the watch event) and its allow and deny lists over field or JSON paths.
//
//   auto rules = valueRules(section.ModifyValues);        // warns about unknown actions
//   bool changed = applyValueRules(rules, watchEvent);
//   bool kept = passesLists(allow, deny, watchEvent, eventFields, baseFields);
//
// The same over a simdjson document, which the inputs read first because
// it is several times cheaper than a tree: the lists read it with
// documentPassesLists, and documentRewriter writes the changed event straight from
// it, byte for byte what the tree functions give.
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
namespace simdjson::dom {
class element;
}
namespace quorvand::core::jsonx {
class Writer;
}

namespace quorvand::pipeline::input::kube::cluster {

using RegexMap = std::map<std::string, std::shared_ptr<const re2::RE2>>;

// The reason a made-up deletion gives.
inline constexpr std::string_view kAbsentReason = "absent_from_relist";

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

// What the lists read of a document; asDeletion reads it as the made-up
// deletion of its object would be read: top-level "type" "DELETED" and
// "reason" "absent_from_relist".
std::optional<std::string> documentPathValue(const std::string& path, const simdjson::dom::element& watchEvent,
                                             const EventFields* eventFields, const EventFields* baseFields,
                                             bool asDeletion = false);
bool documentPassesLists(const RegexMap& allow, const RegexMap& deny, const simdjson::dom::element& watchEvent,
                         const EventFields* eventFields, const EventFields* baseFields, bool asDeletion = false);

// Writes a document as encodeSorted writes its tree after the rules were
// applied (and, with dropManagedFields, object.metadata.managedFields
// erased first): keys in byte order, the last of repeated keys kept.
// Returns what applyValueRules (or the erasure) would: whether anything
// was removed or hashed. Keeps its scratch space between calls; one per
// read task.
class documentRewriter {
 public:
  documentRewriter();
  ~documentRewriter();
  documentRewriter(const documentRewriter&) = delete;
  documentRewriter& operator=(const documentRewriter&) = delete;

  bool write(core::jsonx::Writer& w, const simdjson::dom::element& doc, const std::vector<hashValueFactory>& rules,
             bool dropManagedFields);

 private:
  struct scratch;
  std::unique_ptr<scratch> s_;
};

}  // namespace quorvand::pipeline::input::kube::cluster
