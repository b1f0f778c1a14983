/*
 * Helpers for naming a pipe's own fields, checking that formats mention them, merging errors and
 * reading text values. RefuseSyslog builds on FormatNames for the check and on GroupField for the
 * name it reports.
 */
#include "pipeline/pipes/internal/fields/fields.h"

#include <fmt/format.h>

#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::pipes::fields {

std::string GroupField(std::string_view group, std::string_view word) {
  const std::string_view sep = FieldsSeparator();
  std::string out = "quorvand";
  out.append(sep).append(group).append(sep).append(word);
  return out;
}

// Both spellings are accepted whatever separator is in force, unlike GroupField, which writes only
// the current one.
bool FormatNames(std::string_view format, std::string_view group, std::string_view word) {
  const std::string underscore = fmt::format("quorvand_{}_{}", group, word);
  const std::string dotted = fmt::format("quorvand.{}.{}", group, word);
  for (std::string_view ref : FindTemplateReferences(format)) {
    // Cuts off the two braces at each end, then everything from "::" on:
    // "{{quorvand_fold_count::fn(..)}}" leaves "quorvand_fold_count". Without "::", find returns
    // npos and the whole inner text is kept.
    std::string_view inner = ref.substr(2, ref.size() - 4);
    std::string_view name = inner.substr(0, inner.find("::"));
    if (name == underscore || name == dotted) return true;
  }
  return false;
}

std::string RefuseSyslog(std::string_view output, const std::vector<std::string>& formats, std::string_view group,
                         std::string_view word, std::string_view consequence) {
  if (!output.starts_with("syslog")) return {};
  for (const auto& f : formats) {
    if (!FormatNames(f, group, word)) {
      // fmt prints a doubled brace as one, so the five on each side give "{{name}}".
      return fmt::format("the syslog format {} does not name {{{{{}}}}}: {}", core::text::Quote(f),
                         GroupField(group, word), consequence);
    }
  }
  return {};
}

core::Result<void> Joined(std::vector<core::Error> errs) {
  if (errs.empty()) return core::Ok();
  if (errs.size() == 1) return core::Fail(std::move(errs[0]));
  return core::Fail(core::Error::Join(std::move(errs)));
}

const std::string* TextOf(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return s;
  if (auto* r = std::get_if<TextRef>(&v)) return r->get();
  return nullptr;
}

const TextList* TextListOf(const FieldValue& v) {
  if (auto* l = std::get_if<TextList>(&v)) return l;
  if (auto* r = std::get_if<TextListRef>(&v)) return r->get();
  return nullptr;
}

}  // namespace quorvand::pipeline::pipes::fields
