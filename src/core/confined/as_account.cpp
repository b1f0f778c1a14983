#include "core/confined/as_account.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/syserr.h"
#include "core/thread_start.h"

namespace quorvand::core::confined {

namespace { inline namespace QUORVAND_UNITY_ID {

// How long an account's groups are trusted before they are looked up again.
constexpr auto kAccountTTL = std::chrono::minutes(1);
// Uids remembered at most; they come from the owners of links and folders met.
constexpr size_t kMostAccounts = 4096;

// What the password and group databases say of a uid: nothing when it has
// no password entry.
struct entry {
  std::optional<gid_t> primary;
  std::vector<gid_t> groups;
  std::chrono::steady_clock::time_point at;
};
std::mutex accountsMu;
std::map<uid_t, entry> accounts;

entry lookUp(uid_t uid) {
  entry e;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == nullptr) return e;
  e.primary = pw.pw_gid;
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n < (1 << 16)) {
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n) : groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (std::find(groups.begin(), groups.end(), pw.pw_gid) == groups.end()) groups.push_back(pw.pw_gid);
  e.groups = std::move(groups);
  return e;
}

entry cached(uid_t uid) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(accountsMu);
    if (auto it = accounts.find(uid); it != accounts.end() && now - it->second.at < kAccountTTL) return it->second;
  }
  entry e = lookUp(uid);
  e.at = now;
  std::lock_guard lock(accountsMu);
  if (accounts.size() >= kMostAccounts) accounts.clear();
  accounts[uid] = e;
  return e;
}

// The calling thread's effective capabilities emptied (capset acts on the
// calling thread alone). 0 or the errno.
int dropEffectiveCapabilities() {
  __user_cap_header_struct head{};
  head.version = _LINUX_CAPABILITY_VERSION_3;
  head.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return errno;
  for (auto& d : data) d.effective = 0;
  if (::syscall(SYS_capset, &head, data) != 0) return errno;
  return 0;
}

