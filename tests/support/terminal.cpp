/*
 * Opens a pseudo-terminal pair for tests, and checks in a forked session leader whether a function
 * gained it a controlling terminal. The child reports through its exit code, which the parent maps
 * to a Terminal value.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quorvand::testsupport {

PseudoTerminal::PseudoTerminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    error_ = std::string("posix_openpt: ") + std::strerror(errno);
    if (master_ >= 0) ::close(master_);
    // Makes Ok() false and keeps the destructor from closing the descriptor a second time.
    master_ = -1;
    return;
  }
  char name[128] = {};
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    error_ = std::string("ptsname: ") + std::strerror(errno);
    ::close(master_);
    master_ = -1;
    return;
  }
  slave_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  if (master_ >= 0) ::close(master_);
}

Terminal InNewSession(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return Terminal::kUnknown;
  if (pid == 0) {
    if (::setsid() < 0) ::_exit(3);
    // fn has to return: if it ended the child itself, its exit code would be taken for the probe's
    // answer.
    fn();
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    // Exit codes: 0 no terminal, 1 terminal taken, 2 another open error, 3 setsid failed.
    if (tty >= 0) ::_exit(1);
    ::_exit(errno == ENXIO ? 0 : 2);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Terminal::kUnknown;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Terminal::kUnknown;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return Terminal::kUnknown;
  switch (WEXITSTATUS(status)) {
    case 0: return Terminal::kNone;
    case 1: return Terminal::kTaken;
    default: return Terminal::kUnknown;
  }
}

}  // namespace quorvand::testsupport
