// api::Config: the configuration every Kubernetes API client is built from,
// and api::Resource, one API resource as discovery describes it.
//
//   api::Config cfg;
//   cfg.ServerURL = "https://10.0.0.1:443";
//   cfg.BearerTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";
//   if (auto err = cfg.Validate()) return Fail(*err);
//   cfg.ApplyDefaults();
//
// A zero field means its default (ApplyDefaults fills them); negative sizes
// and durations are left as they are and refused by Validate. A Config is a
// plain value: clients copy it and never change their copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/httpx/options.h"

namespace quorvand::core::kubernetes::api {

class Cache;

// "kubernetes/api: response body exceeds Config.MaxResponseBytes"; returned
// wrapped as "<this> (limit N bytes)".
extern const Error ErrResponseTooLarge;

inline constexpr std::string_view kDefaultMetricsPrefix = "kubernetes_api";
inline constexpr int64_t kDefaultWatchQueueMaxBytes = 33554432;
inline constexpr int kDefaultListLimit = 500;
inline constexpr int kDefaultSmartWatchBufferSize = 4096;
inline constexpr Duration kDefaultWatchReconnectBackoffMin = std::chrono::milliseconds(100);
inline constexpr Duration kDefaultWatchReconnectBackoffMax = std::chrono::seconds(30);
inline constexpr Duration kDefaultWatchHealthyDuration = std::chrono::seconds(10);
inline constexpr Duration kDefaultDiscoveryTTL = std::chrono::minutes(5);

struct Config {
  std::string MetricsPrefix;
  std::string ServerURL;
  std::string BearerTokenPath;
  std::optional<std::string> BearerToken;  // present (even empty) wins over BearerTokenPath
  std::string UserAgent;
  Duration RequestTimeout{};
  int64_t WatchQueueMaxBytes = 0;
  int ListLimit = 0;
  int64_t MaxResponseBytes = 0;  // 0: unlimited (bounded by the HTTP client's 64 MiB)
  int SmartWatchBufferSize = 0;
  Duration WatchReconnectBackoffMin{};
  Duration WatchReconnectBackoffMax{};
  Duration WatchHealthyDuration{};
  bool WatchList = false;
  Duration DiscoveryTTL{};
  std::string DiscoveryDiskCacheDir;
  std::shared_ptr<api::Cache> Cache;
  Duration DefaultCacheTTL{};
  std::string ClusterName;
  httpx::TLSConfiguration TLS;
  std::string ImpersonateUser;
  std::vector<std::string> ImpersonateGroups;
  std::function<void(const httpx::RequestInfo&)> OnRequest;

  // The first failing check's fixed text, or nullopt when valid.
  std::optional<Error> Validate() const;
  // Replaces every zero field that has a default by its default.
  void ApplyDefaults();
};

// One API resource of a discovery document.
struct Resource {
  std::string Name;  // the plural ("pods", "pods/status" for a subresource)
  std::string SingularName;
  bool Namespaced = false;
  std::string Kind;
  std::vector<std::string> ShortNames;
  std::vector<std::string> Verbs;
  std::string Group;    // filled by discovery, not part of the JSON
  std::string Version;  // filled by discovery, not part of the JSON
};

}  // namespace quorvand::core::kubernetes::api
