// The processes below this one, as /proc tells them: what a script runner
// ends after its script, and what a daemon whose stop was cut short ends
// before it exits.
//
//   for (pid_t p : childproc::Descendants()) ...
//   childproc::SignalDescendants(SIGTERM);        // every one, once
//   childproc::SignalDescendants(SIGTERM, &sent); // newcomers only
//   childproc::KillDescendants(deadline);         // every one, for good
//
// Safe from any thread; the answers are a snapshot that processes forking or
// ending meanwhile make stale at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace quorvand::core::childproc {

// Every process whose chain of parents leads to this one. Zombies are left
// out (they are gone but for their collection); a process whose main
// thread has ended while others run on is not one.
std::vector<pid_t> Descendants();

// Sends sig to each process below this one. Each is opened as a pidfd and
// checked to be below this one still before the signal goes through that
// pidfd, so that a pid reused by an unrelated process is never signalled.
// Where pidfds are not to be had (an old kernel, a filter that refuses the
// call), the check is made and the signal sent by pid. Those in `skip` are
// left alone, those signalled are added to it. Returns the number of
// processes found (signalled or skipped).
size_t SignalDescendants(int sig, std::unordered_set<pid_t>* skip = nullptr);

// Kills every process below this one and nothing else. Each is opened as a
// pidfd, checked to be below this one and stopped through it, until a pass
// finds no newcomer (a stopped process can neither fork nor exit); then
// each is killed through the pidfd that was checked, also the ones that
// left the tree meanwhile because whoever had adopted them was killed
// first. Where pidfds are not to be had they are checked again and killed
// by pid. Repeats until nothing is left below or `until` passed (a process
// SIGKILL cannot end, stuck in the kernel, is left then). Returns whether
// nothing is left.
bool KillDescendants(std::chrono::steady_clock::time_point until);

}  // namespace quorvand::core::childproc
