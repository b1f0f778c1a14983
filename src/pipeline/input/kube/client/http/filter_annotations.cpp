/*
 * Copies the annotations the agent needs into a new map, chosen by key prefix or by two fixed
 * keys.
 */
#include "pipeline/input/kube/client/http/filter_annotations.h"

#include <string>

#include "pipeline/input/annotations_parser.h"

namespace quorvand::pipeline::input::kube::client::http {

client::StringMap FilterAnnotations(const client::StringMap& annotations, std::string_view subdomain) {
  // With a subdomain the bare prefix no longer counts: for "team", "team.quorvand.example/x" is
  // kept and "quorvand.example/x" is dropped.
  std::string prefix = subdomain.empty() ? std::string(input::kDNSPrefixSuffix)
                                         : std::string(subdomain) + "." + std::string(input::kDNSPrefixSuffix);
  client::StringMap kept;
  for (const auto& [key, value] : annotations) {
    if (key.starts_with(prefix) || key.starts_with(input::kTier0DNSPrefix) || key == "kubernetes.io/config.hash" ||
        key == "kubernetes.io/config.mirror")
      kept.emplace_hint(kept.end(), key, value);
  }
  return kept;
}

}  // namespace quorvand::pipeline::input::kube::client::http
