/*
 * Decides which assignment applies to a path, and refuses values from outside the configuration
 * that would claim names reserved for Quorvand or outputs of another namespace. The reservedValue
 * overloads and reservedEntry react to one field name each and accept all others.
 * outputScope::check looks at fields whose name ends in "Output".
 */
#include "pipeline/provenance.h"

#include <fmt/format.h>

#include "core/text/text.h"
#include "pipeline/output_name.h"
#include "pipeline/reserved.h"

namespace quorvand::pipeline {
namespace {

using core::text::Quote;

constexpr std::string_view kUserOutputPrefix = "splunk::user/";

}  // namespace

bool inheritsFrom(std::string_view p, std::string_view ancestor) {
  // Room for the ancestor and a dash before it; without this test the index below could run past
  // the start of the path.
  if (p.size() < ancestor.size() + 1) return false;
  if (!p.ends_with(ancestor) || p[p.size() - ancestor.size() - 1] != '-') return false;
  // "stdout-logs-app" inherits from "logs-app", but "x-logs-app" does not: below a "logs-"
  // ancestor only the two stream prefixes count.
  return !ancestor.starts_with("logs-") || p.starts_with("stdout-logs-") || p.starts_with("stderr-logs-");
}

std::pair<Assignment, bool> ClosestAssignment(std::string_view group, std::string_view path,
                                              const std::vector<Assignment>& candidates) {
  // The same group outranks no group, and within each an exact path outranks an inherited one: 4
  // and 3, then 2 and 1. Zero means no match.
  auto rank = [&](const Assignment& c) {
    if (c.Group == group) {
      if (c.Path == path) return 4;
      if (inheritsFrom(path, c.Path)) return 3;
      return 0;
    }
    if (c.Group.empty() && !group.empty()) {
      if (c.Path == path) return 2;
      if (inheritsFrom(path, c.Path)) return 1;
    }
    return 0;
  };
  const Assignment* best = nullptr;
  int bestRank = 0;
  for (const Assignment& c : candidates) {
    const int r = rank(c);
    // On equal rank the longer path wins as the nearer ancestor, and between equal lengths the
    // later candidate.
    if (best == nullptr || r > bestRank || (r == bestRank && c.Path.size() >= best->Path.size())) {
      best = &c;
      bestRank = r;
    }
  }
  // The first candidate becomes best even with rank 0, so a pointer alone does not mean a match.
  if (best == nullptr || bestRank == 0) return {Assignment{}, false};
  return {*best, true};
}

core::Result<void> reservedValue(std::string_view field, const Regexp& value) {
  if (field != "Extraction") return core::Ok();
  const std::vector<std::string> names = SubexpNames(value);
  for (size_t i = 1; i < names.size(); ++i) {
    // Unnamed groups set no field.
    if (names[i].empty()) continue;
    if (IdentityField(names[i]))
      return core::Fail(fmt::format(
          "extraction group {} names one of Quorvand's own fields, which only the configuration can set",
          Quote(names[i])));
  }
  return core::Ok();
}

core::Result<void> reservedValue(std::string_view field, const std::string& value) {
  if (field == "Type" && ReservedType(value))
    return core::Fail(fmt::format(
        "source type {} can name one of Quorvand's own source types, which only the configuration can set",
        Quote(value)));
  return core::Ok();
}

core::Result<void> reservedEntry(std::string_view field, std::string_view key) {
  if (field == "UserFields" && ReservedField(key))
    return core::Fail(fmt::format(
        "user field {} names one of Quorvand's own fields, which only the configuration can set", Quote(key)));
  return core::Ok();
}

core::Result<void> outputScope::check(std::string_view field, const std::string& value) const {
  // Without a namespace there is nothing to confine the outputs to.
  if (namespace_.empty()) return core::Ok();
  if (!field.ends_with("Output")) return core::Ok();
  for (const OutputDefinition& out : ParseOutput(value)) {
    if (!out.Name.starts_with(kUserOutputPrefix)) continue;
    auto user = UserOutput(out.Name);
    if (!user)
      return core::Fail(fmt::format("output {} names no SplunkOutput: write {}{}/<name>", Quote(out.Name),
                                    kUserOutputPrefix, crossNamespace ? std::string("<namespace>") : namespace_));
    // crossNamespace lifts this comparison only; a malformed name has already failed above.
    if (!crossNamespace && user->Namespace != namespace_)
      return core::Fail(fmt::format(
          "output {} names a SplunkOutput in namespace {}; an annotation in namespace {} may name only a "
          "SplunkOutput of its own namespace (or set [general.kubernetes] crossNamespaceUserOutputs = true)",
          Quote(out.Name), Quote(user->Namespace), Quote(namespace_)));
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline
