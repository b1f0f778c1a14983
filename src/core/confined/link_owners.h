// Opening a name whose way may hold symbolic links made by other accounts,
// so that a link is followed only as far as the account that made it could
// follow it itself. What root made is followed as the kernel would; once a
// link of another account is met, the rest of the way and the open are
// made with that account's own file-system identity (as_account.h): the
// kernel itself answers which folders it may search and what it may open,
// by mode bits, ACLs, capabilities and security modules alike. No link of
// /proc is followed for an account (a process's root, folder or open file,
// which would lead into another mount namespace or to a file the account
// holds open but may not name). On top of that, every link of an account
// must belong to the owner of what is reached, as a web server's "links if
// the owner matches" rule has it.
//
// A hard link is no way in either. A regular file of another, found in a
// folder of an account, is opened only as that folder's owner, whatever
// its link count (the kernel lets an account link another's file into its
// folder when fs.protected_hardlinks is 0, and the original name may be
// gone by the time the walk meets it). In a folder of root that others may
// write (by mode, or by ACL, which the group bits then show), a file of
// root that no account may read is refused when it has more than one name,
// and stays refused once its other names are gone, for as long as the file
// lives (refused_files.h: remembered by device, inode and birth time, and
// kept by the daemon across restarts).
//
// The group an account acts with, when it has no password entry, is the
// group of its link or folder, unless a setgid folder gave that group
// (GroupChosen of as_account.h): then none.
//
// Every decision is taken on the descriptor of what was opened, never on a
// name, so a name exchanged meanwhile leads nowhere unchecked.
//
//   auto f = confined::OpenAsLinkOwners(AT_FDCWD, "/home/u/.local/share/x", O_PATH | O_DIRECTORY);
//   if (f.Refused) warn(f.Refused->Link, f.Refused->Why);   // f.Fd is -1, f.Errno EPERM
//   else if (f.Fd < 0) fail(f.Errno);
//
// Plain functions; safe from any thread. The part of a walk made as an
// account runs on the one actor of as_account.h, which takes such calls one
// at a time; when it cannot act (no thread could be started, the switch
// failed, the walk threw) that one open is refused (Refused set, its Why
// says so) and nothing else changes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvand::core::confined {

// A link OpenAsLinkOwners did not follow: the link as it was met (the name
// given, or the text of the link before it), its text and owner, and why,
// in words that name the folder or file concerned ("uid 1000 may not search
// '/srv/private'").
//
// A hard link refused (HardLink set): Link is the name as met, Text is
// empty, LinkOwner the owner of the folder it was found in, and Why tells
// whose file it is.
struct LinkRefusal {
  std::string Link;
  std::string Text;
  uid_t LinkOwner = 0;
  std::string Why;
  bool HardLink = false;
  // Not a link's fault: the name leads onto a file system an account
  // mounted, or onto a mount that cannot be placed (mounts.h), which is
  // never entered; LinkOwner is that account and Why says it all.
  bool Mount = false;
  // Not refused for what the link is, but not read for now: the open as
  // LinkOwner did not answer within its bound (NoAnswer; Why says within
  // how long, and the bound the next try is given), or no thread could act
  // for that account (NoActor: its part of the threads given up on is
  // taken, or none could be started). Tried again at a later call.
  bool NoAnswer = false;
  bool NoActor = false;
};

// The answer of OpenAsLinkOwners: the descriptor (the caller owns it), or
// -1 with Errno set; Refused is set (with Errno EPERM) when a link on the
// way was not followed.
// ActedAs names the account whose identity made the open (or refused it):
// the owner of the first link of an account on the way, or of the folder a
// hard link was found in; nothing when root's names alone led there.
struct Followed {
  int Fd = -1;
  int Errno = 0;
  std::optional<LinkRefusal> Refused;
  std::optional<uid_t> ActedAs;
};

// Opens rel (absolute, or relative to dirFd) with flags (O_CLOEXEC added)
// one element at a time: every element is opened with O_PATH | O_NOFOLLOW
// from the descriptor of the folder before it; a link's text is read
// through its own descriptor and walked in its place (an absolute one from
// "/", ".." from the real parent). A link of root on /proc is followed by
// the kernel (nobody but the kernel makes names there). The last element is
// opened with flags | O_NOFOLLOW once its links are resolved (as an
// account: openat2 refusing every link, magic ones too). The rules of the
// header apply to the links of accounts other than root; more than 40
// links give ELOOP. What an account may not do is refused (EPERM, Refused
// set), not failed with the kernel's EACCES. An O_PATH open as an account
// is refused as well when the account may not read what it reached (a
// folder: read and search it).
//
// A file system an account mounted, or a mount that cannot be placed
// (mounts.h), is never looked at, entered or opened: Refused (Mount set),
// judged at every element by the mount its handle is on. An open as an
// account that does not answer within its bound (as_account.h) is given up
// on: Refused with NoAnswer; the walk goes on in the background and closes
// what it opens. The name is refused at once while that open hangs, and
// once it returned, opened again with twice the bound, up to
// kMostGiveUpMs. With no thread to act (as_account.h's EBUSY, EAGAIN):
// Refused with NoActor.
Followed OpenAsLinkOwners(int dirFd, const std::string& rel, uint64_t flags);

// OpenAsLinkOwners of each name (relative to dirFd, or absolute), in their
// order, with one call on the actor for each run of names that go on as
// one account (a folder's links): what the names cost the actor is the
// work of their opens, not one hand-over each. The answers in the names'
// order; an open given up on is refused alone, and the names after it go
// on.
std::vector<Followed> OpenAllAsLinkOwners(int dirFd, const std::vector<std::string>& names, uint64_t flags);

// For tests: hook (or none) is called with each name a walk is about to open
// as an account, on the actor, before it opens it.
void SetActingHookForTest(std::function<void(const std::string&)> hook);

}  // namespace quorvand::core::confined
