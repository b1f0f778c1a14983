// A Prometheus pod-selector target: the pods of one namespace found by label
// selectors, scraped on a declared port with one scrape configuration. The
// Kubernetes Prometheus-discovery factory builds on it; the instance's
// Prometheus set-up makes it from an [input.prometheus::<name>] section.
//
// A plain value type; Validate is pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/kubernetes/labels/labels.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/prometheus/static_watcher.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {

struct Target {
  std::string Name;
  std::string Namespace;
  std::vector<core::kubernetes::labels::Selector> Selectors;
  int64_t Port = 0;
  std::string PortName;
  std::string Scheme;
  std::string Path;
  bool PortDeclared = false;
  prometheus::StaticWatcherConfig Scrape;
  // Scraped while no matching pod runs on the node; may be empty.
  std::vector<std::string> Fallback;

  // None, or one error "[input.prometheus::<name>] ..." naming every
  // problem found, one per line.
  core::Result<void> Validate() const;

  // The pod is in Namespace and any one selector holds for its labels.
  bool matches(const client::PodInfo& pod) const;
  // The pod declares the port (by PortName, else by Port) over TCP.
  bool DeclaresPort(const client::PodInfo& pod) const;
  // The port for messages: 9100, "metrics" or "metrics" or 9100.
  std::string DeclaredPort() const;
  // The number of the pod's first TCP port named PortName, else Port.
  int64_t portFor(const client::PodInfo& pod) const;
};

// The pod's scrape URLs: its IP, or on a host-network pod scraped by an
// instance on the host network 127.0.0.1, [::1] and its IP, in that order.
std::vector<std::string> TargetURLs(const client::PodInfo& pod, int64_t port, const std::string& scheme,
                                    const std::string& path, bool hostNetwork);

// The pod's own annotations claim its scrapes: they declare Prometheus
// endpoints, or switch the pod's collection off.
bool Claimed(const client::PodInfo& pod);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
