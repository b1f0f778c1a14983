// Task: a thread that runs one function under its own Context, owned by
// whoever started it.
//
//   Task reader;
//   if (auto ok = reader.Start(ctx, [this](const Context& ctx) { ReadLoop(ctx); }); !ok) ...;
//   ...
//   reader.Stop();   // cancels its context and joins it
//
// The function gets a child of the context given to Start(): it ends when
// that context ends or when the owner calls Stop(). The function should
// return soon after its context ends (wait with ctx.WaitFor, Channel::Receive
// with ctx, WaitAny, ...). Destroying a Task stops it (cancels and joins), so
// a Task never outlives its owner.
//
// Not safe for concurrent use of one Task object; Finished() may be waited on
// from any thread.
#pragma once

#include <functional>
#include <source_location>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"

namespace quorvand::core {

class Task {
 public:
  Task();
  Task(Task&&) noexcept = default;
  // Stops this task first, then takes over other's.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Runs fn(ctx) on a new thread, with ctx a child of parent. A task still
  // running from an earlier Start() is stopped first. When the system gives
  // no thread, answers an error recognisable as ErrNoThread (warned, see
  // core/thread_start.h) and fn never runs: the task is then as one never
  // started (Finished() closed), and the caller decides what that means
  // (run on without it, try again later, report it).
  Result<void> Start(const Context& parent, std::function<void(const Context&)> fn,
                     std::source_location where = std::source_location::current());

  // Cancels the task's context (with ErrCanceled) and waits for fn to
  // return. Does nothing when not started or already joined. Not for use
  // from inside fn (fn ends the task by returning).
  void Stop();

  // Waits for fn to return, without cancelling it.
  void Join();

  // Closed when fn has returned; open while it runs; closed for a task never
  // started. Wait on it with a bound (Finished().WaitFor(d), WaitAny) before
  // Join() when a stuck task must not hold the caller forever.
  Signal Finished() const { return finished_; }

  // The task's context (the background context before Start()).
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Signal finished_;
  std::jthread thread_;
};

}  // namespace quorvand::core
