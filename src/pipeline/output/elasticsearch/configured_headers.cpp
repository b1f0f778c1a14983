#include "pipeline/output/elasticsearch/configured_headers.h"

#include "core/httpx/header_check.h"

namespace quorvand::pipeline::output::elasticsearch {

core::Result<ConfiguredHeaders> ConfiguredHeadersOf(const std::map<std::string, std::string>& configured) {
  ConfiguredHeaders out;
  for (const auto& [name, value] : configured) {
    // CR or LF in a value would split the request on the wire.
    if (auto ok = core::httpx::CheckHeaderField("headers." + name, name, value); !ok) return core::Fail(ok.error());
    out.Headers.Set(core::httpx::CanonicalHeaderKey(name), value);
    out.SecretNames.push_back(name);
  }
  return out;
}

}  // namespace quorvand::pipeline::output::elasticsearch
