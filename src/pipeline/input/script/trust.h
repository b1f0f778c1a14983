// The trust check a scripted input passes before every run, and the account
// lookup of its `user` setting.
//
// The agent usually runs as root and would run whatever a configuration
// names, so the executable and every directory on the way to it must be
// owned by root or by the agent's own user and be writable by nobody else.
// Paths are resolved one component at a time inside a directory handle,
// links followed by hand: an absolute target starts again at the top of the
// root and ".." never climbs above it, so nothing outside the root is ever
// reached. Accounts are read from the root's own etc/passwd and etc/group.
//
// Free functions without shared state; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace quorvand::pipeline::input::script {

// The detail of a refusal (core::As<RefusedError>): the path as resolved,
// its mode (type and permission bits), its owner and the reason.
struct RefusedError {
  std::string path;
  mode_t mode = 0;
  uint32_t uid = 0;
  std::string reason;
};

// The account a script runs as.
struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
};

// The mode in ls's ten characters: -rwxr-xr-x, drwxrwxrwx, lrwxrwxrwx,
// with set-user-id, set-group-id and sticky bits as s, s and t (S, S and T
// where the execute bit under them is clear): -rwsr-xr-x, drwxrwxrwt.
std::string ModeString(mode_t mode);

// The refusal error, text "%s (%s, owner uid %d) %s".
core::Error Refused(std::string path, mode_t mode, uint32_t uid, std::string reason);

// Resolves path inside the directory rootFd and calls visit with the
// resolved path of each real component ("/" for the top), its status and
// whether it is the last one. Returns the resolved path.
using Visit = std::function<core::Result<void>(const std::string& path, const struct stat& st, bool final)>;
core::Result<std::string> Walk(int rootFd, const std::string& path, const Visit& visit);

// The trust check with the effective uid euid: the root (when not empty)
// from the host's "/", then the command inside the root. Returns the
// command's path as resolved inside the root.
core::Result<std::string> CheckAs(const std::string& root, const std::string& command, uint32_t euid);
// CheckAs with the process's effective uid.
core::Result<std::string> Check(const std::string& root, const std::string& command);

// The command's path as resolved inside root ("/" when empty), the same
// walk as Check's without its rules: what a refused command would be.
// Fails when the root cannot be opened or the path does not resolve.
core::Result<std::string> Resolve(const std::string& root, const std::string& command);

// Parses an id from -2147483648 to 4294967295; a negative value is taken
// with the same bits as unsigned.
std::optional<uint32_t> ParseID(std::string_view text);

// Resolves "name", "uid", "name:group" or "uid:gid" in the account files
// inside root ("/" when empty). The home is "/" when the account has none.
core::Result<Credential> LookupUser(const std::string& root, const std::string& user);

// The home of uid in the root's passwd file; "/" when there is none.
std::string HomeOf(const std::string& root, uint32_t uid);

}  // namespace quorvand::pipeline::input::script
