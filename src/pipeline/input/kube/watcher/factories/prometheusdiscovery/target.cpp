/*
 * Checks a pod-selector scrape target, decides which pods it covers and builds the URLs to scrape.
 * Validate reports bad settings together, matches picks pods by namespace and labels, and portFor
 * gives the number that TargetURLs can take as its port. The functions keep no state and work only
 * on their arguments and the target's fields.
 */
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/httpx/url.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {

core::Result<void> Target::Validate() const {
  std::vector<core::Error> problems;
  if (Namespace.empty()) {
    problems.emplace_back(
        "`podNamespace` is required with `podSelector`: a label alone does not tell the operator's component from a "
        "pod anyone could label the same way");
  }
  if (Selectors.empty()) {
    problems.emplace_back("`podSelector` is empty");
  } else {
    // One empty selector is enough to refuse the target, since matches accepts a pod on any single
    // selector; the break keeps the message from repeating.
    for (const auto& s : Selectors) {
      if (s.Empty()) {
        problems.emplace_back("an empty `podSelector` would match every pod in the namespace");
        break;
      }
    }
  }
  if (Scheme.empty()) {
    problems.emplace_back("`scheme` is required with `podSelector` (http or https)");
  } else if (Scheme != "http" && Scheme != "https") {
    problems.emplace_back(fmt::format("`scheme` must be http or https, got {}", core::text::Quote(Scheme)));
  }
  if (Port == 0 && PortName.empty()) problems.emplace_back("`port` or `portName` is required with `podSelector`");
  if (problems.empty()) return core::Ok();
  // A lone problem is used as it is; several are joined, so the user sees them all in one pass.
  core::Error joined = problems.size() == 1 ? problems[0] : core::Error::Join(problems);
  return core::Fail(core::Error::Wrap(fmt::format("[input.prometheus::{}] {}", Name, joined.Message()), joined));
}

namespace {

// A port with no protocol counts as TCP, which is the Kubernetes default.
bool tcp(const client::PortInfo& p) { return p.Protocol.empty() || p.Protocol == "TCP"; }

}  // namespace

bool Target::matches(const client::PodInfo& pod) const {
  if (pod.Namespace != Namespace) return false;
  core::kubernetes::labels::LabelSet labels;
  if (pod.Metadata.Labels) labels.insert(pod.Metadata.Labels->begin(), pod.Metadata.Labels->end());
  return std::any_of(Selectors.begin(), Selectors.end(), [&](const auto& s) { return s.Matches(labels); });
}

// PortName takes precedence: with PortName "metrics" and Port 9100, a pod declaring only an
// unnamed 9100 gives false here, although portFor still returns 9100 for it.
bool Target::DeclaresPort(const client::PodInfo& pod) const {
  if (!PortName.empty())
    return std::any_of(pod.Ports.begin(), pod.Ports.end(), [&](const auto& p) { return p.Name == PortName && tcp(p); });
  if (Port > 0)
    return std::any_of(pod.Ports.begin(), pod.Ports.end(), [&](const auto& p) { return p.Port == Port && tcp(p); });
  return false;
}

std::string Target::DeclaredPort() const {
  if (PortName.empty()) return std::to_string(Port);
  if (Port <= 0) return core::text::Quote(PortName);
  return fmt::format("{} or {}", core::text::Quote(PortName), Port);
}

// Without a PortName match this falls back to Port, which is 0 when only PortName was configured.
int64_t Target::portFor(const client::PodInfo& pod) const {
  if (!PortName.empty()) {
    for (const auto& p : pod.Ports)
      if (p.Name == PortName && tcp(p)) return p.Port;
  }
  return Port;
}

std::vector<std::string> TargetURLs(const client::PodInfo& pod, int64_t port, const std::string& scheme,
                                    const std::string& path, bool hostNetwork) {
  std::vector<std::string> hosts;
  // Loopback reaches the pod only when both sides share the node's network, hence the two
  // conditions.
  if (pod.HostNetwork && hostNetwork) hosts = {"127.0.0.1", "::1"};
  hosts.push_back(pod.IP);
  std::vector<std::string> urls;
  for (const auto& h : hosts) {
    // A pod without an IP yet adds no URL, so the result can be empty.
    if (h.empty()) continue;
    core::httpx::URL u;
    u.scheme = scheme;
    // A colon marks an IPv6 address, which needs brackets before the port: "::1" with 9100 becomes
    // "[::1]:9100".
    u.host = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
    u.path = path.empty() || path[0] == '/' ? path : "/" + path;
    urls.push_back(u.String());
  }
  return urls;
}

bool Claimed(const client::PodInfo& pod) {
  const auto& conf = pod.GetConfiguration();
  auto own = conf.find("");
  if (own == conf.end()) return false;
  if (!own->second.Prometheus.empty()) return true;
  // Disabled must be both set and true; an explicit false claims nothing.
  return own->second.Disabled && *own->second.Disabled;
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
