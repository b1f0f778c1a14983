/*
 * Keeps one deadline per resource key and treats streamed lists as off until it passes. Both
 * methods build the key and read the clock before taking the mutex, so the lock covers just the
 * map work. The free functions put a null check in front of the same two methods.
 */
#include "core/kubernetes/api/watch_list_support.h"

#include <algorithm>

namespace quorvand::core::kubernetes::api {

std::string watchListKey(std::string_view apiVersion, std::string_view kind) {
  std::string key;
  key.reserve(apiVersion.size() + kind.size() + 1);
  key.append(apiVersion).append("/").append(kind);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

bool watchListSupport::enabled(std::string_view apiVersion, std::string_view kind) {
  std::string key = watchListKey(apiVersion, kind);
  SteadyTime now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = avoidUntil_.find(key);
  if (it == avoidUntil_.end()) return true;
  // The deadline itself counts as expired: a one-minute hold-off set at t blocks while now is
  // below t + 1 min.
  if (now < it->second) return false;
  avoidUntil_.erase(it);
  return true;
}

void watchListSupport::avoid(std::string_view apiVersion, std::string_view kind, Duration d) {
  std::string key = watchListKey(apiVersion, kind);
  SteadyTime until = SteadyAfter(clock_.Steady(), d);
  std::lock_guard lock(mu_);
  auto [it, inserted] = avoidUntil_.try_emplace(key, until);
  if (!inserted && until > it->second) it->second = until;
}

bool watchListEnabled(watchListSupport* s, std::string_view apiVersion, std::string_view kind) {
  return s != nullptr && s->enabled(apiVersion, kind);
}

void watchListAvoid(watchListSupport* s, std::string_view apiVersion, std::string_view kind, Duration d) {
  if (s != nullptr) s->avoid(apiVersion, kind, d);
}

}  // namespace quorvand::core::kubernetes::api
