/*
 * Decides which exemption rules fit a workload and merges their patterns into one expression.
 * ExemptionFor filters the rules through Rule::applies, which tests each selector against the
 * stream or a text field.
 */
#include "pipeline/pipes/thruput/rule.h"

#include <re2/re2.h>

#include <variant>

namespace quorvand::pipeline::pipes::thruput {

namespace {

// The text of a field value, or nothing when the value is not text.
const std::string* textOf(const FieldValue* v) {
  if (v == nullptr) return nullptr;
  if (const auto* s = std::get_if<std::string>(v)) return s;
  // A shared text holding a null pointer also comes back as null and so counts as not text.
  if (const auto* r = std::get_if<TextRef>(v)) return r->get();
  return nullptr;
}

}  // namespace

bool Rule::applies(std::string_view stream, const EventFields* fields) const {
  for (const auto& [name, expr] : Matches) {
    if (expr.IsNull()) return false;
    // "stream" is taken here before any lookup, so a workload field of that name is never
    // consulted.
    if (name == "stream") {
      if (!re2::RE2::PartialMatch(stream, expr.RE2())) return false;
      continue;
    }
    const std::string* text = textOf(LookupField(fields, name));
    if (text == nullptr || !re2::RE2::PartialMatch(*text, expr.RE2())) return false;
  }
  return true;
}

core::Result<core::regexpx::Regexp> ExemptionFor(const std::vector<std::shared_ptr<const Rule>>& rules,
                                                 std::string_view stream, const EventFields* fields) {
  // The map sorts the patterns by rule name; of two applicable rules with the same name, the later
  // one replaces the earlier.
  std::map<std::string, core::regexpx::Regexp> patterns;
  for (const auto& rule : rules) {
    if (!rule || rule->Pattern.IsNull() || !rule->applies(stream, fields)) continue;
    patterns[rule->Name] = rule->Pattern;
  }
  return core::regexpx::CompileMultiCoreRegexp(patterns);
}

}  // namespace quorvand::pipeline::pipes::thruput
