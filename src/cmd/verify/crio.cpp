// Blocks 9 and 10, CRI-O and containerd configuration: the CRI-O API, the
// containerd runtime state the agent reads, and the kubelet's container log
// files that both runtimes write.
#include "cmd/verify/report.h"
#include "cmd/verify/runtimes.h"
#include "configuration/configuration.h"
#include "core/log/logger.h"
#include "pipeline/input/containerd/client/disk/client.h"
#include "pipeline/input/crio/client/http/client.h"

namespace quorvand::cmd::verify {
namespace {

constexpr std::string_view kDefaultContainerdRuntimePath = "/rootfs/run/containerd";
constexpr std::string_view kDefaultContainerdNamespace = "k8s.io";

// The blocks that only apply to one runtime say so when the node runs
// another.
bool otherRuntime(verifyReport& r, const std::string& runtime, std::string_view name) {
  if (runtime.empty() || runtime.starts_with(name)) return false;
  r.out("  - ignored: OK\n");
  r.out("    kubernetes uses other container runtime\n");
  return true;
}

// The kubelet's log files of CRI-O and containerd containers under
// criOPath (<pod folder>/<container>/<n>.log).
void verifyKubeletLogs(verifyReport& r, const std::string& criOPath, std::string_view noMatch,
                       std::string_view verified) {
  auto logs = globPaths(criOPath.empty() ? "*/*/*.log" : criOPath + "/*/*/*.log");
  if (!logs) {
    r.out("  x files: FAILED\n");
    r.out("    cannot access {}, err = {}\n", criOPath, logs.error().Message());
    r.out("    if you are using docker runtime, safe to ignore\n");
  } else if (logs->empty()) {
    r.out("  x files: FAILED\n");
    r.out("    could not find {} logs under {}\n", noMatch, criOPath);
    r.out("    if you are using docker runtime, safe to ignore\n");
  } else {
    commandLogger().Info().Printf("verified {} container files folder", verified);
    r.out("  + files: OK\n");
  }
}

}  // namespace

void verifyReport::verifyCRIOConfiguration(const std::string& runtime) {
  if (!conf->GeneralCRIO || !onKubernetes(*conf)) return;
  out(" \n");
  out("  CRI-O configuration:\n");
  if (otherRuntime(*this, runtime, "cri-o")) return;
  verifyCRIOClient();
  verifyCRIOContainerLogs();
}

void verifyReport::verifyCRIOClient() {
  const auto& c = *conf->GeneralCRIO;
  if (c.URL.empty()) return;
  auto client = pipeline::input::crio::client::http::NewClient(c.URL, c.Timeout);
  if (!client) {
    out("  x api: FAILED\n");
    out("    could not construct URL (err = {})\n", errForReport(client.error()));
    out("    if you are using docker runtime, safe to ignore\n");
    return;
  }
  if (auto info = (*client)->GetInfo(); !info) {
    out("  x api: FAILED\n");
    out("    could not connect (err = {})\n", errForReport(info.error()));
    out("    if you are using docker runtime, safe to ignore\n");
    return;
  }
  out("  + api: OK\n");
}

void verifyReport::verifyCRIOContainerLogs() {
  // Read whether or not the section is disabled: the CRI-O path is where
  // the kubelet keeps every container's logs.
  if (!conf->InputContainerFiles) return;
  verifyKubeletLogs(*this, conf->InputContainerFiles->CriOPath, "CRI-O", "cri-o");
}

void verifyReport::verifyContainerdConfiguration(const std::string& runtime) {
  if (!onKubernetes(*conf) || (conf->General && conf->General->Addon)) return;
  out(" \n");
  out("  Containerd configuration:\n");
  if (otherRuntime(*this, runtime, "containerd")) return;
  verifyContainerdClient();
  verifyContainerdContainerLogs();
}

void verifyReport::verifyContainerdClient() {
  const auto& c = conf->GeneralContainerd;
  std::string root = c ? c->RuntimePath : "";
  if (root.empty()) root = kDefaultContainerdRuntimePath;
  std::string ns = c ? c->Namespace : "";
  if (ns.empty()) ns = kDefaultContainerdNamespace;
  if (pipeline::input::containerd::client::disk::NewClient(root, ns)->RootExists()) {
    out("  + api: OK\n");
    return;
  }
  out("  x api: FAILED\n");
  out("    could not find containerd root under {} (namespace {})\n", root, ns);
}

void verifyReport::verifyContainerdContainerLogs() {
  const auto& files = conf->InputContainerFiles;
  if (!files || files->Disabled) return;
  verifyKubeletLogs(*this, files->CriOPath, "CRI-O/Containerd", "cri-o/containerd");
}

}  // namespace quorvand::cmd::verify
