/*
 * Builds the two texts the builder shows for bad settings: the warning that joins the affected url
 * keys with commas, and the header check's own error for the token, with a hint on pasting added.
 */
#include "pipeline/output/splunk/checks.h"

#include <fmt/format.h>

#include "core/httpx/header_check.h"

namespace quorvand::pipeline::output::splunk {

std::string unusedUserinfoWarning(std::string_view where, const std::vector<std::string>& keys) {
  return fmt::format(
      "{} {}: a user name or password in the url is not sent, the token authenticates to Splunk HEC. Remove it from "
      "the url",
      where, fmt::join(keys, ", "));
}

core::Result<void> checkToken(std::string_view token) {
  if (auto ok = core::httpx::CheckHeaderValue("token", token); !ok) {
    return core::Fail(ok.error().Message() + "; check how the token was pasted");
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::splunk
