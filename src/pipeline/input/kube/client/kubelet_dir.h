// Where the kubelet keeps a pod's container logs on the node:
// <root>/<namespace>_<name>_<uid>/<container>/<restart>.log.
//
//   std::string dir = client::KubeletPodLogDir(root, pod);   // root/ns_name_uid
//
// The uid is the pod's "kubernetes.io/config.hash" annotation for static
// pods. Any tenant can set that annotation on its own pod, so it is taken
// only when it is one plain path component (letters, digits and "-", at
// most 64 bytes) and the joined directory stays a direct child of root;
// otherwise the pod ID is used and a warning names the pod, at most once an
// hour per pod. Safe from any task.
#pragma once

#include <string>

#include "core/clock.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace quorvand::pipeline::input::kube::client {

// The uid part of the pod's log directory name (see above).
std::string KubeletPodUID(const PodInfo& pod, core::Clock& clock = core::RealClock());

// root joined with "<namespace>_<name>_<uid>".
std::string KubeletPodLogDir(const std::string& root, const PodInfo& pod, core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::input::kube::client
