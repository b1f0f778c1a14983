// Field extraction: turning an unstructured log line into event fields.
//
// The processor ("extract") applies one expression to the message. When it
// matches exactly once, every named group (but the message group) becomes
// an event field with the group's text, white space trimmed; the last
// participating message group (the groups named like the message field, or
// without one the last unnamed group) becomes the new message, untrimmed;
// and the writer groups make the event's writer key, "<length>:<text>" per
// group. No match, or more than one, tags the event "extract" and leaves it
// as it was. Group names with "__" become dotted ("kubernetes__pod" ->
// "kubernetes.pod") when the field separator is "." or the pipeline's
// output name begins with "elasticsearch".
//
//   auto p = extract_fields::NewProcessor(*regexpx::Compile(`^(?P<level>\w+) (?P<msg>.*)$`), "msg", {});
//
// Threads: the expression and the resolved group numbers are read only; a
// processor may serve any number of pipelines at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::extract_fields {

// The processor over `r`; `messageField` may be empty, `writerNames` are
// the groups of the writer key in order (a name no group has is skipped).
// Takes one unit of the "extract" pipe gauge until closed.
std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp r, std::string messageField,
                                            std::vector<std::string> writerNames);

}  // namespace quorvand::pipeline::pipes::extract_fields
