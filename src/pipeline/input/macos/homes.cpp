/*
 * Finds the home folders of a Mac's users and opens views onto them that refuse symbolic links and
 * remote mounts. homesSource::read takes the mount table first, because resolveLocal asks it about
 * each path before touching the disk; then it lists /Users, and then merges in the homes named by
 * the accounts. What could not be read is kept as flags in homesRead, from which missed() tells
 * whether a home may have been left out. hostFiles::home turns a resolved home into a view tied to
 * the device and inode found during the resolution.
 */
#include "pipeline/input/macos/homes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/macos/helpers.h"

#if defined(__linux__)
#include "core/confined/confined.h"
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

constexpr size_t kMaxUsersEntries = 1000;
constexpr size_t kMaxAccounts = 1000;
// The 33rd link met while resolving one path ends it with ELOOP, which also stops links that point
// at each other.
constexpr int kMaxLinks = 32;
constexpr core::Duration kAccountsDeadline = 30s;

// ---- views ------------------------------------------------------------------

class fdFile : public viewFile {
 public:
  // Takes ownership of fd, which the destructor closes; name serves the error messages alone.
  fdFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~fdFile() override { ::close(fd_); }

  core::Result<struct stat> stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return core::Fail(core::SysError("stat", name_, errno));
    return st;
  }
  // Starts again when a signal interrupts the call. It may return fewer bytes than asked for, and
  // 0 at the end of the file, so callers loop as readAtMost does.
  core::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("read", name_, errno));
    }
  }

 protected:
  int fd_;
  std::string name_;
};

// A directory: lists through its own duplicate of the descriptor.
class fdDir final : public fdFile, public dirReader {
 public:
  fdDir(int fd, std::string name) : fdFile(fd, std::move(name)) {
    // fdopendir takes over the descriptor it is given and closedir closes it. With fd_ itself, the
    // base destructor would close the same number a second time.
    const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      dir_ = ::fdopendir(dup);
      if (dir_ == nullptr) {
        // A constructor has no result to return, so the error waits here for readDir; it is saved
        // before close can overwrite errno.
        err_ = errno;
        ::close(dup);
      }
    } else {
      err_ = errno;
    }
  }
  ~fdDir() override {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  core::Result<std::vector<dirEntry>> readDir(size_t n) override {
    if (dir_ == nullptr) return core::Fail(core::SysError("readdirent", name_, err_));
    return readEntries(dir_, name_, n);
  }

 private:
  DIR* dir_ = nullptr;
  int err_ = 0;
};

// Owns fd from the call on: it goes into the returned object or is closed here on failure, so
// callers must not close it. Whether it is a folder is asked of the descriptor, not of the path,
// which may have changed since.
core::Result<std::unique_ptr<fsFile>> wrapFd(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SysError("stat", name, err));
  }
  if (S_ISDIR(st.st_mode)) return std::unique_ptr<fsFile>(std::make_unique<fdDir>(fd, std::string(name)));
  return std::unique_ptr<fsFile>(std::make_unique<fdFile>(fd, std::string(name)));
}

class nonblockView final : public fileView {
 public:
  explicit nonblockView(std::string root) : root_(std::move(root)) {}

