/*
 * Turns the watch values of [general.kubernetes] into pairs of API version and kind, and warns
 * about values that are dropped, translated or doubtful. Watches and finalizeWatches both go
 * through readWatch, so the notices describe the same reading that the watches use.
 */
#include "configuration/kubernetes_watch.h"

#include <fmt/format.h>

#include <algorithm>

#include "configuration/general.h"
#include "configuration/util.h"

namespace quorvand::configuration {

const std::map<std::string, KubernetesWatch>& shippedWatchSpellings() {
  // Default configurations once shipped these values, which name the
  // group after the version; they are read as the kinds they meant.
  static const std::map<std::string, KubernetesWatch> table = {
      {"apis/v1/apps.openshift.io/deploymentconfig", {"apps.openshift.io/v1", "deploymentconfig"}},
      {"apis/v1/quorvand.example/configuration", {"quorvand.example/v1", "configuration"}},
  };
  return table;
}

std::optional<KubernetesWatch> readWatch(std::string_view value) {
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == value.size()) return std::nullopt;
  const auto& shipped = shippedWatchSpellings();
  // Must come before the plain split, which would cut the first table key into
  // "apis/v1/apps.openshift.io" and "deploymentconfig".
  if (auto it = shipped.find(lowerASCII(value)); it != shipped.end()) return it->second;
  return KubernetesWatch{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
}

std::vector<KubernetesWatch> GeneralKubernetesConfig::Watches() const {
  std::vector<KubernetesWatch> out;
  for (const auto& [key, value] : Watch) {  // std::map: ascending byte order of keys
    auto w = readWatch(value);
    if (!w) continue;
    // Compared after translation, so an old and a new spelling of one kind count as duplicates;
    // the first key keeps its place.
    if (std::find(out.begin(), out.end(), *w) != out.end()) continue;
    out.push_back(std::move(*w));
  }
  return out;
}

void GeneralKubernetesConfig::finalizeWatches(bool printNotices) const {
  if (!printNotices) return;
  for (const auto& [key, value] : Watch) {
    // An empty value is skipped silently; readWatch would reject it and cause a warning.
    if (value.empty()) continue;
    auto w = readWatch(value);
    if (!w) {
      logger().Warn().Printf(
          "[general.kubernetes] watch.{} = {} is ignored: a watch is <group>/<version>/<kind>, such as "
          "apps/v1/deployment, or v1/<kind> for the core group, such as v1/namespace",
          key, value);
      continue;
    }
    std::string text = w->String();
    // Splitting and rejoining gives back the same text, so a difference means the table translated
    // the value.
    if (text != value) {
      logger().Warn().Printf("[general.kubernetes] watch.{} = {} is read as {}; write watch.{} = {}", key, value, text,
                             key, text);
      continue;
    }
    std::string api = lowerASCII(w->APIVersion);
    // For "api/v1/thing" the API version is "api/v1" and the group "api".
    std::string group = api.substr(0, api.find('/'));
    if (group == "api" || group == "apis") {
      std::string advice = lowerASCII(value) == "apis/v1/deployment"
                               ? "write watch." + key + " = apps/v1/deployment"
                               : std::string("write it as <group>/<version>/<kind>, or v1/<kind> for the core group");
      logger().Warn().Printf(
          "[general.kubernetes] watch.{} = {} requests /apis/{}/, which serves nothing unless an API group is named "
          "{}; {}",
          key, value, api, group, advice);
    }
  }
}

}  // namespace quorvand::configuration
