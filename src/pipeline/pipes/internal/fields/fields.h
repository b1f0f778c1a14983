// Small pieces that the pipes which make events of their own (fold,
// pattern reports, repeat) share: the names of their "quorvand" fields, the
// check that a syslog format shows a count field, the joining of settings
// errors, text views of field values, and the builder that makes one pipe
// per pipeline from a copy of its settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/field_map.h"

namespace quorvand::pipeline::pipes::fields {

// "quorvand", `group` and `word` joined by the process field separator:
// "quorvand_fold_count", or "quorvand.fold.count" under ".".
std::string GroupField(std::string_view group, std::string_view word);

// True when a template reference of `format` ("{{name::fn(..)}}") names
// `group`'s `word` field in either spelling.
bool FormatNames(std::string_view format, std::string_view group, std::string_view word);

// For an output whose name or type begins with "syslog": "the syslog
// format %q does not name {{<group word field>}}: <consequence>" for the
// first format that does not name it; "" otherwise.
std::string RefuseSyslog(std::string_view output, const std::vector<std::string>& formats, std::string_view group,
                         std::string_view word, std::string_view consequence);

// No error for none, the error itself for one, else all joined one per line.
core::Result<void> Joined(std::vector<core::Error> errs);

// The text of a text value (owned or shared), or null.
const std::string* TextOf(const FieldValue& v);
// The list of a list value (owned or shared), or null.
const TextList* TextListOf(const FieldValue& v);

// A pipe builder that makes a P from a copy of its configuration C.
template <typename P, typename C>
class CopyBuilder final : public PipeBuilder {
 public:
  explicit CopyBuilder(C conf) : config_(std::move(conf)) {}
  core::Result<std::shared_ptr<Pipe>> Build() override { return std::shared_ptr<Pipe>(std::make_shared<P>(config_)); }

 private:
  C config_;
};

}  // namespace quorvand::pipeline::pipes::fields
