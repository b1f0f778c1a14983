// The Podman engine's own description (its /libpod/info answer), read where
// the compatible /info leaves a value out.
#include <nlohmann/json.hpp>

#include "core/jsonx/member.h"
#include "core/jsonx/parse.h"
#include "environment/docker/docker.h"

namespace quorvand::environment::docker {

core::Result<std::string> podmanLogDriver(dclient::Client& client) {
  // The answer is a few KiB; a cap keeps an odd engine from filling memory.
  constexpr int64_t kLimit = 1 << 20;
  auto r = client.GetAPIRequest("", "/libpod/info", "");
  if (!r) return core::Fail(r.error());
  auto body = (*r)->BodyBytesUpTo(kLimit);
  (void)(*r)->Close();
  if (!body) return core::Fail(body.error());
  if (body->second) return core::Fail("the /libpod/info answer is larger than " + std::to_string(kLimit) + " bytes");
  auto v = core::jsonx::Parse(body->first);
  if (!v) return core::Fail(v.error());
  if (!v->is_object()) return core::Fail("the /libpod/info answer is not an object");
  auto host = core::jsonx::ReadObject(*v, "host");
  if (!host) return core::Fail(host.error());
  std::string driver;
  if (*host != nullptr) {
    if (auto d = core::jsonx::ReadString(**host, "logDriver", driver); !d) return core::Fail(d.error());
  }
  if (driver.empty()) return core::Fail("the /libpod/info answer names no host.logDriver");
  return driver;
}

}  // namespace quorvand::environment::docker
