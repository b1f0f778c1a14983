// Small text helpers of the pods stream: ASCII lower case, and one shared
// copy of texts that repeat across pods (namespaces, node names, owner
// names), held weakly so that a text no record holds is forgotten.
//
//   pipeline::TextRef ns = http::internText("shop");    // the same pointer for every "shop"
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/field_map.h"

namespace quorvand::pipeline::input::kube::client::http {

std::string lowerText(std::string_view s);

// The canonical shared copy of s.
pipeline::TextRef internText(std::string_view s);
// Distinct texts the pool holds now (tests).
size_t internedTexts();

}  // namespace quorvand::pipeline::input::kube::client::http
