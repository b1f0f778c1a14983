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
// What a call waits on is another's file system: a call that goes its
// bound (kGiveUpMs unless the caller gives a longer one) without an answer,
// and without a word of progress (NoteProgress), is given up on. Its caller
// is answered ETIMEDOUT at once; the actor thread keeps the call (it owns a
// share of it) and ends when it returns, never joined; a new actor serves
// the next calls. What a thread given up on costs is charged to its
// account, counted as the user who owns it (AccountOf: a rootless user's
// sub-uids are that user): an account holds at most kMostHungPerAccount of
// them, and while kMostHung hang in all, only accounts that hold none are
// served (a thread beyond them is started for such an account), up to
// kMostHungInAll threads given up on in all. Past an account's part its
// next calls are refused at once (EBUSY), so an account whose opens keep
// hanging waits its turn, never holds a thread per open, and never takes
// another account's service.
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

#include <cstdint>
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

// The first bound of a call; a caller that saw a name's open given up on
// asks the next one with a longer bound, up to kMostGiveUpMs.
inline constexpr int kGiveUpMs = 1000;
inline constexpr int kMostGiveUpMs = 8000;
inline constexpr int kMostHung = 8;
inline constexpr int kMostHungPerAccount = 2;
inline constexpr int kMostHungInAll = 16;

// The user who owns uid: the user whose range of sub-uids (/etc/subuid,
// read again after a minute) holds it, else uid itself.
uid_t AccountOf(uid_t uid);

// A range of sub-uids of /etc/subuid: count uids from First, owned by Owner.
struct SubUidRange {
  uid_t Owner = 0;
  uid_t First = 0;
  uint64_t Count = 0;
};
// The ranges of a /etc/subuid text ("name:first:count" lines, the name a
// user's or a number); userOf gives a name's uid, or nothing. Lines that
// do not parse, and names of no user, are left out.
std::vector<SubUidRange> ParseSubUids(const std::string& text,
                                      const std::function<std::optional<uid_t>(const std::string&)>& userOf);

// Runs fn on the actor acting as id (see above) and returns 0 once fn has
// run, or an errno when it could not run as id, and fn then has not run
// (or not to its end):
//   ETIMEDOUT when fn did not return within boundMs (at least kGiveUpMs):
//     it may still run, and returns whenever what it waits on answers, so
//     it must own (share) whatever it uses;
//   EBUSY when id's account (AccountOf) holds kMostHungPerAccount calls
//     given up on that have not returned yet, or holds one while kMostHung
//     hang in all: its turn comes when one returns;
//   the errno of the switch (EPERM when quorvand lacks CAP_SETUID or
//     CAP_SETGID);
//   EAGAIN (or ENOMEM) when no actor was running and none could be started
//     (a pids limit, no memory for a stack, kMostHungInAll threads hang
//     still);
//   ECANCELED when fn threw: the exception ends there;
//   EDEADLK when called from fn itself.
// The caller refuses what needed the account's identity; the process goes
// on. When quorvand runs as id.Uid already, without the privilege to
// switch, fn runs with the process's own identity (capabilities dropped
// all the same). Every other caller waits for fn: one that goes through many
// names calls NoteProgress after each.
int RunAs(const Identity& id, std::function<void()> fn, int boundMs = kGiveUpMs);

// Called within a call of RunAs: it is under way, and the bound starts again
// (nextBoundMs, when given, is the bound from now on). Nothing elsewhere.
void NoteProgress(std::optional<int> nextBoundMs = std::nullopt);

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
// For tests: the sub-uid ranges are read from path from now on ("" for
// /etc/subuid), at once.
void SetSubUidFileForTest(const std::string& path);

}  // namespace quorvand::core::confined
