// logFolder: a container's log folder as the rotated input looks into it.
//
// Whoever can make an entry in a container's log folder (a sidecar or a
// debug pod with the folder mounted) must not get any other file of the
// node read as that container's log. So every name is looked up beneath a
// handle on the folder with no symbolic link followed (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or the same walk in user space:
// core/confined), only regular files are read, and a folder that is itself
// a link (or, below Config::Root, reached through one) is not read at all.
// The one link followed is a run's file that the kubelet links to the
// container's own json log under the Docker root (a CRI shim), and only when
// its text names exactly Config::FollowLink; that file is then opened
// beneath its own root with no link on the way.
//
//   logFolder f(cfg.Path's folder, cfg.Root, cfg.FollowLink, parentHash);
//   if (f.refresh().state == logFolder::state::open) {
//     auto names = f.list();
//     auto st = f.stat("0.log");           // errRefused: not read
//     auto file = f.open(dir + "/0.log");  // errRefused, or the open error
//   }
//
// With an owner (a rootless engine's user), Config::Root is that user's
// storage: it is opened anew at every look, reached as the user could reach
// it (a link of the user's, or of any account but root, is followed only
// through folders that account may search and never through /proc:
// core/confined/link_owners.h), and must belong to the owner (checked on
// its descriptor), so that a swap of it or of a folder above it leads
// nowhere the user does not own or could not go; every file is read only when its
// open descriptor shows a regular file of the owner.
//
// Each refusal is logged once (WARN) per path and what it leads to, however
// often the input looks again; an open that succeeds later lets the next
// refusal of that path be logged again. A file flipped again and again
// between a regular file and a link would still cost a line a flip: each
// folder writes at most a few refusals a minute and sums up the rest in one
// line. Not safe to share: the input's lock guards it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/report_limiter.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/config.h"
#include "pipeline/input/file/rotated/listing.h"

namespace quorvand::pipeline::input::file::rotated {

// "rotated: not read, it leads out of the container's log folder or is not
// a regular file": a name the folder refuses (already logged).
extern const core::Error errRefused;

class logFolder {
 public:
  // dir: the folder (cleaned); parentHash: the parent-directory hash of the
  // identities of the files in it.
  // owner: the uid the root and every file read must belong to; nothing:
  // any. clock: the interval of the refusal warnings.
  logFolder(std::string dir, std::string root, FollowedLink link, uint64_t parentHash,
            std::optional<uid_t> owner = std::nullopt, core::Clock& clock = core::RealClock());
  ~logFolder();
  logFolder(const logFolder&) = delete;
  logFolder& operator=(const logFolder&) = delete;

  enum class state { open, missing, refused };
  struct look {
    state now = state::missing;
    // The folder at the path is another one than the handle held before.
    bool replaced = false;
  };
  // Opens the folder by its path again. The same folder keeps its handle; a
  // new one there takes its place (replaced); a missing or refused one
  // drops the handle (missing, refused). Any other failure is returned and
  // the handle kept.
  core::Result<look> refresh();
  // dir beneath root, as a relative path; nothing when it is not strictly
  // below it.
  static std::optional<std::string> beneath(const std::string& root, const std::string& dir);
  // Whether a handle is held.
  bool isOpen() const { return fd_ >= 0; }
  const std::string& dir() const { return dir_; }

  // The entries of the folder; ENOENT when no handle is held.
  core::Result<std::vector<dirEntry>> list() const;
  // The status and identity of a name in the folder, the followed link's
  // target for that link. A directory is reported as one. errRefused for a
  // link (but the followed one) and for anything but a regular file or a
  // directory; the stat error (errno kept) otherwise; ENOENT without a
  // handle.
  core::Result<file::FileStat> stat(const std::string& name) const;
  // Opens the file at path (a name in the folder) read-only: errRefused as
  // for stat, ErrDirectory for a directory, the open error otherwise.
  core::Result<std::shared_ptr<file::File>> open(const std::string& path) const;
  // The same open, as a bare descriptor the caller owns.
  core::Result<int> openFd(const std::string& path) const;

 private:
  // A descriptor of the name opened with flags, no link followed but the
  // allowed one; -1 with errno set. refused is set (and logged) for a link
  // that is not followed.
  int openName(const std::string& name, int flags, bool& refused) const;
  // The followed link's file opened with flags; -1 with errno set.
  int openFollowed(const std::string& path, const std::string& target, int flags, bool& refused) const;
  bool followable(const std::string& target) const;
  // Logs message (WARN) unless this refusal (path, what) was logged before
  // or the interval's refusals were written already.
  void refuse(const std::string& path, const std::string& what, const std::string& message) const;
  // Whether st, the status of an open regular file at path, belongs to the
  // owner; refused (and logged) otherwise.
  bool ownersFile(const std::string& path, const struct stat& st) const;

  std::string dir_;
  std::string root_;
  FollowedLink link_;
  std::string linkPath_;
  uint64_t parentHash_ = 0;
  std::optional<uid_t> owner_;
  std::unique_ptr<pipeline::ReportLimiter> refusals_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

namespace detail {
// Forgets the refusals already logged (tests of the once-per-path WARN).
void ResetRefusalsForTest();
}  // namespace detail

}  // namespace quorvand::pipeline::input::file::rotated
