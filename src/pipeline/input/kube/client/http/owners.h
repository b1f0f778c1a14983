// Owners of pods: the cache of owners already read (KnownOwners) and the
// ownership gates that decide which owner kinds the agent may read.
//
//   auto owners = std::make_shared<http::KnownOwners>();   // one per watcher source run
//   auto gate = http::NewClusterRoleProtectedKubernetesAPIGate(client, "quorvand-owners", 5min, "kubernetes");
//   if (gate->ShouldResolve(ctx, "apps/v1", "ReplicaSet")) { /* read it */ }
//
// The pods stream walks every pod's owner references through a gate and
// tells the cache where each listing of pods starts and ends; owners that
// were neither read nor recalled during a complete listing are forgotten
// at its end. Both are safe to share between tasks: KnownOwners and the
// ClusterRole gate lock themselves, the other gates hold no state.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::pipeline::input::kube::client::http {

// One owner object: its namespace, API group (empty for the core group),
// kind as written in the reference, name and UID.
struct ownerKey {
  std::string ns;
  std::string group;
  std::string kind;
  std::string name;
  std::string uid;
  auto operator<=>(const ownerKey&) const = default;
};

// Owners read while converting pods, kept so that a pod whose owner cannot
// be read any more (deleted, or its name reused) keeps its metadata.
class KnownOwners {
 public:
  struct Recalled {
    std::shared_ptr<const client::ObjectMetadata> metadata;
    std::vector<ownerKey> above;  // the owners above it
  };

  // A listing of pods begins.
  void ListStarted();
  // The listing ended: entries neither remembered nor recalled since it
  // began are dropped.
  void ListComplete();
  // Stores the owner's metadata and the keys of the owners above it;
  // ignored when the key has no UID.
  void remember(const ownerKey& key, std::shared_ptr<const client::ObjectMetadata> metadata,
                std::vector<ownerKey> above);
  // The entry of key (never one without a UID); a hit marks it and the
  // entries above it as seen in the current listing.
  std::optional<Recalled> recall(const ownerKey& key);
  // Entries held now (tests).
  size_t size() const;

 private:
  struct knownOwner {
    std::shared_ptr<const client::ObjectMetadata> metadata;
    std::vector<ownerKey> above;
    uint64_t epoch = 0;
  };
  mutable std::mutex mu_;  // guards owners_ and epoch_
  std::map<ownerKey, knownOwner> owners_;
  uint64_t epoch_ = 0;
};

// Decides whether owners of a kind may be read.
class KubernetesAPIGate {
 public:
  virtual ~KubernetesAPIGate() = default;
  virtual bool ShouldResolve(const core::Context& ctx, std::string_view apiVersion, std::string_view kind) = 0;
};

// Every kind may be read.
std::shared_ptr<KubernetesAPIGate> NewAllAllowedOwnershipGate();

// The kinds named by the values of entries ("apps/v1/ReplicaSet", compared
// without regard to case); the keys are ignored.
std::shared_ptr<KubernetesAPIGate> NewUserDefinedKubernetesAPIGate(const std::map<std::string, std::string>& entries);

// The kinds on which the ClusterRole clusterRole grants "get", read through
// client at most once per refreshEvery (on demand, timed on clock); every
// kind is blocked until the first successful read. Counts its refreshes,
// allowed and blocked answers under metric names that begin with
// environmentType.
std::shared_ptr<KubernetesAPIGate> NewClusterRoleProtectedKubernetesAPIGate(
    std::shared_ptr<core::kubernetes::api::Client> client, std::string clusterRole, core::Duration refreshEvery,
    std::string environmentType, core::Clock& clock = core::RealClock());

// The API group of an API version: the part before "/", empty for "v1".
std::string apiGroupOf(std::string_view apiVersion);

}  // namespace quorvand::pipeline::input::kube::client::http
