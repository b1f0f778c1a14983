#include "pipeline/input/system/internal/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/thread_start.h"

namespace quorvand::pipeline::input::system::netns {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

pid_t gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The join steps, on a thread that is not the leader.
core::Result<void> joinOffLeader(int nsFd, const Operation& op) {
  const std::string taskDir = "/proc/self/task/" + std::to_string(gettid());
  const std::string own = taskDir + "/ns/net";
  int ownFd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
  if (ownFd < 0) return core::Fail(core::SysError("open", own, errno));
  if (int e = setns(nsFd); e != 0) {
    ::close(ownFd);
    return core::Fail("setns: " + core::ErrnoText(e));
  }
  core::Result<void> result = op(taskDir);
  if (int e = setns(ownFd); e != 0) {
    logger().Error().Printf(
        "a thread that joined another network namespace could not go back to its own, and stays out of use. "
        "setns: {}",
        core::ErrnoText(e));
    ::close(ownFd);
    // The thread ends right after this (every call has a thread of its
    // own), so nothing else ever runs in the foreign namespace.
    return core::Fail("setns back: " + core::ErrnoText(e));
  }
  ::close(ownFd);
  return result;
}

}  // namespace

std::function<bool()> onLeader = [] { return gettid() == ::getpid(); };
std::function<int(int fd)> setns = [](int fd) { return ::setns(fd, CLONE_NEWNET) == 0 ? 0 : errno; };

core::Result<void> Do(int nsFd, const Operation& op) {
  core::Result<void> result = core::Ok();
  auto worker = core::StartThread("a network namespace's look", [&] {
    // A fresh thread is never the leader; the check stays for a replaced
    // onLeader and for the rule's sake: the leader never changes namespace.
    if (onLeader()) {
      auto again = core::StartThread("a network namespace's look", [&] { result = joinOffLeader(nsFd, op); });
      if (!again) {
        result = std::unexpected(again.error());
        return;
      }
      again->join();
      return;
    }
    result = joinOffLeader(nsFd, op);
  });
  if (!worker) return std::unexpected(worker.error());
  worker->join();
  return result;
}

}  // namespace quorvand::pipeline::input::system::netns
