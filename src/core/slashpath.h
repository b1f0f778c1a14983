// Slash paths as configuration and container records write them: cleaned
// of repeated separators, "." and ".." elements and a trailing "/".
//
//   core::SlashJoin({"/", product, "logs"})   // "/docker/logs"
//   core::SlashClean("/a//b/../c/")           // "/a/c"
//   core::PlainPathElement("app")             // true; "../x", "a/b", ".", "" false
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvand::core {

// The cleaned path; "." for an empty one.
std::string SlashClean(std::string_view p);

// The non-empty parts joined with "/", cleaned; "." when none is left.
std::string SlashJoin(std::initializer_list<std::string_view> parts);

// Whether a name that a peer gave (a container, pod uid, namespace or
// volume name of an API server or a container engine) may be joined to a
// path as one element of it: not empty, not "." or "..", and without "/"
// or NUL. Anything else would name another folder than the one meant.
bool PlainPathElement(std::string_view name);

}  // namespace quorvand::core
