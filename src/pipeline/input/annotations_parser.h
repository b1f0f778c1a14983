// The annotation and label parser: workload definitions from Kubernetes
// annotations and container labels.
//
// Owners of workloads tune collection without touching the agent's
// configuration: pods and namespaces carry annotations, Docker containers
// carry labels, and keys that begin with one of this instance's prefixes
// are settings of a workload definition (pipeline/definition.h):
//
//   quorvand.example/index                    the workload-wide index
//   quorvand.example/web--stdout-logs-index   container web, stdout stream
//   example.quorvand.logs-replace.r1-search   the same prefix, reverse-DNS
//
// A key is a prefix, an optional group (a container name) ending in "--",
// and a path of "-"-separated segments, each a field name (matched without
// regard to case) optionally followed by "." and an entry name. Prefixes
// come in two tiers: tier 0 ("quorvand.quorvand.example/",
// "example.quorvand.quorvand.") always applies; tier 1 is
// "quorvand.example/" and "example.quorvand." without an annotations
// subdomain, "<sub>.quorvand.example/" and "example.quorvand.<sub>." with
// one. Keys of other subdomains and keys without a prefix are ignored.
//
// Parse walks each key through the definition record by field name, parses
// the value by the type of the leaf it reaches and stores it; a key that
// cannot be applied is rejected alone, with the reason. Within a tier the
// key that sorts last wins (two keys of one tier for one setting are warned
// about); a tier-1 key wins over a tier-0 key. The definitions are then
// normalized, each container's definition is filled from the pod-wide one,
// and, unless SkipVerify is set, verified; each problem is attributed to
// the annotation that caused it. Report logs and counts rejections and
// problems; ParseAnnotated does both and hands back the definitions:
//
//   auto defs = input::ParseAnnotated({.Subject = "ns/pod", .Annotations = pod.annotations,
//                                      .Namespace = "ns"});
//   const pipeline::Definition& podWide = defs.at("");
//
// Values of secrets (the Prometheus password and authorization key) are
// stored in the definitions for use but never appear in a log line or in
// the result's assignments.
//
// Parse and Report keep all state in the result and in locals: they may run
// at the same time for different objects. Counters (registered at start,
// without a package prefix): "annotations_parser" (label type: the field
// path joined by "_", e.g. stdout_logs_index), "annotations_parser_invalid",
// "annotations_parser_problems". Log lines go to the component logger
// "quorvand/pipeline".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/definition.h"
#include "pipeline/definition_verify.h"
#include "pipeline/provenance.h"

namespace quorvand::pipeline::input {

// The prefixes, by tier.
inline constexpr std::string_view kTier0DNSPrefix = "quorvand.quorvand.example/";
inline constexpr std::string_view kTier0ReversePrefix = "example.quorvand.quorvand.";
inline constexpr std::string_view kDNSPrefixSuffix = "quorvand.example/";
inline constexpr std::string_view kReversePrefix = "example.quorvand.";

// One annotation the parser applied (pipeline/provenance.h).
using Assignment = pipeline::Assignment;

// What a caller hands to the parser.
struct ParseOptions {
  // Names the annotated object in log lines ("namespace/pod",
  // "namespace/name"); empty for none.
  std::string Subject;
  // The annotations or labels of the object.
  std::map<std::string, std::string> Annotations;
  // Key -> where that annotation came from (the pod itself, or an object
  // it inherits annotations from); may be empty.
  std::map<std::string, std::string> AnnotationSources;
  // This instance's annotations subdomain; empty for none.
  std::string AnnotationsSubdomain;
  // Leave the definitions unverified (Kubernetes namespaces).
  bool SkipVerify = false;
  // The Kubernetes namespace of the object; empty for Docker containers.
  std::string Namespace;
  // Whether annotations may name user-defined Splunk outputs of other
  // namespaces.
  bool CrossNamespaceUserOutputs = false;
};

// One annotation that was not applied.
struct Rejected {
  std::string Key;
  // The annotation's source; empty when the caller gave none.
  std::string Source;
  core::Error Err;
};

// A verification problem attributed to an annotation.
struct Problem : pipeline::Problem {
  std::string Group;
  // The annotation held responsible; empty when none is.
  std::string Key;
  // That annotation's source.
  std::string Source;
};

struct Result {
  // Group -> definition; always holds the empty group (the pod-wide or
  // workload-wide definition). Normalized; containers filled from the
  // empty group.
  std::map<std::string, pipeline::Definition> Definitions;
  // One per applied annotation, in the order applied.
  std::vector<Assignment> Assignments;
  // One per rejected annotation, in the order met.
  std::vector<input::Rejected> Rejected;
  // One per reported verification problem.
  std::vector<input::Problem> Problems;

  // Logs at WARN and counts each rejection ("invalid annotation %q: ...",
  // "annotations_parser_invalid") and each problem ("annotation %q: ..." or
  // "%q: ..." without a responsible key, "annotations_parser_problems").
  // `subject`, when not empty, prefixes every line with subject + ": ".
  void Report(std::string_view subject) const;

  // The problems of every definition, in group order, each (leaf, message)
  // once, attributed to the annotations that caused them. `sources` maps
  // keys to their sources.
  std::vector<input::Problem> verify(const std::map<std::string, std::string>& sources) const;
};

// Parses the options' annotations. Logs only the conflict lines of two
// annotations for one setting; rejections and problems stay in the result.
Result Parse(const ParseOptions& options);

// Parse, then Report with the options' Subject; returns the definitions.
std::map<std::string, pipeline::Definition> ParseAnnotated(const ParseOptions& options);

// ---- Internals, exposed for tests -----------------------------------------

// A key that carries a prefix.
struct matchedAnnotation {
  int tier = 0;
  std::string key;
  // The key without its prefix.
  std::string rest;
  std::string value;
};

// The prefixes of each tier, DNS-style first.
std::vector<std::vector<std::string>> prefixTiers(std::string_view subdomain);

// The annotations that carry a prefix, sorted by tier, then by key.
std::vector<matchedAnnotation> matchAnnotations(const std::map<std::string, std::string>& annotations,
                                               const std::vector<std::vector<std::string>>& tiers);

// The group (text before the first "--", or empty) and the path's parts.
std::pair<std::string, std::vector<std::string>> splitAnnotationKey(std::string_view rest);

// What one successful annotation wrote and how it is counted.
struct annotationTarget {
  // Declared names of the record fields walked.
  std::vector<std::string_view> fields;
  // The annotation-style path built so far.
  std::string path;
  // The value object stored; null for user fields.
  LeafRef leaf;
  outputScope scope;
  // The stored leaf is a secret.
  bool sensitive = false;

  void extend(std::string_view declared, std::string_view entry, bool addEntry);
  // The walked field names joined with "_", lower-case.
  std::string metricLabel() const;
};

// Walks `parts` through `d` and stores the parsed value; on error nothing
// in `d` changed.
core::Result<annotationTarget> assignAnnotation(pipeline::Definition& d, const std::vector<std::string>& parts,
                                                const std::string& value, std::string_view ns, bool cross);

// Field names match without regard to case.
bool matchesAnnotationName(std::string_view written, std::string_view declared);

// The value readers of the leaf kinds.
core::Result<bool> parseBool(std::string_view text);
core::Result<int64_t> parseInt(std::string_view text);

}  // namespace quorvand::pipeline::input
