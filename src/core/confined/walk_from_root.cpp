/*
 * Leads a path to the folder that holds its last name, keeping each folder open by descriptor so
 * that the checks and the next openat act on the same folder even if it is renamed meanwhile. The
 * inner loop judges the folder it holds, then opens the next name in it. A link rewrites the
 * path's text and sends the outer loop back to "/"; the last name ends the walk.
 */
#include "core/confined/walk_from_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <climits>

#include <fmt/format.h>

#include "core/confined/data_folder.h"
#include "core/owner_words.h"
#include "core/syserr.h"

namespace quorvand::core::confined {
Result<WalkedTo> WalkFromRoot(const std::string& path, const WalkWords& words) {
  std::string rest = path;
  if (rest.empty() || rest.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(SysError("getcwd", path, errno));
    rest = std::string(cwd) + "/" + rest;
  }
  rest = FolderName(rest);
  const uid_t self = ::geteuid();
  // Counted across restarts, so links that lead back to each other end at the 41st with ELOOP
  // instead of looping forever.
  int links = 0;
  for (;;) {
    WalkedTo to;
    // From the top: "/" is the first folder judged.
    to.Folder = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!to.Folder) return Fail(SysError("open", "/", errno));
    to.Where = "/";
    bool restart = false;
    size_t at = 0;
    while (!restart) {
      struct stat st {};
      if (::fstat(to.Folder.Get(), &st) != 0) return Fail(SysError("fstat", to.Where, errno));
      // An owner can change the mode at will, so another account's folder is refused even when its
      // mode lets nobody else write.
      if (st.st_uid != 0 && st.st_uid != self) {
        return Fail(fmt::format(
            "the folder {} on the way to {} {} is owned by {} (mode {}), not by root or {} that quorvand runs as: "
            "that account could put another file or a link in {}. {}{}",
            to.Where, words.What, path, AccountName(st.st_uid), ModeOctal(st.st_mode), AccountName(self),
            words.Place, static_cast<char>(std::toupper(words.Own.front())), words.Own.substr(1)));
      }
      while (at < rest.size() && rest[at] == '/') ++at;
      // In "/var/log/q.log", at 1 gives end 4 and "var"; at 9 finds no further slash, so "q.log"
      // is the last name.
      const size_t end = rest.find('/', at);
      std::string elem = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const bool last = end == std::string::npos;
      to.Shared = OtherWriter(to.Folder.Get(), st);
      const bool everyone = to.Shared && to.Shared->How == Writer::By::kEveryone;
      // Mode 0777 is refused anywhere; 1777 passes on the way, and as the last folder only with
      // InEveryonesFolder. Write access for a group or one ACL account is only noted in Shared.
      if (everyone && ((last && !words.InEveryonesFolder) || (st.st_mode & S_ISVTX) == 0)) {
        return Fail(fmt::format(
            "the folder {} (owner {}, mode {}) {} {} {} is writable by every account: another account could put a "
            "file or a link in {}, which quorvand would then use. Take the write permission away (chmod go-w {}) "
            "or {}",
            to.Where, AccountName(st.st_uid), ModeOctal(st.st_mode), last ? "that holds" : "on the way to",
            words.What, path, words.Place, to.Where, words.Own));
      }
      if (last) {
        if (elem.empty() || elem == "." || elem == "..")
          return Fail(Error("open " + path + ": names a folder, not a file"));
        to.Name = std::move(elem);
        return to;
      }
      // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so fstat and readlinkat
      // below act on the link that was opened here.
      UniqueFd next(::openat(to.Folder.Get(), elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Fail(SysError("open", path, errno));
      struct stat nst {};
      if (::fstat(next.Get(), &nst) != 0) return Fail(SysError("fstat", path, errno));
      const std::string nextWhere = (to.Where == "/" ? "" : to.Where) + "/" + elem;
      if (S_ISLNK(nst.st_mode)) {
        if (to.Shared) {
          return Fail(fmt::format(
              "{} on the way to {} {} is a symbolic link in {} (owner {}, mode {}), a folder writable by {}: it is "
              "not followed. Name {} by a path without it, or take the write permission away ({})",
              nextWhere, words.What, path, to.Where, AccountName(st.st_uid), ModeOctal(st.st_mode),
              to.Shared->Words(), words.What, to.Shared->Fix(to.Where)));
        }
        if (++links > 40) return Fail(SysError("open", path, ELOOP));
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(next.Get(), "", target, sizeof target - 1);
        if (n <= 0) return Fail(SysError("readlink", nextWhere, n < 0 ? errno : ENOENT));
        std::string t(target, static_cast<size_t>(n));
        const std::string after = rest.substr(end);
        // With /var/run linking to "/run", "/var/run/q/x" becomes "/run/q/x"; the relative target
        // "../run" gives "/var/../run/q/x".
        rest = FolderName((t.front() == '/' ? t : (to.Where == "/" ? "" : to.Where) + "/" + t) + after);
        restart = true;
        continue;
      }
      if (!S_ISDIR(nst.st_mode)) return Fail(SysError("open", path, ENOTDIR));
      to.Folder = std::move(next);
      to.Where = nextWhere;
      at = end;
    }
  }
}

}  // namespace quorvand::core::confined
