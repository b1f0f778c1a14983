// Fuzz target for the annotation parser, the definitions it fills, their
// verification and the attribution of problems.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/annotations_fuzz/) by the test run.
//
// The input is a list of lines "key=value" (the first byte picks the
// namespace, subdomain and prefix options); keys are taken as written, and a
// key without a known prefix gets "quorvand.example/" so that most inputs
// reach the walk. Checks, for any input: every prefixed annotation is either
// applied or rejected; parsing only the applied ones again rejects nothing
// and applies the same paths in the same order (a rejection never depends on
// another annotation); every assignment's leaf is a value object of the
// definition of its group; no secret is shown by VisitLeaves or kept in an
// assignment; problems name an applied key or none; Report runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "pipeline/input/annotations_parser.h"

using namespace quorvand;
using pipeline::input::ParseOptions;
using pipeline::input::Result;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "annotations_fuzz: %s\n", what);
  std::abort();
}

bool hasPrefix(std::string_view key, const std::vector<std::vector<std::string>>& tiers) {
  for (const auto& tier : tiers) {
    for (const auto& prefix : tier) {
      if (key.starts_with(prefix)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    core::log::SetOutput(std::fopen("/dev/null", "w"));
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  ParseOptions o;
  const uint8_t flags = data[0];
  o.Namespace = (flags & 1) ? "team-a" : "";
  o.CrossNamespaceUserOutputs = (flags & 2) != 0;
  o.AnnotationsSubdomain = (flags & 4) ? "team" : "";
  o.SkipVerify = (flags & 8) != 0;
  o.Subject = (flags & 16) ? "ns/pod" : "";

  const auto tiers = pipeline::input::prefixTiers(o.AnnotationsSubdomain);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t eq = line.find('=');
    std::string key(line.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    if (!hasPrefix(key, tiers) && !(flags & 32)) key = "quorvand.example/" + key;
    o.Annotations[key] = value;
    if (flags & 64) o.AnnotationSources[key] = "src";
  }

  Result r = pipeline::input::Parse(o);

  size_t prefixed = 0;
  for (const auto& [key, value] : o.Annotations) prefixed += hasPrefix(key, tiers) ? 1 : 0;
  if (r.Assignments.size() + r.Rejected.size() != prefixed) fail("an annotation was neither applied nor rejected");
  if (r.Definitions.count("") != 1) fail("no pod-wide definition");

  std::set<std::string> applied;
  for (const auto& a : r.Assignments) {
    applied.insert(a.Key);
    if (a.Sensitive && a.Value != pipeline::kRedacted) fail("assignment keeps a secret");
    if (!r.Definitions.count(a.Group)) fail("assignment of a group without definition");
    if (a.Path.empty()) fail("assignment without path");
  }

  // Every stored leaf that is still the last value of its destination is
  // reachable from the definitions; collect the value objects.
  std::set<const void*> leaves;
  for (const auto& [group, d] : r.Definitions) {
    pipeline::VisitLeaves(d, [&](const pipeline::DefinitionLeafView& v) {
      if (v.Sensitive && v.Value != pipeline::kRedacted) fail("VisitLeaves shows a secret");
      if (v.Ptr) leaves.insert(v.Ptr.get());
    });
  }
  // "replace.-search" and "replace-search" both write the entry with the
  // empty name: one destination here.
  std::map<std::pair<std::string, std::string>, const void*> lastWriter;
  for (const auto& a : r.Assignments) {
    std::string path = a.Path;
    for (size_t at; (at = path.find(".-")) != std::string::npos;) path.erase(at, 1);
    lastWriter[{a.Group, path}] = a.Ptr.get();
  }
  for (const auto& [dest, ptr] : lastWriter) {
    if (ptr != nullptr && !leaves.count(ptr)) fail("the last value of a destination is not in the definitions");
  }

  for (const auto& p : r.Problems) {
    if (!p.Key.empty() && !applied.count(p.Key)) fail("problem names a key that was not applied");
  }
  if (o.SkipVerify && !r.Problems.empty()) fail("problems despite SkipVerify");

  // Rejections stand alone: the applied annotations parse again cleanly.
  ParseOptions again = o;
  again.Annotations.clear();
  for (const auto& [key, value] : o.Annotations) {
    if (applied.count(key)) again.Annotations[key] = value;
  }
  Result r2 = pipeline::input::Parse(again);
  if (!r2.Rejected.empty()) fail("an applied annotation is rejected without the others");
  if (r2.Assignments.size() != r.Assignments.size()) fail("different assignments without the rejected ones");
  for (size_t i = 0; i < r2.Assignments.size(); ++i) {
    if (r2.Assignments[i].Path != r.Assignments[i].Path || r2.Assignments[i].Key != r.Assignments[i].Key)
      fail("different assignments without the rejected ones");
  }

  r.Report(o.Subject);
  return 0;
}
