// Node selection of input sections: a section's `nodeSelector` is matched
// against the labels of the Kubernetes node the agent runs on.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::environment {

// Whether the node with `nodeLabels` (null: not a Kubernetes node) matches
// `selector` (expanded with core/env first). `label` is the section header
// as messages show it, e.g. "[input.files::app]". An error when there are
// no node labels or the selector does not parse.
core::Result<bool> NodeSelectorMatches(std::string_view label, std::string_view selector,
                                       const std::map<std::string, std::string>* nodeLabels);

}  // namespace quorvand::environment
