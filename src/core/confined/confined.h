// Names resolved beneath a directory handle: openat2 with RESOLVE_BENEATH,
// so neither ".." nor a symbolic link can lead out of the directory (the
// kernel refuses with EXDEV). For every package that must keep its file
// access inside one root (on-disk caches, confined volumes).
//
//   int fd = confined::OpenBeneath(rootFd, "discovery/x/v1.json.gz", O_RDONLY);
//   if (fd < 0) return core::SysError("open", path, errno);
//
// Plain functions over descriptors the caller owns; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::confined {

// Every open made here may reach a name that someone else arranges, so
// each one (OpenBeneath, OpenByComponents, and OpenAsLinkOwners of
// link_owners.h) adds O_CLOEXEC and,
// unless it is an O_PATH or O_DIRECTORY open, O_NOCTTY and O_NONBLOCK: a
// terminal put under the name never becomes the process's controlling
// terminal and a FIFO or device never holds the open up. O_NONBLOCK is
// cleared again on a regular file unless the caller asked for it; what is
// not a regular file is handed back non-blocking, for the caller to judge
// (Judge) and close.

// How OpenBeneath treats symbolic links below rootFd: kBeneath follows
// those that stay beneath it; kRefuse follows none (ELOOP for a link in
// any element, the last one too unless flags hold O_NOFOLLOW | O_PATH,
// which open the link itself; FirstLink tells which link it was), for
// trees whose owner is not trusted.
enum class Links { kBeneath, kRefuse };

// openat2(rootFd, rel, flags | O_CLOEXEC, mode) resolved beneath rootFd
// (magic links refused too); retried on EINTR and EAGAIN. On a kernel
// without openat2 (before 5.6) the same answer comes from OpenByComponents.
// Never through the mount point of a file system an account mounted
// (mounts.h): EREMOTE. The descriptor, or -1 with errno set.
int OpenBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode = 0,
                Links links = Links::kBeneath);

// OpenBeneath done in user space, one element at a time: every element is
// opened with O_NOFOLLOW from the descriptor of the directory above it, a
// link's text is read and walked in its place, ".." steps back to a
// descriptor already held (it is never opened, so a directory moved away
// meanwhile does not lead out), an absolute link or a ".." above rootFd
// fails with EXDEV and more than 40 links with ELOOP, as openat2 would; an
// element that leads onto an account's mount, or onto one that cannot be
// placed (mounts.h: judged by the mount its handle is on), is not looked at
// and fails with EREMOTE.
// The last element is opened with flags | O_NOFOLLOW once its links are
// resolved. The descriptor, or -1 with errno set.
int OpenByComponents(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode = 0,
                     Links links = Links::kBeneath);

// Where rel leads beneath rootFd when every link on the way is followed,
// the last one included, while it stays beneath: the path relative to
// rootFd with neither links nor "." or ".." in it ("." for rootFd itself).
// Fails with SysError("resolve", rel, errno): ENOENT for a missing element
// or a dangling link, EXDEV for an absolute link or a way above rootFd,
// ELOOP past 40 links, ENOTDIR for a file used as a directory.
Result<std::string> ResolveBeneath(int rootFd, const std::string& rel);

// The status of rel beneath rootFd without following a final link, the
// links on the way treated as OpenBeneath treats them. The error is
// core::SysError("lstat", rel, errno) (EXDEV for an escape).
Result<struct stat> LstatBeneath(int rootFd, const std::string& rel, Links links = Links::kBeneath);

// The first element on the way to rel beneath rootFd that is a symbolic
// link, for telling which link a Links::kRefuse open met: its path
// relative to rootFd ("a/b") and the link's text. Nothing when the way
// holds no link as far as it exists; an element that cannot be looked at
// ends the search the same way. Links are not followed.
struct Link {
  std::string Path;
  std::string Target;
};
std::optional<Link> FirstLink(int rootFd, const std::string& rel);

// The flags every open of a name another may arrange carries, whatever the
// caller gave (see above), and what follows such an open: a regular file
// reads as asked (O_NONBLOCK cleared unless asked), anything else stays
// non-blocking. SettleOpened gives fd back, or -1 with errno set (fd then
// closed). For opens made elsewhere of such names (OpenAsLinkOwners).
uint64_t SafeOpenFlags(uint64_t flags);
int SettleOpened(int fd, uint64_t asked);

// What an open reached, judged on its descriptor.
enum class Reached {
  // A regular file, and the one looked at when one was given.
  kFile,
  // The file looked at, or any when none was given, but no regular file
  // (a FIFO, a device, a terminal, a socket, a directory).
  kNotRegular,
  // Another file than the one looked at (device or inode differ): the
  // name was changed between the look and the open.
  kOtherFile,
  // The file looked at (or any), a regular file of a kernel pseudo file
  // system (PseudoFileSystem): its size does not tell what it holds, so it
  // cannot be tailed.
  kPseudo,
};

// Judges what the descriptor fd leads to against looked, the status the
// caller looked at before the open (may be null). A caller that gets
// anything but kFile closes fd unread. Fails only when fstat does
// (SysError("fstat", ...)).
Result<Reached> Judge(int fd, const struct stat* looked);

// The kernel pseudo file system fd is on, by fstatfs ("proc", "sysfs",
// "cgroup", "cgroup2", "debugfs", "tracefs", "securityfs", "configfs",
// "bpf", "devpts"): its files report sizes that do not tell what they hold
// (0 for most of /proc, a page for sysfs) and what they hold is made at
// each read. Nothing for any other file system, or when fstatfs fails.
std::optional<std::string_view> PseudoFileSystem(int fd);

// The text of the symbolic link name in dirFd (readlinkat), or the error
// SysError("readlink", name, errno).
Result<std::string> ReadLink(int dirFd, const std::string& name);

// The directory part and the last element of a relative path: "a/b/c" gives
// ("a/b", "c"), "c" gives (".", "c").
std::pair<std::string, std::string> SplitBeneath(const std::string& rel);

}  // namespace quorvand::core::confined
