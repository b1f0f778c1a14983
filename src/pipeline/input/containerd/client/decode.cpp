/*
 * Turns the JSON text of a state file into a ContainerInfo, member by member. A parse error or a
 * top level that is not an object ends the work at once; after that, a bad member does not stop
 * the later ones from being read.
 */
#include <nlohmann/json.hpp>

#include <optional>

#include "core/jsonx/member.h"
#include "core/jsonx/parse.h"
#include "pipeline/input/containerd/client/client.h"

namespace quorvand::pipeline::input::containerd::client {

core::Result<void> decodeState(std::string_view text, ContainerInfo& out) {
  auto parsed = core::jsonx::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  // A bare null succeeds and leaves out untouched.
  if (doc.is_null()) return core::Ok();
  if (!doc.is_object()) return core::Fail(core::jsonx::Mismatch(doc, "(file)", "object"));
  std::optional<core::Error> first;
  // Keeps the earliest failure, so a bad init_process_pid is the one reported even when
  // cgroup_paths is bad too.
  auto keep = [&first](core::Result<void> r) {
    if (!r && !first) first = r.error();
  };
  keep(core::jsonx::ReadInt64(doc, "init_process_pid", out.Pid));
  auto config = core::jsonx::ReadObject(doc, "config");
  if (!config) {
    keep(core::Fail(config.error()));
  } else if (*config != nullptr) {
    keep(core::jsonx::ReadString(**config, "rootfs", out.Config.Rootfs));
  }
  keep(core::jsonx::ReadStringMap(doc, "cgroup_paths", out.CGroupPaths));
  if (first) return core::Fail(*first);
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::containerd::client
