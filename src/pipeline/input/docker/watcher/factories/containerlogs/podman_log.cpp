/*
 * Vets a log path in two stages: first on the text of the cleaned paths, then on open descriptors.
 * The storage folder is opened first and its descriptor anchors the opening of the log, so the
 * file is looked up from the very folder whose owner was checked. Type and owner are read from the
 * descriptors rather than by name, so a rename between two steps cannot swap the object being
 * judged. No state is kept between calls.
 */
#include "pipeline/input/docker/watcher/factories/containerlogs/podman_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/confined/confined.h"
#include "core/confined/link_owners.h"
#include "core/slashpath.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {

const core::Error ErrNoLogFile = core::Error::Sentinel("no log file");

namespace {

// Closes a descriptor on every way out.
struct fdGuard {
  // Negative means nothing is held, so a failed open can be stored here as it is.
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

core::Result<std::string> DefaultRootlessStorage(int uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes is then the first try.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  int err = 0;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated. From
  // 16384 it grows to 32768 and so on up to 1 MiB, where a further ERANGE is returned as an error.
  while ((err = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (err != 0) return core::Fail("cannot look up uid " + std::to_string(uid) + ": " + std::strerror(err));
  // A uid without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
    return core::Fail("uid " + std::to_string(uid) + " has no home folder");
  return core::SlashJoin({pw.pw_dir, ".local/share/containers/storage"});
}

core::Result<void> CheckRootlessLog(const std::string& logPath, const std::string& storage, int uid) {
  if (logPath.empty() || logPath[0] != '/') return core::Fail("the log path " + logPath + " is not absolute");
  if (storage.empty() || storage[0] != '/') return core::Fail("the storage " + storage + " is not absolute");
  const std::string root = core::SlashClean(storage);
  const std::string path = core::SlashClean(logPath);
  // The closing slash makes the match end at a whole folder name: with root /a/storage,
  // /a/storage-2/x.log is refused. A root of "/" already ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  // A path no longer than the prefix names no file below the storage, so rel is never empty.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
    return core::Fail(logPath + " is not beneath the container storage of uid " + std::to_string(uid) + " (" + root +
                      ")");
  const std::string rel = path.substr(prefix.size());

  // Reached as the user could reach it: a link of the user's is followed
  // only through folders the user may search and never through /proc.
  auto reached = core::confined::OpenAsLinkOwners(AT_FDCWD, root, O_PATH | O_DIRECTORY);
  if (reached.Refused) {
    return core::Fail("the container storage " + root + " is reached through the symbolic link " +
                      reached.Refused->Link + " -> " + reached.Refused->Text + " of uid " +
                      std::to_string(reached.Refused->LinkOwner) + ", which is not followed: " + reached.Refused->Why);
  }
  fdGuard dir{reached.Fd};
  if (dir.fd < 0) {
    // Taken from the result, not from errno.
    const int e = reached.Errno;
    if (e == ENOENT) return core::Fail(core::Error::Wrap(root + " is not there", ErrNoLogFile));
    return core::Fail("cannot open the container storage " + root + ": " + std::strerror(e));
  }
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return core::Fail("cannot read " + root + ": " + std::strerror(errno));
  if (st.st_uid != static_cast<uid_t>(uid))
    return core::Fail("the container storage " + root + " belongs to uid " + std::to_string(st.st_uid) + ", not " +
                      std::to_string(uid));

  // O_NONBLOCK: a FIFO in the file's place must not hold the check.
  fdGuard file{core::confined::OpenBeneath(dir.fd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0,
                                           core::confined::Links::kRefuse)};
  if (file.fd < 0) {
    // Saved at once, since building the messages may change errno.
    const int e = errno;
    switch (e) {
      case ENOENT:
        return core::Fail(core::Error::Wrap(logPath + " is not there", ErrNoLogFile));
      case ELOOP:
        return core::Fail(logPath + " is reached through a symbolic link");
      case EXDEV:
        return core::Fail(logPath + " leads out of the container storage of uid " + std::to_string(uid));
      default:
        return core::Fail("cannot open " + logPath + ": " + std::strerror(e));
    }
  }
  // st is filled anew here; until now it described the storage folder.
  if (::fstat(file.fd, &st) != 0) return core::Fail("cannot read " + logPath + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(logPath + " is not a regular file");
  if (auto pseudo = core::confined::PseudoFileSystem(file.fd)) {
    return core::Fail(logPath + " is a file of " + std::string(*pseudo) +
                      ", a kernel pseudo file system: its size does not tell what it holds, so it cannot be tailed");
  }
  if (st.st_uid != static_cast<uid_t>(uid))
    return core::Fail(logPath + " belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid));
  return {};
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
