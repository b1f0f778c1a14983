/*
 * Keeps discovery results as files on disk so that later lookups, also from other processes, can
 * skip the HTTP fetch. store encodes the resources, and load reads them back through
 * decodeResourceList, the strict decoder also used for server answers, so the written format must
 * stay readable by it. Disk errors are not returned to the caller: load reports a miss and store
 * gives up after at most a warning.
 */
#include "core/kubernetes/api/discovery_store.h"

#include <nlohmann/json.hpp>

#include "core/diskcache/diskcache.h"
#include "core/hashx/hashx.h"
#include "core/jsonx/dump.h"
#include "core/kubernetes/api/discovery.h"
#include "core/log/logger.h"

namespace quorvand::core::kubernetes::api {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

}  // namespace

// Takes the first 8 bytes of the SHA-256 as 16 hex digits, two per byte: 0xAF becomes af. The
// digits name a directory, which separates the files of different servers.
std::string hashServerURL(std::string_view serverURL) {
  auto h = hashx::GetHashFunction("sha256")();
  (void)h->Write(serverURL);
  std::string sum = h->Sum().value_or(std::string(32, '\0'));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8 && i < sum.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(sum[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Replacing the slash keeps the group/version to one path element: apps/v1 ends in
// apps_v1.json.gz.
std::string discoveryRelPath(std::string_view serverHash, std::string_view groupVersion) {
  std::string gv(groupVersion);
  for (char& c : gv)
    if (c == '/') c = '_';
  return "discovery/" + std::string(serverHash) + "/" + gv + ".json.gz";
}

// Group and Version are not written because load derives them again from groupVersion. Empty lists
// are left out, which decodes back to empty lists.
std::string encodeResourceList(const std::vector<Resource>& resources) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : resources) {
    nlohmann::ordered_json o;
    o["name"] = r.Name;
    o["singularName"] = r.SingularName;
    o["namespaced"] = r.Namespaced;
    o["kind"] = r.Kind;
    if (!r.ShortNames.empty()) o["shortNames"] = r.ShortNames;
    if (!r.Verbs.empty()) o["verbs"] = r.Verbs;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["kind"] = "APIResourceList";
  doc["resources"] = std::move(list);
  return jsonx::Dump(doc);
}

discoveryLoad diskDiscoveryStore::load(std::string_view serverHash, std::string_view groupVersion) const {
  discoveryLoad out;
  std::string rel = discoveryRelPath(serverHash, groupVersion);
  auto root = diskcache::Root::Open(dir_, clock_);
  if (!root) {
    logger().Debug().Printf("discovery disk cache open {}: {}", dir_, root.error().Message());
    return out;
  }
  auto got = (*root)->ReadEntry(rel, ttl_);
  // Any status other than fresh is a plain miss, so the registry fetches anew.
  if (got.status != diskcache::ReadStatus::ReadFresh) return out;
  auto resources = decodeResourceList(got.body, groupVersion);
  if (!resources) {
    Error cause = Error::Wrap("decode discovery file: " + resources.error().Message(), resources.error());
    logger().Warn().Printf("discovery disk cache: unexpected payload at {} ({}); deleting", rel, cause.Message());
    // Removed so that the next lookup does not trip over the same payload; the result is a miss
    // even if the removal fails.
    if (auto r = (*root)->Remove(rel); !r)
      logger().Warn().Printf("discovery disk cache: cannot delete bad payload {}: {}", rel, r.error().Message());
    return out;
  }
  out.resources = std::move(*resources);
  out.modTime = got.modTime;
  out.hit = true;
  return out;
}

void diskDiscoveryStore::store(std::string_view serverHash, std::string_view groupVersion,
                               const std::vector<Resource>& resources) const {
  std::string rel = discoveryRelPath(serverHash, groupVersion);
  auto root = diskcache::Root::Open(dir_, clock_);
  if (!root) {
    // A root refused with ErrNoSentinel is skipped without a log line, while other open errors are
    // warned about.
    if (!Is(root.error(), diskcache::ErrNoSentinel))
      logger().Warn().Printf("discovery disk cache open {}: {}", dir_, root.error().Message());
    return;
  }
  if (auto r = (*root)->WriteEntry(rel, encodeResourceList(resources)); !r)
    logger().Warn().Printf("discovery disk cache write {}: {}", rel, r.error().Message());
}

}  // namespace quorvand::core::kubernetes::api
