// Runs one short operation inside another network namespace. Entering a
// namespace changes only the calling thread, so every call runs on a fresh
// thread of its own (never the process's leader thread): it opens its own
// namespace, joins the target, runs the operation with its task directory
// ("/proc/self/task/<tid>", whose net/dev shows the joined namespace),
// joins its own namespace again and ends. A thread that cannot come back
// ends all the same and runs nothing else.
//
//   int fd = ::open("/proc/1/ns/net", O_RDONLY | O_CLOEXEC);
//   auto r = netns::Do(fd, [](const std::string& taskDir) -> core::Result<void> { ... });
//   ::close(fd);   // the caller keeps and closes the namespace file
//
// Do blocks its caller until the operation ran (or did not); calls are
// independent and may run at once from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace quorvand::pipeline::input::system::netns {

using Operation = std::function<core::Result<void>(const std::string& taskDir)>;

// The operation's own result; the error of opening the thread's own
// namespace; "setns: <reason>" when joining the target failed (the
// operation did not run); "setns back: <reason>" when the operation ran but
// the thread could not return (its result is dropped, an ERROR is logged).
core::Result<void> Do(int nsFd, const Operation& op);

// Replaceable for tests: whether the calling thread is the leader thread,
// and the join of a namespace (0 or an errno).
extern std::function<bool()> onLeader;
extern std::function<int(int fd)> setns;

}  // namespace quorvand::pipeline::input::system::netns
