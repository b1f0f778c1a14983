// Process signals for the long-lived daemon: SIGINT, SIGTERM, SIGHUP,
// SIGUSR1 and SIGUSR2 are never handled by an asynchronous handler. They are
// blocked in every thread and taken by one dispatcher thread (sigwaitinfo),
// which hands each signal to every subscription that asked for it.
//
//   CatchSignals();                                   // first, before any thread
//   auto hup = NotifySignals({SIGHUP});
//   while (auto sig = hup->Receive(ctx)) Reload();    // one task per subscription
//
// A subscription queues at most one signal: a signal that arrives while its
// queue is full is dropped for that subscription (delivery never blocks the
// dispatcher), so a burst while the subscriber is busy leaves one more to
// handle.
//
// A signal that no subscription asks for at the moment it arrives:
//   - SIGINT and SIGTERM get their default effect (the process ends), as
//     they would without the dispatcher, unless a SignalContext that they
//     already ended keeps them (see there);
//   - SIGHUP, SIGUSR1 and SIGUSR2 are dropped with a DEBUG line. Their
//     default effect would end the process; a log rotation's SIGHUP or a
//     diagnostics request that comes while the daemon starts or drains must
//     not cut off outputs that are still flushing and positions not yet
//     saved.
//
// Child processes started with fork (and exec) get the handled signals
// unblocked in the child right after the fork; code that starts children
// another way (posix_spawn) must set the child's signal mask itself.
//
// All functions are safe from any thread once CatchSignals has run.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace quorvand::internal::daemon {

// The signals the dispatcher takes.
inline constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

// The signal's name as messages write it: "interrupt", "terminated",
// "hangup", "user defined signal 1", "user defined signal 2"; others as
// "signal <n>".
std::string SignalName(int sig);

// Blocks the handled signals in the calling thread, so that every thread it
// starts afterwards has them blocked too, and starts the dispatcher thread
// (which lives as long as the process). Call first thing in the command,
// while the process has no other thread: a thread that existed before keeps
// the signals unblocked and would take them with their default effect.
// Later calls do nothing.
void CatchSignals();

// One subscription to a set of signals, with a queue of one.
class SignalSubscription {
 public:
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // The next signal; nullopt when ctx ended first or the subscription was
  // stopped.
  std::optional<int> Receive(const core::Context& ctx);

  // Removes the subscription: later signals no longer reach it (and, when
  // it was the last one for SIGINT or SIGTERM, those end the process
  // again). Idempotent; the destructor calls it.
  void Stop();

  // The signals it was made for.
  const std::vector<int>& Signals() const { return signals_; }

 private:
  friend std::shared_ptr<SignalSubscription> NotifySignals(std::initializer_list<int> sigs);
  friend class SignalContext;
  friend void deliverSignal(int sig);
  explicit SignalSubscription(std::vector<int> sigs) : signals_(std::move(sigs)), queue_(signals_.size()) {}
  // Registers a new subscription; a first-only one leaves the registry at
  // its first signal and keeps its signals from then on (see SignalContext).
  static std::shared_ptr<SignalSubscription> subscribe(std::initializer_list<int> sigs, bool firstOnly);

  const std::vector<int> signals_;
  // Both guarded by the registry's lock.
  bool firstOnly_ = false;
  bool keeping_ = false;
  // One place per signal: a burst of one kind leaves one of it waiting, as
  // the kernel's pending set does, but never keeps another kind out.
  core::Channel<int> queue_;
  // The signals waiting in queue_, a bit each.
  std::atomic<uint64_t> pending_{0};
};

// Subscribes to the given signals (each must be one of kHandledSignals).
std::shared_ptr<SignalSubscription> NotifySignals(std::initializer_list<int> sigs);

// A context that ends at the first of the given signals, with the cause
// "<name> signal received" (the signal's name, as SignalName gives it).
// From its first signal until Stop, later signals of the set never end the
// process and never reach the context again: each goes to the other
// subscriptions that ask for it, and one that finds none is kept and handed
// to the next subscription made for it. So a second signal sent while the
// process is still turning the first into a stop (before the stop's own
// handler has subscribed) is not lost: that handler gets it as it
// subscribes. A second signal of the same kind that arrives before the
// dispatcher has taken the first is merged with it by the kernel, as any
// pending standard signal is.
class SignalContext {
 public:
  SignalContext(const core::Context& parent, std::initializer_list<int> sigs);
  ~SignalContext();  // Stop()
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const core::Context& ctx() const { return ctx_; }

  // Removes the subscription (signals kept for nobody are dropped, and the
  // set ends the process again where nothing else subscribes to it) and
  // ends the watching task; the context stays as it is. Idempotent.
  void Stop();

 private:
  core::Context ctx_;
  std::shared_ptr<SignalSubscription> sub_;
  core::Task watcher_;
};

// Starts a task that calls handler with every signal of sigs until ctx
// ends, one call at a time (the calls of one handler never overlap); then
// the task removes its subscription and ends. The returned task is the
// caller's: destroying it stops the handler too.
core::Task installSignalHandler(const core::Context& ctx, std::function<void(int sig)> handler,
                                std::initializer_list<int> sigs);

// Hands sig to the subscriptions as the dispatcher does, or applies the
// fall-back for a signal nobody asked for (see the file comment). Called by
// the dispatcher thread; tests call it to fan out without a real signal.
void deliverSignal(int sig);

}  // namespace quorvand::internal::daemon
