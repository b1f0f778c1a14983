// DataFolder: a folder of the process's own, opened once and held, whose
// files are only ever reached beneath its descriptor by one plain name. The
// folder's check (owner, mode) is made on that descriptor once; a swap of
// the folder's path for another folder or a link afterwards moves none of
// its files, since no path is resolved again.
//
//   auto folder = DataFolder::Open("/var/lib/quorvand");   // the folder itself, never a link
//   auto fd = folder->OpenFile("crash.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
//   if (!fd) log(fd.error());      // "/var/lib/quorvand/crash.txt is a FIFO, not a regular file: ..."
//
// Every open adds O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC and hands
// back only a regular file (judged on what was opened): a link, a FIFO or a
// device planted under a name is refused with an error naming it, and no
// open waits on it. A regular file is handed back blocking again unless
// O_NONBLOCK was asked for. Immutable after Open: safe to share between
// threads (shared_ptr<const DataFolder>).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace quorvand::core::confined {

class DataFolder {
 public:
  // Opens the folder `path` names, as itself: trailing slashes and "."
  // elements at its end are taken away first, so that "…/link/" is judged
  // on the link (refused) and not on the folder it leads to. The last
  // element is opened with O_NOFOLLOW | O_DIRECTORY; the elements before it
  // are resolved as the kernel resolves them. Fails with SysError("open",
  // path, errno): ELOOP (or ENOTDIR) for a link in the folder's place,
  // ENOTDIR for another file, ENOENT when it is missing.
  static Result<std::shared_ptr<const DataFolder>> Open(const std::string& path);

  // Takes an open folder; path is what messages show.
  DataFolder(UniqueFd dir, std::string path);

  // The folder's descriptor, owned by this object (valid for its life).
  int Fd() const { return dir_.Get(); }
  // The folder's path as named (messages only; never opened again).
  const std::string& Path() const { return path_; }
  // Path() joined with name, for messages.
  std::string PathOf(std::string_view name) const;
  // A path that reaches the held folder through the descriptor
  // ("/proc/self/fd/<n>"), for libraries that only take paths: it leads to
  // this very folder whatever has become of Path() since. Needs /proc.
  std::string ProcPath() const;

  // Opens the file `name` (one plain element) beneath the folder with
  // flags plus the flags above, creating it with `mode` when flags hold
  // O_CREAT. Errors name the file: SysError("open", PathOf(name), errno)
  // (ENOENT when missing and not created), "<path> is a symbolic link …",
  // "<path> is a FIFO (not a regular file) …".
  Result<UniqueFd> OpenFile(std::string_view name, int flags, mode_t mode = 0600) const;

  // The status of `name` itself (a link is not followed); SysError("lstat",
  // PathOf(name), errno) on failure.
  Result<struct stat> Lstat(std::string_view name) const;

  // renameat2 of `from` to `to`, both beneath the folder; flags as
  // renameat2 takes them (RENAME_NOREPLACE). SysError("rename", …).
  Result<void> Rename(std::string_view from, std::string_view to, unsigned flags = 0) const;

  // unlinkat of `name` beneath the folder; SysError("remove", …).
  Result<void> Remove(std::string_view name) const;

  // A duplicate of the folder's descriptor, for an owner of its own (a
  // database connection, a lock's folder).
  Result<UniqueFd> Duplicate() const;

 private:
  UniqueFd dir_;
  std::string path_;
};

// The folder that path names, as its own last element: trailing "/" and
// "/." taken away ("a/b/" and "a/b/." are "a/b"; "/" and "." stay), so
// that "…/link/" names the link and not the folder it leads to.
std::string FolderName(std::string path);

// What kind of file st is, in words for messages ("a FIFO", "a folder").
std::string_view FileKind(mode_t mode);

}  // namespace quorvand::core::confined
