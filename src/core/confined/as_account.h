// Acting for an account: file-system calls made with that account's own
// file-system identity (its uid, its groups, no capability), so that the
// kernel, not an imitation of it, answers what the account may reach: mode
// bits, ACLs, capabilities, security modules and namespaces alike.
//
//   Identity id = IdentityOf(linkOwner, linkGroup);
//   int fd = -1, err = 0;
//   if (int e = RunAs(id, [&] { fd = openAsTheAccount(); err = errno; }); e != 0) refuse(e);
//
// RunAs starts a thread of its own for each call and joins it before it
// returns: the thread switches its own file-system uid and gid and its
// supplementary groups with the per-thread system calls (never the C
// library's process-wide wrappers, which change every thread of the
// process), drops every effective capability, runs the call and ends, so
// the identity never outlives the call and no other thread ever holds it.
// The process stays dumpable as it was (the kernel marks it otherwise at
// the switch). Descriptors opened there belong to the process as any other; their
// opener's identity stays with them (a file of /proc judges its reads by
// it).
//
// Safe from any thread. The accounts' groups come from the password and
// group databases, looked up again after a minute.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvand::core::confined {

// The file-system identity an account acts with.
struct Identity {
  uid_t Uid = 0;
  gid_t Gid = 0;
  // The supplementary groups (Gid among them).
  std::vector<gid_t> Groups;
};

// The identity of uid: the primary group of its password entry and every
// group the group database puts it in (getgrouplist; cached a minute). A
// uid without a password entry (a container's, a pod's, a rootless
// sub-uid) acts with fallbackGid alone: the group of what it made (its
// link, its folder), as its own processes there would.
Identity IdentityOf(uid_t uid, gid_t fallbackGid);

// Runs fn on a thread of its own that acts as id (see above) and returns 0
// once fn has run, or the errno of the switch when the identity could not
// be taken (EPERM when quorvand lacks CAP_SETUID or CAP_SETGID); fn has not
// run then. When quorvand runs as id.Uid already, without the privilege to
// switch, fn runs with the process's own identity (capabilities dropped
// all the same). fn must not block for long: the caller waits for it.
int RunAs(const Identity& id, const std::function<void()>& fn);

// Whether id may do want (R_OK, W_OK, X_OK or a mask of them) on rel
// (relative to dirFd; "" for dirFd itself, which may be an O_PATH handle),
// not following a final link: the kernel's answer (faccessat2 with
// AT_EACCESS, run as id by RunAs). 0, or the errno (EACCES when refused). On
// a kernel without faccessat2 (before 5.8) 0: the open that follows is
// made as the account and judged again.
int AccessAs(const Identity& id, int dirFd, const std::string& rel, int want);

}  // namespace quorvand::core::confined
