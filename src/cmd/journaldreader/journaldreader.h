// The `journald-reader` command: a child the daemon starts to read a
// journal directory out of its own address space. It answers the requests
// of the journal child protocol (pipeline/input/journald/protocol.h) read
// from standard input, one result line per request on standard output,
// strictly in order, until its input ends.
//
//   quorvand journald-reader --path /var/log/journal
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/input/journald/journal_reader.h"

namespace quorvand::cmd::journaldreader {

inline constexpr const char* kName = "journald-reader";
inline constexpr const char* kDescription = "Helper journald reader process (spawned by the daemon — not for direct use)";

// The run operation of the row: parses --path, opens the journal (its open
// error is returned), serves standard input to standard output and closes
// the journal ("Error closing journal: ..." on standard error when that
// fails).
core::Result<void> Run(const std::vector<std::string>& args);

// The request loop over an open journal, requests read from inFd: success
// at the end of the input;
// an error for an undecodable request, a missing argument ("AddMatch:
// invalid match", "SeekRealTimeUsec: invalid usec", "wait: invalid
// timeout"), an unknown command ("unknown command: <word>") or a failed
// write to outFd. Failures of the journal travel in the results.
core::Result<void> Serve(pipeline::input::journald::JournalReader& j, int inFd, int outFd);

}  // namespace quorvand::cmd::journaldreader
