#include "core/confined/as_account.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvand::core::confined {

namespace { inline namespace QUORVAND_UNITY_ID {

// How long an account's groups are trusted before they are looked up again.
constexpr auto kAccountTTL = std::chrono::minutes(1);
// Uids remembered at most; they come from the owners of links and folders met.
constexpr size_t kMostAccounts = 4096;

// What the password and group databases say of a uid: nothing when it has
// no password entry.
struct entry {
  std::optional<gid_t> primary;
  std::vector<gid_t> groups;
  std::chrono::steady_clock::time_point at;
};
std::mutex accountsMu;
std::map<uid_t, entry> accounts;

entry lookUp(uid_t uid) {
  entry e;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || found == nullptr) return e;
  e.primary = pw.pw_gid;
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n < (1 << 16)) {
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n) : groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (std::find(groups.begin(), groups.end(), pw.pw_gid) == groups.end()) groups.push_back(pw.pw_gid);
  e.groups = std::move(groups);
  return e;
}

entry cached(uid_t uid) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(accountsMu);
    if (auto it = accounts.find(uid); it != accounts.end() && now - it->second.at < kAccountTTL) return it->second;
  }
  entry e = lookUp(uid);
  e.at = now;
  std::lock_guard lock(accountsMu);
  if (accounts.size() >= kMostAccounts) accounts.clear();
  accounts[uid] = e;
  return e;
}

// The calling thread's effective capabilities emptied (capset acts on the
// calling thread alone). 0 or the errno.
int dropEffectiveCapabilities() {
  __user_cap_header_struct head{};
  head.version = _LINUX_CAPABILITY_VERSION_3;
  head.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return errno;
  for (auto& d : data) d.effective = 0;
  if (::syscall(SYS_capset, &head, data) != 0) return errno;
  return 0;
}

// Switches the calling thread to id. 0, or the errno; ENOTSUP when no switch
// was tried because none is needed and none is possible (see RunAs).
int become(const Identity& id) {
  if (::syscall(SYS_setgroups, id.Groups.size(), id.Groups.data()) != 0) {
    const int err = errno;
    // Without the privilege to switch, quorvand can act only as itself.
    if (err == EPERM && ::geteuid() == id.Uid && ::getegid() == id.Gid) return ENOTSUP;
    return err;
  }
  // setfsgid and setfsuid answer with the identity before the call, never
  // with an error: asking with -1 (no change) tells whether it took.
  ::syscall(SYS_setfsgid, id.Gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != id.Gid) return EPERM;
  ::syscall(SYS_setfsuid, id.Uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != id.Uid) return EPERM;
  return 0;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

Identity IdentityOf(uid_t uid, gid_t fallbackGid) {
  entry e = cached(uid);
  if (!e.primary) return Identity{.Uid = uid, .Gid = fallbackGid, .Groups = {fallbackGid}};
  return Identity{.Uid = uid, .Gid = *e.primary, .Groups = std::move(e.groups)};
}

int RunAs(const Identity& id, const std::function<void()>& fn) {
  // A thread's change of file-system uid makes the kernel mark the whole
  // process not dumpable (no core dump, /proc/<pid> root's): what the
  // process was before its first switch is put back after each.
  static const int dumpable = ::prctl(PR_GET_DUMPABLE);
  int err = 0;
  {
    // Its own thread, ended with the call: the identity taken there can
    // never be left behind on a thread that does anything else.
    std::jthread actor([&] {
      err = become(id);
      if (err == ENOTSUP) err = 0;
      if (err == 0) err = dropEffectiveCapabilities();
      if (err == 0) fn();
    });
  }
  if (dumpable > 0 && ::prctl(PR_GET_DUMPABLE) != dumpable) (void)::prctl(PR_SET_DUMPABLE, dumpable);
  return err;
}

int AccessAs(const Identity& id, int dirFd, const std::string& rel, int want) {
  int rc = 0;
  const int err = RunAs(id, [&] {
    const int flags = AT_EACCESS | AT_SYMLINK_NOFOLLOW | (rel.empty() ? AT_EMPTY_PATH : 0);
    if (::syscall(SYS_faccessat2, dirFd, rel.c_str(), want, flags) != 0) rc = errno == ENOSYS ? 0 : errno;
  });
  return err != 0 ? err : rc;
}

}  // namespace quorvand::core::confined
