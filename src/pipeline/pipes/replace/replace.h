// Replace: rewriting every match of an expression in the message with a
// fixed text or a template of the match's groups.
//
// A replacement holding "$" is a template: "$$" is one dollar sign; "$name"
// or "${name}" (a name is the longest run of letters, digits and "_") is a
// reference, to a group number when the name is decimal digits without a
// leading zero, else to the first participating group of that name; a
// reference to a group that does not exist or took no part gives nothing;
// a "$" that starts no valid reference stays as it is. So "$1x" names the
// group "1x"; write "${1}x" for group 1 followed by x.
//
// The result may not pass the event's rewrite limit (Event::RewriteLimit:
// four times the message before its first rewrite, at least 1 MiB), nor may
// the match positions held on the way. Past it the matches are removed
// instead ("[removed by quorvand]" when nothing is left), the event is
// counted in "pipe_error" (series "replace"), tagged "replace", and the
// processor warns at most once a minute.
//
//   auto p = replace::NewProcessor(*regexpx::Compile(`(\w+)@(\w+)`), "${2}-${1}");
//
// Threads: Process keeps nothing outside the event (the template is read
// only, the warning gate one atomic time), so one processor serves the read
// tasks of every pipeline at once.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::replace {

// A replace processor named "replace-" + expression + "-" + replacement;
// takes one unit of the "replace" pipe gauge until closed. The warning gate
// runs on `clock`, which must outlive the processor.
std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp search, std::string repl,
                                            core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::pipes::replace
