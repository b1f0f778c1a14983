// The node-selector test that the file and Prometheus blocks share: the
// daemon skips a section on a node whose labels do not match, so verify
// says so instead of reporting what this node would never read.
#include "cmd/verify/report.h"
#include "core/env/env.h"

namespace quorvand::cmd::verify {

core::Result<bool> verifyReport::nodeMatches(const std::string& selector) const {
  if (selector.empty()) return true;
  auto sel = core::kubernetes::labels::Parse(core::env::Format(selector));
  if (!sel) return core::Fail(sel.error());
  if (!nodeLabels) return core::Fail(core::Error("the node's labels are not known (not on Kubernetes, or the API did not answer)"));
  return sel->Matches(*nodeLabels);
}

}  // namespace quorvand::cmd::verify
