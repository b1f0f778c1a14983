/*
 * Drives the guard with real failed writes and reads back the thread's signal mask and pending
 * set, once on a thread that starts unblocked and once on one that blocked SIGPIPE itself.
 */
#include "core/sigpipe.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

bool blocked() {
  sigset_t now;
  // With a null new set the call changes nothing and only reports the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

bool pending() {
  sigset_t p;
  sigpending(&p);
  return sigismember(&p, SIGPIPE) == 1;
}

// A write to a pipe without a reader; the process would die of the signal
// if it were delivered.
int writeToClosedPipe() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  const ssize_t n = write(fds[1], "x", 1);
  // Taken before close(), which may overwrite errno.
  const int err = n < 0 ? errno : 0;
  close(fds[1]);
  return err;
}

TEST(SigpipeBlockTest, AWriteWithoutReaderGivesEpipeAndLeavesNoSignalBehind) {
  ASSERT_FALSE(blocked());
  {
    SigpipeBlock guard;
    EXPECT_TRUE(blocked());
    EXPECT_EQ(writeToClosedPipe(), EPIPE);
    EXPECT_TRUE(pending());
  }
  EXPECT_FALSE(blocked());
  EXPECT_FALSE(pending());
}

TEST(SigpipeBlockTest, AThreadThatHadItBlockedKeepsItsPendingSignal) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  {
    SigpipeBlock guard;
    EXPECT_EQ(writeToClosedPipe(), EPIPE);
  }
  EXPECT_TRUE(blocked());
  EXPECT_TRUE(pending());
  // Has to come before the unblock below, or the pending signal would be delivered and end the
  // test process.
  DropPendingSigpipe();
  EXPECT_FALSE(pending());
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}}  // namespace
}  // namespace quorvand::core
