// diskDiscoveryStore: discovery answers shared between processes through
// files under an on-disk cache root (core/diskcache), one per API server
// and group/version: discovery/<16 hex digits of SHA-256 of the server
// URL>/<group_version>.json.gz. It never fails its caller: every problem is
// a miss on reading or a skipped write, logged. Holds no handle between
// calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/kubernetes/api/config.h"

namespace quorvand::core::kubernetes::api {

// The first 8 bytes of SHA-256 of the URL text, unchanged, in lowercase hex.
std::string hashServerURL(std::string_view serverURL);
// "discovery/<server>/<group/version with "/" as "_">.json.gz".
std::string discoveryRelPath(std::string_view serverHash, std::string_view groupVersion);

struct discoveryLoad {
  std::vector<Resource> resources;
  WallTime modTime{};
  bool hit = false;
};

class diskDiscoveryStore {
 public:
  diskDiscoveryStore(std::string dir, Duration ttl, Clock& clock = RealClock())
      : dir_(std::move(dir)), ttl_(ttl), clock_(clock) {}
  discoveryLoad load(std::string_view serverHash, std::string_view groupVersion) const;
  void store(std::string_view serverHash, std::string_view groupVersion, const std::vector<Resource>& resources) const;

 private:
  std::string dir_;
  Duration ttl_;
  Clock& clock_;
};

// The JSON document of an APIResourceList holding resources.
std::string encodeResourceList(const std::vector<Resource>& resources);

}  // namespace quorvand::core::kubernetes::api
