#include "pipeline/output/splunk/checks.h"

#include <fmt/format.h>

namespace quorvand::pipeline::output::splunk {

std::string unusedUserinfoWarning(std::string_view where, const std::vector<std::string>& keys) {
  return fmt::format(
      "{} {}: a user name or password in the url is not sent, the token authenticates to Splunk HEC. Remove it from "
      "the url",
      where, fmt::join(keys, ", "));
}

core::Result<void> checkToken(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c == 0x7f) {
      return core::Fail(fmt::format(
          "token holds a control character (byte {} of {}): it would break the request headers; check how the "
          "token was pasted",
          i + 1, token.size()));
    }
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::splunk
