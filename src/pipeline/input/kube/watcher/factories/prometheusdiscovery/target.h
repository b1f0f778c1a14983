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

  // None, or one error "[input.prometheus::<name>] ..." naming every
  // problem found, one per line.
  core::Result<void> Validate() const;
};

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
