// Checks of the Splunk output settings that the builder runs before it
// makes a client: the warning for credentials in a collector URL that are
// never sent, and the refusal of a token that would break the request
// headers.
//
//   log.Warn().Printf("{}", splunk::unusedUserinfoWarning("[output.splunk]", {"url", "urls.a"}));
//   if (auto ok = splunk::checkToken(token); !ok) return Fail(ok.error());
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::output::splunk {

// "<where> <keys joined by ", ">: a user name or password in the url is not
// sent, the token authenticates to Splunk HEC. Remove it from the url".
std::string unusedUserinfoWarning(std::string_view where, const std::vector<std::string>& keys);

// Refuses a token holding a control character (below 0x20, or DEL): sent
// in the "Authorization" header it would end the header line and inject
// others. The error never shows the token.
core::Result<void> checkToken(std::string_view token);

}  // namespace quorvand::pipeline::output::splunk
