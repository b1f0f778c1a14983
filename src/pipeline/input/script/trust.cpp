/*
 * Resolves a path name by name below an open directory handle and applies ownership and mode rules
 * to what it meets. Walk does the resolving and passes each real component to a visitor; the
 * visitor's error ends the walk, so the checking and the plain resolving share one loop and differ
 * only in the visitor. CheckAs first walks the root itself from the host's top, then opens it and
 * walks the command inside it. The account lookup uses the same walk to find etc/passwd and
 * etc/group, then scans their lines for the first match. Results and errors travel as
 * core::Result, and errors name paths as seen from the handle's top.
 */
#include "pipeline/input/script/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <vector>

#include "core/syserr.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::script {
namespace {

// Counted over a whole Walk, not per component: the 40th link is still followed, the 41st fails
// with ELOOP.
constexpr int kMaxLinks = 40;
// ReadInRoot stops here without an error, so FindAccount takes a longer file as ending at this
// byte.
constexpr size_t kMaxAccountFile = 33554432;
// A longer line fails the whole lookup instead of being skipped.
constexpr size_t kMaxAccountLine = 1048576;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // ReadInRoot wraps the result of openat before testing it, so a negative number has to be
    // accepted here.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_PATH yields a handle that serves as the base of the *at calls and needs no read permission on
// the directory. The caller owns the returned descriptor and wraps it in an Fd.
core::Result<int> OpenDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", dir, errno));
  return fd;
}

// The name of a resolved path relative to the top of the handle.
std::string Rel(const std::string& path) { return path == "/" ? "." : path.substr(1); }

// The top needs its own case, or "/" and "bin" would give "//bin".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// The parent of "/" is "/" again, which is what holds ".." at the top: "/a/b" gives "/a", and "/a"
// gives "/".
std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Empty pieces are kept: "/bin//ok" gives "", "bin", "", "ok", and an empty path gives one empty
// piece. Walk drops them through Meaningful.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// ".." counts as meaningful, so whatever stands before it must be a directory.
bool Meaningful(const std::string& part) { return !part.empty() && part != "."; }

