// Opening a name whose way may hold symbolic links made by other accounts,
// so that a link is followed only as far as the account that made it could
// follow it itself. What root made is followed as the kernel would; once a
// link of another account is met, the rest of the way is walked with that
// account's rights: no link of /proc (a process's root, folder or open
// file, which would lead into another mount namespace or to a file the
// account holds open but may not name), no folder the account may not
// search, and at the end only what the account may read. Every decision is
// taken on the descriptor of what was opened (its mode, owner and group),
// never on a name, so a name exchanged meanwhile leads nowhere unchecked.
// On top of that, every link of an account must belong to the owner of what
// is reached (the kernel's rule for links in sticky folders).
//
//   auto f = confined::OpenAsLinkOwners(AT_FDCWD, "/home/u/.local/share/x", O_PATH | O_DIRECTORY);
//   if (f.Refused) warn(f.Refused->Link, f.Refused->Why);   // f.Fd is -1, f.Errno EPERM
//   else if (f.Fd < 0) fail(f.Errno);
//
// Plain functions; safe from any thread. The accounts' groups come from the
// password and group databases, looked up again after a minute.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvand::core::confined {

// An account as the kernel judges its access by mode bits: its uid and the
// groups it is in (its primary group from its password entry and every
// supplementary one). An account without a password entry is in no group.
struct Account {
  uid_t Uid = 0;
  std::vector<gid_t> Groups;
};

// The account of uid, from getpwuid_r and getgrouplist (cached a minute).
Account AccountOf(uid_t uid);

// Whether account may do want (a mask of R_OK, W_OK, X_OK) on a file of
// status st, by its owner, group and mode bits. Root may do anything.
bool MayAccess(const Account& account, const struct stat& st, int want);

// A link OpenAsLinkOwners did not follow: the link as it was met (the name
// given, or the text of the link before it), its text and owner, and why,
// in words that name the folder or file concerned ("uid 1000 may not search
// '/srv/private'").
struct LinkRefusal {
  std::string Link;
  std::string Text;
  uid_t LinkOwner = 0;
  std::string Why;
};

// The answer of OpenAsLinkOwners: the descriptor (the caller owns it), or
// -1 with Errno set; Refused is set (with Errno EPERM) when a link on the
// way was not followed.
struct Followed {
  int Fd = -1;
  int Errno = 0;
  std::optional<LinkRefusal> Refused;
};

// Opens rel (absolute, or relative to dirFd) with flags (O_CLOEXEC added)
// one element at a time: every element is opened with O_PATH | O_NOFOLLOW
// from the descriptor of the folder before it; a link's text is read
// through its own descriptor and walked in its place (an absolute one from
// "/", ".." from the real parent). A link of root on /proc is followed by
// the kernel (nobody but the kernel makes names there). The last element is
// opened with flags | O_NOFOLLOW once its links are resolved. The rules of
// the header apply to the links of accounts other than root; more than 40
// links give ELOOP.
Followed OpenAsLinkOwners(int dirFd, const std::string& rel, uint64_t flags);

}  // namespace quorvand::core::confined
