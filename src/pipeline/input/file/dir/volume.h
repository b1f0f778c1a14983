// Volumes: how a directory walker lists, looks up, opens and locks the
// files below its root.
//
// Two kinds exist. The host volume walks the host file system beneath the
// handles of the folders it walked and follows a link anywhere when root or
// the owner of its target made it. The root-confined volume resolves every name
// through a handle on the root (openat2 with RESOLVE_BENEATH), so links
// inside the root are followed while a link or a ".." that leads out of it
// is refused; a symbolic link never looks like a regular file there, since
// its look-ups do not follow a final link. Its resolve tells where a link
// beneath the root leads, for a walker that reads the file it names.
//
//   auto vol = dir::newConfinedVolume("/var/log/pods/x");
//   vol->walk(true, [&](const std::string& path, const dir::DirEntry* e,
//                       const std::optional<core::Error>& err) -> core::Result<dir::WalkAction> {
//     ...
//     return dir::WalkAction::kContinue;
//   });
//   auto fd = vol->open("/var/log/pods/x/app.log");   // caller owns the fd
//   if (!fd && dir::isLinkRefused(fd.error())) ...     // a link out of the root
//   vol->close();
//
// Paths given to and produced by a volume are full paths that begin with the
// root. Errors are the system's (core::SysError, errno kept), except names
// outside the root, which fail with errOutsideRoot. A volume is used by one
// task at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/filelock/filelock.h"
#include "pipeline/input/file/dir/errors.h"

namespace quorvand::pipeline::input::file::dir {

// The name a file's lock file has: the file's name followed by this.
inline constexpr std::string_view kLockSuffix = ".quorvand-lock";

enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

// One entry met by a walk: its base name and its type, not following a
// link.
struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  bool IsDir() const { return type == EntryType::kDirectory; }
};

enum class WalkAction {
  kContinue,
  // Do not descend into this directory (ignored for other entries).
  kSkipDir,
};

// Called with a full path, its entry (null when even the entry could not be
// read) and the error met on it. An error answer stops the walk and is
// returned by walk.
using Visitor = std::function<core::Result<WalkAction>(const std::string& path, const DirEntry* entry,
                                                      const std::optional<core::Error>& err)>;

class volume {
 public:
  virtual ~volume() = default;
  // Releases what the volume holds; it may be used again afterwards.
  virtual core::Result<void> close() = 0;
  // Takes the lock file of path (path + ".quorvand-lock") within 100 ms.
  virtual core::Result<core::filelock::Lock> lock(const std::string& path) = 0;
  // The status of path, not following a final link.
  virtual core::Result<struct stat> lstat(const std::string& path) = 0;
  // Opens path read only, never blocking on a FIFO or device and never
  // making a terminal the process's own (core::confined's opens). What was
  // opened is judged on its descriptor before anything reads it: another
  // file than looked (the status a look-up gave just before, when given) is
  // closed again and refused with errNotLookedAt, what is not a regular
  // file with errNotRegular, a file of a kernel pseudo file system (proc,
  // sysfs, cgroup, ...) with errPseudoFile (errors.h). The caller owns the
  // descriptor.
  virtual core::Result<int> open(const std::string& path, const struct stat* looked = nullptr) = 0;
  // The status of path (the confined volume does not follow a final link).
  virtual core::Result<struct stat> stat(const std::string& path) = 0;
  // Where path leads when every link on the way is followed, as a full
  // path with no link in it. The confined volume follows links only while
  // they stay beneath the root and begins the answer with the root; a link
  // out of it (an absolute one, a ".." above the root, a loop) fails so that
  // isLinkRefused answers true, a dangling one with a not-found error.
  virtual core::Result<std::string> resolve(const std::string& path) = 0;
  // Visits the root and what lies below it (recursive), or the entries of
  // the root alone, sorted by name within each directory, depth first.
  virtual core::Result<void> walk(bool recursive, const Visitor& visit) = 0;
  // Which names a walk will ask the status of (a link it follows): the host
  // volume judges a folder's such links together, as it lists the folder,
  // instead of one at a time. Unset: every link.
  virtual void pick(std::function<bool(const std::string& path)> /*wanted*/) {}
};

// The host file system, walked beneath the descriptors of the folders the
// walk is in: folders are entered only when they are folders (never
// through a link), and a link at the end of a name is followed as its maker
// could follow it: root's wherever it leads, another account's only to that
// account's own file and with that account's own identity, so only through
// folders it may search to a file it may open, never through /proc
// (core/confined/link_owners.h); a hard link of another owner's file found
// in an account's folder is read only when that account could open it; any
// other fails with errLinkNotOwned. The root's own link, when it is one, is
// followed. Lock files are taken beneath the folder of their file, through
// no link.
std::unique_ptr<volume> newHostVolume(std::string root);

// Names resolved beneath the root through a handle opened on first use.
std::unique_ptr<volume> newConfinedVolume(std::string root);

// Opens a configured root (flags: O_PATH or O_RDONLY, with O_DIRECTORY)
// from "/" by the rule of core/confined/link_owners.h: the links root made
// are followed, and from the first link another account made, the rest of
// the way is walked and the root opened as that account. The caller owns
// the descriptor. A refused link fails with errLinkNotOwned, naming root
// and the link; anything else with the system's error.
core::Result<int> OpenRoot(const std::string& root, uint64_t flags);

// Whether err means that a link (or a name) led out of the root: it is
// errOutsideRoot, or too many levels of symbolic links, or a refusal of the
// root handle ("escapes from parent").
bool isLinkRefused(const core::Error& err);


}  // namespace quorvand::pipeline::input::file::dir