// Reports a link itself, not its target, so that Walk can see the link and follow it by hand.
core::Result<struct stat> Lstat(int rootFd, const std::string& path) {
  struct stat st {};
  if (::fstatat(rootFd, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Fail(core::SysError("lstat", path, errno));
  }
  return st;
}

// Rules 1-3 for every component; the command's own rules when command is set.
core::Result<void> Trusted(const std::string& path, const struct stat& st, uint32_t euid, bool command) {
  // An owner of uid 1000 passes when euid is 1000 and is refused when euid is 0.
  if (st.st_uid != 0 && st.st_uid != euid) {
    return core::Fail(
        Refused(path, st.st_mode, st.st_uid, fmt::format("is owned by neither root nor quorvand's user (uid {})", euid)));
  }
  // 022 holds the write bits of group and others: 0775 & 022 is 020, a refusal. The sticky bit
  // plays no part, so a directory with mode 01777 is refused too.
  if ((st.st_mode & 022) != 0) {
    return core::Fail(Refused(path, st.st_mode, st.st_uid, "is writable by its group or by others"));
  }
  if (command) {
    // Tested before the execute bits, because a directory usually has those set and would pass as
    // executable.
    if (!S_ISREG(st.st_mode)) return core::Fail(Refused(path, st.st_mode, st.st_uid, "is not a regular file"));
    if ((st.st_mode & 0111) == 0) return core::Fail(Refused(path, st.st_mode, st.st_uid, "is not executable"));
  }
  return core::Ok();
}

// The root is walked from the host's "/", so the directories above it are judged as well as the
// root itself.
core::Result<void> CheckRoot(const std::string& root, uint32_t euid) {
  auto top = OpenDir("/");
  if (!top) return core::Fail(top.error());
  Fd fd(*top);
  auto walked = Walk(fd.get(), root, [&](const std::string& path, const struct stat& st, bool final) -> core::Result<void> {
    if (auto ok = Trusted(path, st, euid, false); !ok) return ok;
    // Asked of the last component alone, since Walk fails by itself when a non-directory has more
    // names after it.
    if (final && !S_ISDIR(st.st_mode)) return core::Fail(Refused(path, st.st_mode, 0, "is not a directory to chroot to"));
    return core::Ok();
  });
  if (!walked) return core::Fail(walked.error());
  return core::Ok();
}

// The contents of file (an absolute path) inside root, resolved without
// trust checks, at most 32 MiB.
core::Result<std::string> ReadInRoot(const std::string& root, const std::string& file) {
  auto top = OpenDir(root.empty() ? "/" : root);
  if (!top) return core::Fail(top.error());
  Fd dir(*top);
  // The visitor accepts everything; the walk is here to keep links inside root. An etc/passwd that
  // points to /real/passwd is read from real/passwd below root.
  auto resolved = Walk(dir.get(), file, [](const std::string&, const struct stat&, bool) { return core::Ok(); });
  if (!resolved) return core::Fail(resolved.error());
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO. O_NOFOLLOW makes it fail if
  // the last name is a link, which a resolved path should not end in.
  Fd fd(::openat(dir.get(), Rel(*resolved).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return core::Fail(core::SysError("open", *resolved, errno));
  std::string data;
  char buf[65536];
  while (data.size() < kMaxAccountFile) {
    // Each read asks for no more than the room left, so data cannot grow past the limit.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxAccountFile - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::SysError("read", *resolved, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// With found false, id can still be meaningful: a numeric key keeps its parsed id without an
// entry. gid and home are filled from passwd lines only.
struct Account {
  bool found = false;
  uint32_t id = 0;
  uint32_t gid = 0;
  std::string home;
};

// Scans file line by line and returns the first usable match. No match is not an error: found
// stays false, and the caller decides whether that matters.
core::Result<Account> FindAccount(const std::string& root, const std::string& file, const std::string& key,
                                  bool numeric) {
  Account result;
  if (numeric) {
    auto id = ParseID(key);
    if (!id) return core::Fail(fmt::format("{} is not a valid id", key));
    result.id = *id;
  }
  bool passwd = file == "/etc/passwd";
  auto data = ReadInRoot(root, file);
  if (!data) {
    // A missing file counts as an empty one; other failures are passed on.
    if (core::IsNotExist(data.error())) return result;
    return core::Fail(data.error());
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxAccountLine) {
      return core::Fail(fmt::format("read {}: a line is longer than {} bytes", file, kMaxAccountLine));
    }
    // Without this, a group line of three fields would end its id in '\r' and ParseID would reject
    // it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Comments, and the '+' and '-' entries of NIS compatibility, are no accounts of their own, so
    // looking up "+nis" finds nothing.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
      auto colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // A passwd line must reach its sixth field, the home; a group line needs only its third, the
    // id.
    if (fields.size() < 3 || (passwd && fields.size() < 6)) continue;
    auto id = ParseID(fields[2]);
    // A bad id drops the line, not the lookup, so a later line of the same name can still match.
    if (!id) continue;
    // Ids compare by value, so a key of "007" matches an entry with id 7.
    if (numeric ? *id != result.id : fields[0] != key) continue;
    if (passwd) {
      auto gid = ParseID(fields[3]);
      if (!gid) continue;
      return Account{true, *id, *gid, std::string(fields[5])};
    }
    return Account{true, *id, 0, {}};
  }
  return result;
}

// A sign is not a digit, so LookupUser treats "-1" as a name.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string InRoot(const std::string& root, const std::string& rel) {
  if (root.empty()) return "/" + rel;
  return root.back() == '/' ? root + rel : root + "/" + rel;
}

}  // namespace

std::string ModeString(mode_t mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 's'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFBLK: s[0] = 'b'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Bit i runs from the owner's read (0400) to the others' execute (0001), in the order of the
    // letters.
    if (mode & (0400 >> i)) s[1 + i] = rwx[i];
  }
  // As ls shows them, in the place of the execute bit they go with: lower
  // case when that bit is set too, upper case when it is not. A refusal of
  // /tmp then shows that it is sticky.
  auto special = [&s, mode](mode_t bit, size_t at, char set) {
    if ((mode & bit) == 0) return;
    s[at] = s[at] == '-' ? static_cast<char>(set - 'a' + 'A') : set;
  };
  // These follow the loop because special reads the execute letter already in place: 04644 leaves
  // '-' at index 3, which becomes 'S'.
  special(S_ISUID, 3, 's');
  special(S_ISGID, 6, 's');
  special(S_ISVTX, 9, 't');
  return s;
}

core::Result<std::string> Resolve(const std::string& root, const std::string& command) {
  auto top = OpenDir(root.empty() ? "/" : root);
  if (!top) return core::Fail(top.error());
  Fd fd(*top);
  return Walk(fd.get(), command, [](const std::string&, const struct stat&, bool) { return core::Ok(); });
}

core::Error Refused(std::string path, mode_t mode, uint32_t uid, std::string reason) {
  // The text is built first, since the next line moves path and reason away.
  std::string text = fmt::format("{} ({}, owner uid {}) {}", path, ModeString(mode), uid, reason);
  return core::Error::WithDetail(std::move(text), RefusedError{std::move(path), mode, uid, std::move(reason)});
}

// Keeps current as a resolved path without links and parts as the names still to be taken. A name
// is looked up below current; a link is replaced by its target's names, and anything else is
// visited and becomes current. Links themselves are not visited. The first failure, from the
// system or from visit, ends the walk.
core::Result<std::string> Walk(int rootFd, const std::string& path, const Visit& visit) {
  struct stat top {};
  if (::fstatat(rootFd, ".", &top, AT_SYMLINK_NOFOLLOW) != 0) return core::Fail(core::SysError("lstat", "/", errno));
  std::vector<std::string> split = SplitPath(path);
  bool empty = true;
  for (const auto& p : split) empty = empty && !Meaningful(p);
  if (auto ok = visit("/", top, empty); !ok) return core::Fail(ok.error());
  // True while the latest visit was to current and said it was the last. If that no longer holds
  // at the end, current gets one more visit.
  bool lastFinal = empty;
  std::string current = "/";
  int links = 0;
  std::deque<std::string> parts(split.begin(), split.end());
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (!Meaningful(part)) continue;
    if (part == "..") {
      // Cutting the text is enough because current holds no links. The directory being left has
      // already been visited.
      current = Parent(current);
      lastFinal = false;
      continue;
    }
    std::string next = Join(current, part);
    auto st = Lstat(rootFd, next);
    if (!st) return core::Fail(st.error());
    if (S_ISLNK(st->st_mode)) {
      if (++links > kMaxLinks) return core::Fail(core::SysError("resolve", path, ELOOP));
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(rootFd, Rel(next).c_str(), target.data(), target.size());
      if (n < 0) return core::Fail(core::SysError("readlink", next, errno));
      target.resize(static_cast<size_t>(n));
      // An absolute target restarts at the root's top; a relative one continues from current, the
      // directory holding the link.
      if (!target.empty() && target[0] == '/') current = "/";
      auto tparts = SplitPath(target);
      // The target's names go before the remaining ones. For /bin/rel pointing to "../a/c",
      // current is "/bin" and the names "..", "a", "c" lead to "/a/c".
      parts.insert(parts.begin(), tparts.begin(), tparts.end());
      lastFinal = false;
      continue;
    }
    bool more = false;
    // Trailing slashes and dots do not count as more, so "ok" in "/bin/ok/." is the last
    // component.
    for (const auto& p : parts) more = more || Meaningful(p);
    if (more && !S_ISDIR(st->st_mode)) return core::Fail(core::SysError("lstat", next, ENOTDIR));
    if (auto ok = visit(next, *st, !more); !ok) return core::Fail(ok.error());
    lastFinal = !more;
    current = std::move(next);
  }
  // Reached when the path ends in ".." or in a link to "/". With /bin/up pointing to "dir/..",
  // /bin was visited as a directory on the way and is now visited as the last component, so the
  // command's rules apply to it.
  if (!lastFinal) {
    auto st = Lstat(rootFd, current);
    if (!st) return core::Fail(st.error());
    if (auto ok = visit(current, *st, true); !ok) return core::Fail(ok.error());
  }
  return current;
}