  core::Result<std::unique_ptr<fsFile>> open(std::string_view path) override {
    if (!validViewPath(path)) return core::Fail(core::SysError("open", path, EINVAL));
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the process's own. Links are followed here, unlike in noFollowView.
    const int fd = ::open(full(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::SysError("open", path, errno));
    return wrapFd(fd, path);
  }
  core::Result<struct stat> stat(std::string_view path) override {
    if (!validViewPath(path)) return core::Fail(core::SysError("stat", path, EINVAL));
    struct stat st {};
    if (::stat(full(path).c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
    return st;
  }

 private:
  std::string full(std::string_view path) const {
    if (path == ".") return root_;
    return joinPath(root_, path);
  }
  std::string root_;
};

// Opens rel below dirFd refusing every symbolic link on the way, the last
// element too unless flags hold O_NOFOLLOW and the link itself is asked for
// (O_PATH); -1 with errno set.
int openNoLinks(int dirFd, const std::string& rel, int flags) {
#if defined(__linux__)
  return core::confined::OpenBeneath(dirFd, rel, static_cast<uint64_t>(flags), 0, core::confined::Links::kRefuse);
#else
  // One element at a time, none followed: each directory is opened from
  // the one before it, so a link anywhere below dirFd is refused.
  int cur = dirFd;
  // For "a/b/c", a and b are opened as folders and c with the caller's flags. On return the caller
  // still owns dirFd and the result; the descriptors in between are closed on the way.
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string el = rel.substr(start, last ? std::string::npos : slash - start);
    const int next = last ? ::openat(cur, el.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)
                          : ::openat(cur, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because the close below may change errno, which callers read after a -1.
    const int err = errno;
    if (cur != dirFd) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    cur = next;
    start = slash + 1;
  }
#endif
}

class noFollowView final : public fileView {
 public:
  noFollowView(std::string dir, std::optional<struct stat> expect) : dir_(std::move(dir)), expect_(expect) {}

  core::Result<std::unique_ptr<fsFile>> open(std::string_view path) override {
    if (!validViewPath(path)) return core::Fail(core::SysError("open", path, EINVAL));
    // The folder is opened and checked anew for each call, so one that was swapped between two
    // calls is noticed.
    auto root = openRoot(path, "open");
    if (!root) return core::Fail(root.error());
    int fd;
    if (path == ".") {
      // The root descriptor itself passes to wrapFd, which then owns it; in the other branch it is
      // closed here once the file is open.
      fd = *root;
    } else {
      fd = openNoLinks(*root, std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      const int err = errno;
      ::close(*root);
      if (fd < 0) return core::Fail(core::SysError("open", path, err));
    }
    return wrapFd(fd, path);
  }

  // Gives the status of the last element itself: for a link that is the link's own status, not its
  // target's.
  core::Result<struct stat> stat(std::string_view path) override {
    if (!validViewPath(path)) return core::Fail(core::SysError("stat", path, EINVAL));
    auto root = openRoot(path, "stat");
    if (!root) return core::Fail(root.error());
    struct stat st {};
    int rc;
    int err = 0;
    if (path == ".") {
      rc = ::fstat(*root, &st);
      err = errno;
    } else {
#if defined(__linux__)
      // O_PATH reaches the object without opening its contents, so it works on a link and needs no
      // read permission on the file.
      const int fd = openNoLinks(*root, std::string(path), O_PATH | O_NOFOLLOW);
#else
      const int fd = -1;
#endif
      if (fd >= 0) {
        rc = ::fstat(fd, &st);
        err = errno;
        ::close(fd);
      } else {
#if defined(__linux__)
        rc = -1;
        err = errno;
#else
        // The parent without links, then the last element's own status.
        const std::string p(path);
        const size_t slash = p.rfind('/');
        // With no slash the parent is the root itself. It is duplicated so that parent can be
        // closed below while *root stays open for its own close.
        int parent = slash == std::string::npos ? ::fcntl(*root, F_DUPFD_CLOEXEC, 0)
                                                : openNoLinks(*root, p.substr(0, slash), O_RDONLY | O_DIRECTORY);
        if (parent < 0) {
          rc = -1;
          err = errno;
        } else {
          // With no slash, npos + 1 wraps round to 0 and substr yields the whole name.
          rc = ::fstatat(parent, p.substr(slash + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW);
          err = errno;
          ::close(parent);
        }
#endif
      }
    }
    ::close(*root);
    if (rc != 0) return core::Fail(core::SysError("stat", path, err));
    return st;
  }

 private:
  // The view's folder, opened without following a link in its last element
  // and checked against the folder the view was made for.
  core::Result<int> openRoot(std::string_view path, std::string_view op) const {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::SysError(op, path, errno));
    if (expect_) {
      struct stat st {};
      // Device and inode identify a folder whatever its name, so another folder put at the same
      // path is refused. A view made without expect skips this check.
      if (::fstat(fd, &st) != 0 || st.st_dev != expect_->st_dev || st.st_ino != expect_->st_ino) {
        ::close(fd);
        return core::Fail(core::Error(fmt::format("{} {}: {} is no longer the folder that was resolved", op, path, dir_)));
      }
    }
    return fd;
  }

  std::string dir_;
  std::optional<struct stat> expect_;
};

// ---- names ------------------------------------------------------------------

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Non-Latin characters whose canonical decomposition begins with an ASCII
// character: written precomposed they must still match a wildcard run.
bool asciiNonLatin(char32_t c) { return c == 0x037E || c == 0x1FEF || c == 0x2260 || c == 0x226E || c == 0x226F; }

// One step of a name as sameName compares it. A literal is one lower-cased ASCII character. The
// other two stand for a whole run of non-ASCII bytes and may match nothing at all: any takes in
// atoms of all kinds, other takes in literals only.
struct nameAtom {
  enum kind : unsigned char { literal, any, other } k = literal;
  char c = 0;
};

// Reduces a name to atoms so that precomposed and decomposed spellings can match without
// normalizing them. "José" with a precomposed last letter becomes j, o, s, any; decomposed it
// becomes j, o, s, e, other, the combining accent being in no Latin script.
std::vector<nameAtom> namePattern(std::string_view s) {
  std::vector<nameAtom> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(nameAtom{nameAtom::literal, c});
      i++;
      continue;
    }
    bool latin = false;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) {
      const auto r = core::text::DecodeRune(s.substr(i));
      const char32_t c = r.rune;
      UErrorCode err = U_ZERO_ERROR;
      // One such character makes the whole run a wildcard. Bytes that cannot be decoded count too,
      // since nothing is known about what they spell.
      if (c == 0xFFFD || asciiNonLatin(c) || uscript_getScript(static_cast<UChar32>(c), &err) == USCRIPT_LATIN) {
        latin = true;
      }
      // At least one byte is consumed, so the loop ends even if the decoder reports a width of 0.
      i += std::max<size_t>(r.width, 1);
    }
    out.push_back(nameAtom{latin ? nameAtom::any : nameAtom::other, 0});
  }
  return out;
}

// Tells whether path is the mount point or lies below it. Whole components are compared, so
// /Volumes/nas2 is not within /Volumes/nas; an empty mount, the form of "/", holds all paths.
bool componentsWithin(const std::vector<std::string>& path, const std::vector<std::string>& mount) {
  if (mount.size() > path.size()) return false;
  for (size_t i = 0; i < mount.size(); i++) {
    if (!sameName(path[i], mount[i])) return false;
  }
  return true;
}

// Orders several names of one folder for folders(): the path an account itself gives comes first,
// then a plain entry, a link and last an alias.
int rankOf(const userHome& h) {
  for (const auto& a : h.accounts) {
    if (cleanPath(a.home) == h.path) return 3;
  }
  switch (h.entry) {
    case usersEntry::plainEntry:
      return 2;
    case usersEntry::linkEntry:
      return 1;
    case usersEntry::aliasEntry:
      return 0;
  }
  return 0;
}

core::Error tooManyLinks() {
  return core::Error::WithDetail<std::error_code>(core::ErrnoText(ELOOP), std::error_code(ELOOP, std::generic_category()));
}

// The error of a path that could not be resolved: at is the candidate (or
// current path), rest the components still queued.
core::Error unresolved(const std::string& at, const std::deque<std::string>& rest, core::Error cause, bool remote) {
  // Adds what was still queued, so the error names the full path that was wanted. Stopping at
  // /Users/ann with "Library" queued gives /Users/ann/Library and partial; a leftover empty
  // component from a trailing slash changes neither.
  std::string p = at;
  bool partial = remote;
  for (const auto& c : rest) {
    if (c.empty() || c == ".") continue;
    p = joinPath(p, c);
    partial = true;
  }
  return core::Error::WithDetail<unresolvedPath>(p + ": " + cause.Message(), unresolvedPath{p, partial}, {cause});
}

// Keeps empty components: "/a/b/" gives "", "a", "b", "". Callers skip them.
std::vector<std::string> splitComponents(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lastElement(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Reads up to one byte more than max, so that the caller can tell a file that was too long: with
// max 10, a file of 50 bytes returns 11.
core::Result<std::string> readAtMost(viewFile& f, size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() <= max) {
    auto n = f.read(buf, std::min(sizeof buf, max + 1 - out.size()));
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// ---- paths ------------------------------------------------------------------

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view el = p.substr(start, end - start);
    start = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Above the root ".." has no effect, so "/.." is "/"; a relative path keeps what it cannot
      // cancel, so "a/../.." is "..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

// An absolute b still lands below a: "/a" and "/b" give "/a/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

// "/a" gives "/", "/" gives itself, and a single relative name gives ".".
std::string parentPath(std::string_view p) {
  const std::string c = cleanPath(p);
  const size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

// ---- views ------------------------------------------------------------------

std::shared_ptr<fileView> nonblockFS(std::string root) { return std::make_shared<nonblockView>(std::move(root)); }

std::shared_ptr<fileView> noFollowFS(std::string dir, std::optional<struct stat> expect) {
  return std::make_shared<noFollowView>(std::move(dir), expect);
}

// The decision rests on the path's text, so a path on a remote mount is refused before any file
// system call that could hang on a lost server. Wrapping errRemoteHome lets callers recognize the
// refusal.
core::Result<std::unique_ptr<fsFile>> localFS::open(std::string_view path) {
  if (!local_(joinPath(dir_, path))) {
    return core::Fail(core::Error::Wrap(fmt::format("open {}: {}", path, errRemoteHome.Message()), errRemoteHome));
  }
  return fsys_->open(path);
}

core::Result<struct stat> localFS::stat(std::string_view path) {
  if (!local_(joinPath(dir_, path))) {
    return core::Fail(core::Error::Wrap(fmt::format("stat {}: {}", path, errRemoteHome.Message()), errRemoteHome));
  }
  return fsys_->stat(path);
}

// ---- names and mounts ---------------------------------------------------------

bool sameName(std::string_view a, std::string_view b) {
  const auto A = namePattern(a);
  const auto B = namePattern(b);
  const size_t n = A.size(), m = B.size();
  // M(i, j): A from i matches B from j; filled from the ends.
  std::vector<char> M((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return M[i * (m + 1) + j]; };
  // Each cell reads cells with a larger i or j, so the table is filled from the far corner back to
  // (0, 0).
  for (size_t ii = n + 1; ii-- > 0;) {
    for (size_t jj = m + 1; jj-- > 0;) {
      const size_t i = ii, j = jj;
      bool v;
      if (i == n && j == m) {
        v = true;
      } else if (i < n && A[i].k != nameAtom::literal) {
        // The run at A[i] either ends here, or takes in B[j] and stays. For the two spellings of
        // é, any takes in e, then the accent's run, then ends together with B.
        v = at(i + 1, j) || (j < m && (A[i].k == nameAtom::any || B[j].k == nameAtom::literal) && at(i, j + 1));
      } else if (j < m && B[j].k != nameAtom::literal) {
        // The same with the sides exchanged, reached when A is at its end or at a literal.
        v = at(i, j + 1) || (i < n && (B[j].k == nameAtom::any || A[i].k == nameAtom::literal) && at(i + 1, j));
      } else {
        v = i < n && j < m && A[i].c == B[j].c && at(i + 1, j + 1);
      }
      at(i, j) = v ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

// macOS shows the data volume's folders at two places, so /System/Volumes/Data/Users/ann also
// yields the components Users, ann. The volume's own path yields an empty second form, the same as
// "/".
std::vector<std::vector<std::string>> pathForms(std::string_view path) {
  std::vector<std::string> comps;
  for (auto& c : splitComponents(path)) {
    if (c.empty() || c == ".") continue;
    comps.push_back(std::move(c));
  }
  std::vector<std::vector<std::string>> forms{comps};
  if (comps.size() >= 3 && equalFoldASCII(comps[0] + "/" + comps[1] + "/" + comps[2], "System/Volumes/Data")) {
    forms.emplace_back(comps.begin() + 3, comps.end());
  }
  return forms;
}

// One remote mount at or above the path is enough for false, even if a local mount lies in
// between. An empty table makes all paths local, so a failed read needs the separate flag
// mountsUnread.
bool mountTable::local(std::string_view path) const {
  if (points.empty()) return true;
  std::optional<std::vector<std::vector<std::string>>> forms;
  for (const auto& mp : points) {
    if (mp.local) continue;
    if (!forms) forms = pathForms(path);
    for (const auto& mform : pathForms(mp.path)) {
      for (const auto& pform : *forms) {
        if (componentsWithin(pform, mform)) return false;
      }
    }
  }
  return true;
}

// ---- homes ------------------------------------------------------------------

std::vector<int64_t> userHome::uids() const {
  std::vector<int64_t> out;
  for (const auto& a : accounts) {
    if (std::find(out.begin(), out.end(), a.uid) == out.end()) out.push_back(a.uid);
  }
  return out;
}

// Resolved homes are compared by device and inode, so different names of one folder are found
// equal. Unread ones have just their path to compare, and a resolved home does not equal an unread
// one.
bool sameHome(const userHome& a, const userHome& b) {
  if (a.info && b.info) return a.info->st_dev == b.info->st_dev && a.info->st_ino == b.info->st_ino;
  return a.unread && b.unread && a.dir == b.dir;
}

// Merges into all matches, not just the first, since /Users may hold both a folder and a link to
// it. A match keeps its own user and path and gains the accounts it did not have; h is added when
// nothing matched.
bool claim(std::vector<userHome>& homes, const userHome& h) {
  bool matched = false;
  for (auto& existing : homes) {
    if (!sameHome(existing, h)) continue;
    matched = true;
    for (const auto& a : h.accounts) {
      if (std::find(existing.accounts.begin(), existing.accounts.end(), a) == existing.accounts.end()) {
        existing.accounts.push_back(a);
      }
    }
  }
  if (!matched) homes.push_back(h);
  return matched;
}

// Keeps one home per folder. A better-ranked name takes the place of the one held; at equal rank
// the earlier one stays, which after read() is the one whose path sorts first.
std::vector<userHome> homesRead::folders() const {
  std::vector<userHome> kept;
  for (const auto& h : homes) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const userHome& k) { return sameHome(k, h); });
    if (it == kept.end()) {
      kept.push_back(h);
    } else if (rankOf(h) > rankOf(*it)) {
      *it = h;
    }
  }
  return kept;
}

// Tells whether the home that path belongs to may have escaped the last read. It is ruled out when
// that part of the tree was read in full, or when each of the given owners has a home that was
// read.
bool homesRead::missed(std::string_view path, const std::vector<int64_t>& uids) const {
  const bool may = path.starts_with("/Users/") ? usersCut : outsideUnknown;
  if (!may) return false;
  if (uids.empty()) return true;
  for (int64_t uid : uids) {
    bool held = false;
    for (const auto& h : homes) {
      if (h.unread) continue;
      for (const auto& a : h.accounts) {
        if (a.uid == uid) held = true;
      }
    }
    if (!held) return true;
  }
  return false;
}

bool homesRead::local(std::string_view path) const { return !mountsUnread && mounts.local(path); }

// A message is fresh unless the call just before had it too. One that goes away and comes back is
// therefore fresh again, and the set must be replaced after the comparison.
std::vector<bool> homesWarned::fresh(const std::vector<std::string>& messages) {
  std::lock_guard lock(mu_);
  std::vector<bool> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(!last_.contains(m));
  last_ = std::set<std::string>(messages.begin(), messages.end());
  return out;
}

// With an incomplete account list, a missing owner may just not have been read, so earlier ones
// stay: {501, 502} followed by {502, 503} gives {501, 502, 503}. With a complete list the result
// is {502, 503}.
std::vector<int64_t> ownersAfter(const std::vector<int64_t>& previous, const std::vector<int64_t>& uids,
                                 bool accountsIncomplete) {
  if (!accountsIncomplete) return uids;
  std::vector<int64_t> out = previous;
  for (int64_t u : uids) {
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  return out;
}

// Walks the path one component at a time, with cur as the link-free part and queue as the rest. If
// /Users/ann links to "../Data/ann", the queue becomes "..", "Data", "ann" while cur is still
// /Users, and the result is /Data/ann.
core::Result<resolvedPath> resolveLocal(std::string_view path, const std::function<bool(std::string_view)>& local) {
  if (path.empty() || path.front() != '/') return core::Fail(core::SysError("resolve", path, EINVAL));
  std::string cur = "/";
  // The status of cur, or empty when cur was reached without an lstat of its own.
  std::optional<struct stat> held;
  std::deque<std::string> queue;
  for (auto& c : splitComponents(path)) queue.push_back(std::move(c));
  int links = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Correct on the text alone, because cur holds no links by now.
      cur = parentPath(cur);
      held.reset();
      continue;
    }
    const std::string cand = joinPath(cur, c);
    // Asked before lstat, as even a status call can block on a remote mount. Links are covered
    // too, since their targets come back through this line.
    if (!local(cand)) return core::Fail(unresolved(cand, queue, errRemoteHome, true));
    struct stat st {};
    if (::lstat(cand.c_str(), &st) != 0) {
      return core::Fail(unresolved(cand, queue, core::SysError("lstat", cand, errno), false));
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = cand;
      held = st;
      continue;
    }
    if (++links > kMaxLinks) return core::Fail(unresolved(cand, queue, tooManyLinks(), false));
    // readlink cuts a long target without an error. The spare 256 bytes leave room for a link that
    // changed since lstat, or one whose size is reported as 0.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const ssize_t n = ::readlink(cand.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(unresolved(cand, queue, core::SysError("readlink", cand, errno), false));
    target.resize(static_cast<size_t>(n));
    // An absolute target starts over at the top; a relative one goes on from the folder that holds
    // the link.
    if (!target.empty() && target.front() == '/') cur = "/";
    held.reset();
    auto parts = splitComponents(target);
    queue.insert(queue.begin(), parts.begin(), parts.end());
  }
  // Reached for "/" itself and for paths that end in "..", where cur has not been checked or had
  // its status kept.
  if (!held) {
    if (!local(cur)) return core::Fail(unresolved(cur, queue, errRemoteHome, true));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      return core::Fail(unresolved(cur, queue, core::SysError("lstat", cur, errno), false));
    }
    held = st;
  }
  return resolvedPath{cur, *held};
}

// Sorts an entry by where its link points, reading one link and following none. For bob in /Users,
// the target "ann" makes an alias, as it names someone else's entry; /Volumes/ext/bob, or bob in
// the twin folder, makes a link.
usersEntry usersEntryOf(const std::string& usersDir, const std::string& twinDir, const std::string& name,
                        unsigned char type) {
  const std::string p = joinPath(usersDir, name);
  if (type != DT_LNK) {
    // A file system may leave the type out of its listing, and then lstat has to tell.
    if (type != DT_UNKNOWN) return usersEntry::plainEntry;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return usersEntry::plainEntry;
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
  if (n < 0) return usersEntry::linkEntry;
  target.resize(static_cast<size_t>(n));
  if (target.empty() || target.front() != '/') target = joinPath(usersDir, target);
  target = cleanPath(target);
  const std::string parent = parentPath(target);
  const bool inUsers = equalFoldASCII(parent, cleanPath(usersDir)) || equalFoldASCII(parent, cleanPath(twinDir));
  if (!inUsers) return usersEntry::linkEntry;
  if (equalFoldASCII(lastElement(target), name)) return usersEntry::linkEntry;
  return usersEntry::aliasEntry;
}

namespace { inline namespace QUORVAND_UNITY_ID {

// The path below root, and back.
std::string underRoot(const std::string& root, std::string_view p) {
  // "/mnt/" and "/Users" give "/mnt/Users". As the two are simply joined, p must begin with a
  // slash.
  if (root == "/") return std::string(p);
  std::string r = root;
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + std::string(p);
}

std::string shownOf(const std::string& root, std::string_view real) {
  if (root == "/") return std::string(real);
  std::string r = root;
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string_view p = real;
  if (p.starts_with(r)) p.remove_prefix(r.size());
  if (p.starts_with("/")) p.remove_prefix(1);
  return "/" + std::string(p);
}

enum class resolveOutcome { accepted, rejected };

// Resolves h at dir; partial says the resolution stopped before its last
// component.
resolveOutcome resolveHome(userHome& h, const std::string& dir, const homesRead& r, const std::string& root,
                           bool& partial) {
  partial = false;
  auto res = resolveLocal(dir, [&r](std::string_view p) { return r.local(p); });
  if (res) {
    // The top of the tree is no one's home ("/" on the host itself).
    if (!S_ISDIR(res->info.st_mode) || res->path == "/" || res->path == cleanPath(root)) {
      // Rejected means that this can be no home at all. A home that merely could not be reached is
      // accepted below and marked unread.
      return resolveOutcome::rejected;
    }
    h.dir = res->path;
    h.info = res->info;
    return resolveOutcome::accepted;
  }
  const auto* u = core::As<unresolvedPath>(res.error());
  if (u == nullptr) return resolveOutcome::rejected;
  // Something on the way is not a folder, so no home can lie there.
  if (core::ErrnoOf(res.error()) == ENOTDIR) return resolveOutcome::rejected;
  // Kept in the list so that callers learn of the home; without info, hostFiles::home gives no
  // view for it.
  h.unread = true;
  h.absent = core::IsNotExist(res.error());
  h.dir = u->path;
  partial = u->partial;
  return resolveOutcome::accepted;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

homesRead homesSource::read(const core::Context& ctx) const {
  homesRead r;
  std::vector<std::string> messages;

  auto table = mounts ? mounts() : core::Result<mountTable>(core::Fail(core::Error("unsupported operation")));
  if (!table) {
    messages.push_back(
        fmt::format("macos: the mount table cannot be read; no home is read. {}", table.error().Message()));
    // From here on r.local answers false for all paths, so the accounts' homes are still listed
    // below, but as unread.
    r.mountsUnread = true;
    r.outsideUnknown = true;
  } else {
    r.mounts = std::move(*table);
  }

  const std::string usersDir = underRoot(root, "/Users");
  const std::string twinDir = underRoot(root, "/System/Volumes/Data/Users");
  if (r.mountsUnread || !r.mounts.local(usersDir)) {
    r.usersCut = true;
  } else {
    auto l = listPath(usersDir, kMaxUsersEntries);
    if (l.err) {
      // A missing /Users holds no homes, so nothing was cut off.
      if (!core::IsNotExist(*l.err)) r.usersCut = true;
    } else if (!l.complete) {
      r.usersCut = true;
    }
    std::sort(l.entries.begin(), l.entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
    for (const auto& e : l.entries) {
      // The folder macOS keeps for all users together is nobody's home.
      if (e.name == "Shared") continue;
      userHome h;
      h.user = e.name;
      h.path = "/Users/" + e.name;
      h.entry = usersEntryOf(usersDir, twinDir, e.name, e.type);
      bool partial = false;
      // Added without claim(), so two entries for one folder both stay in the list; folders()
      // picks between them later.
      if (resolveHome(h, joinPath(usersDir, e.name), r, root, partial) == resolveOutcome::accepted) {
        r.homes.push_back(std::move(h));
      }
    }
  }

  if (accounts) {
    auto actx = core::WithTimeout(ctx, kAccountsDeadline);
    accountList list = accounts(actx);
    actx.Cancel();
    if (list.err) {
      messages.push_back(fmt::format("macos: the user accounts cannot be read; the homes outside /Users are not read. {}",
                                     list.err->Message()));
      r.outsideUnknown = true;
      r.accountsIncomplete = true;
    } else if (list.accounts.size() > kMaxAccounts) {
      messages.push_back(fmt::format("macos: {} user accounts; the homes of the first {} are read",
                                     list.accounts.size(), kMaxAccounts));
      r.outsideUnknown = true;
      r.accountsIncomplete = true;
      // Of 1200 accounts the first 1000 stay, and the two flags above record that others exist.
      list.accounts.resize(kMaxAccounts);
    }
    r.accounts = std::move(list.accounts);
    for (const auto& a : r.accounts) {
      // A home that is not absolute names no folder (and joined to a root
      // below "/" it would name a sibling of the root).
      if (a.home.empty() || a.home.front() != '/') continue;
      userHome h;
      h.user = a.name;
      h.accounts = {a};
      bool partial = false;
      if (resolveHome(h, underRoot(root, a.home), r, root, partial) == resolveOutcome::rejected) continue;
      // The real place of this home is unknown, so a path outside /Users might belong to it.
      if (partial) r.outsideUnknown = true;
      h.path = shownOf(root, h.dir);
      // An account whose folder was already found under /Users is added to that entry; another
      // folder becomes a home of its own.
      claim(r.homes, h);
    }
  }

  std::stable_sort(r.homes.begin(), r.homes.end(), [](const userHome& a, const userHome& b) { return a.path < b.path; });

  // A message that repeats from one read to the next drops to debug level, so a lasting fault does
  // not fill the log.
  const auto fresh = warned ? warned->fresh(messages) : std::vector<bool>(messages.size(), true);
  for (size_t i = 0; i < messages.size(); i++) {
    if (fresh[i]) {
      logger().Warn().Printf("{}", messages[i]);
    } else {
      logger().Debug().Printf("{}", messages[i]);
    }
  }
  return r;
}

// Returns a copy of the source that asks for the accounts at most once per interval. Copies of the
// result share one cache, and the clock is held by reference, so it has to outlive them all.
homesSource homesSource::accountsEvery(core::Duration every, const core::Clock* clock) const {
  if (!accounts) return *this;
  struct cache {
    std::mutex mu;
    bool read = false;
    Instant at;
    accountList last;
  };
  auto c = std::make_shared<cache>();
  const core::Clock& clk = clock ? *clock : core::RealClock();
  homesSource out = *this;
  out.accounts = [inner = accounts, c, every, &clk](const core::Context& ctx) {
    // Held during the read as well, so callers that come at the same time wait for one list
    // instead of each fetching their own.
    std::lock_guard lock(c->mu);
    const Instant now = Instant::Now(clk);
    if (!c->read || elapsed(c->at, now) >= every) {
      c->last = inner(ctx);
      // The time from before the read, so a slow read does not stretch the interval. A list with
      // an error is kept just as long as a good one.
      c->at = now;
      c->read = true;
    }
    return c->last;
  };
  return out;
}

// Returns null for an unread home. The mount table is copied into the view, which may therefore
// outlive r.
std::shared_ptr<fileView> hostFiles::home(const homesRead& r, const userHome& h) const {
  if (h.unread || !open) return nullptr;
  const struct stat* expect = h.info ? &*h.info : nullptr;
  return std::make_shared<localFS>(open(h.dir, expect), h.dir,
                                   [mounts = r.mounts, unread = r.mountsUnread](std::string_view p) {
                                     return !unread && mounts.local(p);
                                   });
}

hostFiles hostFilesOf(homesSource src) {
  hostFiles f;
  f.sys = nonblockFS(src.root);
  f.homes = [src](const core::Context& ctx) { return src.read(ctx); };
  // expect points into the caller's userHome, so the status is copied for the view to keep.
  f.open = [](const std::string& dir, const struct stat* expect) {
    return noFollowFS(dir, expect ? std::optional<struct stat>(*expect) : std::nullopt);
  };
  return f;
}

}  // namespace quorvand::pipeline::input::macos
