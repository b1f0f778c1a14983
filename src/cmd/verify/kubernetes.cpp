// Block 7, Kubernetes configuration: the API server and this node (whose
// container runtime tells the later runtime blocks what to check), the pod
// and container cgroups the statistics input finds, the kubelet's pod
// volumes and the cgroup memory accounting.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "cmd/verify/report.h"
#include "cmd/verify/runtimes.h"
#include "configuration/configuration.h"
#include "core/kubernetes/api/client.h"
#include "core/readfile.h"
#include "core/syserr.h"
#include "internal/version/version.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/system/cgroup/cgroup.h"

namespace quorvand::cmd::verify {
namespace {

// Used on the content of kernel files, which end in a newline: "1\n" becomes "1". Text made up
// only of blanks becomes empty.
std::string trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The pod and container cgroups are read only when the statistics input
// reads cgroups.
bool cgroupStatisticsOn(const configuration::Configuration& conf) {
  // DisabledCgroup is optional, and both an unset value and true mean off. Only an explicit false
  // turns the cgroup checks on.
  return conf.InputSystem && conf.InputSystem->DisabledCgroup && !*conf.InputSystem->DisabledCgroup;
}

// A walk of the cgroup tree with one of [general.kubernetes]'s filters:
// "  + <label>: OK" with "<what> = N", or FAILED with the filter.
void kubernetesCgroupCheck(verifyReport& r, const char* label, const char* what, const configuration::Regex& filter,
                           bool logMatches) {
  // InputSystem is dereferenced without a check, so callers must first ask cgroupStatisticsOn. An
  // empty result differs from zero: it ends the check here, while zero goes on to the FAILED text
  // below.
  auto n = cgroupCheckCount(r, label, r.conf->InputSystem->PathCgroups, filter, logMatches);
  if (!n) return;
  if (*n > 0) {
    r.out("  + {}: OK\n", label);
    r.out("    {} = {}\n", what, *n);
  } else {
    r.out("  x {}: FAILED\n", label);
    r.out("    {} = {} (with cgroup filter = {})\n", what, *n, cgroupFilterText(filter));
  }
}

}  // namespace

// Returns the runtime text in lower case, version included, for the later runtime blocks. The
// result is empty when this is not a Kubernetes setup or the API gave no runtime. The API check
// comes first because the runtime verdict at the end needs its answer, but a failed API does not
// stop the local checks in between.
std::string verifyReport::verifyKubernetesConfiguration() {
  if (!conf->GeneralKubernetes || !onKubernetes(*conf)) return "";
  out(" \n");
  out("  Kubernetes configuration:\n");
  const std::string runtime = lowerASCII(verifyKubernetesAPI());
  verifyKubernetesPodCgroups();
  verifyKubernetesContainerCgroups();
  verifyKubernetesVolumeRootDir();
  verifyCgroupMemoryConfiguration();
  bool known = false;
  for (const char* name : {"cri-o", "docker", "containerd"}) {
    if (runtime.starts_with(name)) {
      out("  + runtime: OK\n");
      out("    {}\n", name);
      known = true;
      break;
    }
  }
  // A failed API call leaves the text empty and ends here too, so the report then shows both the
  // api and the runtime line as FAILED.
  if (!known) {
    out("  x runtime: FAILED\n");
    out("    unsupported runtime {}\n", runtime);
  }
  return runtime;
}

// Reads this node's own object, which tests the address, the token and the certificate in one
// request. Returns containerRuntimeVersion as the node gives it, or an empty text on failure.
std::string verifyReport::verifyKubernetesAPI() {
  namespace api = core::kubernetes::api;
  const auto& kc = *conf->GeneralKubernetes;
  api::Config ac;
  ac.MetricsPrefix = std::string(conf->environment());
  ac.ServerURL = kc.ServiceURL;
  ac.BearerTokenPath = kc.TokenPath;
  ac.TLS.CAPath = kc.CertPath;
  ac.RequestTimeout = kc.Timeout;
  ac.ListLimit = static_cast<int>(kc.ListLimit);
  ac.SmartWatchBufferSize = static_cast<int>(kc.SmartWatchBufferSize);
  ac.UserAgent = internal::version::UserAgent();
  auto client = api::NewInClusterClient(std::move(ac));
  if (!client) {
    out("  x api: FAILED\n");
    out("    failed to create kube api client (err = {})\n", errForReport(client.error()));
    return "";
  }
  auto node = pipeline::input::kube::client::http::NewListNode(*client)->GetNodeByName(kc.NodeName);
  if (!node) {
    out("  x api: FAILED\n");
    out("    failed to connect (err = {})\n", errForReport(node.error()));
    return "";
  }
  // The client and the labels are stored only after the node has answered. Until then nodeLabels
  // stays unset, which the file inputs report as labels not known, as opposed to labels that do
  // not match.
  kubeClient = *client;
  nodeLabels = core::kubernetes::labels::LabelSet(node->Metadata.Labels.begin(), node->Metadata.Labels.end());
  out("  + api: OK\n");
  const auto& info = node->Status.NodeInfo;
  const auto it = info.find("containerRuntimeVersion");
  // A node without this entry still counts as a working API. The caller then reports the runtime
  // as unsupported.
  return it == info.end() ? std::string() : it->second;
}

void verifyReport::verifyKubernetesPodCgroups() {
  if (cgroupStatisticsOn(*conf))
    kubernetesCgroupCheck(*this, "pod cgroup", "pods", conf->GeneralKubernetes->PodsCgroupFilter, false);
}

void verifyReport::verifyKubernetesContainerCgroups() {
  if (cgroupStatisticsOn(*conf))
    kubernetesCgroupCheck(*this, "container cgroup", "containers", conf->GeneralKubernetes->ContainersCgroupFilter,
                          true);
}

// Runs only when application logs are read, and needs GeneralKubernetes to be set, which
// verifyKubernetesConfiguration checks beforehand.
void verifyReport::verifyKubernetesVolumeRootDir() {
  const auto& logs = conf->InputApplicationLogs;
  if (!logs || logs->Disabled) return;
  const std::string& root = conf->GeneralKubernetes->VolumesRootDir;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    out("  x volumes root: FAILED\n");
    out("    failed to access {} (error = {})\n", root, core::SysError("stat", root, errno).Message());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out("  x volumes root: FAILED\n");
    out("    folder not a dir {}\n", root);
    return;
  }
  // With the root /var/lib/kubelet this looks for /var/lib/kubelet/pods/<pod>/volumes/<entry>. A
  // single match is enough, while a root that exists but shows no volumes is a failure.
  auto volumes = globPaths(root + "/pods/*/volumes/*");
  if (!volumes) {
    out("  x volumes root: FAILED\n");
    out("    failed to find any volumes under {} (error = {})\n", root, volumes.error().Message());
  } else if (volumes->empty()) {
    out("  x volumes root: FAILED\n");
    out("    failed to find any volumes under {}\n", root);
  } else {
    out("  + volumes root: OK\n");
  }
}

void verifyReport::verifyCgroupMemoryConfiguration() {
  const auto& sys = conf->InputSystem;
  // memory.use_hierarchy belongs to version 1. On version 2 the file does not exist, so reading it
  // would report a false failure.
  if (!sys || pipeline::input::system::cgroup::isCgroupV2(sys->PathCgroups)) return;
  auto content = core::ReadFile(sys->PathCgroups + "/memory/memory.use_hierarchy");
  if (!content) {
    out("  x cgroup (memory.use_hierarchy): FAILED\n");
    out("    failed to read content of memory.use_hierarchy. {}\n", content.error().Message());
    return;
  }
  const std::string value = trimBlanks(*content);
  // With 1, the memory of child groups is charged to their parents as well. With another value, a
  // parent's figure leaves its children out.
  if (value == "1") {
    out("  + cgroup (memory.use_hierarchy): OK\n");
    out("    memory.use_hierarchy is set to {}\n", value);
  } else {
    out("  x cgroup (memory.use_hierarchy): FAILED\n");
    out("    memory.use_hierarchy is set to {}, 1 expected to show correct stats for the memory usage\n", value);
  }
}

}  // namespace quorvand::cmd::verify
