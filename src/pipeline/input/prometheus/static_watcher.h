// The static target watcher: one configured Prometheus target kept as one
// scrape pipeline per concrete URL.
//
// A target names its endpoints as a list of URLs (the first one that
// answers is scraped, for the life of the watcher), as the endpoints of a
// Kubernetes service's EndpointSlices (one scrape per address) or as the
// service's cluster address (one scrape). The watcher validates the
// description, builds one HTTP client for the target (headers, timeout,
// TLS, refused redirects, a bearer token read from a file at most once a
// minute) and runs one monitoring task that, every interval, resolves the
// target and keeps exactly one pipeline "prometheus-<url>" per URL. An
// endpoint answers when the client accepts its answer within its time-out;
// the check reads no more of the body than a scrape would take (64 MiB)
// and drops the connection past that.
//
//   auto w = NewStaticWatcher(config);       // fails on configuration faults
//   ...
//   (*w)->Close();                           // closes every scrape pipeline
//
// Kubernetes look-ups come through the narrow KubeClient interface below;
// the Kubernetes API client implements it. Close may be called from any
// task, once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "pipeline/builder.h"
#include "pipeline/contracts.h"
#include "pipeline/input/prometheus/quorvand_metrics.h"
#include "pipeline/metrics_routing.h"

namespace quorvand::pipeline::input::prometheus {

// The addresses of a service's EndpointSlices for one port, each "host:port"
// (IPv6 hosts in brackets); empty when nothing matches or the look-up
// failed. An empty namespace searches every namespace.
class ListEndpoint {
 public:
  virtual ~ListEndpoint() = default;
  virtual std::vector<std::string> GetEndpoints(const std::string& service, const std::string& ns, int64_t port,
                                                const std::string& portName) = 0;
};

// A service's cluster address "host:port" for one port; empty when the
// service is not found, is headless or the look-up failed.
class ListService {
 public:
  virtual ~ListService() = default;
  virtual std::string GetService(const std::string& service, const std::string& ns, int64_t port,
                                 const std::string& portName) = 0;
};

// The Kubernetes read client as the watcher needs it.
class KubeClient : public ListEndpoint, public ListService {};

struct Discovery {
  std::vector<std::string> Endpoints;
  std::string EndpointSlice;  // "<name>" or "<name>.<namespace>"
  std::string Service;
  std::string PortName;
  int64_t PortNumber = 0;
  std::string Scheme;
  std::string Path;
};

struct StaticWatcherConfig {
  std::string Name;
  std::string TokenPath;
  std::string CertPath;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  bool Insecure = false;
  std::string CAName;
  core::Duration Timeout{0};
  std::string UserAgent;
  Discovery Disc;
  EventAnnotations Annotations;
  // Must be positive.
  core::Duration Interval{0};
  std::shared_ptr<EventFields> Fields;
  bool WithHelp = false;
  std::shared_ptr<KubeClient> Kube;  // null outside Kubernetes
  // Holds the pipes and the output of the scrape pipelines.
  PipelineBuilder Builder;
  NamedPatterns Whitelist;
  NamedPatterns Blacklist;
  NamedPatterns SkipZeroCounters;
  MetricsRouting Routing;
  bool ReportUnreachable = false;
  bool RefuseRedirect = false;
  // Drives the refresh interval and the token file's time-to-live.
  core::Clock* Clock = &core::RealClock();
};

// Checks and normalizes a target description (see the messages in the
// implementation); warnings go to `log`.
core::Result<Discovery> normalizeDiscovery(const std::string& name, const core::log::Logger& log, Discovery disc);
// "<name>.<namespace>" split at the first "."; no "." gives an empty namespace.
std::pair<std::string, std::string> splitServiceRef(std::string_view ref);
// Every address of every network interface, unspecified ones skipped;
// IPv4 (IPv4-mapped included) dotted, others in brackets.
core::Result<std::vector<std::string>> GetAllIpAddresses();

// The running watcher, or the configuration fault.
core::Result<std::shared_ptr<Pipeline>> NewStaticWatcher(StaticWatcherConfig config);

namespace detail {
// Test hook: the local addresses GetAllIpAddresses answers (and so the
// empty-host resolution tries); null restores the interfaces' own.
void SetLocalAddressesForTest(std::function<core::Result<std::vector<std::string>>()> fn);
}  // namespace detail

}  // namespace quorvand::pipeline::input::prometheus
