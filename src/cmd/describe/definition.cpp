// Describing a resolved definition: every leaf with its value and the
// annotation that set it, and the problems block.
#include <fmt/format.h>

#include "cmd/describe/describe.h"
#include "core/jsonx/lookup.h"
#include "core/text/text.h"
#include "pipeline/provenance.h"

namespace quorvand::cmd::describe {
namespace {

// The candidates an assignment for the leaf may be among.
const std::vector<pipeline::Assignment>* candidatesOf(const leaf& l, const provenance& p,
                                                      std::vector<pipeline::Assignment>& scratch) {
  // A leaf with storage is matched by address, so equal values elsewhere cannot be mistaken for
  // it.
  if (l.ptr != nullptr) {
    auto it = p.byStorage.find(l.ptr);
    return it == p.byStorage.end() ? nullptr : &it->second;
  }
  // Neither storage nor a set value means there is nothing to attribute.
  if (!l.field) return nullptr;
  // Without an address, equal values are the only link to an assignment, so several may qualify
  // and the caller has to choose. The result lives in the caller's scratch vector and holds only
  // until the next call.
  scratch.clear();
  for (const auto& a : p.unstored)
    if (a.Value == l.value) scratch.push_back(a);
  return &scratch;
}

std::string labelOf(const leaf& l, const pipeline::Assignment& a, const std::map<std::string, std::string>* sources) {
  std::string source;
  if (sources != nullptr) {
    if (auto it = sources->find(a.Key); it != sources->end()) source = it->second;
  }
  // An annotation written under the leaf's own path, ignoring case, needs no "via" part. Otherwise
  // source "pod" and written name "a.b" give "pod, via a.b", or just "via a.b" when the source is
  // unknown.
  if (core::jsonx::EqualFold(a.Written, l.path)) return source;
  std::string label = source;
  if (!label.empty()) label += ", ";
  return label + "via " + a.Written;
}

std::string sourcePart(const std::string& source) { return source.empty() ? std::string() : " [" + source + "]"; }

}  // namespace

std::vector<leaf> collectLeaves(const pipeline::Definition& d) {
  std::vector<leaf> out;
  pipeline::VisitLeaves(
      d,
      [&](const pipeline::DefinitionLeafView& v) {
        // The address serves only as a look-up key and is not owned. The field flag marks a set
        // value without storage, which is what selects matching by value.
        out.push_back(leaf{.path = v.Path, .value = v.Value, .ptr = v.Ptr.get(), .field = v.Set && !v.Ptr});
      },
      {.IncludeUnset = true});
  return out;
}

// Several assignments can share one storage address; they are kept together in their original
// order.
provenance splitProvenance(const std::vector<pipeline::Assignment>& assignments) {
  provenance p;
  for (const auto& a : assignments) {
    if (a.Ptr)
      p.byStorage[a.Ptr.get()].push_back(a);
    else
      p.unstored.push_back(a);
  }
  return p;
}

std::string describeDefinition(const pipeline::input::Result& result, const pipeline::Definition& d,
                               std::string_view container, const std::map<std::string, std::string>* sources) {
  const provenance p = splitProvenance(result.Assignments);
  std::string out;
  std::vector<pipeline::Assignment> scratch;
  for (const leaf& l : collectLeaves(d)) {
    std::string label;
    if (const auto* candidates = candidatesOf(l, p, scratch); candidates != nullptr) {
      // The candidates are narrowed to one by container and path; if none fits, the label stays
      // empty and the leaf is printed without brackets.
      auto [a, ok] = pipeline::ClosestAssignment(container, l.path, *candidates);
      if (ok) label = labelOf(l, a, sources);
    }
    if (label.empty())
      out += fmt::format("{} = {}\n", l.path, l.value);
    else
      out += fmt::format("{} [{}] = {}\n", l.path, label, l.value);
  }
  return out;
}

// Returns an empty string when there is nothing to report, so the heading never appears alone.
// Rejected annotations come before the other problems.
std::string problemsBlock(const pipeline::input::Result& result) {
  if (result.Rejected.empty() && result.Problems.empty()) return {};
  std::string out = "\nproblems:\n";
  for (const auto& r : result.Rejected)
    out += fmt::format("  {}{}: rejected: {}\n", core::text::Quote(r.Key), sourcePart(r.Source), r.Err.Message());
  for (const auto& p : result.Problems) {
    // A problem without an annotation key is named by its definition path instead, and then
    // carries no source.
    if (!p.Key.empty())
      out += fmt::format("  {}{}: {}\n", core::text::Quote(p.Key), sourcePart(p.Source), p.Err.Message());
    else
      out += fmt::format("  {}: {}\n", core::text::Quote(p.Path), p.Err.Message());
  }
  return out;
}

}  // namespace quorvand::cmd::describe
