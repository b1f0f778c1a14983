/*
 * Tests a node against node selector terms and decodes a node from its JSON text. A term holds
 * only if all its label expressions and name fields do, and it stops at the first that fails; each
 * requirement reduces an operator and its values to yes or no.
 */
#include "pipeline/input/kube/client/node_info.h"

#include <algorithm>
#include <charconv>

#include "pipeline/input/kube/client/decode.h"

namespace quorvand::pipeline::input::kube::client {

namespace {

// Takes only a whole decimal int64: empty text, trailing characters as in "5x" and overflow give
// nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t n = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // a sign is part of a base-10 integer
  auto [end, ec] = std::from_chars(b, e, n);
  if (b == e || ec != std::errc() || end != e) return std::nullopt;
  return n;
}

}  // namespace

bool NodeSelectorRequirement::matches(std::string_view value, bool present) const {
  auto listed = [&] { return std::find(Values.begin(), Values.end(), value) != Values.end(); };
  if (Operator == "In") return present && listed();
  // An absent label satisfies NotIn, so a node without the key passes.
  if (Operator == "NotIn") return !present || !listed();
  if (Operator == "Exists") return present;
  if (Operator == "DoesNotExist") return !present;
  if (Operator == "Gt" || Operator == "Lt") {
    if (!present || Values.size() != 1) return false;
    // Compared as integers: Gt with bound "10" refuses "9", which would be greater as text.
    auto v = parseInt64(value), bound = parseInt64(Values.front());
    if (!v || !bound) return false;
    return Operator == "Gt" ? *v > *bound : *v < *bound;
  }
  return false;
}

bool NodeSelectorTerm::matches(const NodeInfo& node) const {
  if (MatchExpressions.empty() && MatchFields.empty()) return false;
  for (const auto& r : MatchExpressions) {
    auto it = node.Metadata.Labels.find(r.Key);
    // Presence is passed apart from the value, so a label with an empty value still satisfies
    // Exists.
    bool present = it != node.Metadata.Labels.end();
    if (!r.matches(present ? std::string_view(it->second) : std::string_view(), present)) return false;
  }
  for (const auto& r : MatchFields) {
    if (r.Key != "metadata.name" || (r.Operator != "In" && r.Operator != "NotIn")) return false;
    if (!r.matches(node.Metadata.Name, true)) return false;
  }
  return true;
}

core::Result<NodeInfo> DecodeNodeInfo(std::string_view text) {
  auto doc = decode::parse(text);
  if (!doc) return core::Fail(doc.error());
  return decode::nodeInfo(*doc);
}

}  // namespace quorvand::pipeline::input::kube::client
