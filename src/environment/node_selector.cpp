#include "environment/node_selector.h"

#include <fmt/format.h>

#include "core/env/env.h"
#include "core/kubernetes/labels/labels.h"

namespace quorvand::environment {

core::Result<bool> NodeSelectorMatches(std::string_view label, std::string_view selector,
                                       const std::map<std::string, std::string>* nodeLabels) {
  // Without node labels this is not a Kubernetes node, and a section meant
  // for some nodes must not run everywhere by mistake.
  if (!nodeLabels) {
    return core::Fail(fmt::format("{} `nodeSelector` matches the labels of a Kubernetes node, which this deployment "
                                  "has none of",
                                  label));
  }
  auto sel = core::kubernetes::labels::Parse(core::env::Format(selector));
  if (!sel) return core::Fail(core::Error::Wrap(fmt::format("{} nodeSelector: {}", label, sel.error().Message()), sel.error()));
  const core::kubernetes::labels::LabelSet labels(nodeLabels->begin(), nodeLabels->end());
  return sel->Matches(labels);
}

}  // namespace quorvand::environment
