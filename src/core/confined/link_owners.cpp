#include "core/confined/link_owners.h"

#include "core/confined/confined.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvand::core::confined {

namespace { inline namespace QUORVAND_UNITY_ID {

constexpr int kMostLinks = 40;
// How long an account's groups are trusted before they are looked up again.
constexpr auto kAccountTTL = std::chrono::minutes(1);

struct cachedAccount {
  Account account;
  std::chrono::steady_clock::time_point at;
};
std::mutex accountsMu;
std::map<uid_t, cachedAccount> accounts;

Account lookUp(uid_t uid) {
  Account a{.Uid = uid, .Groups = {}};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == nullptr) return a;
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n < (1 << 16)) {
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n) : groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (std::find(groups.begin(), groups.end(), pw.pw_gid) == groups.end()) groups.push_back(pw.pw_gid);
  a.Groups = std::move(groups);
  return a;
}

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

// Where a descriptor leads, as the kernel names it (AT_FDCWD: the working
// folder).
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

// An account whose link was followed, with that link (named as met).
struct follower {
  Account account;
  std::string link;
  std::string text;
};

struct linkMet {
  std::string link;
  std::string text;
  uid_t owner;
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

Account AccountOf(uid_t uid) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(accountsMu);
    if (auto it = accounts.find(uid); it != accounts.end() && now - it->second.at < kAccountTTL) {
      return it->second.account;
    }
  }
  Account a = lookUp(uid);
  std::lock_guard lock(accountsMu);
  // Bounded: uids come from the owners of links met.
  if (accounts.size() >= 4096) accounts.clear();
  accounts[uid] = cachedAccount{a, now};
  return a;
}

