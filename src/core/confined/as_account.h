// Acting for an account: file-system calls made with that account's own
// file-system identity (its uid, its groups, no capability), so that the
// kernel, not an imitation of it, answers what the account may reach: mode
// bits, ACLs, capabilities, security modules and namespaces alike.
//
//   Identity id = IdentityOf(linkOwner, linkGroup);
//   int fd = -1, err = 0;
//   if (int e = RunAs(id, [&] { fd = openAsTheAccount(); err = errno; }); e != 0) refuse(e);
//
// RunAs hands the call to one long-lived thread, the actor, that does
// nothing else: for each call it switches its own file-system uid and gid
// and its supplementary groups with the per-thread system calls (never the
// C library's process-wide wrappers, which change every thread of the
// process), drops every effective capability and runs the call. Calls for
// the same identity that follow one another (a walk's opens through one
// account's links) run under that one switch; the actor switches back to
// its own identity before a call for another identity, after a call that
// threw, and once idle for a millisecond. No other thread ever holds an
// account's identity. An actor that cannot switch back ends
// (it holds the identity to its end, doing nothing more) and the next call
// starts another. Calls are taken one at a time; the caller sleeps until
// the answer comes.
//
// What a call waits on is another's file system: a call that goes a second
// (kGiveUpMs) without an answer, and without a word of progress
// (NoteProgress), is given up on. Its caller is answered ETIMEDOUT at once;
// the actor thread keeps the call (it owns a share of it) and ends when it
// returns, never joined; a new actor serves the next calls. At most kMostHung
// threads given up on are kept at once, kMostHungPerAccount per account:
// while an account has that many hung calls, its next calls are refused at
// once (EBUSY), so an account whose opens keep hanging waits its turn and
// never holds a thread per open.
//
// The process stays dumpable as it was (the kernel marks it otherwise at
// the switch). Descriptors opened there belong to the process as any other; their
// opener's identity stays with them (a file of /proc judges its reads by
// it).
//
// Safe from any thread. The accounts' groups come from the password and
// group databases, looked up again after a minute.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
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
// link, its folder), as its own processes there would. A caller passes
// nothing when that group was not the uid's choice (a setgid folder gave
// it, see GroupChosen): the uid then acts with no group but kNoGroup, the
// kernel's overflow group, which nothing grants.
inline constexpr gid_t kNoGroup = 65534;
Identity IdentityOf(uid_t uid, std::optional<gid_t> fallbackGid);

// The group of made (a link or a folder, found in the folder whose status
// is parent) when its maker chose it; nothing when it is the group of a
// setgid parent, which the kernel gives whatever the maker is.
std::optional<gid_t> GroupChosen(const struct stat& made, const struct stat& parent);

inline constexpr int kGiveUpMs = 1000;
inline constexpr int kMostHung = 8;
inline constexpr int kMostHungPerAccount = 2;

// Runs fn on the actor acting as id (see above) and returns 0 once fn has
// run, or an errno when it could not run as id, and fn then has not run
// (or not to its end):
//   ETIMEDOUT when fn did not return within the bound: it may still run,
//     and returns whenever what it waits on answers, so it must own (share)
//     whatever it uses;
//   EBUSY when kMostHungPerAccount calls as id.Uid given up on have not
//     returned yet;
//   the errno of the switch (EPERM when quorvand lacks CAP_SETUID or
//     CAP_SETGID);
//   EAGAIN (or ENOMEM) when no actor was running and none could be started
//     (a pids limit, no memory for a stack, kMostHung threads hang still);
//   ECANCELED when fn threw: the exception ends there;
//   EDEADLK when called from fn itself.
// The caller refuses what needed the account's identity; the process goes
// on. When quorvand runs as id.Uid already, without the privilege to
// switch, fn runs with the process's own identity (capabilities dropped
// all the same). Every other caller waits for fn: one that goes through many
// names calls NoteProgress after each.
int RunAs(const Identity& id, std::function<void()> fn);

// Called within a call of RunAs: it is under way, and the bound starts again.
// Nothing elsewhere.
void NoteProgress();

// Whether id may do want (R_OK, W_OK, X_OK or a mask of them) on rel
// (relative to dirFd; "" for dirFd itself, which may be an O_PATH handle),
// not following a final link: the kernel's answer (faccessat2 with
// AT_EACCESS, run as id by RunAs). 0, or the errno (EACCES when refused). On
// a kernel without faccessat2 (before 5.8) 0: the open that follows is
// made as the account and judged again.
int AccessAs(const Identity& id, int dirFd, const std::string& rel, int want);

// For tests: ends the running actor, and the next count starts of one fail
// as a thread start does when the system has no thread to give
// (std::system_error, EAGAIN).
void FailActorStartsForTest(int count);
// For tests: the threads given up on whose call has not returned yet.
int HungActorsForTest();

}  // namespace quorvand::core::confined
