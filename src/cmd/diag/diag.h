// The `diag` command: asks the running daemon for a diagnostics archive and
// reports where it lies, or streams it to standard output and removes it.
//
//   quorvand diag --conf /etc/quorvand/                 # "collected diag <path>"
//   quorvand diag --conf /etc/quorvand/ --stream > diag.tar.gz
//
// The command reads the daemon's configuration for its data path, finds the
// daemon as the holder of the data path's lock (procfs.h), signals it
// (SIGUSR1, or SIGUSR2 for an archive with performance profiles) and waits
// for a complete "diag-*.tar.gz" begun in its start second or later. Logs
// and progress go to standard error; standard output carries only a
// streamed archive.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd::diag {

inline constexpr const char* kName = "diag";
inline constexpr const char* kDescription = "Signal the running daemon to write a diag archive";

// The run operation of the `diag` row. A bad flag ends the process with
// status 2, -h with 0; the time-out and a failed stream end it with status
// 1 after their own line on standard error. Returns the configuration or
// search error otherwise.
core::Result<void> Run(const std::vector<std::string>& args);

// Signals the daemon of dataPath, waits at most timeoutSeconds from the
// call, then reports or streams the archive (see the file comment).
core::Result<void> signalDiag(const std::string& dataPath, bool stream, int64_t timeoutSeconds, bool profiles,
                              bool keep, bool quiet);

}  // namespace quorvand::cmd::diag
