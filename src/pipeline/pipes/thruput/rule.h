// Exemption rules: which [pipe.thruput_exempt::<name>] sections apply to a
// workload, and the one expression they exempt by.
//
//   auto re = thruput::ExemptionFor(rules, "stderr", podFields);
//   if (!re) logger.Warn()...;                  // the combined compile error
//   else if (*re) pipes.push_back(thruput::ExemptPipe(*re));
//
// Rules are immutable once made and safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::pipes::thruput {

// One exemption section.
struct Rule {
  // The section's name; the rules' patterns combine in the order of it.
  std::string Name;
  // Field name to expression; the rule applies only where every one
  // matches. "stream" is matched against the log's output stream (empty
  // for application logs), any other name against that field of the
  // workload's fields. Empty: the rule applies everywhere.
  std::map<std::string, core::regexpx::Regexp> Matches;
  // The exemption over the message; a rule without one contributes
  // nothing.
  core::regexpx::Regexp Pattern;

  // True when every entry of Matches matches: a null expression, a missing
  // field or a field whose value is not text fails the rule. `fields` may
  // be null (no fields).
  bool applies(std::string_view stream, const EventFields* fields) const;
};

// One expression matching where the Pattern of any rule that applies to
// `stream` and `fields` matches, the patterns in the order of the rules'
// names; a null Regexp when no rule with a Pattern applies; an error when
// the combined expression does not compile.
core::Result<core::regexpx::Regexp> ExemptionFor(const std::vector<std::shared_ptr<const Rule>>& rules,
                                                 std::string_view stream, const EventFields* fields);

}  // namespace quorvand::pipeline::pipes::thruput
