// Whether a folder is shared: whether an account other than root and the
// process's own may add, remove or rename names in it, however that is
// granted: by its owner, by the mode's bits for others, by its group
// (other than root's), or by its access ACL (the owning group's entry, or
// a named user's or group's, whose write the ACL's mask lets through; on a
// folder with an ACL the group bits of the mode are that mask). A name in
// a shared folder may be replaced by that account at any moment: a link,
// a file of root's moved there from beside it.
//
//   struct stat st; fstat(fd, &st);
//   if (auto w = confined::OtherWriter(fd, st))
//     fail("the folder {} is writable by {}; {}", path, w->Words(), w->Fix(path));
//
// Judged on an open descriptor (O_PATH ones too), never on a path. Plain
// functions; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::core::confined {

// One entry of a POSIX access ACL, as the kernel keeps it.
struct ACLEntry {
  enum Tag : uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
  };
  uint16_t Tag = 0;
  uint16_t Perm = 0;  // 4 read, 2 write, 1 search
  uint32_t Id = 0;    // the user or group of kUser and kGroup entries
};

// The entries of the access ACL of the file open as fd
// ("system.posix_acl_access"); none when it has no ACL beyond its mode or
// its file system keeps none. An ACL that cannot be read, or is not in
// the kernel's format, fails with SysError("getxattr", "…", errno)
// (EINVAL for a bad format).
Result<std::vector<ACLEntry>> ReadAccessACL(int fd);

// The entries of an ACL in the kernel's format (a version of 2, then the
// entries: tag, permissions, id, little-endian); nothing when the bytes
// are not one.
std::optional<std::vector<ACLEntry>> ParseAccessACL(const std::string& bytes);

// An account other than root and the process's own that may write a
// folder, and how.
struct Writer {
  enum class By {
    kOwner,      // the folder's owner (Id: its uid)
    kEveryone,   // the mode's or the ACL's bits for others
    kGroup,      // the owning group, by the mode or the ACL (Id: its gid)
    kACLUser,    // a named user of the ACL (Id: its uid)
    kACLGroup,   // a named group of the ACL (Id: its gid)
    kUnreadACL,  // an ACL that could not be read while its mask allows write (Id: the errno)
  };
  By How = By::kEveryone;
  uint32_t Id = 0;

  // Who, for "is writable by …": "every account", "its group (gid 104)",
  // "alice (uid 1000) through its ACL", "the group (gid 50) through its
  // ACL", "its owner alice (uid 1000)", "the accounts its ACL names (which
  // could not be read: …)".
  std::string Words() const;
  // What takes the write away from that account, for the folder named
  // path ("chmod g-w /x", "setfacl -x u:1000 /x").
  std::string Fix(const std::string& path) const;
};

// Who other than root and the process's (effective) account may write the
// folder open as fd, whose status is st; nothing when none may. The first
// found is told: the owner, others, the owning group, the ACL's named users,
// then its named groups. A named user that is root or the process's
// account, and a named group that is root's, are not others, as the owning
// group is not when it is root's. The ACL is read only when the mode's group
// bits (its mask) allow write; one that cannot be read then counts.
std::optional<Writer> OtherWriter(int fd, const struct stat& st);

}  // namespace quorvand::core::confined
