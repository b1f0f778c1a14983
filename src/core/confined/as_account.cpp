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
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/readfile.h"
#include "core/syserr.h"
#include "core/text/numbers.h"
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

std::vector<SubUidRange> ParseSubUids(const std::string& text,
                                      const std::function<std::optional<uid_t>(const std::string&)>& userOf) {
  std::vector<SubUidRange> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos || line.find(':', b + 1) != std::string::npos || a == 0) continue;
    const std::string name = line.substr(0, a);
    if (name.front() == '#') continue;
    const auto first = core::text::ParseWhole<uid_t>(std::string_view(line).substr(a + 1, b - a - 1));
    const auto count = core::text::ParseWhole<uint64_t>(std::string_view(line).substr(b + 1));
    if (!first || !count || *count == 0) continue;
    std::optional<uid_t> owner = core::text::ParseWhole<uid_t>(name);
    if (!owner) owner = userOf(name);
    if (!owner) continue;
    out.push_back(SubUidRange{.Owner = *owner, .First = *first, .Count = *count});
  }
  return out;
}

namespace { inline namespace QUORVAND_UNITY_ID {

std::optional<uid_t> userNamed(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == nullptr) return std::nullopt;
  return pw.pw_uid;
}

// The sub-uid ranges, read again after kAccountTTL.
struct subUids {
  std::mutex mu;
  std::string path = "/etc/subuid";
  std::vector<SubUidRange> ranges;
  std::optional<std::chrono::steady_clock::time_point> at;
};
subUids& theSubUids() {
  static subUids* s = new subUids;
  return *s;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

uid_t AccountOf(uid_t uid) {
  subUids& s = theSubUids();
  std::lock_guard lock(s.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!s.at || now - *s.at >= kAccountTTL) {
    std::string text;
    if (auto read = core::ReadFile(s.path)) text = std::move(*read);
    s.ranges = ParseSubUids(text, userNamed);
    s.at = now;
  }
  for (const auto& r : s.ranges) {
    if (uid >= r.First && static_cast<uint64_t>(uid - r.First) < r.Count) return r.Owner;
  }
  return uid;
}

void SetSubUidFileForTest(const std::string& path) {
  subUids& s = theSubUids();
  std::lock_guard lock(s.mu);
  s.path = path.empty() ? std::string("/etc/subuid") : path;
  s.at.reset();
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

bool sameIdentity(const Identity& a, const Identity& b) {
  return a.Uid == b.Uid && a.Gid == b.Gid && a.Groups == b.Groups;
}

// One RunAs: owned by the caller and the actor alike, so that an actor
// given up on finds it whole when its call returns at last.
struct call {
  Identity id;
  // The account charged for it, should it hang (AccountOf).
  uid_t account = 0;
  std::function<void()> fn;
  std::atomic<uint64_t> progress{0};
  // The bound from the last progress on, in milliseconds.
  std::atomic<int> boundMs{kGiveUpMs};
  // Under the actor's mutex.
  int result = 0;
  bool done = false;
};

// The call the calling actor runs (NoteProgress).
thread_local call* running = nullptr;

// What an actor thread and those who hand it calls share.
struct actorState {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<call> posted;
  // Set when it is to end (retired), or when it was given up on: its call
  // did not return within the bound.
  bool stop = false;
  bool givenUp = false;
  // It ended, or will end without taking another call: it could not switch
  // back.
  bool ended = false;
  std::thread::id tid;
};

// The actors: the one serving calls, and those given up on while a call of
// theirs hangs. Never destroyed: threads given up on may return from their
// call at any time, the process's end included, and are never joined.
class actors {
 public:
  int run(const Identity& id, std::function<void()> fn, int boundMs) {
    if (running != nullptr) return EDEADLK;
    const uid_t account = AccountOf(id.Uid);
    std::lock_guard one(callMu_);
    {
      std::lock_guard lock(mu_);
      // A few hung calls per account: its next ones wait their turn,
      // refused at once, so that an account whose opens hang holds a
      // thread or two, never one per open; and while the shared part is
      // full, the accounts that hold some of it wait, those that hold none
      // are served.
      const auto it = hung_.find(account);
      const int held = it == hung_.end() ? 0 : it->second;
      if (held >= kMostHungPerAccount || (held > 0 && abandoned_ >= kMostHung)) return EBUSY;
    }
    auto c = std::make_shared<call>();
    c->id = id;
    c->account = account;
    c->fn = std::move(fn);
    c->boundMs.store(std::max(boundMs, kGiveUpMs));
    // An actor that could not switch back from the last identity ends
    // without running the call: it goes to a new one, once.
    for (int tries = 0;; ++tries) {
      std::shared_ptr<actorState> a;
      if (const int err = current(a); err != 0) return err;
      std::unique_lock lock(a->mu);
      if (a->ended) {
        lock.unlock();
        drop(a);
        if (tries > 0) return EPERM;
        continue;
      }
      c->done = false;
      a->posted = c;
      a->cv.notify_all();
      uint64_t seen = c->progress.load();
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->boundMs.load());
      while (!c->done) {
        if (a->cv.wait_until(lock, until, [&] { return c->done; })) break;
        const uint64_t now = c->progress.load();
        if (now != seen) {
          // Still under way: a call that goes through many names (a
          // folder's links) reports each, and only a name that does not
          // return is given up on.
          seen = now;
          until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->boundMs.load());
          continue;
        }
        // Given up on: the thread keeps the call (it owns it too) and ends
        // once it returns; the next call starts another. Counted before the
        // thread can see it, so that its return is counted after.
        a->givenUp = true;
        abandon(a, account);
        return ETIMEDOUT;
      }
      const int result = c->result;
      const bool ended = a->ended;
      lock.unlock();
      if (ended) drop(a);
      if (result != kNotRun) return result;
      if (tries > 0) return EPERM;
    }
  }

  // Ends the serving actor, if any: the next call starts another.
  void retire() {
    std::lock_guard one(callMu_);
    std::shared_ptr<actorState> a;
    {
      std::lock_guard lock(mu_);
      a = std::move(live_);
    }
    if (!a) return;
    std::lock_guard lock(a->mu);
    a->stop = true;
    a->cv.notify_all();
  }

  int abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }

