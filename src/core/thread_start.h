// Thread starts that answer "no thread" instead of throwing.
//
// The system may have no thread to give: a pids or tasks limit reached (a
// container's pids.max, RLIMIT_NPROC, kernel.threads-max), or a neighbour
// that forks without end. std::thread then throws std::system_error, and a
// throw out of a worker's start ends the daemon. Every thread the daemon
// starts goes through StartThread (or StartDetached), which gives that
// failure back as an error value:
//
//   auto t = core::StartThread("gzip-bodies", [this] { loop(); });
//   if (!t) return;               // run on with the threads there are
//   worker_ = std::move(*t);
//
// A pool that grows runs on with the threads it has; a start without which
// nothing would do the work (the first worker, a task that must exist) is
// an error its caller answers (tries again later, does the work itself, or
// reports it), never a stall.
//
// A failed start is warned here, at most once a minute for each `what`
// (the later failures of that minute are counted into the next warning),
// so that callers add no warning of their own. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"

namespace quorvand::core {

// The identity of a failed thread start: Is(err, ErrNoThread). The error
// also carries the system's errno (ErrnoOf), EAGAIN for a limit reached.
inline const Error ErrNoThread = Error::Sentinel("no thread");

namespace threadstart {
// Whether a start for `what` may be tried (the test limit below); the
// failure, already warned, when not.
Result<void> Admit(std::string_view what, const std::source_location& where);
// The failure of a start for `what` that threw `e`, warned.
Error Failed(std::string_view what, const std::system_error& e, const std::source_location& where);
}  // namespace threadstart

// Runs fn on a new std::jthread. On failure returns an error recognisable
// as ErrNoThread, after a limited WARN naming `what`; fn (and what it
// captured) is then destroyed without running.
template <class F>
Result<std::jthread> StartThread(std::string_view what, F&& fn,
                                 std::source_location where = std::source_location::current()) {
  if (auto ok = threadstart::Admit(what, where); !ok) return Fail(ok.error());
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(threadstart::Failed(what, e, where));
  }
}

// The same for a thread nobody joins: it is detached at once.
template <class F>
Result<void> StartDetached(std::string_view what, F&& fn,
                           std::source_location where = std::source_location::current()) {
  if (auto ok = threadstart::Admit(what, where); !ok) return Fail(ok.error());
  try {
    std::thread(std::forward<F>(fn)).detach();
    return Ok();
  } catch (const std::system_error& e) {
    return Fail(threadstart::Failed(what, e, where));
  }
}

// Runs fn on a new detached thread, or, when the system gives none, here
// on the calling thread before returning: for work that must be done and
// may as well be done late. True when it went to a thread of its own.
template <class F>
bool RunDetachedOrHere(std::string_view what, F fn, std::source_location where = std::source_location::current()) {
  auto held = std::make_shared<F>(std::move(fn));
  if (StartDetached(what, [held] { (*held)(); }, where)) return true;
  (*held)();
  return false;
}

// The same for a thread its caller joins: the thread, or an empty
// std::jthread (not joinable) when fn already ran here.
template <class F>
std::jthread RunOnThreadOrHere(std::string_view what, F fn,
                               std::source_location where = std::source_location::current()) {
  auto held = std::make_shared<F>(std::move(fn));
  if (auto t = StartThread(what, [held] { (*held)(); }, where)) return std::move(*t);
  (*held)();
  return {};
}

// Starts the real clock's timer thread, which every deadline and timer of
// the process waits on, unless it runs; the clock otherwise starts it at
// its first timer, trying again at each later one while the system gives
// no thread. A daemon calls it first, where a refused start can still end
// the start with this error instead of leaving its deadlines unkept.
Result<void> StartRealClockTimers();

// Where the warnings of failed starts go, with the start's source
// location: the logger sets it (core sits below the logger); until then
// they go to standard error.
using NoThreadWarner = void (*)(const std::source_location& where, std::string_view line);
void SetNoThreadWarner(NoThreadWarner warner);

// For tests: while it lives, the first `starts` thread starts of the
// process succeed and every later one fails as a reached limit would
// (EAGAIN). Not nested; made and destroyed on one thread.
class FailThreadStartsAfter {
 public:
  explicit FailThreadStartsAfter(int64_t starts);
  ~FailThreadStartsAfter();
  FailThreadStartsAfter(const FailThreadStartsAfter&) = delete;
  FailThreadStartsAfter& operator=(const FailThreadStartsAfter&) = delete;
  // Starts refused so far.
  int64_t Refused() const;
};

}  // namespace quorvand::core
