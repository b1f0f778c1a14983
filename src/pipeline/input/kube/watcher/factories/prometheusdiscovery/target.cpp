#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {

core::Result<void> Target::Validate() const {
  std::vector<core::Error> problems;
  if (Namespace.empty()) {
    problems.emplace_back(
        "`podNamespace` is required with `podSelector`: a label alone does not tell the operator's component from a "
        "pod anyone could label the same way");
  }
  if (Selectors.empty()) {
    problems.emplace_back("`podSelector` is empty");
  } else {
    for (const auto& s : Selectors) {
      if (s.Empty()) {
        problems.emplace_back("an empty `podSelector` would match every pod in the namespace");
        break;
      }
    }
  }
  if (Scheme.empty()) {
    problems.emplace_back("`scheme` is required with `podSelector` (http or https)");
  } else if (Scheme != "http" && Scheme != "https") {
    problems.emplace_back(fmt::format("`scheme` must be http or https, got {}", core::text::Quote(Scheme)));
  }
  if (Port == 0 && PortName.empty()) problems.emplace_back("`port` or `portName` is required with `podSelector`");
  if (problems.empty()) return core::Ok();
  core::Error joined = problems.size() == 1 ? problems[0] : core::Error::Join(problems);
  return core::Fail(core::Error::Wrap(fmt::format("[input.prometheus::{}] {}", Name, joined.Message()), joined));
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