core::Result<std::string> CheckAs(const std::string& root, const std::string& command, uint32_t euid) {
  if (!root.empty()) {
    if (auto ok = CheckRoot(root, euid); !ok) return core::Fail(ok.error());
  }
  auto top = OpenDir(root.empty() ? "/" : root);
  if (!top) return core::Fail(top.error());
  Fd fd(*top);
  return Walk(fd.get(), command, [&](const std::string& path, const struct stat& st, bool final) {
    // final doubles as the command flag: directories on the way get the owner and write rules, the
    // last component also the file rules.
    return Trusted(path, st, euid, final);
  });
}

core::Result<std::string> Check(const std::string& root, const std::string& command) {
  return CheckAs(root, command, static_cast<uint32_t>(::geteuid()));
}

std::optional<uint32_t> ParseID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars skips no spaces and stops at the first odd character, so " 1" and "1x" both fail.
  // The empty test must come before text[0].
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+') return std::nullopt;
  if (v < -2147483648LL || v > 4294967295LL) return std::nullopt;
  // Negative values wrap modulo 2^32: -1 becomes 4294967295.
  return static_cast<uint32_t>(v);
}

core::Result<Credential> LookupUser(const std::string& root, const std::string& user) {
  std::string q = core::text::Quote(user);
  auto colon = user.find(':');
  // Only the first colon splits. Without one, substr takes the whole text as the name.
  std::string name = user.substr(0, colon);
  std::string group = colon == std::string::npos ? std::string() : user.substr(colon + 1);
  if (name.empty() || (colon != std::string::npos && group.empty())) {
    return core::Fail(fmt::format("user {}: expected a user name or uid, optionally followed by :group or :gid", q));
  }
  // An all-digit name is looked up as a uid, even if an account bears it as its name.
  bool numeric = AllDigits(name);
  auto account = FindAccount(root, "/etc/passwd", name, numeric);
  if (!account) return core::Fail(core::Error::WrapPrefix(fmt::format("user {}: ", q), account.error()));
  std::string passwdPath = InRoot(root, "etc/passwd");
  Credential cred;
  if (!account->found) {
    if (!numeric) return core::Fail(fmt::format("user {}: no such user in {}", q, passwdPath));
    if (group.empty()) {
      return core::Fail(fmt::format("user {}: no uid {} in {}, so no group to run with; name one: user = {}:<gid>", q,
                                    name, passwdPath, name));
    }
    // A uid without an entry is accepted once a group is given, as in 1234:1234.
    cred.uid = account->id;
  } else {
    cred = Credential{account->id, account->gid, account->home};
  }
  // A given group replaces the account's own gid. A numeric one needs no entry, so nobody:7 runs
  // with gid 7.
  if (!group.empty()) {
    bool gnumeric = AllDigits(group);
    auto g = FindAccount(root, "/etc/group", group, gnumeric);
    if (!g) return core::Fail(core::Error::WrapPrefix(fmt::format("user {}: ", q), g.error()));
    if (!g->found && !gnumeric) return core::Fail(fmt::format("user {}: no such group in {}", q, InRoot(root, "etc/group")));
    cred.gid = g->id;
  }
  // Tested after both lookups, so ids from the files are covered too: a passwd uid of -1 arrives
  // here as 4294967295, the value the set-id calls take as no change.
  for (uint32_t id : {cred.uid, cred.gid}) {
    if (id == 4294967295U || id == 4294967195U) {
      return core::Fail(fmt::format(
          "user {}: id {} means \"leave it as it is\" to the kernel, which would run the script as quorvand's own "
          "user (root)",
          q, id));
    }
  }
  if (cred.home.empty()) cred.home = "/";
  return cred;
}

std::string HomeOf(const std::string& root, uint32_t uid) {
  auto account = FindAccount(root, "/etc/passwd", std::to_string(uid), true);
  // A failed lookup gives "/" as well; its error is dropped.
  if (!account || !account->found || account->home.empty()) return "/";
  return account->home;
}

}  // namespace quorvand::pipeline::input::script
