/*
 * Works out from an open descriptor and its status which other account, if any, may write a
 * folder. The mode is judged first, and only if its group bits allow write is the ACL fetched,
 * parsed and weighed entry by entry. The answer carries a kind and a number whose meaning depends
 * on that kind, and the text functions turn the pair into a warning and a command. Nothing is kept
 * between calls, so the status passed in must be that of the same descriptor.
 */
#include "core/confined/shared_folder.h"

#include <endian.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/owner_words.h"
#include "core/syserr.h"

namespace quorvand::core::confined {
namespace {

constexpr const char* kAccessACL = "system.posix_acl_access";
constexpr uint16_t kWrite = 0x02;

// The attribute's bytes; an O_PATH descriptor is asked through its /proc
// name, which leads to the very file it holds.
ssize_t getAttr(int fd, char* buf, size_t size) {
  ssize_t n = ::fgetxattr(fd, kAccessACL, buf, size);
  if (n < 0 && errno == EBADF) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    n = ::getxattr(proc.c_str(), kAccessACL, buf, size);
  }
  return n;
}

}  // namespace

// The length test comes first because the subtraction is unsigned and would wrap below four bytes.
// 20 bytes are the header and two entries; 22 are refused, as 18 is no multiple of 8; the header
// alone gives an empty list, not a failure. Tags are not checked here, so an unknown one is passed
// on.
std::optional<std::vector<ACLEntry>> ParseAccessACL(const std::string& bytes) {
  constexpr size_t kHeader = 4, kEntry = 8;
  if (bytes.size() < kHeader || (bytes.size() - kHeader) % kEntry != 0) return std::nullopt;
  uint32_t version = 0;
  std::memcpy(&version, bytes.data(), 4);
  if (le32toh(version) != 2) return std::nullopt;
  std::vector<ACLEntry> out;
  out.reserve((bytes.size() - kHeader) / kEntry);
  for (size_t at = kHeader; at < bytes.size(); at += kEntry) {
    ACLEntry e;
    std::memcpy(&e.Tag, bytes.data() + at, 2);
    std::memcpy(&e.Perm, bytes.data() + at + 2, 2);
    std::memcpy(&e.Id, bytes.data() + at + 4, 4);
    e.Tag = le16toh(e.Tag);
    e.Perm = le16toh(e.Perm);
    e.Id = le32toh(e.Id);
    out.push_back(e);
  }
  return out;
}

Result<std::vector<ACLEntry>> ReadAccessACL(int fd) {
  // Asked for its size first: an ACL may hold thousands of entries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = getAttr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::vector<ACLEntry>{};
      // No ACL is a success with no entries, which tells OtherWriter that the mode alone decides.
      return Fail(SysError("getxattr", kAccessACL, errno));
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    const ssize_t n = getAttr(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == ERANGE) continue;  // grown meanwhile
    if (n < 0) {
      if (errno == ENODATA) return std::vector<ACLEntry>{};
      return Fail(SysError("getxattr", kAccessACL, errno));
    }
    // The ACL may have shrunk since its size was asked; the leftover zero bytes would otherwise be
    // parsed as entries.
    bytes.resize(static_cast<size_t>(n));
    auto parsed = ParseAccessACL(bytes);
    if (!parsed) return Fail(SysError("getxattr", kAccessACL, EINVAL));
    return *parsed;
  }
  // Reached when the ACL outgrew the buffer on all four attempts.
  return Fail(SysError("getxattr", kAccessACL, ERANGE));
}

std::string Writer::Words() const {
  switch (How) {
    case By::kOwner: return "its owner " + AccountName(Id);
    case By::kEveryone: return "every account";
    case By::kGroup: return "its group (gid " + std::to_string(Id) + ")";
    case By::kACLUser: return AccountName(Id) + " through its ACL";
    case By::kACLGroup: return "the group (gid " + std::to_string(Id) + ") through its ACL";
    case By::kUnreadACL:
      // Id holds an errno for this kind, not an account or group.
      return "the accounts its ACL names (which could not be read: " + ErrnoText(static_cast<int>(Id)) + ")";
  }
  return "another account";
}

std::string Writer::Fix(const std::string& path) const {
  switch (How) {
    case By::kOwner: return "chown " + std::to_string(::geteuid()) + " " + path;
    case By::kEveryone: return "chmod o-w " + path;
    case By::kGroup: return "chmod g-w " + path;
    case By::kACLUser: return "setfacl -x u:" + std::to_string(Id) + " " + path;
    case By::kACLGroup: return "setfacl -x g:" + std::to_string(Id) + " " + path;
    // With an ACL the group bits are its mask, so clearing write there stops every named entry
    // without knowing which they are.
    case By::kUnreadACL: return "chmod g-w " + path;
  }
  return "chmod go-w " + path;
}

std::optional<Writer> OtherWriter(int fd, const struct stat& st) {
  const uid_t self = ::geteuid();
  // An owner counts even without a write bit, since he can give it back to himself with chmod.
  if (st.st_uid != 0 && st.st_uid != self) return Writer{Writer::By::kOwner, st.st_uid};
  if ((st.st_mode & S_IWOTH) != 0) return Writer{Writer::By::kEveryone, 0};
  // Without write in the group bits neither the owning group nor, where
  // they are an ACL's mask, any named entry may write.
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  auto acl = ReadAccessACL(fd);
  if (!acl) {
    if (st.st_gid != 0) return Writer{Writer::By::kGroup, st.st_gid};
    // An unread ACL counts as a writer: the group bits allow write, so some entry may use it.
    return Writer{Writer::By::kUnreadACL, static_cast<uint32_t>(ErrnoOf(acl.error()))};
  }
  if (acl->empty()) {
    if (st.st_gid != 0) return Writer{Writer::By::kGroup, st.st_gid};
    return std::nullopt;
  }
  // The mask is looked for in a pass of its own, since the kernel sorts it after the named entries
  // it limits. Without a mask entry 07 lets everything through: permissions 06 give 06 & 07 & 02 =
  // 02, a writer, while 05 gives 0.
  uint16_t mask = 07;
  for (const auto& e : *acl)
    if (e.Tag == ACLEntry::kMask) mask = e.Perm;
  // Held back until the loop ends, because an entry for others or the owning group returns at once
  // and takes precedence.
  std::optional<Writer> user, group;
  for (const auto& e : *acl) {
    const bool writes = (e.Perm & mask & kWrite) != 0;
    switch (e.Tag) {
      case ACLEntry::kOther:
        // The mask does not limit the entry for others, so its own bits are tested.
        if ((e.Perm & kWrite) != 0) return Writer{Writer::By::kEveryone, 0};
        break;
      case ACLEntry::kGroupObj:
        if (writes && st.st_gid != 0) return Writer{Writer::By::kGroup, st.st_gid};
        break;
      case ACLEntry::kUser:
        if (writes && e.Id != 0 && e.Id != self && !user) user = Writer{Writer::By::kACLUser, e.Id};
        break;
      case ACLEntry::kGroup:
        // Only root's group is passed over; the process's own group still counts, as other
        // accounts may be in it.
        if (writes && e.Id != 0 && !group) group = Writer{Writer::By::kACLGroup, e.Id};
        break;
      default: break;
    }
  }
  if (user) return user;
  return group;
}

}  // namespace quorvand::core::confined
