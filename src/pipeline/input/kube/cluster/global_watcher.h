// The cluster-wide address-to-name resolver: follows every pod, service and
// node of the cluster and keeps the socket table's resolver
// (netsockettable::IPResolver) naming their addresses.
//
//   auto w = cluster::NewGlobalWatcher(client, resolver, 10min);
//   w->monitor();            // three streams, one task each; returns at once
//   ...
//   (void)w->Close();        // closes the streams and joins the tasks
//
// Names: "Pod: web-0 (shop)", "Service (ClusterIP): web (shop)",
// "Service (LoadBalancerIP): …", "Service (ExternalIP): …",
// "Service (Ingress - <hostname>): …", "Node: n1 (InternalIP)". ADDED and
// MODIFIED store, DELETED removes the entry only while it still holds the
// deleted object's name, so an address a newer object has taken keeps that
// object's name. Pods with host networking, and Hostname node addresses,
// are left out. Only unfinished pods are listed and watched
// (kUnfinishedPods): a pod that finishes (Succeeded, Failed) leaves the
// watch as DELETED, which removes its entry. Relists store and overwrite,
// never remove.
//
// monitor and Close are called once each, in that order, from any task;
// the resolver is written from the three tasks at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/input/kube/cluster/support.h"

namespace quorvand::pipeline::input::system::netsockettable {
class IPResolver;
}

namespace quorvand::pipeline::input::kube::cluster {

// The pods' field selector: those that have not finished.
inline constexpr std::string_view kUnfinishedPods = "status.phase!=Succeeded,status.phase!=Failed";

class globalWatcher final : public Closer {
 public:
  globalWatcher(std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
                std::shared_ptr<system::netsockettable::IPResolver> ipResolver, core::Duration relistInterval,
                core::Clock& clock);
  ~globalWatcher() override;

  // Creates the "pods", "services" and "nodes" streams and starts one task
  // per stream.
  void monitor();
  // Closes every stream and waits for the tasks; never fails.
  core::Result<void> Close() override;

  // The updates of one raw watch event, as the streams apply them (a
  // decoding failure is the error).
  core::Result<void> updatePod(std::string_view event);
  core::Result<void> updateService(std::string_view event);
  core::Result<void> updateNode(std::string_view event);

 private:
  std::shared_ptr<core::kubernetes::api::ReadClient> kClient_;
  std::shared_ptr<system::netsockettable::IPResolver> ipResolver_;
  core::Duration relistInterval_;
  core::Clock& clock_;
  std::map<std::string, std::shared_ptr<client::WatchStream>> streams_;
  std::vector<std::jthread> tasks_;
};

std::shared_ptr<globalWatcher> NewGlobalWatcher(std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
                                                std::shared_ptr<system::netsockettable::IPResolver> ipResolver,
                                                core::Duration relistInterval, core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::input::kube::cluster
