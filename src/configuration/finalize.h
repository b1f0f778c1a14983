// Completing a freshly loaded configuration, and correcting configured paths
// that go through symbolic links.
//
// Configuration::Finalize (declared in configuration.h, defined in
// finalize.cpp) runs every section check in one fixed order and stops at the
// first that fails, so an operator sees one problem per attempt; then it
// writes the defaults the configuration owns and, last, rewrites the paths
// and socket addresses that lead through a link to where the link points.
//
// The agent often runs in a container that sees the host's file system
// mounted under a directory such as /rootfs. A link on the host that points
// to /data/var means /rootfs/data/var inside the container, so an absolute
// link target is taken inside the top-level directory of the path (its
// "mount point"), one link level per path component, and a target that would
// leave that directory is refused with a warning. The top-level directory
// itself is never replaced. Nothing here ever fails a load: a path that
// cannot be resolved is kept as configured.
//
// The functions below are the steps of that correction; Finalize calls them
// through finalizeSymlinks. They touch only the file system (lstat,
// readlink, stat) and the configuration logger, and are safe to call from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::configuration {

struct Configuration;

// A path after resolving, with the error that stopped the resolution (the
// path is then the one given).
struct resolvedPath {
  std::string path;
  std::optional<core::Error> err;
};

// Resolves one level of link of the whole path. The empty path, a path that
// is no link, and a target that escapes the path's mount point (WARN
// "symlink target escapes mount-point ...") come back unchanged; a path
// that cannot be looked up or read comes back with the error.
resolvedPath resolveSymlinkPath(std::string_view path);

// Resolves an absolute path component by component (the first component is
// kept as it is), each prefix at most one link level; returns the corrected
// path, or the path itself when nothing changed. Never fails for an absolute
// path; a relative or empty one is resolved as a whole by
// resolveSymlinkPath, error included.
resolvedPath resolveSymlinkPathComponents(std::string_view path);

// The socket path of a "unix://" address: host (without port) joined with
// the path and cleaned. nullopt for an empty value, a value that does not
// parse as a URL, or another scheme.
std::optional<std::string> unixSocketPath(std::string_view value);

// "unix://" followed by the resolved socket path.
std::string rewriteSocketURL(std::string_view resolvedPath);

// The three corrections of a configured value; `name` names the key in the
// messages ("input.files.path"). Each may replace *value and logs INFO
// "autocorrected <name> from <old> to <new>" when printNotices is set.
//   plain path:            resolve through its components;
//   socket address:        resolve the socket path of a unix:// address;
//   broken socket address: only when the socket path does not exist and the
//                          resolved one does.
void autocorrectSymlinkField(std::string& value, std::string_view name, bool printNotices);
void autocorrectSymlinkURLField(std::string& value, std::string_view name, bool printNotices);
void autocorrectBrokenSymlinkURLField(std::string& value, std::string_view name, bool printNotices);

// The last step of Finalize: corrects [general.kubernetes] volumesRootDir,
// [general.containerd] runtimePath, [general.cri-o] url, [general.docker]
// url (only when broken) and, when [input.files] is enabled, its path and
// criOPath, in this order. Never fails.
void finalizeSymlinks(Configuration& c, bool printNotices);

}  // namespace quorvand::configuration
