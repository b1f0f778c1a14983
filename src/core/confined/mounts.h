// File systems an account mounted: FUSE mounts whose server runs for an
// account (a non-root user_id in /proc/self/mountinfo's super options).
// Once such a server holds a request (an open, a look-up, even the status
// of its root), the thread that sent it waits until the server answers:
// not even SIGKILL ends it. The only safe request is none, so the daemon
// never steps into one: every walk asks AccountMountAt before it looks up
// a name, and refuses the name when it is the mount point of one.
//
//   if (auto m = confined::AccountMountAt(dirFd, name)) refuse(m->Why());
//
// Judged by mountinfo alone (never by a look at the mount point, which
// would enter it): the mount table is read again whenever the kernel says
// it changed (a poll of /proc/self/mountinfo). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvand::core::confined {

struct AccountMount {
  // Where it is mounted, as mountinfo names it (unescaped).
  std::string Point;
  // Its type ("fuse", "fuse.sshfs", "fuseblk").
  std::string Type;
  // The account whose server serves it.
  uid_t Uid = 0;

  // Why nothing there is read, in words for a warning.
  std::string Why() const;
};

// The mount point of an account's mount that name (one element, neither
// "." nor "..") in the folder dirFd (AT_FDCWD: the working folder) is,
// when it is one. Cheap while no account has a mount, and for names that
// end no account's mount point.
std::optional<AccountMount> AccountMountAt(int dirFd, const std::string& name);

// The account's mount that path (absolute, with no link in it) is on or
// crosses, when there is one: for telling which one an open refused with
// EREMOTE met.
std::optional<AccountMount> AccountMountOn(const std::string& path);

// The account's mounts at or beneath dir (absolute, with no link in it).
std::vector<AccountMount> AccountMountsBeneath(const std::string& dir);

// Whether any account has a mount now.
bool AnyAccountMount();

// The account mounts of a mountinfo text (for tests and the fuzz target).
std::vector<AccountMount> ParseAccountMounts(const std::string& mountinfo);

}  // namespace quorvand::core::confined
