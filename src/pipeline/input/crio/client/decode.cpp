/*
 * Turns the bodies of CRI-O's answers into a filled ContainerInfo or a bare success, keeping no
 * state between calls. Both decoders parse the text first, then take null as well as an object,
 * and report other kinds of JSON as a mismatch of "(answer)".
 */
#include <nlohmann/json.hpp>

#include "core/jsonx/member.h"
#include "core/jsonx/parse.h"
#include "pipeline/input/crio/client/client.h"

namespace quorvand::pipeline::input::crio::client {

core::Result<void> decodeContainerInfo(std::string_view body, ContainerInfo& out) {
  auto parsed = core::jsonx::Parse(body);
  if (!parsed) return core::Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return core::Ok();
  if (!doc.is_object()) return core::Fail(core::jsonx::Mismatch(doc, "(answer)", "object"));
  // The braced list runs all nine reads, in order, before the loop tests the first result. With a
  // bad "pid", the members after it are therefore still read into out, and the error returned is
  // the first in list order.
  for (auto r : {core::jsonx::ReadString(doc, "name", out.Name), core::jsonx::ReadInt64(doc, "pid", out.Pid),
                 core::jsonx::ReadString(doc, "image", out.Image),
                 core::jsonx::ReadInt64(doc, "created_time", out.CreatedTime),
                 core::jsonx::ReadStringMap(doc, "labels", out.Labels),
                 core::jsonx::ReadStringMap(doc, "annotations", out.Annotations),
                 core::jsonx::ReadString(doc, "log_path", out.LogPath), core::jsonx::ReadString(doc, "root", out.Root),
                 core::jsonx::ReadString(doc, "ip_address", out.IP)}) {
    if (!r) return core::Fail(r.error());
  }
  return core::Ok();
}

core::Result<void> decodeInfo(std::string_view body) {
  auto parsed = core::jsonx::Parse(body);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) return core::Fail(core::jsonx::Mismatch(*parsed, "(answer)", "object"));
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::crio::client