 private:
  // The serving actor, started when none serves. 0, or the errno: EAGAIN
  // when the system has no thread to give (or kMostHungInAll threads hang
  // still), ENOMEM when no memory for its stack.
  int current(std::shared_ptr<actorState>& out) {
    std::lock_guard lock(mu_);
    if (live_) {
      out = live_;
      return 0;
    }
    if (abandoned_ >= kMostHungInAll) return EAGAIN;
    auto a = std::make_shared<actorState>();
    try {
      if (failStarts.load() > 0 && failStarts.fetch_sub(1) > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      auto t = core::StartDetached("the account actor", [this, a] { loop(a); });
      if (!t) return core::ErrnoOf(t.error()) != 0 ? core::ErrnoOf(t.error()) : EAGAIN;
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    live_ = a;
    out = std::move(a);
    return 0;
  }

  void drop(const std::shared_ptr<actorState>& a) {
    std::lock_guard lock(mu_);
    if (live_ == a) live_.reset();
  }

  void abandon(const std::shared_ptr<actorState>& a, uid_t uid) {
    std::lock_guard lock(mu_);
    if (live_ == a) live_.reset();
    ++abandoned_;
    ++hung_[uid];
  }

  // Its hung call returned at last.
  void returned(uid_t uid) {
    std::lock_guard lock(mu_);
    --abandoned_;
    if (auto it = hung_.find(uid); it != hung_.end() && --it->second <= 0) hung_.erase(it);
  }

  // Serves calls until stopped, given up on, or unable to switch back.
  // Calls for the identity it holds already (a walk's opens through one
  // account's links, one after another) run without switching again; it
  // switches back before a call for another identity, after a call that
  // threw, and once idle for kHoldIdentity, so an idle actor holds no
  // account's identity.
  void loop(const std::shared_ptr<actorState>& self) {
    keepDumpable();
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
    std::unique_lock lock(self->mu);
    while (true) {
      auto ready = [&] { return self->posted != nullptr || self->stop; };
      if (acting && !self->cv.wait_for(lock, kHoldIdentity, ready)) {
        lock.unlock();
        const bool ok = back();
        lock.lock();
        if (!ok) break;
      }
      self->cv.wait(lock, ready);
      if (self->stop) break;
      std::shared_ptr<call> c = std::move(self->posted);
      lock.unlock();
      bool alive = true;
      int err = 0;
      if (acting && !sameIdentity(*acting, c->id) && !back()) {
        alive = false;
        err = kNotRun;
      }
      if (alive) err = setup;
      if (alive && err == 0 && !acting) {
        err = become(c->id);
        keepDumpable();
        if (err == ENOTSUP) err = 0;
        if (err == 0) err = dropEffectiveCapabilities();
        // Set even when the switch failed half-way: back() undoes it.
        acting = c->id;
        if (err != 0) alive = back();
      }
      if (alive && err == 0) {
        running = c.get();
        try {
          c->fn();
        } catch (...) {
          // The work's own failure: that one call is refused, nothing more.
          err = ECANCELED;
          alive = back();
        }
        running = nullptr;
      }
      lock.lock();
      c->result = err;
      c->done = true;
      if (!alive) self->ended = true;
      self->cv.notify_all();
      if (self->givenUp) {
        lock.unlock();
        (void)back();
        returned(c->account);
        return;
      }
      if (!alive) return;
    }
    self->ended = true;
    lock.unlock();
    (void)back();
  }

  // How long an idle actor keeps the identity of its last call: a walk's
  // next open through that account's links comes within it and needs no
  // switch.
  static constexpr auto kHoldIdentity = std::chrono::milliseconds(1);
  // The answer of an actor that ended before running the call.
  static constexpr int kNotRun = -1;

  // Held by a caller for the whole of its call: one call at a time.
  std::mutex callMu_;
  // Guards what follows; taken within an actor's mutex, never the other
  // way round.
  std::mutex mu_;
  std::shared_ptr<actorState> live_;
  int abandoned_ = 0;
  // The calls given up on that hang still, by account (AccountOf).
  std::map<uid_t, int> hung_;
};

actors& theActors() {
  static actors* a = new actors;
  return *a;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::optional<gid_t> GroupChosen(const struct stat& made, const struct stat& parent) {
  if ((parent.st_mode & S_ISGID) != 0 && parent.st_gid == made.st_gid) return std::nullopt;
  return made.st_gid;
}

void FailActorStartsForTest(int count) {
  failStarts.store(count);
  theActors().retire();
}

int HungActorsForTest() { return theActors().abandoned(); }

int RunAs(const Identity& id, std::function<void()> fn, int boundMs) {
  return theActors().run(id, std::move(fn), boundMs);
}

void NoteProgress(std::optional<int> nextBoundMs) {
  if (running == nullptr) return;
  if (nextBoundMs) running->boundMs.store(std::max(*nextBoundMs, kGiveUpMs));
  running->progress.fetch_add(1, std::memory_order_release);
}

int AccessAs(const Identity& id, int dirFd, const std::string& rel, int want) {
  // Owned by the call as well: a call given up on may still run it.
  auto rc = std::make_shared<std::atomic<int>>(0);
  const int dir = dirFd == AT_FDCWD ? AT_FDCWD : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0 && dir != AT_FDCWD) return errno;
  const int err = RunAs(id, [rc, dir, rel, want] {
    const int flags = AT_EACCESS | AT_SYMLINK_NOFOLLOW | (rel.empty() ? AT_EMPTY_PATH : 0);
    if (::syscall(SYS_faccessat2, dir, rel.c_str(), want, flags) != 0) rc->store(errno == ENOSYS ? 0 : errno);
    if (dir >= 0) ::close(dir);
  });
  if (err != 0 && err != ETIMEDOUT && dir >= 0) ::close(dir);
  return err != 0 ? err : rc->load();
}

}  // namespace quorvand::core::confined
