// The processes below this one, as /proc tells them: what a script runner
// ends after its script, and what a daemon whose stop was cut short ends
// before it exits.
//
//   for (pid_t p : childproc::Descendants()) ...
//   childproc::SignalDescendants(SIGTERM);        // every one, once
//   childproc::SignalDescendants(SIGTERM, &sent); // newcomers only
//
// Safe from any thread; the answers are a snapshot that processes forking or
// ending meanwhile make stale at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace quorvand::core::childproc {

// Every process whose chain of parents leads to this one. Zombies are left
// out (they are gone but for their collection).
std::vector<pid_t> Descendants();

// Sends sig to each process below this one. Each is opened as a pidfd and
// checked to be below this one still before the signal goes through that
// pidfd, so that a pid reused by an unrelated process is never signalled.
// Where pidfds are not to be had (an old kernel, a filter that refuses the
// call), the check is made and the signal sent by pid. Those in `skip` are
// left alone, those signalled are added to it. Returns the number of
// processes found (signalled or skipped).
size_t SignalDescendants(int sig, std::unordered_set<pid_t>* skip = nullptr);

}  // namespace quorvand::core::childproc
