// Small text helpers of the pods stream: ASCII lower case, and one shared
// copy of texts that repeat across pods (namespaces, node names, owner
// names), each leaving the pool when no record holds it any more.
//
//   pipeline::TextRef ns = http::internText("shop");    // the same pointer for every "shop"
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/event_fields.h"
#include "pipeline/field_map.h"

namespace quorvand::pipeline::input::kube::client::http {

std::string lowerText(std::string_view s);

// The canonical shared copy of s.
pipeline::TextRef internText(std::string_view s);
// The canonical shared copy of a list of texts (label and annotation
// fields, the same for every pod of a workload).
pipeline::TextListRef internList(pipeline::TextList list);
// Every list-of-texts value of fields replaced by its shared copy, so that
// the sets copied from these fields (one per container and role) hold one
// pointer per list instead of copies of its texts.
void shareLists(pipeline::EventFields& fields);
// Entries the pools of texts and of lists hold now (tests).
size_t internedTexts();
size_t internedLists();

}  // namespace quorvand::pipeline::input::kube::client::http
