/*
 * Checks a Config and fills in its defaults. The two steps are independent, but their order
 * changes the outcome: before ApplyDefaults a zero field is accepted as "use the default",
 * afterwards the default itself is checked.
 */
#include "core/kubernetes/api/config.h"

namespace quorvand::core::kubernetes::api {

const Error ErrResponseTooLarge = Error::Sentinel("kubernetes/api: response body exceeds Config.MaxResponseBytes");

// Checks run in a fixed order and the first failure is returned, so a Config with several faults
// reports one. A present but empty BearerToken counts as a credential.
std::optional<Error> Config::Validate() const {
  if (!BearerToken && BearerTokenPath.empty() && TLS.ClientCertPath.empty() && TLS.ClientCertBytes.empty())
    return Error(
        "kubernetes/api: at least one of Config.BearerToken, Config.BearerTokenPath, Config.TLS.ClientCertPath, or "
        "Config.TLS.ClientCertBytes is required");
  if (MaxResponseBytes < 0) return Error("kubernetes/api: Config.MaxResponseBytes must be >= 0 (0 means unlimited)");
  if (WatchQueueMaxBytes < 0)
    return Error("kubernetes/api: Config.WatchQueueMaxBytes must be >= 0 (0 means the default)");
  if (WatchReconnectBackoffMin < Duration::zero() || WatchReconnectBackoffMax < Duration::zero() ||
      WatchHealthyDuration < Duration::zero())
    return Error(
        "kubernetes/api: Config.WatchReconnectBackoffMin, WatchReconnectBackoffMax and WatchHealthyDuration must be "
        ">= 0 (0 means the default)");
  // Compared only when both bounds are set; a minimum of 1 min with the maximum at zero passes
  // here, but fails once the default of 30 s is filled in.
  if (WatchReconnectBackoffMin > Duration::zero() && WatchReconnectBackoffMax > Duration::zero() &&
      WatchReconnectBackoffMax < WatchReconnectBackoffMin)
    return Error("kubernetes/api: Config.WatchReconnectBackoffMin must be <= Config.WatchReconnectBackoffMax");
  return std::nullopt;
}

// Tests for exactly zero, so negative values survive for Validate to see.
void Config::ApplyDefaults() {
  if (MetricsPrefix.empty()) MetricsPrefix = kDefaultMetricsPrefix;
  if (WatchQueueMaxBytes == 0) WatchQueueMaxBytes = kDefaultWatchQueueMaxBytes;
  if (ListLimit == 0) ListLimit = kDefaultListLimit;
  if (SmartWatchBufferSize == 0) SmartWatchBufferSize = kDefaultSmartWatchBufferSize;
  if (WatchReconnectBackoffMin == Duration::zero()) WatchReconnectBackoffMin = kDefaultWatchReconnectBackoffMin;
  if (WatchReconnectBackoffMax == Duration::zero()) WatchReconnectBackoffMax = kDefaultWatchReconnectBackoffMax;
  if (WatchHealthyDuration == Duration::zero()) WatchHealthyDuration = kDefaultWatchHealthyDuration;
  if (DiscoveryTTL == Duration::zero()) DiscoveryTTL = kDefaultDiscoveryTTL;
}

}  // namespace quorvand::core::kubernetes::api
