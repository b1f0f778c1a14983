/*
 * The constructor blocks SIGPIPE and saves the thread's earlier mask; the destructor reads that
 * mask to decide whether to drain, then puts it back.
 */
#include "core/sigpipe.h"

#include <pthread.h>

#include <ctime>

namespace quorvand::core {
namespace {

sigset_t pipeSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t s = pipeSet();
  pthread_sigmask(SIG_BLOCK, &s, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  // Runs while SIGPIPE is still blocked: restoring the mask first would deliver the pending
  // signal.
  if (sigismember(&old_, SIGPIPE) == 0) DropPendingSigpipe();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void DropPendingSigpipe() {
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) != 1) return;
  sigset_t s = pipeSet();
  timespec zero{0, 0};
  // The zero timeout makes this a poll that cannot hang.
  sigtimedwait(&s, nullptr, &zero);
}

}  // namespace quorvand::core
