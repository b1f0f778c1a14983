// NodeInfo, the agent's node as the API describes it, and the node
// selectors of PersistentVolumes matched against it.
//
//   auto node = client::DecodeNodeInfo(text);     // a v1 Node's JSON
//   bool here = term.matches(*node);
//
// Plain values; the decoders are pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::input::kube::client {

struct NodeInfo {
  struct ObjectMeta {
    std::string Name;
    std::string UID;
    std::map<std::string, std::string> Labels;
  };
  struct NodeStatus {
    // status.nodeInfo: texts as they are, other values as their JSON text.
    std::map<std::string, std::string> NodeInfo;
    std::map<std::string, std::string> Capacity;
    std::map<std::string, std::string> Allocatable;
    std::vector<std::map<std::string, std::string>> Conditions;
  };
  ObjectMeta Metadata;
  NodeStatus Status;
};

struct NodeSelectorRequirement {
  std::string Key = {};
  std::string Operator = {};
  std::vector<std::string> Values = {};

  // Whether a value (present or not) satisfies the requirement: In,
  // NotIn, Exists, DoesNotExist, Gt and Lt (one integer value); any other
  // operator never.
  bool matches(std::string_view value, bool present) const;
};

struct NodeSelectorTerm {
  std::vector<NodeSelectorRequirement> MatchExpressions = {};
  std::vector<NodeSelectorRequirement> MatchFields = {};

  // Every expression against the node's labels and every field (only
  // "metadata.name" with In or NotIn) against its name; a term with
  // neither matches nothing.
  bool matches(const NodeInfo& node) const;
};

// Matches a node when one of its terms does; no term matches nothing.
struct NodeSelector {
  std::vector<NodeSelectorTerm> NodeSelectorTerms = {};
};

// A v1 Node's JSON text as NodeInfo (member names in any case); a member of
// the wrong type fails with "json: cannot unmarshal <type> into <member>".
core::Result<NodeInfo> DecodeNodeInfo(std::string_view text);

}  // namespace quorvand::pipeline::input::kube::client
