// File systems an account mounted: FUSE mounts whose server runs for an
// account (a non-root user_id in the mount table's super options). Once
// such a server holds a request (an open, a look-up, even the status of its
// root), the thread that sent it waits until the server answers: not even
// SIGKILL ends it. The only safe request is none, so the daemon never steps
// into one.
//
// What a name is, not where it hangs, decides: every name is opened one
// element at a time from the descriptor of its folder (OpenElement), the
// kernel refusing to cross a mount on the way (openat2 RESOLVE_NO_XDEV);
// a name that is a mount point is opened as a mere handle (O_PATH, which
// asks nothing of the file system), and the mount the kernel says that
// handle is on (its mount id, statx) is looked up in the mount table. A
// mount of an account is refused there, before any request; so is a mount
// the daemon cannot place (in no mount table it reads). Renaming or moving
// the folders above a mount, or binding it elsewhere, changes nothing: the
// mount id and the superblock's options stay.
//
//   std::optional<confined::AccountMount> refused;
//   int fd = confined::OpenElement(dirFd, name, O_PATH | O_NOFOLLOW, 0, &refused);
//   if (fd < 0 && refused) refuse(refused->Why());
//
// The table (ids, devices, super options) is read again whenever the kernel
// says it changed (a poll of /proc/self/mountinfo), and at once when a
// descriptor's mount id is not in it. Safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvand::core::confined {

struct AccountMount {
  // Where it is mounted, as the mount table names it when it was read
  // (words for a warning, never a decision).
  std::string Point;
  // Its type ("fuse", "fuse.sshfs", "fuseblk").
  std::string Type;
  // The account whose server serves it (0 when Unplaced).
  uid_t Uid = 0;
  // The kernel's mount id and the device of its superblock.
  uint64_t MountId = 0;
  dev_t Dev = 0;
  // Not an account's for certain: the mount is in no mount table the daemon
  // reads (its own, or one of a namespace it entered through a link of
  // /proc), so nobody can say whose server answers there; refused alike.
  bool Unplaced = false;

  // Why nothing there is read, in words for a warning.
  std::string Why() const;
};

// The account's mount (or the mount that cannot be placed) the open
// descriptor fd lies on (an O_PATH handle will do), judged by the mount id
// the kernel gives it (statx with no attribute asked and
// AT_STATX_DONT_SYNC: no request reaches the file system). Nothing when fd
// lies on a mount of no account. A descriptor whose mount cannot be asked
// at all (a kernel without statx mount ids, before 5.8) is judged by its
// device against the accounts' mounts.
std::optional<AccountMount> AccountMountOf(int fd);

// Opens name, one element (neither "." nor ".." nor empty, no slash) in
// the folder dirFd, as openat2(dirFd, name, flags | O_CLOEXEC, resolve)
// would, but never into an account's mount: the kernel crosses no mount on
// the way (RESOLVE_NO_XDEV); when name is a mount point, it is opened as a
// handle (O_PATH | O_NOFOLLOW), placed (AccountMountOf), and only then, if
// it is no account's, opened as asked through that handle. The descriptor,
// or -1 with errno set: EREMOTE with *refused set (when refused is not
// null) for an account's mount or one that cannot be placed. On a kernel
// without openat2 every element is placed by its handle first. resolve
// may hold RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS. flags are used as
// they are (the caller adds O_NOFOLLOW, O_NOCTTY, O_NONBLOCK as it needs).
// mode is that of a file O_CREAT makes.
int OpenElement(int dirFd, const std::string& name, uint64_t flags, uint64_t resolve,
                std::optional<AccountMount>* refused, uint64_t mode = 0);

// The status of name in dirFd, not following a final link
// (fstatat(AT_SYMLINK_NOFOLLOW)), looked at only once OpenElement placed it:
// 0, or the errno (EREMOTE with *refused set as for OpenElement).
int StatElement(int dirFd, const std::string& name, struct stat& st, std::optional<AccountMount>* refused);

// The mount table of the mount namespace of the process whose /proc folder
// (/proc/<pid>, /proc/<pid>/task/<tid>, or its fd folder) is procDir, read
// along with the daemon's own from now on: a walk that follows a link of
// root's there (a process's root or folder) enters that namespace, whose
// mounts are in no other table. At most a few namespaces are held, the
// oldest let go first. Nothing happens when it is the daemon's own.
void NoteMountNamespace(int procDir);

// The mount the calling thread's last refusal with EREMOTE met
// (OpenElement, and the walks of confined.h that go through it), for the
// words of a warning; nothing when it met none.
std::optional<AccountMount> LastRefusedMount();

// A line of a mount table, as the placement uses it.
struct MountEntry {
  uint64_t Id = 0;
  dev_t Dev = 0;
  std::string Point;
  std::string Type;
  // The account whose FUSE server serves it; 0 for every other mount.
  uid_t Account = 0;
};

// The mounts of a mountinfo text (for tests and the fuzz target); lines
// that do not parse are left out.
std::vector<MountEntry> ParseMounts(const std::string& mountinfo);

// The account mounts among them.
std::vector<AccountMount> ParseAccountMounts(const std::string& mountinfo);

}  // namespace quorvand::core::confined
