// Slash paths as configuration and container records write them: cleaned
// of repeated separators, "." and ".." elements and a trailing "/".
//
//   core::SlashJoin({"/", product, "logs"})   // "/docker/logs"
//   core::SlashClean("/a//b/../c/")           // "/a/c"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvand::core {

// The cleaned path; "." for an empty one.
std::string SlashClean(std::string_view p);

// The non-empty parts joined with "/", cleaned; "." when none is left.
std::string SlashJoin(std::initializer_list<std::string_view> parts);

}  // namespace quorvand::core
