// Writes to a pipe or socket whose reader went away raise SIGPIPE, whose
// default action ends the process. Code that writes to such peers blocks it
// on its own thread and takes back the one a failed write left pending, so
// the error comes back as EPIPE and the signal is never delivered later.
#pragma once

#include <signal.h>

namespace quorvand::core {

// Blocks SIGPIPE on the calling thread for its lifetime; on leaving, drops a
// SIGPIPE raised meanwhile (unless the thread had it blocked already, and so
// may be waiting for it) and restores the thread's mask.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

// Takes back a pending SIGPIPE, for a thread that keeps SIGPIPE blocked.
void DropPendingSigpipe();

}  // namespace quorvand::core
