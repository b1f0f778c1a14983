// What tests need to act as another account, or to grant one a folder:
// running a piece of code as a uid in a child process of its own, and a
// folder's access ACL written in the kernel's own format (setfacl need not
// be installed).
//
//   ASSERT_EQ(testsupport::RunAs(65534, 65534, [&] { return ::rename(a, b) == 0 ? 0 : errno; }), 0);
//   auto skip = testsupport::SetAccessACL(dir, testsupport::AccessACL({{kUserObj, 7, kNoID}, …}));
//
// Both need root (or, for an ACL, the folder's owner).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace quorvand::testsupport {

// Runs fn in a forked child whose only identity is uid and gid (no
// supplementary groups): its result (0 for success, else an errno), 120
// when the identity could not be taken, EIO when the child did not end
// normally.
inline int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Raw calls: the child of a threaded process changes its own thread.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return EIO;
  return WEXITSTATUS(status);
}

// Tags of ACL entries, and the id of the entries that name nobody.
constexpr uint16_t kACLUserObj = 0x01, kACLUser = 0x02, kACLGroupObj = 0x04, kACLGroup = 0x08, kACLMask = 0x10,
                   kACLOther = 0x20;
constexpr uint32_t kACLNoID = 0xffffffffu;

// An access ACL for setxattr("system.posix_acl_access"), in the kernel's
// own format: a version, then (tag, permissions, id) entries, put in the
// order of their tags and ids that the kernel asks for.
inline std::string AccessACL(std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<2>(a)) < std::tie(std::get<0>(b), std::get<2>(b)); });
  std::string out;
  auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(uint32_t{2});
  for (const auto& [tag, perm, id] : entries) {
    put(tag);
    put(perm);
    put(id);
  }
  return out;
}

// Sets p's access ACL; a message when the file system keeps none (empty on
// success).
inline std::string SetAccessACL(const std::filesystem::path& p, const std::string& acl) {
  if (::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) return "";
  return "no POSIX ACLs on " + p.string() + ": " + std::strerror(errno);
}

}  // namespace quorvand::testsupport
