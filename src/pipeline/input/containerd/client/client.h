// The containerd client contract and what it answers: the process id, root
// file system and cgroup paths of one container of a containerd node, as
// runc's state file keeps them.
//
//   auto c = containerd::client::disk::NewClient("/run/containerd/runc", "k8s.io");
//   if (c->RootExists()) {
//     auto info = c->GetContainer(id);   // <root>/runc/<namespace>/<id>/state.json
//     if (info) use(info->Pid, info->Config.Rootfs, info->CGroupPaths);
//   }
//
// Built by the Kubernetes backend and the verify command. Implementations
// are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::input::containerd::client {

// One container as runc's state file describes it.
struct ContainerInfo {
  int64_t Pid = 0;  // "init_process_pid"
  struct {
    std::string Rootfs;  // "config"."rootfs"
  } Config;
  std::map<std::string, std::string> CGroupPaths;  // "cgroup_paths"
};

class Client {
 public:
  virtual ~Client() = default;
  // The container of that id. Failure: the read's error unchanged (a
  // missing state file gives a not-exist error), or the decoding's.
  virtual core::Result<ContainerInfo> GetContainer(std::string_view id) = 0;
  // Whether the namespace's state folder can be read with a status call.
  virtual bool RootExists() = 0;
};

// ---- Internals, exposed for tests and fuzzing -------------------------------

// Decodes a state file into out: members matched without regard to case,
// unknown ones ignored, null as absent. Fails with the JSON error or
// "json: cannot unmarshal <kind> into the member <name> of type <type>",
// leaving in out what was decoded.
core::Result<void> decodeState(std::string_view text, ContainerInfo& out);

}  // namespace quorvand::pipeline::input::containerd::client
