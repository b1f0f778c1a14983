// The `monitor` command: runs the quorvand daemon in the foreground until
// SIGINT or SIGTERM, optionally with its standard output and error on a log
// file that SIGHUP opens again after a rotation.
//
//   quorvand monitor --conf /etc/quorvand/ --log-file /var/log/quorvand.log
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd::monitor {

// The command's name and one-line description, as the command table lists
// them.
inline constexpr const char* kName = "monitor";
inline constexpr const char* kDescription = "Start the quorvand daemon";

// The run operation of the `monitor` row: parses args (a bad flag ends the
// process with status 2, -h with 0), then runs the daemon until it returns.
// Returns "--log-file: <open error>" when the log file cannot be opened,
// else the daemon's own result. Takes over the handled signals of the
// process (internal/daemon/signals.h): call it from the main thread before
// any other thread exists.
core::Result<void> Run(const std::vector<std::string>& args);

}  // namespace quorvand::cmd::monitor