bool MayAccess(const Account& account, const struct stat& st, int want) {
  if (account.Uid == 0) return true;
  unsigned bits;
  if (st.st_uid == account.Uid) {
    bits = (st.st_mode >> 6) & 7u;
  } else if (std::find(account.Groups.begin(), account.Groups.end(), st.st_gid) != account.Groups.end()) {
    bits = (st.st_mode >> 3) & 7u;
  } else {
    bits = st.st_mode & 7u;
  }
  return (bits & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
}

Followed OpenAsLinkOwners(int dirFd, const std::string& rel, uint64_t flags) {
  Followed out;
  auto fail = [&out](int err) {
    out.Errno = err;
    return std::move(out);
  };
  std::vector<follower> followers;
  std::vector<linkMet> links;
  auto refuse = [&](const std::string& link, const std::string& text, uid_t owner, std::string why) {
    out.Refused = LinkRefusal{.Link = link, .Text = text, .LinkOwner = owner, .Why = std::move(why)};
    return fail(EPERM);
  };
  ownedFd cur;
  // cur empty means dirFd itself, which is not ours to close.
  auto dir = [&] { return cur.get() >= 0 ? cur.get() : dirFd; };
  auto restartAtTop = [&]() -> int {
    int top = openQuiet(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (top < 0) return errno;
    cur.reset(top);
    return 0;
  };
  // Whether every account followed so far may look names up in dir(): the
  // refusal's reason when one may not.
  auto searchable = [&]() -> std::optional<follower*> {
    if (followers.empty()) return std::nullopt;
    struct stat st {};
    if (::fstatat(dir(), "", &st, AT_EMPTY_PATH) != 0) return &followers.front();
    for (auto& f : followers) {
      if (!MayAccess(f.account, st, X_OK)) return &f;
    }
    return std::nullopt;
  };
  if (!rel.empty() && rel.front() == '/') {
    if (const int err = restartAtTop(); err != 0) return fail(err);
  }
  std::deque<std::string> todo;
  pushWay(todo, rel);
  // The way walked from dirFd while no link was met: how the first link is
  // named.
  std::string walked = !rel.empty() && rel.front() == '/' ? "/" : "";
  while (true) {
    if (todo.empty()) todo.push_back(".");
    std::string c = std::move(todo.front());
    todo.pop_front();
    const bool last = onlyDots(todo);
    if (!last && c == ".") continue;
    if (auto f = searchable()) {
      return refuse((*f)->link, (*f)->text, (*f)->account.Uid,
                    fmt::format("uid {} may not search '{}'", (*f)->account.Uid, nameOfFd(dir())));
    }
    if (c == "..") {
      int up = openQuiet(dir(), "..", O_PATH | O_DIRECTORY);
      if (up < 0) return fail(errno);
      cur.reset(up);
      if (links.empty()) walked += "../";
      if (last) todo.push_back(".");
      continue;
    }
    if (last && followers.empty() && (flags & O_PATH) == 0) {
      // Only root's links so far: nothing to judge, the name is opened as
      // asked (O_NOFOLLOW: a link there is walked below instead).
      const int fd = SettleOpened(openQuiet(dir(), c.c_str(), static_cast<int>(SafeOpenFlags(flags) | O_NOFOLLOW)), flags);
      if (fd >= 0) {
        out.Fd = fd;
        return out;
      }
      if (errno != ELOOP && !(errno == ENOTDIR && (flags & O_DIRECTORY) != 0)) return fail(errno);
    }
    ownedFd el(openQuiet(dir(), c.c_str(), O_PATH | O_NOFOLLOW));
    if (el.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(el.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (links.size() >= static_cast<size_t>(kMostLinks)) return fail(ELOOP);
      const std::string name = links.empty() ? walked + c : links.back().text;
      const bool proc = onProc(el.get());
      if (proc && st.st_uid == 0 && followers.empty()) {
        // A link the kernel made for root (a root process's root, folder
        // or open file): its text is no path to walk.
        links.push_back(linkMet{.link = name, .text = "", .owner = 0});
        if (last) {
          el.reset(openQuiet(dir(), c.c_str(), O_PATH));
          if (el.get() < 0) return fail(errno);
          if (::fstat(el.get(), &st) != 0) return fail(errno);
        } else {
          int next = openQuiet(dir(), c.c_str(), O_PATH | O_DIRECTORY);
          if (next < 0) return fail(errno);
          cur.reset(next);
          continue;
        }
      } else {
        // Read through the descriptor whose owner is judged: the text is
        // that link's, whatever the name holds by now.
        std::array<char, 4096> buf{};
        const ssize_t n = ::readlinkat(el.get(), "", buf.data(), buf.size());
        if (n < 0) return fail(errno);
        if (static_cast<size_t>(n) >= buf.size()) return fail(ENAMETOOLONG);
        std::string text(buf.data(), static_cast<size_t>(n));
        if (st.st_uid != 0 && std::none_of(followers.begin(), followers.end(),
                                           [&](const follower& f) { return f.account.Uid == st.st_uid; })) {
          followers.push_back(follower{.account = AccountOf(st.st_uid), .link = name, .text = text});
        }
        if (proc && !followers.empty()) {
          const follower& f = followers.front();
          return refuse(f.link, f.text, f.account.Uid,
                        fmt::format("it leads through '{}', a link of /proc to a process's files, which uid {} may "
                                    "not take",
                                    nameOfFd(dir()) + "/" + c, f.account.Uid));
        }
        if (text.empty()) return fail(ENOENT);
        links.push_back(linkMet{.link = name, .text = text, .owner = st.st_uid});
        if (text.front() == '/') {
          if (const int err = restartAtTop(); err != 0) return fail(err);
        }
        pushWay(todo, text);
        continue;
      }
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      cur.reset(el.release());
      if (links.empty()) walked += c + "/";
      continue;
    }
    // What was reached, held by an O_PATH descriptor: judged on it, then
    // opened as asked through that same descriptor.
    for (const auto& l : links) {
      if (l.owner != 0 && l.owner != st.st_uid) {
        return refuse(l.link, l.text, l.owner,
                      fmt::format("reaches '{}' (uid {})", nameOfFd(el.get()), st.st_uid));
      }
    }
    const int want = S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK;
    for (const auto& f : followers) {
      if (!MayAccess(f.account, st, want)) {
        return refuse(f.link, f.text, f.account.Uid,
                      fmt::format("uid {} may not read '{}'", f.account.Uid, nameOfFd(el.get())));
      }
    }
    if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if ((flags & O_PATH) != 0) {
      out.Fd = el.release();
      return out;
    }
    // Opened anew through the descriptor, only once judged: the same file,
    // whatever the name holds by now.
    const std::string self = "/proc/self/fd/" + std::to_string(el.get());
    const int fd =
        SettleOpened(openQuiet(AT_FDCWD, self.c_str(), static_cast<int>(SafeOpenFlags(flags) & ~static_cast<uint64_t>(O_NOFOLLOW))), flags);
    if (fd < 0) return fail(errno);
    out.Fd = fd;
    return out;
  }
}

}  // namespace quorvand::core::confined
