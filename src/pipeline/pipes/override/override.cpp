/*
 * Applies the first matching rule to an event's annotations. The null check comes before RE2() is
 * called on a rule, and EditAnnotations is called only after a match, so an unmatched event is
 * left untouched.
 */
#include "pipeline/pipes/override/override.h"

#include <re2/re2.h>

namespace quorvand::pipeline::pipes::override {

pipe::pipe(std::vector<Pattern> patterns) : gauge_("override"), patterns_(std::move(patterns)) {}

void pipe::Process(const Context&, Event& ev) {
  std::string_view message = ev.Message;
  for (const Pattern& p : patterns_) {
    if (p.Match.IsNull() || !re2::RE2::PartialMatch(message, p.Match.RE2())) continue;
    EventAnnotations& a = ev.EditAnnotations();
    if (!p.Source.empty()) a.Source = p.Source;
    if (!p.Type.empty()) a.Type = p.Type;
    if (!p.Index.empty()) a.Index = p.Index;
    return;
  }
}

}  // namespace quorvand::pipeline::pipes::override
