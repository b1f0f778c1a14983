// Extra Kubernetes object kinds to watch, named by [general.kubernetes]
// `watch.<name>` keys.
//
// A value names a kind as <group>/<version>/<kind>, or v1/<kind> for the core
// group. readWatch turns one value into a KubernetesWatch; older spellings
// that earlier default configurations shipped are translated through
// shippedWatchSpellings. Reading a value never fails a load: invalid values
// are skipped by GeneralKubernetesConfig::Watches and reported as notices by
// GeneralKubernetesConfig::finalizeWatches. All functions are pure and safe
// to call from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::configuration {

// One kind to watch: the API version ("apps/v1", "v1" for the core group)
// and the kind ("deployment").
struct KubernetesWatch {
  std::string APIVersion;
  std::string Kind;

  // APIVersion + "/" + Kind.
  std::string String() const { return APIVersion + "/" + Kind; }
  bool operator==(const KubernetesWatch&) const = default;
};

// Lower-cased older shipped values and the watch each stands for.
const std::map<std::string, KubernetesWatch>& shippedWatchSpellings();

// Reads one `watch.` value. Splits at the last "/" into API version and
// kind; returns nullopt when there is no "/" or either side is empty. An
// older shipped spelling (compared lower-cased) gives its table entry;
// otherwise both parts are kept in the case written.
std::optional<KubernetesWatch> readWatch(std::string_view value);

}  // namespace quorvand::configuration
