/*
 * Remembers the metadata of owners between listings, and decides whether an owner of a given kind
 * may be looked up in the API. KnownOwners works in rounds: ListStarted opens one, remember and
 * recall stamp the entries they touch with it, and ListComplete drops those left unstamped. The
 * gates answer ShouldResolve by allowing everything, by a fixed set, or by the rules of a
 * ClusterRole. The last of these reloads the role through the API client when it is out of date
 * and counts its decisions in metrics.
 */
#include "pipeline/input/kube/client/http/owners.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "core/kubernetes/api/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/text.h"
#include "pipeline/input/kube/client/log.h"

namespace quorvand::pipeline::input::kube::client::http {

namespace api = core::kubernetes::api;

// Gives the part before the slash: "apps/v1" gives "apps". A version without a slash, such as
// "v1", belongs to the core group, whose name is the empty string.
std::string apiGroupOf(std::string_view apiVersion) {
  const size_t slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return {};
  return std::string(apiVersion.substr(0, slash));
}

void KnownOwners::ListStarted() {
  std::lock_guard lock(mu_);
  ++epoch_;
}

// Must follow a ListStarted. If an entry was stamped in round 4 and round 5 is complete, it goes
// unless it was remembered or recalled during round 5.
void KnownOwners::ListComplete() {
  std::lock_guard lock(mu_);
  std::erase_if(owners_, [&](const auto& entry) { return entry.second.epoch != epoch_; });
}

void KnownOwners::remember(const ownerKey& key, std::shared_ptr<const client::ObjectMetadata> metadata,
                           std::vector<ownerKey> above) {
  // Without a UID, an owner can't be told from a later one of the same name, so it is neither
  // stored nor found.
  if (key.uid.empty()) return;
  std::lock_guard lock(mu_);
  owners_.insert_or_assign(key, knownOwner{std::move(metadata), std::move(above), epoch_});
}

// A hit also counts as a use: it moves the entry into the current round, so an owner that is still
// asked for survives the next ListComplete.
std::optional<KnownOwners::Recalled> KnownOwners::recall(const ownerKey& key) {
  if (key.uid.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = owners_.find(key);
  if (it == owners_.end()) return std::nullopt;
  it->second.epoch = epoch_;
  // The owners directly above are kept alive too, though nobody asked for them by key. This goes
  // one level up, and those no longer in the map are skipped.
  for (const auto& up : it->second.above) {
    if (auto u = owners_.find(up); u != owners_.end()) u->second.epoch = epoch_;
  }
  return Recalled{it->second.metadata, it->second.above};
}

size_t KnownOwners::size() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

namespace {

class allAllowedKubernetesAPIGate final : public KubernetesAPIGate {
 public:
  bool ShouldResolve(const core::Context&, std::string_view, std::string_view) override { return true; }
};

// Allows the kinds in a fixed set of "apiVersion/kind" strings. Both the set and the question are
// lower-cased, so "apps/v1/ReplicaSet" matches whatever its case.
class userDefinedKubernetesAPIGate final : public KubernetesAPIGate {
 public:
  explicit userDefinedKubernetesAPIGate(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}

  bool ShouldResolve(const core::Context&, std::string_view apiVersion, std::string_view kind) override {
    return allowed_.contains(lowerText(apiVersion) + "/" + lowerText(kind));
  }

 private:
  const std::set<std::string> allowed_;
};

struct clusterRoleRule {
  std::vector<std::string> verbs, apiGroups, resources;
};

// The entries are lower-cased here but want is not, so the caller must pass it in lower case. An
// entry "*" grants everything, and an empty list grants nothing.
bool ruleGrants(const std::vector<std::string>& entries, std::string_view want, std::string_view other = "*") {
  for (const auto& e : entries) {
    const std::string l = lowerText(e);
    if (l == other || l == want) return true;
  }
  return false;
}

// Allows a look-up if the configured ClusterRole grants get on the owner's resource. The role is
// loaded on demand, by the first question and then by the first one asked after metadataTTL_ has
// passed.
class clusterRoleProtectedKubernetesAPIGate final : public KubernetesAPIGate {
 public:
  clusterRoleProtectedKubernetesAPIGate(std::shared_ptr<api::Client> client, std::string clusterRole,
                                        core::Duration metadataTTL, std::string environmentType, core::Clock& clock)
      : client_(std::move(client)),
        clusterRole_(std::move(clusterRole)),
        metadataTTL_(metadataTTL),
        environmentType_(std::move(environmentType)),
        clock_(clock),
        refreshed_(core::metrics::GetCounter(
            environmentType_ + "_cluster_role_api_gate_refreshed",
            "Successful refreshes of the ClusterRole-protected ownership API gate (the ClusterRole was fetched and "
            "parsed).")),
        refreshFailed_(core::metrics::GetCounter(
            environmentType_ + "_cluster_role_api_gate_refresh_failed",
            "Failed refreshes of the ClusterRole-protected ownership API gate (the ClusterRole could not be fetched "
            "or parsed); the previously-cached ClusterRole, if any, is still used.")) {}

  bool ShouldResolve(const core::Context& ctx, std::string_view apiVersion, std::string_view kind) override {
    auto& log = client::kubeLogger();
    bool due = false;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.Steady();
      if (!loadedAt_ || now - *loadedAt_ > metadataTTL_) {
        // Set under the lock and before the fetch, so one caller does the refresh while others go
        // on with the rules at hand.
        loadedAt_ = now;
        due = true;
      }
    }
    if (due) refresh(ctx);
    // Takes a share of the current rules under the lock, so they can be read without it while a
    // refresh puts a new list in place.
    std::shared_ptr<const std::vector<clusterRoleRule>> rules;
    {
      std::lock_guard lock(mu_);
      rules = rules_;
    }
    if (rules) {
      const std::string group = lowerText(apiGroupOf(apiVersion));
      // Roles name resources in the plural, such as "replicasets", so the kind has to be
      // translated before it is compared.
      const std::string resource = client_->Plural(ctx, apiVersion, kind).first;
      for (const auto& r : *rules) {
        // One rule must grant verb, group and resource together. A rule with get on deployments
        // and another with list on replicasets don't add up to get on replicasets.
        if (ruleGrants(r.verbs, "get") && ruleGrants(r.apiGroups, group) && ruleGrants(r.resources, lowerText(resource))) {
          counter("allowed", apiVersion, kind,
                  "Owner-reference resolution requests allowed by the ClusterRole-protected ownership API gate, "
                  "partitioned by apiVersion/kind: the configured ClusterRole grants get on this resource so the "
                  "owner lookup proceeds.")
              ->Increment();
          if (log.DebugEnabled()) log.Debug().Printf("allowed {} - {}", apiVersion, kind);
          return true;
        }
      }
    }
    // Reached when no rule matches and also when no role has been loaded yet, so the gate stays
    // closed until a first load succeeds.
    counter("blocked", apiVersion, kind,
            "Owner-reference resolution requests blocked by the ClusterRole-protected ownership API gate, "
            "partitioned by apiVersion/kind: the configured ClusterRole does not grant get on this resource so the "
            "owner lookup is skipped.")
        ->Increment();
    if (log.DebugEnabled()) log.Debug().Printf("blocked {} - {}", apiVersion, kind);
    return false;
  }

 private:
  core::metrics::Counter* counter(std::string_view what, std::string_view apiVersion, std::string_view kind,
                                  std::string_view help) const {
    return core::metrics::GetCounter(
        fmt::format("{}_cluster_role_api_gate_{}(api={}, kind={})", environmentType_, what, apiVersion, kind), help);
  }

  // Fetches and decodes the role outside the lock, then takes it to store the outcome. After a
  // failure the old rules stay in use, and the next attempt waits until metadataTTL_ has passed
  // again.
  void refresh(const core::Context& ctx) {
    auto& log = client::kubeLogger();
    if (log.DebugEnabled()) log.Debug().Printf("loading clusterrole {}", clusterRole_);
    nlohmann::json doc;
    auto got = client_->GetItem(ctx,
                                {.Kind = "ClusterRole",
                                 .APIVersion = "rbac.authorization.k8s.io/v1",
                                 .Name = clusterRole_,
                                 .CacheTTL = core::Duration(-1)},
                                doc);
    core::Result<std::vector<clusterRoleRule>> rules =
        got ? decodeRules(doc) : core::Result<std::vector<clusterRoleRule>>(core::Fail(got.error()));
    std::lock_guard lock(mu_);
    if (!rules) {
      refreshFailed_->Increment();
      // With older rules to fall back on, a failure is a debug message; with none, it is a
      // warning, since look-ups are then blocked.
      if (rules_) {
        if (log.DebugEnabled())
          log.Debug().Printf("failed to refresh cluster role {}. {}", clusterRole_, rules.error().Message());
      } else {
        log.Warn().Printf("failed to get cluster role {}. {}", clusterRole_, rules.error().Message());
      }
      return;
    }
    refreshed_->Increment();
    rules_ = std::make_shared<const std::vector<clusterRoleRule>>(std::move(*rules));
  }

  // A role without rules decodes to an empty list, which counts as a successful load that grants
  // nothing. A malformed rule fails the whole role, so rules are never replaced by a partial set.
  static core::Result<std::vector<clusterRoleRule>> decodeRules(const nlohmann::json& doc) {
    std::vector<clusterRoleRule> out;
    if (!doc.is_object()) return core::Fail("json: cannot unmarshal the cluster role: not an object");
    auto list = client::decode::member(doc, "rules", "", nlohmann::json::value_t::array);
    if (!list) return core::Fail(list.error());
    if (!*list) return out;
    for (const auto& item : **list) {
      clusterRoleRule r;
      // A null rule is kept as an empty one, which matches nothing.
      if (item.is_object()) {
        if (auto e = client::decode::textList(item, "verbs", "rules", r.verbs); !e) return core::Fail(e.error());
        if (auto e = client::decode::textList(item, "apiGroups", "rules", r.apiGroups); !e)
          return core::Fail(e.error());
        if (auto e = client::decode::textList(item, "resources", "rules", r.resources); !e)
          return core::Fail(e.error());
      } else if (!item.is_null()) {
        return core::Fail("json: cannot unmarshal the cluster role's rules: not an object");
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  const std::shared_ptr<api::Client> client_;
  const std::string clusterRole_;
  const core::Duration metadataTTL_;
  const std::string environmentType_;
  // Held by reference, so the clock must outlive the gate.
  core::Clock& clock_;
  core::metrics::Counter* const refreshed_;
  core::metrics::Counter* const refreshFailed_;
  std::mutex mu_;  // guards loadedAt_ and rules_
  // The time of the last attempt, successful or not; unset until the first question.
  std::optional<core::SteadyTime> loadedAt_;
  std::shared_ptr<const std::vector<clusterRoleRule>> rules_;
};

}  // namespace

std::shared_ptr<KubernetesAPIGate> NewAllAllowedOwnershipGate() {
  auto& log = client::kubeLogger();
  if (log.DebugEnabled()) log.Debug().Printf("using AllAllowedOwnershipGate");
  return std::make_shared<allAllowedKubernetesAPIGate>();
}

std::shared_ptr<KubernetesAPIGate> NewUserDefinedKubernetesAPIGate(const std::map<std::string, std::string>& entries) {
  auto& log = client::kubeLogger();
  if (log.DebugEnabled()) log.Debug().Printf("using UserDefinedKubernetesAPIGate");
  std::set<std::string> allowed;
  // Only the values of the map matter; its keys are ignored, and equal values merge.
  for (const auto& [key, value] : entries) allowed.insert(lowerText(value));
  return std::make_shared<userDefinedKubernetesAPIGate>(std::move(allowed));
}

// Makes no request itself; the role is first fetched when the gate is asked.
std::shared_ptr<KubernetesAPIGate> NewClusterRoleProtectedKubernetesAPIGate(std::shared_ptr<api::Client> client,
                                                                            std::string clusterRole,
                                                                            core::Duration refreshEvery,
                                                                            std::string environmentType,
                                                                            core::Clock& clock) {
  auto& log = client::kubeLogger();
  if (log.DebugEnabled()) log.Debug().Printf("using ClusterRoleProtectedKubernetesAPIGate");
  return std::make_shared<clusterRoleProtectedKubernetesAPIGate>(std::move(client), std::move(clusterRole),
                                                                 refreshEvery, std::move(environmentType), clock);
}

}  // namespace quorvand::pipeline::input::kube::client::http
