// ec2_metadata: reads named items from the EC2 instance metadata service,
// with a session token (IMDSv2) when the service grants one and plain reads
// (IMDSv1) otherwise.
//
//   auto [values, err] = ec2_metadata::Retrieve("http://169.254.169.254",
//                                               {{"instance", "/latest/meta-data/instance-id"}});
//   // values["instance"] == "i-0123..." when it could be read
//
// Retrieve never fails as a whole: every request has 200 ms from connect to
// body, whatever cannot be read is logged through the default logger and
// left out, and the error is always empty. It uses short-lived transfers of
// its own (never a proxy), not the agent's HTTP client. Safe to call from
// any thread; calls share nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quorvand::core::aws::ec2_metadata {

inline constexpr std::string_view kTokenPath = "/latest/api/token";
inline constexpr std::string_view kTokenTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
inline constexpr std::string_view kTokenTTL = "60";
inline constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";

// The values of items (result name to metadata path) read from the service
// at base (its path is replaced by each item's path), trimmed of
// surrounding white space; failed items are absent. The error is always
// empty.
std::pair<std::map<std::string, std::string>, std::optional<Error>> Retrieve(
    std::string_view base, const std::map<std::string, std::string>& items);

}  // namespace quorvand::core::aws::ec2_metadata
