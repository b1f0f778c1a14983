#include "internal/daemon/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log/logger.h"
#include "core/thread_start.h"
#include "internal/daemon/root_logger.h"

namespace quorvand::internal::daemon {
namespace {

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandledSignals) sigaddset(&set, sig);
  return set;
}

// The subscriptions, by the signals they asked for. A subscription removes
// itself (under the lock) before it goes away, so the raw pointers never
// dangle while the dispatcher holds the lock.
struct Registry {
  std::mutex mu;  // guards subs, keepers, kept and the subscriptions' firstOnly_ and keeping_
  std::vector<SignalSubscription*> subs;
  // Per signal, how many ended SignalContexts keep it from ending the
  // process; and the kept signals that found no subscription, a bit each,
  // waiting for the next subscription made for them.
  std::array<int, 64> keepers{};
  uint64_t kept = 0;
};

uint64_t bitOf(int sig) { return uint64_t{1} << sig; }

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the dispatcher may run during exit
  return *r;
}

// In a forked child the handled signals get their ordinary behaviour back,
// so that a program it executes can be stopped with them.
void unblockInChild() {
  sigset_t set = handledSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void dispatch() {
  sigset_t set = handledSet();
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      logger().Error().Printf("waiting for signals failed: {}", std::strerror(errno));
      return;
    }
    deliverSignal(sig);
  }
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

void CatchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = handledSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::pthread_atfork(nullptr, nullptr, unblockInChild);
    // The dispatcher inherits the blocked set; sigwaitinfo takes the
    // signals from the process's pending set.
    if (!core::StartDetached("the signal dispatcher", dispatch)) {
      // Nothing would take them: the signals keep their ordinary effect.
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

void deliverSignal(int sig) {
  bool delivered = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    const uint64_t bit = bitOf(sig);
    for (auto it = r.subs.begin(); it != r.subs.end();) {
      SignalSubscription* s = *it;
      if (std::find(s->signals_.begin(), s->signals_.end(), sig) == s->signals_.end()) {
        ++it;
        continue;
      }
      delivered = true;
      if ((s->pending_.fetch_or(bit) & bit) == 0) s->queue_.TrySend(sig);
      if (!s->firstOnly_) {
        ++it;
        continue;
      }
      // Its first signal: it takes no more, so that a later one is neither
      // merged with this one while it waits nor left in a queue nobody
      // reads, and keeps its signals from ending the process instead.
      s->keeping_ = true;
      for (int k : s->signals_) ++r.keepers[k];
      it = r.subs.erase(it);
    }
    if (!delivered && r.keepers[sig] > 0) {
      r.kept |= bit;
      return;
    }
  }
  if (delivered) return;
  if (sig == SIGINT || sig == SIGTERM) {
    // Nobody stops the process in an orderly way: it ends as it would
    // without the dispatcher.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    return;
  }
  logger().Debug().Printf("signal {} ignored: nothing handles it at the moment", SignalName(sig));
}

SignalSubscription::~SignalSubscription() { Stop(); }

void SignalSubscription::Stop() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.subs, this);
    if (keeping_) {
      keeping_ = false;
      for (int k : signals_)
        if (--r.keepers[k] == 0) r.kept &= ~bitOf(k);
    }
  }
  queue_.Close();
}

std::optional<int> SignalSubscription::Receive(const core::Context& ctx) {
  auto sig = queue_.Receive(ctx);
  // One that comes before this clears joins the one just taken, which is
  // still to be handled.
  if (sig) pending_.fetch_and(~(uint64_t{1} << *sig));
  return sig;
}

std::shared_ptr<SignalSubscription> SignalSubscription::subscribe(std::initializer_list<int> sigs, bool firstOnly) {
  std::shared_ptr<SignalSubscription> s(new SignalSubscription(std::vector<int>(sigs)));
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  s->firstOnly_ = firstOnly;
  r.subs.push_back(s.get());
  // What was kept while no subscription asked for it goes to the next
  // handler; a context that has yet to see its first signal does not take
  // one that came after another context's first.
  if (firstOnly) return s;
  for (int sig : s->signals_) {
    const uint64_t bit = bitOf(sig);
    if ((r.kept & bit) == 0) continue;
    r.kept &= ~bit;
    s->pending_.fetch_or(bit);
    s->queue_.TrySend(sig);
  }
  return s;
}

std::shared_ptr<SignalSubscription> NotifySignals(std::initializer_list<int> sigs) {
  return SignalSubscription::subscribe(sigs, false);
}

SignalContext::SignalContext(const core::Context& parent, std::initializer_list<int> sigs)
    : ctx_(core::WithCancel(parent)), sub_(SignalSubscription::subscribe(sigs, true)) {
  // The task runs under its own context so that it ends with Stop, not with
  // the context it cancels.
  auto started = watcher_.Start(core::Background(), [ctx = ctx_, sub = sub_](const core::Context& taskCtx) mutable {
    auto sig = sub->Receive(taskCtx);
    if (!sig) return;
    ctx.Cancel(core::Error(SignalName(*sig) + " signal received"));
  });
  // Unsubscribed, the signals end the process as they would without the
  // dispatcher, rather than go to nobody.
  if (!started) sub_->Stop();
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::Stop() {
  sub_->Stop();
  watcher_.Stop();
}

core::Task installSignalHandler(const core::Context& ctx, std::function<void(int sig)> handler,
                                std::initializer_list<int> sigs) {
  auto sub = NotifySignals(sigs);
  core::Task task;
  auto started = task.Start(ctx, [sub, handler = std::move(handler)](const core::Context& taskCtx) {
    while (auto sig = sub->Receive(taskCtx)) handler(*sig);
    sub->Stop();
  });
  if (!started) sub->Stop();
  return task;
}

}  // namespace quorvand::internal::daemon
