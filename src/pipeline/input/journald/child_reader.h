// The journal read through a child process: OpenJournalAsChildReader starts
// this program's own executable as `journald-reader --path DIR
// --max-field-size N` and turns
// every JournalReader operation into one request on the child's standard
// input and one reply from its standard output (protocol.h). The daemon
// then never calls libsystemd itself.
//
//   auto r = OpenJournalAsChildReader("/var/log/journal");  // does not wait for the child
//   auto n = (*r)->Next();                                    // one request, one reply
//   (*r)->Close();                                            // exit result of the child
//
// The child's standard error is read all the time and its lines are logged
// at DEBUG, so that a chatty child never stalls on a full pipe. After the
// child ended (it could not open the journal, or met a request it refused)
// every call fails with the end of its output until Close.
//
// Close closes the child's input and waits for it to exit; a child that
// ignores the end of its input gets SIGTERM TermDelay after Close and
// SIGKILL KillDelay after that. Close returns the child's exit error ("exit
// status 1", "signal: terminated"), success for status 0.
//
// A ChildReader is not safe for concurrent use: requests and replies are
// matched by order alone, so the caller serialises every call, Close
// included. It may be used from any thread; no parent-death signal is set
// (the child ends at the end of its input when the daemon goes).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/journald/journal_reader.h"

namespace quorvand::pipeline::input::journald {

struct ChildReaderOptions {
  // The program started; empty means this program's own executable
  // (resolved from /proc/self/exe, never looked up in the search path).
  std::string Program;
  core::Duration TermDelay = std::chrono::seconds(5);
  core::Duration KillDelay = std::chrono::seconds(10);
  // The child cuts a field's value at this many bytes and keeps an entry
  // within its budget (JournalOptions::MaxFieldBytes); a reply longer than
  // such an entry can be, even with every byte escaped, fails the call
  // instead of growing the daemon's buffer. 0: no limit on either side.
  size_t MaxFieldBytes = JournalOptions::kDefaultMaxFieldBytes;
};

// The reader factory of the child mode. Fails only when the pipes cannot be
// made or the program cannot be started.
core::Result<std::unique_ptr<JournalReader>> OpenJournalAsChildReader(const std::string& dir);
core::Result<std::unique_ptr<JournalReader>> OpenJournalAsChildReader(const std::string& dir,
                                                                      const ChildReaderOptions& opts);

}  // namespace quorvand::pipeline::input::journald
