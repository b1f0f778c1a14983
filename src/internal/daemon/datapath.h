// Preparing the data path at start-up: waiting for (or creating) the
// directory, taking its lock, writing the pid file and registering the crash
// file. The daemon calls these in that order, from its start-up task, before
// any other task of its own exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "configuration/general.h"
#include "core/confined/data_folder.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvand::internal::daemon {

// The data folder, held open from the start to the end of the run: every
// file of the data path is reached beneath it (DataFolder), never by the
// path again.
using DataFolder = core::confined::DataFolder;

// Returns the data folder once the data path exists and is the daemon's
// own. A normal instance creates it (one level, mode 0700 whatever the
// umask); an addon instance waits for the DaemonSet instance to create it,
// in steps of 100 ms on ctx's clock, 300 times at most (an ended ctx stops
// the wait early with the same error). The folder is opened once, as the
// folder the path names (a link in its place is refused, a trailing slash
// or "." does not lead through one), and checked on that descriptor: one
// that is not owned by the effective user, or is writable by others, fails
// with an error naming the path, its owner and mode and what to change; one
// writable by its group is logged at WARN once. A folder the account cannot
// reach fails with a hint to set [general] dataPath.
core::Result<std::shared_ptr<const DataFolder>> waitForDataPath(const std::string& dataPath, bool addon,
                                                                const core::Context& ctx = core::Background());

// An older version left the data folder readable by other accounts (0755)
// and its files 0644: a normal instance makes the folder 0700 and the
// regular files directly in it 0600 (not the macOS pid file, which others
// read), and says so in one INFO line; nothing is said when all is so
// already. Problems are logged at WARN, never returned.
void tightenDataFolder(const DataFolder& folder);

// Takes the exclusive lock on "<dataPath>/lock" (waiting at most 1 s) unless
// this is an addon instance or DataPathLock is false. Returns the release
// operation (nullopt when no lock was taken), or the error "the data path %s
// is locked by another quorvand instance" when another process holds it.
// Any other failure (a link or no regular file named lock) is returned as
// "cannot create a lock file in %s. %s": the daemon does not run unlocked.
// The lock file is opened beneath folder.
core::Result<std::optional<std::function<void()>>> lockDataPath(const configuration::GeneralConfig& general,
                                                                std::shared_ptr<const DataFolder> folder);

// With the environment "macos", writes "<dataPath>/quorvand.pid" through a
// temporary file and a rename; returns the clean-up that removes it (a no-op
// when nothing was written or on other environments).
std::function<void()> writePIDFile(const std::string& environment, std::shared_ptr<const DataFolder> folder);

// Keeps a non-empty crash file of the previous run as its "-previous" name,
// starts an empty one and registers it to receive the fault report when the
// process dies of a fatal signal. Problems are logged, never returned: a
// link, a FIFO or another file that is not a regular one in place of either
// file is refused with a WARN naming it (and never waited on).
void configureCrashOutput(const DataFolder& folder, bool addon);

}  // namespace quorvand::internal::daemon
