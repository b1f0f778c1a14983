#include "core/confined/link_owners.h"

#include "core/confined/as_account.h"
#include "core/confined/confined.h"
#include "core/confined/mounts.h"
#include "core/confined/refused_files.h"
#include "core/confined/shared_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvand::core::confined {

namespace { inline namespace QUORVAND_UNITY_ID {

constexpr int kMostLinks = 40;

void pushWay(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) parts.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
}

bool onlyDots(const std::deque<std::string>& todo) {
  return std::all_of(todo.begin(), todo.end(), [](const std::string& c) { return c == "."; });
}

class ownedFd {
 public:
  explicit ownedFd(int fd = -1) : fd_(fd) {}
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ownedFd(ownedFd&& o) noexcept : fd_(o.release()) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~ownedFd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

int openQuiet(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The last element of a way opened as an account: openat2 with no link
// followed, magic ones included (name is one element, never ".."). The
// descriptor, or -1 with errno set.
int openLast(int dir, const std::string& name, uint64_t flags, std::optional<AccountMount>* mount) {
  return SettleOpened(OpenElement(dir, name, SafeOpenFlags(flags) | O_NOFOLLOW | O_NOCTTY,
                                  RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS, mount),
                      flags);
}

// Where a descriptor leads, as the kernel names it (AT_FDCWD: the working
// folder). Asked on the caller's own thread: an account may not read the
// daemon's /proc/self.
std::string nameOfFd(int fd) {
  std::array<char, 4096> buf{};
  const std::string proc = fd == AT_FDCWD ? std::string("/proc/self/cwd") : "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return "?";
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool onProc(int fd) {
  struct statfs sf {};
  return ::fstatfs(fd, &sf) == 0 && sf.f_type == PROC_SUPER_MAGIC;
}

// Whether some account other than root may read the file (fd, st): it is
// an account's, or its mode or ACL lets another than root read it.
bool anyAccountMayRead(int fd, const struct stat& st) {
  if (st.st_uid != 0 || (st.st_mode & S_IROTH) != 0) return true;
  if ((st.st_mode & S_IRGRP) == 0) return false;
  if (st.st_gid != 0) return true;
  // Root's group, or the ACL's mask: readable by another than root only
  // when the ACL names one that may read.
  auto acl = ReadAccessACL(fd);
  if (!acl) return false;
  for (const auto& e : *acl) {
    if ((e.Tag == ACLEntry::kUser || e.Tag == ACLEntry::kGroup) && (e.Perm & 0x04) != 0 && e.Id != 0) return true;
  }
  return false;
}

// Names whose open as an account was given up on and has not returned yet,
// by the folder they are in (device and inode) and the name: asked again,
// such a name is refused at once, without the actor, so that it costs no
// second thread while the first hangs.
using hungName = std::tuple<dev_t, ino_t, std::string>;
std::mutex hungMu;
std::set<hungName> hungNames;
std::atomic<bool> anyHung{false};

// Names whose open as an account was given up on, with the bound their
// last open had and the one their next is given: slow is not hung, so a
// name given up on is tried again (once its open returned) with twice the
// bound, up to kMostGiveUpMs, and a file system that answers in seconds is
// read. Under hungMu; past kMostSlowNames the memory starts again.
struct slowName {
  int usedMs = kGiveUpMs;
  int nextMs = kGiveUpMs;
};
std::map<hungName, slowName> slowNames;
constexpr size_t kMostSlowNames = 4096;

std::optional<hungName> hungKey(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, "", &st, AT_EMPTY_PATH) != 0) return std::nullopt;
  return hungName{st.st_dev, st.st_ino, name};
}

bool stillHung(const std::optional<hungName>& key) {
  if (!anyHung.load() || !key) return false;
  std::lock_guard lock(hungMu);
  return hungNames.contains(*key);
}

slowName slowOf(const std::optional<hungName>& key) {
  if (!key) return slowName{};
  std::lock_guard lock(hungMu);
  auto it = slowNames.find(*key);
  return it == slowNames.end() ? slowName{} : it->second;
}

// key's open given up on at usedMs: what its next open is given.
slowName slower(const std::optional<hungName>& key, int usedMs) {
  const slowName s{.usedMs = usedMs, .nextMs = std::min(usedMs * 2, kMostGiveUpMs)};
  if (!key) return s;
  std::lock_guard lock(hungMu);
  if (slowNames.size() >= kMostSlowNames && !slowNames.contains(*key)) slowNames.clear();
  slowNames[*key] = s;
  return s;
}

// A bound in words: "1 s", "1.5 s".
std::string seconds(int ms) { return fmt::format("{:g} s", ms / 1000.0); }

// Set by tests: called with each name a walk opens as an account, just
// before it does.
std::mutex hookMu;
std::shared_ptr<const std::function<void(const std::string&)>> actingHook;

std::atomic<bool> anyActingHook{false};

void beforeActingOpen(const std::string& name) {
  if (!anyActingHook.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const std::function<void(const std::string&)>> hook;
  {
    std::lock_guard lock(hookMu);
    hook = actingHook;
  }
  if (hook) (*hook)(name);
}

// What the walks of one folder's names share: the folder, held for any of
// them given up on (the caller may close its own descriptor meanwhile), and
// what is asked of it once for all (its status, whether it is of /proc).
struct base {
  int dirFd;
  ownedFd held;
  std::optional<struct stat> status;
  std::optional<bool> proc;

  explicit base(int fd) : dirFd(fd) {}
  // The folder, held from now on.
  int hold() {
    if (held.get() < 0 && dirFd != AT_FDCWD) held.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    return held.get() >= 0 ? held.get() : dirFd;
  }
  const struct stat* folder() {
    if (!status) {
      struct stat st {};
      if (::fstatat(dirFd, "", &st, AT_EMPTY_PATH) != 0) return nullptr;
      status = st;
    }
    return &*status;
  }
  bool onProc() {
    if (!proc) {
      struct statfs sf {};
      proc = ::fstatfs(dirFd, &sf) == 0 && sf.f_type == PROC_SUPER_MAGIC;
    }
    return *proc;
  }
};

struct linkMet {
  std::string link;
  std::string text;
  uid_t owner;
};

// One OpenAsLinkOwners. run() walks from where it stopped: it stops when an
// account's identity must be taken for the rest of the way (become) and is
// called again on the thread that has taken it.
class walk {
 public:
  enum class stop { done, become };

  walk(std::shared_ptr<base> b, const std::string& rel, uint64_t flags) : dirFd_(b->dirFd), flags_(flags), base_(std::move(b)) {
    if (!rel.empty() && rel.front() == '/') {
      walked_ = "/";
      if (const int err = restartAtTop(); err != 0) failed_ = err;
    }
    pushWay(todo_, rel);
  }
  walk(const walk&) = delete;
  walk& operator=(const walk&) = delete;
  // A walk given up on ends here, whenever its open returns: what it
  // opened is closed unread.
  ~walk() {
    if (out_.Fd >= 0) ::close(out_.Fd);
  }

  // Before the rest of the way is handed to the actor: a walk given up on
  // is still in use there, so its answer is made from what this keeps, and
  // it holds its own copy of the caller's folder, which the caller may
  // close meanwhile.
  struct unanswered {
    std::string link;
    std::string text;
    bool hardLink = false;
    uid_t reachedOwner = 0;
    uid_t uid = 0;
  };
  unanswered beforeActing() {
    if (cur_.get() < 0) dirFd_ = base_->hold();
    unanswered u;
    u.hardLink = hardLink_;
    u.reachedOwner = reachedOwner_;
    u.uid = actor_ ? actor_->Uid : 0;
    if (hardLink_) {
      u.link = hardName_;
    } else if (actorLink_) {
      u.link = actorLink_->link;
      u.text = actorLink_->text;
    }
    return u;
  }

  stop run();

  // The account to act as once run() stopped with become.
  const Identity& actor() const { return *actor_; }
  void acting() { acting_ = true; }
  // The identity could not be taken: what needed it is refused.
  void cannotAct(int err) {
    if (out_.Fd >= 0) ::close(out_.Fd);
    out_ = Followed{};
    refuse(why::cannotAct, ownedFd(), "", err);
  }
  // The answer, its refusal's reason put in words (on the caller's thread).
  Followed finish();

 private:
  enum class why { search, read, reaches, proc, cannotAct, sharedFolder, mount };
  // A refusal, told in words by finish().
  struct refusal {
    why kind;
    // What it names (a folder, or what was reached); with tail after it.
    ownedFd at;
    bool atCwd = false;
    std::string tail;
    int err = 0;
  };

  int dir() const { return cur_.get() >= 0 ? cur_.get() : dirFd_; }

  int restartAtTop() {
    int top = openQuiet(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (top < 0) return errno;
    cur_.reset(top);
    return 0;
  }

  stop fail(int err) {
    out_.Errno = err;
    return stop::done;
  }

  // A copy of dir() for a refusal's words.
  ownedFd here() const {
    if (dir() == AT_FDCWD) return ownedFd();
    return ownedFd(::fcntl(dir(), F_DUPFD_CLOEXEC, 0));
  }

  stop refuse(why kind, ownedFd at, std::string tail, int err = 0) {
    const bool cwd = at.get() < 0 && dir() == AT_FDCWD;
    refusal_ = refusal{.kind = kind, .at = std::move(at), .atCwd = cwd, .tail = std::move(tail), .err = err};
    return fail(EPERM);
  }

  // What an account may not do, as the kernel answered an open made as
  // it: refused, with a reason. Any other error is the open's own.
  stop deniedOr(int err, why kind, std::string tail = "") {
    if (acting_ && (err == EACCES || err == EPERM)) return refuse(kind, here(), std::move(tail));
    return fail(err);
  }

  // Whether what was reached (st, in dir()) is a file of another in an
  // account's folder: the identity of that folder's owner to open it with,
  // when it is. Whatever its link count says: a name the account linked
  // there stays the account's way in after the file's other names are gone.
  std::optional<Identity> hardLinkedIn(const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    struct stat folder {};
    if (::fstatat(dir(), "", &folder, AT_EMPTY_PATH) != 0) return std::nullopt;
    if (folder.st_uid == 0 || folder.st_uid == st.st_uid) return std::nullopt;
    struct stat above {};
    const bool aboveKnown = ::fstatat(dir(), "..", &above, 0) == 0;
    return IdentityOf(folder.st_uid, aboveKnown ? GroupChosen(folder, above) : std::nullopt);
  }

  // Whether what was reached (st, opened as fd) is a file of root with
  // more than one name (or refused as one before) in a folder of root that
  // others may write, which no account may read: another name of it may be
  // an account's link, made where the kernel lets anyone link (a sticky
  // /tmp, a group's spool). Refused then.
  std::optional<stop> sharedFolderHardLink(const std::string& c, int fd, const struct stat& st) {
    if (acting_ || !S_ISREG(st.st_mode) || anyAccountMayRead(fd, st)) return std::nullopt;
    if (st.st_nlink <= 1 && !RefusedBefore(fd, st)) return std::nullopt;
    struct stat folder {};
    if (::fstatat(dir(), "", &folder, AT_EMPTY_PATH) != 0) return std::nullopt;
    if (folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    RememberRefused(fd, st, dir());
    hardName_ = links_.empty() ? walked_ + c : links_.back().text;
    hardLink_ = true;
    reachedOwner_ = st.st_uid;
    return refuse(why::sharedFolder, here(), "");
  }

  // Stops the walk to go on as id, the element c looked at again as it.
  stop becomeFor(const std::string& c, Identity id) {
    todo_.push_front(c);
    actor_ = std::move(id);
    return stop::become;
  }

  // Not yet acting as an account, and c (st) is a hard link of another's
  // file in an account's folder: the walk stops to go on as that folder's
  // owner, the name and owner reached kept for the refusal it may meet.
  std::optional<stop> becomeForHardLink(const std::string& c, const struct stat& st) {
    if (acting_) return std::nullopt;
    auto owner = hardLinkedIn(st);
    if (!owner) return std::nullopt;
    hardName_ = links_.empty() ? walked_ + c : links_.back().text;
    hardLink_ = true;
    reachedOwner_ = st.st_uid;
    return becomeFor(c, std::move(*owner));
  }

  // The links met, checked against the owner of what was reached.
  std::optional<stop> ownerRule(ownedFd& reached, const struct stat& st) {
    for (const auto& l : links_) {
      if (l.owner != 0 && l.owner != st.st_uid) {
        refusedLink_ = l;
        reachedOwner_ = st.st_uid;
        return refuse(why::reaches, std::move(reached), "");
      }
    }
    return std::nullopt;
  }

  stop last(const std::string& c, ownedFd el, const struct stat& st);

  int dirFd_;
  uint64_t flags_;
  std::shared_ptr<base> base_;
  ownedFd cur_;
  std::deque<std::string> todo_;
  // The way walked from dirFd while no link was met: how the first link
  // is named.
  std::string walked_;
  std::vector<linkMet> links_;
  // The account acted as: the owner of the first account's link, or of
  // the folder a hard link was found in.
  std::optional<Identity> actor_;
  // The link that made the account the actor, as met (empty for a hard
  // link).
  std::optional<linkMet> actorLink_;
  bool acting_ = false;
  bool hardLink_ = false;
  int retries_ = 0;
  int failed_ = 0;
  std::optional<refusal> refusal_;
  std::optional<linkMet> refusedLink_;
  uid_t reachedOwner_ = 0;
  std::string hardName_;
  std::optional<AccountMount> mount_;
  std::string mountName_;
  Followed out_;
};

walk::stop walk::run() {
  if (failed_ != 0) return fail(failed_);
  while (true) {
    if (todo_.empty()) todo_.push_back(".");
    std::string c = std::move(todo_.front());
    todo_.pop_front();
    const bool isLast = onlyDots(todo_);
    if (!isLast && c == ".") continue;
    if (c == "..") {
      int up = openQuiet(dir(), "..", O_PATH | O_DIRECTORY);
      if (up < 0) return deniedOr(errno, why::search);
      cur_.reset(up);
      if (links_.empty()) walked_ += "../";
      if (isLast) todo_.push_back(".");
      continue;
    }
    if (c != "." && acting_) beforeActingOpen(c);
    // Never a look at an account's mount: even its root's status is a
    // request its server may hold for ever. Every element is opened by
    // OpenElement, which crosses onto no mount before it placed it.
    std::optional<AccountMount> mount;
    auto onMount = [&]() -> std::optional<stop> {
      if (errno != EREMOTE || !mount) return std::nullopt;
      mount_ = std::move(*mount);
      mountName_ = links_.empty() ? walked_ + c : links_.back().text;
      return refuse(why::mount, ownedFd(), "");
    };
    if (isLast && (flags_ & O_PATH) == 0) {
      // The name opened as asked, as root or as the account acted as
      // (O_NOFOLLOW: a link there is walked below instead).
      const int fd = acting_ ? openLast(dir(), c, flags_, &mount)
                             : SettleOpened(OpenElement(dir(), c, SafeOpenFlags(flags_) | O_NOFOLLOW | O_NOCTTY, 0, &mount),
                                            flags_);
      if (fd < 0) {
        if (auto s = onMount()) return *s;
      }
      if (fd >= 0) {
        ownedFd opened(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(errno);
        if (auto s = becomeForHardLink(c, st)) return *s;
        if (auto s = sharedFolderHardLink(c, opened.get(), st)) return *s;
        if (auto s = ownerRule(opened, st)) return *s;
        out_.Fd = opened.release();
        return stop::done;
      }
      const int err = errno;
      if (err == EACCES || err == EPERM) {
        if (!acting_) return fail(err);
        // Whether the account may not look the name up or not open it.
        ownedFd probe(OpenElement(dir(), c, O_PATH | O_NOFOLLOW, 0, &mount));
        if (probe.get() < 0) {
          if (auto s = onMount()) return *s;
          return deniedOr(errno, why::search);
        }
        return deniedOr(err, why::read, "/" + c);
      }
      if (err != ELOOP && err != EXDEV && !(err == ENOTDIR && (flags_ & O_DIRECTORY) != 0)) return fail(err);
    }
    ownedFd el(c == "." ? openQuiet(dir(), ".", O_PATH) : OpenElement(dir(), c, O_PATH | O_NOFOLLOW, 0, &mount));
    if (el.get() < 0) {
      if (auto s = onMount()) return *s;
      return deniedOr(errno, why::search);
    }
    struct stat st {};
    if (::fstat(el.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (links_.size() >= static_cast<size_t>(kMostLinks)) return fail(ELOOP);
      const std::string name = links_.empty() ? walked_ + c : links_.back().text;
      // A link lies on the file system of its folder.
      const bool proc = !acting_ && cur_.get() < 0 && dirFd_ == base_->dirFd ? base_->onProc() : onProc(el.get());
      if (proc && st.st_uid == 0 && !actor_) {
        // A link the kernel made for root (a root process's root, folder
        // or open file): its text is no path to walk.
        links_.push_back(linkMet{.link = name, .text = "", .owner = 0});
        // It may lead into the mount namespace of that process, whose
        // mounts only its own table names: read from now on.
        NoteMountNamespace(dir());
        ownedFd next(openQuiet(dir(), c.c_str(), isLast ? O_PATH : O_PATH | O_DIRECTORY));
        if (next.get() < 0) return fail(errno);
        if (auto m = AccountMountOf(next.get())) {
          mount_ = std::move(*m);
          mountName_ = name;
          return refuse(why::mount, ownedFd(), "");
        }
        if (isLast) {
          el = std::move(next);
          if (::fstat(el.get(), &st) != 0) return fail(errno);
        } else {
          cur_ = std::move(next);
          continue;
        }
      } else if (proc && acting_) {
        // No link of /proc for an account, whoever made it; the account may
        // not even read what the link of another's process says.
        return refuse(why::proc, here(), "/" + c);
      } else {
        // Read through the descriptor whose owner is judged: the text is
        // that link's, whatever the name holds by now.
        std::array<char, 4096> buf{};
        const ssize_t n = ::readlinkat(el.get(), "", buf.data(), buf.size());
        if (n < 0) return fail(errno);
        if (static_cast<size_t>(n) >= buf.size()) return fail(ENAMETOOLONG);
        std::string text(buf.data(), static_cast<size_t>(n));
        const bool first = st.st_uid != 0 && !actor_;
        if (first) {
          actorLink_ = linkMet{.link = name, .text = text, .owner = st.st_uid};
          struct stat here {};
          const struct stat* folder = nullptr;
          if (!acting_ && cur_.get() < 0 && dirFd_ == base_->dirFd) {
            folder = base_->folder();
          } else if (::fstatat(dir(), "", &here, AT_EMPTY_PATH) == 0) {
            folder = &here;
          }
          actor_ = IdentityOf(st.st_uid, folder != nullptr ? GroupChosen(st, *folder) : std::nullopt);
        }
        if (proc && actor_) {
          return refuse(why::proc, here(), "/" + c);
        }
        if (text.empty()) return fail(ENOENT);
        links_.push_back(linkMet{.link = name, .text = text, .owner = st.st_uid});
        if (text.front() == '/') {
          if (const int err = restartAtTop(); err != 0) return fail(err);
        }
        pushWay(todo_, text);
        // The rest of the way is the account's to walk.
        if (first) return stop::become;
        continue;
      }
    }
    if (!isLast) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      cur_.reset(el.release());
      if (links_.empty()) walked_ += c + "/";
      continue;
    }
    return last(c, std::move(el), st);
  }
}

// What was reached, held by an O_PATH descriptor (st its status): judged
// on it, then handed back (O_PATH) or opened as asked.
walk::stop walk::last(const std::string& c, ownedFd el, const struct stat& st) {
  if (auto s = becomeForHardLink(c, st)) return *s;
  if (auto s = sharedFolderHardLink(c, el.get(), st)) return *s;
  if ((flags_ & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  if (auto s = ownerRule(el, st)) return *s;
  if (acting_) {
    if ((flags_ & O_PATH) == 0) {
      // Not a link when opened as asked a moment ago, a link at the look,
      // and no link now: the name changes under the walk. Opened by name
      // again, as the account, a bounded number of times.
      if (++retries_ > kMostLinks) return fail(ELOOP);
      todo_.push_front(c);
      return run();
    }
    // A handle alone is no open the kernel judges: whether the account may
    // read it (and search a folder) is asked of the kernel as the account.
    const int want = S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK;
    const int flags = AT_EACCESS | AT_EMPTY_PATH;
    if (::syscall(SYS_faccessat2, el.get(), "", want, flags) != 0 && errno != ENOSYS) {
      const int err = errno;
      if (err == EACCES || err == EPERM) return refuse(why::read, std::move(el), "");
      return fail(err);
    }
    out_.Fd = el.release();
    return stop::done;
  }
  if ((flags_ & O_PATH) != 0) {
    out_.Fd = el.release();
    return stop::done;
  }
  // Opened anew through the descriptor, only once judged: the same file,
  // whatever the name holds by now (root's way only: a root link of /proc
  // led here).
  const std::string self = "/proc/self/fd/" + std::to_string(el.get());
  const int fd = SettleOpened(
      openQuiet(AT_FDCWD, self.c_str(), static_cast<int>(SafeOpenFlags(flags_) & ~static_cast<uint64_t>(O_NOFOLLOW))),
      flags_);
  if (fd < 0) return fail(errno);
  out_.Fd = fd;
  return stop::done;
}

Followed walk::finish() {
  if (actor_ && acting_) out_.ActedAs = actor_->Uid;
  if (!refusal_) return std::exchange(out_, Followed{});
  const refusal& r = *refusal_;
  const std::string at = r.at.get() >= 0 ? nameOfFd(r.at.get()) : r.atCwd ? nameOfFd(AT_FDCWD) : std::string("?");
  const uid_t uid = actor_ ? actor_->Uid : 0;
  LinkRefusal l;
  if (hardLink_) {
    l = LinkRefusal{.Link = hardName_, .Text = "", .LinkOwner = uid, .Why = "", .HardLink = true};
  } else if (actorLink_) {
    l = LinkRefusal{.Link = actorLink_->link, .Text = actorLink_->text, .LinkOwner = uid, .Why = ""};
  }
  switch (r.kind) {
    case why::search:
      l.Why = fmt::format("uid {} may not search '{}'", uid, at);
      break;
    case why::read:
      l.Why = fmt::format("uid {} may not read '{}{}'", uid, at, r.tail);
      break;
    case why::reaches:
      if (refusedLink_) {
        l.Link = refusedLink_->link;
        l.Text = refusedLink_->text;
        l.LinkOwner = refusedLink_->owner;
      }
      l.Why = fmt::format("reaches '{}' (uid {})", at, reachedOwner_);
      break;
    case why::proc:
      l.Why = fmt::format("it leads through '{}{}', a link of /proc to a process's files, which uid {} may not take",
                          at, r.tail, uid);
      break;
    case why::cannotAct:
      if (r.err == EBUSY) {
        const uid_t account = AccountOf(uid);
        l.Why = fmt::format("opens as {} given up on have not returned yet (at most {} an account; while {} hang in "
                            "all, only accounts that hold none are served): this one waits its turn",
                            account == uid ? fmt::format("uid {}", uid)
                                           : fmt::format("the account of uid {} (a sub-uid of uid {})", uid, account),
                            kMostHungPerAccount, kMostHung);
      } else if (r.err == EAGAIN || r.err == ENOMEM) {
        l.Why = fmt::format("no thread could be started to act as uid {} ({}; at most {} threads given up on are "
                            "kept): it is tried again at the next walk",
                            uid, std::strerror(r.err), kMostHungInAll);
      } else {
        l.Why = fmt::format("quorvand cannot open it as uid {} ({})", uid, std::strerror(r.err));
      }
      l.NoActor = r.err == EBUSY || r.err == EAGAIN || r.err == ENOMEM;
      break;
    case why::mount:
      l = LinkRefusal{.Link = mountName_, .Text = "", .LinkOwner = mount_->Uid, .Why = mount_->Why(), .Mount = true};
      break;
    case why::sharedFolder:
      l.LinkOwner = 0;
      l.Why = fmt::format("'{}' is a file of uid {} that no account may read, in '{}', a folder of uid 0 that "
                          "others may write, and it has (or had when first met) another name, which any account "
                          "may have made",
                          hardName_, reachedOwner_, at);
      break;
  }
  if (hardLink_ && (r.kind == why::search || r.kind == why::read || r.kind == why::cannotAct)) {
    l.Why = fmt::format("'{}' is a file of uid {}, found in the folder of uid {}, and {}", hardName_, reachedOwner_,
                        uid, l.Why);
  }
  out_.Refused = std::move(l);
  return std::exchange(out_, Followed{});
}

// The answer for a walk given up on (now, or before and not returned yet):
// its open did not answer within s.usedMs. The same words either way: one
// warning tells it while it hangs.
Followed givenUp(const walk::unanswered& u, const slowName& s) {
  Followed out;
  out.Errno = EPERM;
  out.ActedAs = u.uid;
  LinkRefusal l{.Link = u.link, .Text = u.text, .LinkOwner = u.uid, .Why = "", .HardLink = u.hardLink};
  l.NoAnswer = true;
  l.Why = fmt::format("the open as uid {} on its way did not answer within {}: the name is not read while that open "
                      "hangs, and is tried again once it returns, given {}",
                      u.uid, seconds(s.usedMs), seconds(s.nextMs));
  if (u.hardLink) {
    l.Why = fmt::format("'{}' is a file of uid {}, found in the folder of uid {}, and {}", u.link, u.reachedOwner, u.uid,
                        l.Why);
  }
  out.Refused = std::move(l);
  return out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::vector<Followed> OpenAllAsLinkOwners(int dirFd, const std::vector<std::string>& names, uint64_t flags) {
  std::vector<Followed> out(names.size());
  // The walks that must go on as an account, in their order.
  std::vector<std::pair<size_t, std::shared_ptr<walk>>> rest;
  auto folder = std::make_shared<base>(dirFd);
  // A name's key among the names given up on: the folder, by what it is,
  // and the name.
  const std::optional<hungName> folderKey = hungKey(dirFd, "");
  auto keyOf = [&](size_t i) -> std::optional<hungName> {
    if (!folderKey) return std::nullopt;
    return hungName{std::get<0>(*folderKey), std::get<1>(*folderKey), names[i]};
  };
  for (size_t i = 0; i < names.size(); ++i) {
    auto w = std::make_shared<walk>(folder, names[i], flags);
    if (w->run() != walk::stop::become) {
      out[i] = w->finish();
    } else if (stillHung(keyOf(i))) {
      out[i] = givenUp(w->beforeActing(), slowOf(keyOf(i)));
    } else {
      rest.emplace_back(i, std::move(w));
    }
  }
  // One call on the actor for each run of walks as one account.
  size_t from = 0;
  while (from < rest.size()) {
    const Identity id = rest[from].second->actor();
    size_t to = from + 1;
    while (to < rest.size() && rest[to].second->actor().Uid == id.Uid && rest[to].second->actor().Gid == id.Gid &&
           rest[to].second->actor().Groups == id.Groups) {
      ++to;
    }
    struct batch {
      std::vector<std::shared_ptr<walk>> walks;
      // The bound of each walk's open.
      std::vector<int> bounds;
      // The next walk to take, and the walks done: taken by the actor one
      // by one, the untaken ones by a caller that gave up on it.
      std::atomic<size_t> next{0};
      std::atomic<size_t> done{0};
      // Under hungMu: the walks returned, and the one given up on with its
      // name in hungNames.
      size_t returned = 0;
      std::optional<std::pair<size_t, hungName>> hung;
    };
    auto b = std::make_shared<batch>();
    std::vector<walk::unanswered> unanswered;
    for (size_t k = from; k < to; ++k) {
      b->walks.push_back(rest[k].second);
      b->bounds.push_back(slowOf(keyOf(rest[k].first)).nextMs);
      unanswered.push_back(rest[k].second->beforeActing());
    }
    const int firstBound = b->bounds.front();
    const int err = RunAs(id, [b] {
      for (size_t k; (k = b->next.fetch_add(1)) < b->walks.size();) {
        b->walks[k]->acting();
        (void)b->walks[k]->run();
        b->done.fetch_add(1, std::memory_order_release);
        {
          std::lock_guard lock(hungMu);
          b->returned = k + 1;
          if (b->hung && b->hung->first == k) {
            hungNames.erase(b->hung->second);
            anyHung.store(!hungNames.empty());
          }
        }
        NoteProgress(k + 1 < b->bounds.size() ? std::optional<int>(b->bounds[k + 1]) : std::nullopt);
      }
    }, firstBound);
    if (err == ETIMEDOUT) {
      // The walks the actor took and finished are answered; the one it is
      // in is given up on; the ones it did not take go to the next call.
      const size_t taken = std::min(b->next.exchange(b->walks.size()), b->walks.size());
      const size_t answered = b->done.load(std::memory_order_acquire);
      for (size_t k = answered; k < taken; ++k) {
        const auto key = keyOf(rest[from + k].first);
        out[rest[from + k].first] = givenUp(unanswered[k], slower(key, b->bounds[k]));
      }
      if (answered < taken) {
        // Remembered while it hangs (the walk takes it out when it returns).
        const size_t k = taken - 1;
        if (auto key = keyOf(rest[from + k].first)) {
          std::lock_guard lock(hungMu);
          if (b->returned <= k) {
            b->hung.emplace(k, *key);
            hungNames.insert(std::move(*key));
            anyHung.store(true);
          }
        }
      }
      for (size_t k = 0; k < answered; ++k) out[rest[from + k].first] = b->walks[k]->finish();
      if (taken < b->walks.size()) {
        // The rest are walked again from their start by the next call.
        for (size_t k = taken; k < b->walks.size(); ++k) {
          auto w = std::make_shared<walk>(folder, names[rest[from + k].first], flags);
          if (w->run() == walk::stop::become) {
            rest[from + k].second = std::move(w);
          } else {
            rest[from + k].second.reset();
            out[rest[from + k].first] = w->finish();
          }
        }
        // Those still to act for go on from the first untaken one.
        std::vector<std::pair<size_t, std::shared_ptr<walk>>> left;
        for (size_t k = taken; k < b->walks.size(); ++k) {
          if (rest[from + k].second) left.push_back(std::move(rest[from + k]));
        }
        left.insert(left.end(), std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(to)),
                    std::make_move_iterator(rest.end()));
        rest = std::move(left);
        from = 0;
        continue;
      }
      from = to;
      continue;
    }
    // A call that failed ran none of its walks, or (one threw) those before
    // the one that threw.
    const size_t fine = err == 0 ? b->walks.size() : b->done.load(std::memory_order_acquire);
    for (size_t k = 0; k < b->walks.size(); ++k) {
      if (k >= fine) b->walks[k]->cannotAct(err);
      out[rest[from + k].first] = b->walks[k]->finish();
    }
    from = to;
  }
  return out;
}

Followed OpenAsLinkOwners(int dirFd, const std::string& rel, uint64_t flags) {
  return std::move(OpenAllAsLinkOwners(dirFd, {rel}, flags).front());
}

void SetActingHookForTest(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hookMu);
  actingHook = hook ? std::make_shared<const std::function<void(const std::string&)>>(std::move(hook)) : nullptr;
  anyActingHook.store(actingHook != nullptr);
}

}  // namespace quorvand::core::confined
