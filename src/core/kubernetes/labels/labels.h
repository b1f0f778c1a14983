// Label selectors: the text operators write in `nodeSelector` and
// `podSelector`, parsed once when configuration is applied and matched
// against the labels of nodes and pods.
//
//   auto sel = labels::Parse("tier in (web,api), !canary, rank>3");
//   if (!sel) return Fail(Error::WrapPrefix("nodeSelector: ", sel.error()));
//   if (sel->Matches(node_labels)) ...
//
// Equality and set-based requirements as Kubernetes writes them, plus
// integer comparisons. Parsing never aborts: a bad text gives exactly one
// error, the first fault in reading order. Parsed selectors are plain values,
// safe to match from any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::kubernetes::labels {

using LabelSet = std::map<std::string, std::string, std::less<>>;

// "=", "!=", "in", "notin", "exists", "!", ">", "<" ("==" is stored as "=").
using Operator = std::string;

struct Requirement {
  std::string Key;
  Operator Op;
  std::vector<std::string> Values;

  bool Matches(const LabelSet& labels) const;
  std::string String() const;

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

struct Selector {
  std::vector<Requirement> Requirements;

  // Every requirement holds; the empty selector matches every label set.
  bool Matches(const LabelSet& labels) const;
  bool Empty() const { return Requirements.empty(); }
  // The requirements' text forms joined by ","; "" when empty.
  std::string String() const;
};

Result<Selector> Parse(std::string_view text);

}  // namespace quorvand::core::kubernetes::labels
