// Checks and trims what a rootless Podman engine reports before anything
// uses it. Such an engine runs as an ordinary user, who could make it
// report another user's process, the host's addresses, labels that
// overwrite the agent's own fields, or metadata large enough to hurt the
// agent.
//
//   endpoints::Vetter v{.CgroupOf = cgroupOf, .NetNSOf = netNSOf};
//   if (auto r = v.Vet(endpoint, *info); !r) reject(info, r.error());
//   if (auto r = v.Confirm(uid, pid); !r) return;       // do not enter the process
//   int owner = endpoints::SliceOwner("/user.slice/user-1000.slice/x");  // 1000
//
// Vet changes the record it is given and the definition its
// GetConfiguration returns; call it before the record is shared. The
// vetter holds no state of its own: it is as safe to share as its two
// functions are. Log lines (debug) go to the component logger
// "quorvand/pipeline/input/docker".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"

namespace quorvand::pipeline::input::docker::endpoints {

// The most bytes of one string value a rootless engine may report.
inline constexpr size_t kMaxValueBytes = 1024;
// The most bytes of one list field, and of one scope's user fields.
inline constexpr size_t kMaxListBytes = 4096;

struct Vetter {
  // The cgroup path of a host process, as seen below the proc path.
  std::function<core::Result<std::string>(int pid)> CgroupOf;
  // A text equal for two processes exactly when they share a network
  // namespace.
  std::function<core::Result<std::string>(int pid)> NetNSOf;

  // Checks and trims one record the endpoint reported (nothing for the
  // primary endpoint). Fails, rejecting the whole record, with "rootless
  // podman of uid <uid> reported "<id>", which is not a container id" or
  // "rootless podman of uid <uid> reported container <id> with a <field>
  // of <n> bytes, past the 1024 quorvand takes". Otherwise the record has
  // RootlessUID set, no mounts, its pid withheld unless the process lies in
  // the user's slice, its addresses withheld unless that process has a
  // network namespace of its own, and its definition rid of user fields
  // that would overwrite the record's own fields, of the switch that turns
  // the agent's own fields off, and of oversized values.
  core::Result<void> Vet(const Endpoint& e, client::ContainerInfo& c) const;
  // Confirms that process pid lies in uid's user slice and has a network
  // namespace of its own: "process <pid> is not in the slice of uid <uid>:
  // <cause>" or "process <pid> is not in a network namespace of its own".
  core::Result<void> Confirm(int uid, int pid) const;

  // ---- internals, exposed for tests ----
  core::Result<void> userSlice(int uid, int pid) const;
  bool ownNetwork(int pid) const;
};

// The uid whose user slice ("/user.slice/user-<uid>.slice/") the cgroup
// path lies in; 0 when none (also for uid 0 and numbers written with
// leading zeros).
int SliceOwner(std::string_view cgroupPath);

}  // namespace quorvand::pipeline::input::docker::endpoints
