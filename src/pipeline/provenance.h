// Where a workload's settings came from, and what annotations may not set.
//
// Provenance: ClosestAssignment answers, for one setting of a finished
// definition (definition.h), which applied annotation provided its value,
// taking inheritance into account: the container's own annotation for the
// path, then the container's nearest ancestor path, then the pod-wide
// annotation for the path, then the pod-wide nearest ancestor. The
// annotation parser uses it to attribute verification problems; the
// describe command prints it next to each setting.
//
// Reserved values: reservedValue and reservedEntry stop an annotation from
// claiming one of the agent's own source types or event fields, which only
// the configuration may set. outputScope::check stops an annotation in one
// Kubernetes namespace from naming a user-defined Splunk output of another
// namespace unless the operator allows it.
//
// Everything here is a pure function of its arguments and safe to call from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pipeline/definition.h"

namespace quorvand::pipeline {

// One annotation the parser applied.
struct Assignment {
  // The key as found, prefix included.
  std::string Key;
  // The key without its prefix, as written (group, "--" and path included).
  std::string Written;
  // The container the annotation is for; empty for the pod-wide or
  // workload-wide definition.
  std::string Group;
  // The annotation-style path of the setting it wrote ("stdout-logs-index",
  // "userfields.team").
  std::string Path;
  // The value as found; kRedacted for a secret (see Sensitive).
  std::string Value;
  // The value object the annotation stored; null for user-field entries.
  LeafRef Ptr;
  // True when the setting is a secret: Value never holds it, the definition
  // does.
  bool Sensitive = false;
};

// True when path `p` ends with "-" + `ancestor` and either the ancestor
// does not begin with "logs-" or `p` begins with "stdout-logs-" or
// "stderr-logs-". Looks at the texts only: logs-index inherits from index,
// stdout-logs-index from logs-index and index, volume.data-logs-index from
// index but not from logs-index.
bool inheritsFrom(std::string_view p, std::string_view ancestor);

// The candidate that provided the setting at `path` of `group`, and true;
// an empty Assignment and false when none qualifies. Ranks: 4 the group's
// own annotation for the path, 3 the group's annotation for an ancestor
// path, 2 and 1 the same from the pod-wide group (only for a container
// group). A candidate replaces the best so far when its rank is higher, or
// equal with a path at least as long (the nearest ancestor wins; among
// equals the later one, which the parser applied last).
std::pair<Assignment, bool> ClosestAssignment(std::string_view group, std::string_view path,
                                              const std::vector<Assignment>& candidates);

// Refuses a parsed value that names one of the agent's own source types
// (field "Type") or extraction groups (field "Extraction": the first named
// capture group that IdentityField accepts). Other fields and value kinds
// pass.
core::Result<void> reservedValue(std::string_view field, const std::string& value);
core::Result<void> reservedValue(std::string_view field, const Regexp& value);
template <typename T>
core::Result<void> reservedValue(std::string_view, const T&) {
  return core::Ok();
}

// Refuses a user-field entry (map field "UserFields") named like one of the
// agent's own fields.
core::Result<void> reservedEntry(std::string_view field, std::string_view key);

// The scope of one annotation for the user-output check.
struct outputScope {
  // The namespace of the annotated object; empty where there are no
  // namespaces (Docker containers), which turns the check off.
  std::string namespace_;
  // The operator's [general.kubernetes] crossNamespaceUserOutputs.
  bool crossNamespace = false;

  // For the fields ending in "Output": every output of the text that begins
  // with "splunk::user/" must be a well-formed user output and, unless
  // cross-namespace outputs are allowed, one of the annotation's own
  // namespace. The first offending output decides the error.
  core::Result<void> check(std::string_view field, const std::string& value) const;
  template <typename T>
  core::Result<void> check(std::string_view, const T&) const {
    return core::Ok();
  }
};

}  // namespace quorvand::pipeline
