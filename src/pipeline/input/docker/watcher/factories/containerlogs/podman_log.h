// Whether the log file that a rootless Podman engine names for one of its
// containers may be read by the agent, which runs as root: only a regular
// file beneath that user's own container storage, owned by the user, and
// reached without following a symbolic link anywhere below the storage; the
// storage itself is reached as the user could reach it (a link of the
// user's only through folders the user may search, never through /proc).
// Anything else (another user's file, a link to the host's files, a FIFO
// that would hold the reader) is refused with the reason.
//
//   auto storage = DefaultRootlessStorage(uid);            // ~/.local/share/containers/storage
//   if (auto ok = CheckRootlessLog(info.LogPath, *storage, uid); !ok) warn(ok.error());
//
// The check opens the file (without blocking, and closes it again); the
// reader opens it anew, so the reader's own opening must refuse links as
// well. Plain functions, safe from any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {

// The log file is not there (yet, or any more): nothing to read, nothing
// refused. Tested with core::Is.
extern const core::Error ErrNoLogFile;

// The container storage of a rootless Podman user: the user's home from the
// password database followed by ".local/share/containers/storage".
// Fails when the uid has no entry or no home.
core::Result<std::string> DefaultRootlessStorage(int uid);

// Succeeds when logPath (absolute) lies beneath storage (absolute, a
// directory owned by uid), every element below storage is a directory or
// the file itself and no element is a symbolic link, and the file is a
// regular file owned by uid. Otherwise an error whose message says why;
// ErrNoLogFile when the file or a folder on its way is missing.
core::Result<void> CheckRootlessLog(const std::string& logPath, const std::string& storage, int uid);

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
