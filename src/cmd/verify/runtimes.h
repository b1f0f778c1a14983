// What the runtime blocks of the verify report (Kubernetes, Docker, CRI-O,
// containerd) share, and the parts of the rootless check that stand apart
// from the report: the cgroup walks, path patterns, the count of a rootless
// engine's containers and the mount table of the agent's own container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace re2 {
class RE2;
}
namespace quorvand::configuration {
struct Configuration;
}
namespace quorvand::pipeline::input::docker::client {
class Client;
}

namespace quorvand::cmd::verify {

// Whether [general] environment puts the agent on Kubernetes ("kubernetes"
// or "openshift").
bool onKubernetes(const configuration::Configuration& conf);

// s with ASCII letters in lower case.
std::string lowerASCII(std::string_view s);

// The directory the cgroup walks start from: pathCgroups itself on
// cgroup version 2, else its "cpu" hierarchy.
std::string cgroupWalkRoot(const std::string& pathCgroups);

// The directories below root, at any depth, whose path relative to root
// (beginning with "/") the filter finds a match in; a null filter counts
// every one. Fails only when root itself cannot be listed; a directory
// below it that cannot be listed is logged at debug level and skipped
// with everything under it. With logMatches each counted directory is
// logged at debug level as "match = <full path>".
core::Result<int> countCgroups(const std::string& root, const re2::RE2* filter, bool logMatches);

class verifyReport;

// The cgroup walk of a check labelled label over the root of pathCgroups:
// the count, or none after the check's FAILED line and the root's read
// error were written.
std::optional<int> cgroupCheckCount(verifyReport& r, const std::string& label, const std::string& pathCgroups,
                                    const std::shared_ptr<const re2::RE2>& filter, bool logMatches);
// A filter's expression as the report shows it; empty for none.
std::string cgroupFilterText(const std::shared_ptr<const re2::RE2>& filter);

// The paths a shell pattern matches, in name order; unreadable folders give
// no match. Fails only on a malformed pattern.
core::Result<std::vector<std::string>> globPaths(const std::string& pattern);

// The names in a directory, sorted; the listing's error otherwise.
core::Result<std::vector<std::string>> listNames(const std::string& dir);

// How many containers a rootless engine lists, with the listing's error
// (client::ErrPartialListing when some rows could not be described; the
// count is then of those described).
struct rootlessCount {
  int64_t containers = 0;
  std::optional<core::Error> err;
};
// Under a deadline of timeout (30 s when zero or less). A client that lists
// with a pick step is only asked for its rows (none is inspected).
rootlessCount countRootless(core::Duration timeout, const std::shared_ptr<pipeline::input::docker::client::Client>& c);

// The directory ("/rootfs") through which the rootless patterns reach the
// host's file system: the first element of every pattern's socket path,
// when they all share it; empty when one does not parse, has a path of a
// single element, or the patterns disagree.
std::string hostMountPoint(const std::vector<std::string>& patterns);

// Whether the mount at mountPoint in a mountinfo text receives the host's
// mount events (a "shared:" or "master:" optional field); false for a
// private mount and when no line mounts at that point.
bool mountPropagates(std::string_view mountInfo, std::string_view mountPoint);

}  // namespace quorvand::cmd::verify