// Switches the calling thread to id. 0, or the errno; ENOTSUP when no switch
// was tried because none is needed and none is possible (see RunAs).
int become(const Identity& id) {
  if (::syscall(SYS_setgroups, id.Groups.size(), id.Groups.data()) != 0) {
    const int err = errno;
    // Without the privilege to switch, quorvand can act only as itself.
    if (err == EPERM && ::geteuid() == id.Uid && ::getegid() == id.Gid) return ENOTSUP;
    return err;
  }
  // setfsgid and setfsuid answer with the identity before the call, never
  // with an error: asking with -1 (no change) tells whether it took.
  ::syscall(SYS_setfsgid, id.Gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != id.Gid) return EPERM;
  ::syscall(SYS_setfsuid, id.Uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != id.Uid) return EPERM;
  return 0;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

Identity IdentityOf(uid_t uid, std::optional<gid_t> fallbackGid) {
  entry e = cached(uid);
  if (!e.primary && !fallbackGid) return Identity{.Uid = uid, .Gid = kNoGroup, .Groups = {}};
  if (!e.primary) return Identity{.Uid = uid, .Gid = *fallbackGid, .Groups = {*fallbackGid}};
  return Identity{.Uid = uid, .Gid = *e.primary, .Groups = std::move(e.groups)};
}

namespace { inline namespace QUORVAND_UNITY_ID {

// What a thread's file-system identity is when it acts for nobody: taken by
// the actor when it starts, put back after every call.
struct ownIdentity {
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
};

int capGet(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct head{};
  head.version = _LINUX_CAPABILITY_VERSION_3;
  head.pid = 0;
  return ::syscall(SYS_capget, &head, data) == 0 ? 0 : errno;
}

int groupsOf(std::vector<gid_t>& out) {
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return errno;
  out.resize(static_cast<size_t>(n));
  const long got = ::syscall(SYS_getgroups, n, out.data());
  if (got < 0) return errno;
  out.resize(static_cast<size_t>(got));
  return 0;
}

int takeOwn(ownIdentity& own) {
  own.fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  own.fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  if (const int err = groupsOf(own.groups); err != 0) return err;
  return capGet(own.caps);
}

// Sets the calling thread's capabilities to own's, unless they are so
// already. 0 or the errno.
int restoreCaps(const ownIdentity& own) {
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (const int err = capGet(caps); err != 0) return err;
  auto same = [&] {
    for (size_t i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
      if (caps[i].effective != own.caps[i].effective || caps[i].permitted != own.caps[i].permitted ||
          caps[i].inheritable != own.caps[i].inheritable) {
        return false;
      }
    }
    return true;
  };
  if (same()) return 0;
  __user_cap_header_struct head{};
  head.version = _LINUX_CAPABILITY_VERSION_3;
  head.pid = 0;
  __user_cap_data_struct want[_LINUX_CAPABILITY_U32S_3] = {};
  std::copy(std::begin(own.caps), std::end(own.caps), want);
  if (::syscall(SYS_capset, &head, want) != 0) return errno;
  if (const int err = capGet(caps); err != 0) return err;
  return same() ? 0 : EPERM;
}

// Puts the calling thread back to own, changing only what differs (a
// thread without the privilege to switch never switched). The capabilities
// first: the switches back need them. 0, or the errno when it could not be
// done: the thread then must act no more.
int restoreOwn(const ownIdentity& own) {
  if (const int err = restoreCaps(own); err != 0) return err;
  std::vector<gid_t> now;
  if (const int err = groupsOf(now); err != 0) return err;
  if (now != own.groups && ::syscall(SYS_setgroups, own.groups.size(), own.groups.data()) != 0) return errno;
  ::syscall(SYS_setfsgid, own.fsgid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != own.fsgid) return EPERM;
  ::syscall(SYS_setfsuid, own.fsuid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != own.fsuid) return EPERM;
  // The file-system uid's move back to 0 raises the file capabilities
  // again by itself: whatever it left is set as it was.
  return restoreCaps(own);
}

std::atomic<int> failStarts{0};

// A thread's change of file-system uid makes the kernel mark the whole
// process not dumpable (no core dump, /proc/<pid> root's): what the process
// was before its first switch is put back after each, by the actor that
// switched.
void keepDumpable() {
  static const int dumpable = ::prctl(PR_GET_DUMPABLE);
  if (dumpable > 0 && ::prctl(PR_GET_DUMPABLE) != dumpable) (void)::prctl(PR_SET_DUMPABLE, dumpable);
}

// The one thread that acts for accounts. It takes one call at a time: it
// switches to the call's identity, runs it, and switches back to its own
// before it takes the next; it does nothing else. When it cannot switch
// back it ends, and the next call starts another.
class actor {
 public:
  ~actor() {
    std::unique_lock lock(mu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      lock.unlock();
      thread_.join();
    }
  }

  // Ends the running actor, if any: the next call starts another.
  void retire() {
    std::lock_guard call(callMu_);
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    lock.unlock();
    thread_.join();
  }

  int run(const Identity& id, const std::function<void()>& fn) {
    if (std::this_thread::get_id() == actorId_.load()) return EDEADLK;
    std::lock_guard call(callMu_);
    // An actor that could not switch back from the last identity ends
    // without running the call: it goes to a new one, once.
    for (int tries = 0;; ++tries) {
      {
        // Posted under mu_ with the look at alive_: an actor that ends
        // meanwhile sees the call and answers it (kNotRun).
        std::unique_lock lock(mu_);
        if (const int err = startLocked(lock); err != 0) return err;
        req_ = request{.id = &id, .fn = &fn};
        phase_.store(kPosted);
      }
      wake(actorAsleep_);
      await(kDone, callerAsleep_, nullptr);
      phase_.store(kIdle);
      if (result_ != kNotRun) return result_;
      if (tries > 0) return EPERM;
    }
  }

 private:
  struct request {
    const Identity* id;
    const std::function<void()>* fn;
  };

  // Starts the thread when none runs (the last one ended on a failed switch
  // back, or none was ever started). 0, or the errno: EAGAIN when the
  // system has no thread to give, ENOMEM when no memory for its stack.
  int startLocked(std::unique_lock<std::mutex>& lock) {
    if (alive_) return 0;
    if (thread_.joinable()) {
      // Ended already or ending: it touches nothing of ours any more.
      lock.unlock();
      thread_.join();
      lock.lock();
    }
    try {
      if (failStarts.load() > 0 && failStarts.fetch_sub(1) > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      auto t = StartThread("the account actor", [this](std::stop_token stop) { loop(std::move(stop)); });
      if (!t) return ErrnoOf(t.error()) != 0 ? ErrnoOf(t.error()) : EAGAIN;
      thread_ = std::move(*t);
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    alive_ = true;
    return 0;
  }

  // Serves calls until stopped or until it cannot switch back. Calls for
  // the identity it holds already (a walk's opens through one account's
  // links, one after another) run without switching again; it switches
  // back before a call for another identity, after a call that threw, and
  // before it sleeps, so an idle actor holds no account's identity.
  void loop(std::stop_token stop) {
    keepDumpable();
    actorId_.store(std::this_thread::get_id());
    ownIdentity own;
    const int setup = takeOwn(own);
    std::optional<Identity> acting;
    // Back to its own identity: false when that failed (the actor ends).
    auto back = [&] {
      if (!acting) return true;
      acting.reset();
      const bool done = restoreOwn(own) == 0;
      keepDumpable();
      return done;
    };
    bool alive = true;
    while (alive) {
      if (!awaitSpinning(kPosted, &stop) && !(acting && awaitAWhile(kPosted, &stop))) {
        if (!back()) break;
        if (!await(kPosted, actorAsleep_, &stop)) break;
      }
      if (stop.stop_requested()) break;
      const request r = *req_;
      if (acting && !sameIdentity(*acting, *r.id) && !back()) {
        answer(kNotRun, false);
        return;
      }
      int err = setup;
      if (err == 0 && !acting) {
        err = become(*r.id);
        keepDumpable();
        if (err == ENOTSUP) err = 0;
        if (err == 0) err = dropEffectiveCapabilities();
        // Set even when the switch failed half-way: back() undoes it.
        acting = *r.id;
        if (err != 0) alive = back();
      }
      if (err == 0) {
        try {
          (*r.fn)();
        } catch (...) {
          // The work's own failure: that one call is refused, nothing more.
          err = ECANCELED;
          alive = back();
        }
      }
      answer(err, alive);
      if (!alive) return;
    }
    actorId_.store(std::thread::id());
    bool posted;
    {
      std::lock_guard lock(mu_);
      alive_ = false;
      posted = phase_.load() == kPosted;
    }
    if (posted) {
      result_ = kNotRun;
      phase_.store(kDone);
      wake(callerAsleep_);
    }
  }

  // Gives the caller its answer; an actor that ends says so first, so that
  // the next call starts another.
  void answer(int err, bool alive) {
    result_ = err;
    if (!alive) {
      actorId_.store(std::thread::id());
      std::lock_guard lock(mu_);
      alive_ = false;
    }
    post(kDone, callerAsleep_);
  }

  static bool sameIdentity(const Identity& a, const Identity& b) {
    return a.Uid == b.Uid && a.Gid == b.Gid && a.Groups == b.Groups;
  }

  // The hand-over between the caller and the actor: phase_ tells where a
  // call is; each side spins a moment for the other (a walk's calls come
  // one after another, microseconds apart) before it sleeps on cv_, saying
  // so in its flag, which the other side reads after it moved phase_ on.
  void post(int phase, const std::atomic<bool>& otherAsleep) {
    phase_.store(phase);
    wake(otherAsleep);
  }

  void wake(const std::atomic<bool>& otherAsleep) {
    if (otherAsleep.load()) {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    }
  }

  // Waits until phase_ is phase: true, or false when stop (if given) was
  // requested first.
  bool await(int phase, std::atomic<bool>& asleep, const std::stop_token* stop) {
    if (awaitSpinning(phase, stop)) return true;
    if (stop != nullptr && stop->stop_requested()) return false;
    std::unique_lock lock(mu_);
    asleep.store(true);
    bool reached;
    if (stop != nullptr) {
      reached = cv_.wait(lock, *stop, [&] { return phase_.load() == phase; });
    } else {
      cv_.wait(lock, [&] { return phase_.load() == phase; });
      reached = true;
    }
    asleep.store(false);
    return reached;
  }

  // A sleep of kHoldIdentity at most, still acting as the last call's
  // account: a walk's next open through that account's links comes within
  // it and needs no switch. True when phase_ reached phase meanwhile.
  bool awaitAWhile(int phase, const std::stop_token* stop) {
    std::unique_lock lock(mu_);
    actorAsleep_.store(true);
    const bool reached = cv_.wait_for(lock, *stop, kHoldIdentity, [&] { return phase_.load() == phase; });
    actorAsleep_.store(false);
    return reached;
  }

  // The spin alone: true when phase_ reached phase meanwhile. A short
  // busy spin, then a while of yielding the processor (to the other side,
  // on a busy machine) before the caller goes to sleep.
  bool awaitSpinning(int phase, const std::stop_token* stop) {
    for (int i = 0; i < kSpins + kYields; ++i) {
      if (phase_.load() == phase) return true;
      if (stop != nullptr && stop->stop_requested()) return false;
      if (i < kSpins) {
        relax();
      } else {
        std::this_thread::yield();
      }
    }
    return false;
  }

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  static constexpr int kIdle = 0, kPosted = 1, kDone = 2;
  // Checks of the other side before sleeping: a few microseconds of
  // spinning, some tens of yielding.
  static constexpr int kSpins = 256, kYields = 64;
  // How long an idle actor keeps the identity of its last call.
  static constexpr auto kHoldIdentity = std::chrono::milliseconds(1);
  // The answer of an actor that ended before running the call.
  static constexpr int kNotRun = -1;

  // Held by a caller for the whole of its call: one call at a time.
  std::mutex callMu_;
  // req_ and result_ pass with phase_ (written before it moves on, read
  // after it was seen).
  std::optional<request> req_;
  int result_ = 0;
  std::atomic<int> phase_{kIdle};
  std::atomic<bool> actorAsleep_{false};
  std::atomic<bool> callerAsleep_{false};
  std::mutex mu_;  // guards alive_ and thread_; cv_'s sleeps
  std::condition_variable_any cv_;
  bool alive_ = false;
  std::jthread thread_;
  std::atomic<std::thread::id> actorId_{};
};

actor& theActor() {
  static actor a;
  return a;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::optional<gid_t> GroupChosen(const struct stat& made, const struct stat& parent) {
  if ((parent.st_mode & S_ISGID) != 0 && parent.st_gid == made.st_gid) return std::nullopt;
  return made.st_gid;
}

void FailActorStartsForTest(int count) {
  failStarts.store(count);
  theActor().retire();
}

int RunAs(const Identity& id, const std::function<void()>& fn) { return theActor().run(id, fn); }

int AccessAs(const Identity& id, int dirFd, const std::string& rel, int want) {
  int rc = 0;
  const int err = RunAs(id, [&] {
    const int flags = AT_EACCESS | AT_SYMLINK_NOFOLLOW | (rel.empty() ? AT_EMPTY_PATH : 0);
    if (::syscall(SYS_faccessat2, dirFd, rel.c_str(), want, flags) != 0) rc = errno == ENOSYS ? 0 : errno;
  });
  return err != 0 ? err : rc;
}

}  // namespace quorvand::core::confined
