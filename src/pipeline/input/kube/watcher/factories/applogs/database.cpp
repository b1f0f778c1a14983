// The per-volume acknowledgement databases. They live on volumes the pod
// writes, so every name is reached through a descriptor of the database
// root without following links: a ".quorvand" or ".quorvand.db" planted as
// a link never steers the agent's writes or removals elsewhere, and the
// SQLite file is opened without following a link, in defensive mode and
// with trusted_schema off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/database/configuration.h"
#include "core/filelock/filelock.h"
#include "core/generator/generator.h"
#include "core/syserr.h"
#include "database/database.h"
#include "pipeline/input/file/db/raw_ack_db.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/watcher/factories/applogs/internal.h"

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

namespace db = file::db;
using client::kubeLogger;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRawDir = ".quorvand";
constexpr std::string_view kSQLiteFile = ".quorvand.db";
constexpr std::string_view kMigrateLock = ".migrate.lock";
constexpr core::Duration kProbeLockTimeout = 100ms;
// A build that finds the migration lock taken can be held up for about 31 s: 1 s of trying the
// lock, then up to 30 s of looking every 100 ms whether the SQLite file has gone.
constexpr core::Duration kMigrateLockTimeout = 1s;
constexpr core::Duration kMigrateWait = 30s;
constexpr core::Duration kMigratePoll = 100ms;

// b must be a relative name: by the rule of std::filesystem's operator/, an absolute b would
// replace a altogether.
std::string join(const std::string& a, std::string_view b) { return (std::filesystem::path(a) / b).string(); }

// A directory reached through a descriptor: names inside it are opened,
// examined and removed without following links.
class fdDir final : public core::filelock::Dir {
 public:
  // Takes ownership of fd, which the destructor closes, so a caller that still needs its
  // descriptor must pass a duplicate. The path serves the error texts; the opens and removals go
  // through fd.
  fdDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdDir() override { ::close(fd_); }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened in the meantime.
  fdDir(const fdDir&) = delete;
  fdDir& operator=(const fdDir&) = delete;

  core::Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    int fd;
    do {
      // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open from hanging on
      // a FIFO that has no writer, so that the check below gets to reject it.
      fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return core::Fail(core::SysError("open", join(path_, name), errno));
    struct stat st {};
    // The check is made on the opened descriptor and not on the name, so what was examined is what
    // the caller gets, even if the name is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return core::Fail(fmt::format("open {}: not a regular file", join(path_, name)));
    }
    return fd;
  }
  core::Result<void> Remove(const std::string& name) override {
    // With flags 0 a link is removed itself, never its target, and a directory is refused.
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return core::Fail(core::SysError("remove", join(path_, name), errno));
    return core::Ok();
  }
  core::Result<struct stat> Stat(const std::string& name) override {
    struct stat st {};
    // A link is described as a link instead of by the file it points to.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return core::Fail(core::SysError("lstat", join(path_, name), errno));
    return st;
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens path as a directory, refusing a link in its last component.
core::Result<int> openDirNoFollow(int at, const std::string& name, const std::string& shown) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A link met under O_NOFOLLOW can come back as ELOOP; it is reported as ENOTDIR, so that a link
  // reads like anything else that is no directory. On success the descriptor is the caller's to
  // close.
  if (fd < 0) return core::Fail(core::SysError("open", shown, errno == ELOOP ? ENOTDIR : errno));
  return fd;
}

// One directory level below rootFD, 0755 before the umask; an existing
// directory is accepted, anything else there fails with "not a
// directory".
core::Result<void> mkdirOwn(int rootFD, const std::string& name, const std::string& shown) {
  int rc;
  do {
    rc = ::mkdirat(rootFD, name.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return core::Ok();
  if (errno != EEXIST) return core::Fail(core::SysError("mkdir", shown, errno));
  // EEXIST also comes back for a file or a link, even a dangling one, so the entry itself is
  // examined before it is accepted.
  struct stat st {};
  if (::fstatat(rootFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return core::Fail(core::SysError("mkdir", shown, errno));
  if (!S_ISDIR(st.st_mode)) return core::Fail(core::SysError("mkdir", shown, ENOTDIR));
  return core::Ok();
}

// kOther stands for links, directories and special files, and also for an entry that could not be
// examined.
enum class Entry { kMissing, kRegular, kOther };

Entry entryAt(int dirFD, std::string_view name) {
  struct stat st {};
  // Only ENOENT counts as missing. Any other error gives kOther, so that a file that cannot be
  // examined for a moment is not taken for one that a finished migration has removed.
  if (::fstatat(dirFD, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Entry::kMissing : Entry::kOther;
  return S_ISREG(st.st_mode) ? Entry::kRegular : Entry::kOther;
}

// Removes a regular file below dirFD; links and anything else stay.
void removeRegular(int dirFD, const std::string& name) {
  // The result is dropped on purpose: the journal files usually do not exist, and a file that
  // stays behind does not fail the caller.
  if (entryAt(dirFD, name) == Entry::kRegular) (void)::unlinkat(dirFD, name.c_str(), 0);
}

// A per-volume store of either form.
template <typename Store>
class ownStore final : public volumeAckDB {
 public:
  explicit ownStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  db::FileAckDB& store() override { return *s_; }
  // Hands out a further owner, so a watcher can hold the store longer than this wrapper lives.
  // Close acts on the store itself and so closes it for all holders.
  std::shared_ptr<db::FileAckDB> shared() override { return s_; }
  core::Result<void> Close() override { return s_->Close(); }

 private:
  std::shared_ptr<Store> s_;
};

}  // namespace

// Copies the positions of an existing SQLite file into the raw store, holding a lock file in the
// raw directory, and removes the SQLite file once all rows are over. Both descriptors stay the
// caller's; the lock directory and the store each get a duplicate of rawFD. Failures are not
// returned: openDatabase goes on to open the raw store whatever happened here.
void migrateRawAckDB(int rootFD, int rawFD, const std::string& databaseRoot, const std::string& volumeName,
                     const std::string& uid, core::Clock& clock) {
  const std::string sqlitePath = join(databaseRoot, kSQLiteFile);
  const Entry e = entryAt(rootFD, kSQLiteFile);
  if (e == Entry::kMissing) return;
  if (e == Entry::kOther) {
    kubeLogger().Warn().Printf(
        "not migrating {} for volume {}, pod {}: it is not a regular file (a link or a directory is left as it is)",
        sqlitePath, volumeName, uid);
    return;
  }
  const std::string rawPath = join(databaseRoot, kRawDir);
  // fdDir closes the descriptor it is given, while openDatabase still opens its store on rawFD
  // after this function returns.
  int lockDirFD = ::fcntl(rawFD, F_DUPFD_CLOEXEC, 0);
  if (lockDirFD < 0) {
    kubeLogger().Warn().Printf("failed to open the raw ack db for migration (volume {}, pod {}): {}", volumeName, uid,
                               core::SysError("dup", rawPath, errno).Message());
    return;
  }
  auto lockDir = std::make_shared<fdDir>(lockDirFD, rawPath);
  auto lock = core::filelock::TryLockFileIn(lockDir, std::string(kMigrateLock), kMigrateLockTimeout, clock);
  if (!lock) {
    kubeLogger().Debug().Printf(
        "could not acquire migration lock for volume {}, pod {}: {}, waiting for migration to complete", volumeName,
        uid, lock.error().Message());
    // The lock holder removes the SQLite file once its rows are copied, so the file's absence is
    // the sign that the positions are in place. If the holder keeps the file because a row was
    // lost, this wait runs its full time and the build goes on.
    const core::SteadyTime until = clock.Steady() + kMigrateWait;
    while (clock.Steady() < until) {
      clock.SleepFor(kMigratePoll, core::Background());
      if (entryAt(rootFD, kSQLiteFile) == Entry::kMissing) {
        kubeLogger().Debug().Printf("migration completed by another instance for volume {}, pod {}", volumeName, uid);
        return;
      }
    }
    kubeLogger().Warn().Printf("timed out waiting for migration to complete for volume {}, pod {}", volumeName, uid);
    return;
  }
  // Looked at again under the lock: another instance may have finished the migration and removed
  // the file between the first look and the lock.
  if (entryAt(rootFD, kSQLiteFile) != Entry::kRegular) {
    (void)lock->Close();
    return;
  }
  kubeLogger().Debug().Printf("migrating sqlite3 ack db to raw format for volume {}, pod {}", volumeName, uid);

  // A fresh UUID names the configuration of this one open; the failure branch and the end of the
  // block both remove it again.
  const std::string configName = core::generator::NewUUIDv4();
  // Turns true only when the table was read to its end and no row was lost; every other path
  // leaves the SQLite file in place. The block below closes the handle and the raw store before
  // the files are removed.
  bool complete = false;
  {
    auto handle = database::NewUntrusted(sqlitePath, configName);
    if (!handle) {
      core::database::RemoveConfiguration(configName);
      kubeLogger().Warn().Printf("failed to open old sqlite3 db for migration (volume {}, pod {}): {}", volumeName, uid,
                                 handle.error().Message());
      (void)lock->Close();
      return;
    }
    int storeFD = ::fcntl(rawFD, F_DUPFD_CLOEXEC, 0);
    // A failed duplicate is turned into a failed Result, so that it shares one branch with a store
    // that does not open.
    auto raw = storeFD < 0 ? core::Result<std::unique_ptr<db::RawAckDB>>(
                                 core::Fail(core::SysError("dup", rawPath, errno)))
                           : db::NewRawAckDBAt(storeFD, rawPath, core::Duration{0}, &clock);
    if (!raw) {
      kubeLogger().Warn().Printf("failed to open the raw ack db for migration (volume {}, pod {}): {}", volumeName, uid,
                                 raw.error().Message());
    } else {
      auto rows = handle->Query(core::Background(), "SELECT inode, output, pos, checksum FROM ack WHERE containerid = ''");
      if (!rows) {
        kubeLogger().Warn().Printf("failed to query old ack db for migration (volume {}, pod {}): {}", volumeName, uid,
                                   rows.error().Message());
      } else {
        // With ten rows of which one cannot be scanned, count ends at 9 and lost is true: the nine
        // are saved, but the SQLite file stays.
        int64_t count = 0;
        bool lost = false;
        while (rows->Next()) {
          uint64_t inode = 0;
          std::string output;
          int64_t pos = 0, checksum = 0;
          if (auto r = rows->Scan(&inode, &output, &pos, &checksum); !r) {
            kubeLogger().Warn().Printf("failed to scan row during migration (volume {}, pod {}): {}", volumeName, uid,
                                       r.error().Message());
            lost = true;
            // One bad row does not stop the others from being copied; it only keeps the file from
            // being removed.
            continue;
          }
          // The query yields no device and no parent directory hash, which the SQLite form is
          // opened without as well (see the options in openDatabase), so the inode alone
          // identifies the file and the other two are set to 0.
          db::FileID id{};
          id.Dev = 0;
          id.Inode = inode;
          id.ParentDirHash = 0;
          db::FileAckPoint point{};
          point.Pos = pos;
          point.CheckSum = checksum;
          if (auto r = (*raw)->SavePosForOutput(id, output, point); !r) {
            kubeLogger().Warn().Printf("failed to write migrated data for inode {:X} (volume {}, pod {}): {}", inode,
                                       volumeName, uid, r.error().Message());
            lost = true;
            continue;
          }
          ++count;
        }
        // Next also returns false when the reading breaks off, so only Err tells the end of the
        // table from an error half way through.
        if (auto err = rows->Err()) {
          kubeLogger().Warn().Printf("error iterating rows during migration (volume {}, pod {}): {}", volumeName, uid,
                                     err->Message());
          lost = true;
        }
        kubeLogger().Debug().Printf("migrated {} ack entries from sqlite3 to raw format (volume {}, pod {})", count,
                                    volumeName, uid);
        // Rows that could not be moved stay in the SQLite file: the next
        // build migrates it again rather than losing their positions.
        complete = !lost;
        if (lost)
          kubeLogger().Warn().Printf(
              "keeping {} for volume {}, pod {}: some of its rows were not migrated; the next build tries again",
              sqlitePath, volumeName, uid);
        (void)rows->Close();
      }
      (void)(*raw)->Close();
    }
    (void)handle->Close();
    core::database::RemoveConfiguration(configName);
  }
  if (complete) {
    const std::string base(kSQLiteFile);
    // The empty suffix stands for the database file itself. Its side files go too, since SQLite
    // could take a leftover journal for that of a later file with the same name. The lock is still
    // held here, so a waiting instance sees the file vanish only after the rows are copied.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) removeRegular(rootFD, base + suffix);
  }
  (void)lock->Close();
}

// Opens the volume's own acknowledgement store when the definition asks for one and puts it into
// inst. Ok with inst.ackDB unset means that none was asked for, and setup then uses the factory's
// store. After an error inst may already hold a database handle or its configuration name; setup's
// guard releases them.
core::Result<void> factory::openDatabase(watcherInstance& inst, const client::PodInfo& pod,
                                         const DefinitionApplicationLogs& def, const client::VolumeInfo& volume,
                                         const Resolved& where) {
  if (!def.OnVolumeDatabase || !*def.OnVolumeDatabase) return core::Ok();
  const std::string uid = kubeletUID(pod);
  const bool sqlite = def.OnVolumeDatabaseSqlite && *def.OnVolumeDatabaseSqlite;

  // The file system's locks, probed in the watched root.
  {
    int probeDirFD = -1;
    if (auto fd = openDirNoFollow(AT_FDCWD, where.watchedRoot, where.watchedRoot); fd) probeDirFD = *fd;
    // Starts as a failure, so that a root that cannot be opened and a lock that is refused end in
    // the same warning. The probe never fails the build.
    core::Result<core::filelock::Lock> lock = core::Fail("the watched root cannot be opened");
    std::shared_ptr<fdDir> probeDir;
    // A name of its own for each probe keeps two builds on the same volume from contending for one
    // lock file and reporting a file system without locks.
    const std::string probeName = core::generator::NewUUIDv4();
    if (probeDirFD >= 0) {
      probeDir = std::make_shared<fdDir>(probeDirFD, where.watchedRoot);
      lock = core::filelock::TryLockFileIn(probeDir, probeName, kProbeLockTimeout, clk());
    }
    if (!lock) {
      kubeLogger().Warn().Printf(
          "file system for volumedatabase does not support locking (volume = {}, pod = {}). database might end up in "
          "corrupted state. {}",
          volume.Name, uid, lock.error().Message());
    } else {
      if (auto r = lock->Close(); !r) kubeLogger().Debug().Printf("failed to close lock file. {}", r.error().Message());
      if (auto r = probeDir->Remove(probeName); !r)
        kubeLogger().Debug().Printf("failed to remove lock file. {}", r.error().Message());
    }
  }

  // Opened once for both forms; the error is kept, so that each form can report it in its own
  // words.
  auto rootFD = openDirNoFollow(AT_FDCWD, where.databaseRoot, where.databaseRoot);
  if (sqlite) {
    const std::string path = join(where.databaseRoot, kSQLiteFile);
    kubeLogger().Debug().Printf("creating sqlite3 database for volume type {}, volume {}, pod {} on {}", volume.Type,
                                volume.Name, pod.ID, path);
    auto failOpen = [&](const core::Error& err) {
      return core::Fail(core::Error::Wrap(
          fmt::format("failed to initialize the database for the volume type {}, volume {}, pod {}, make sure "
                      "Quorvand has write access to the volume - {}",
                      volume.Type, volume.Name, uid, err.Message()),
          err));
    };
    if (!rootFD) return failOpen(rootFD.error());
    // The file is reached through the folder's handle: a pod that can
    // rename the folders above its volume must not move the database, and
    // what SQLite writes beside it, out of the volume.
    auto folder = std::make_shared<const core::database::Folder>(*rootFD);
    // Set before the open, so that releaseDatabase removes the configuration even when the open
    // fails.
    inst.databaseID = core::generator::NewUUIDv4();
    auto handle = database::NewUntrustedBeneath(folder, kSQLiteFile, path, inst.databaseID);
    if (!handle) return failOpen(handle.error());
    // Stored before the acknowledgement store is made on top of it: if that fails, releaseDatabase
    // still finds the handle and closes it.
    inst.database = *handle;
    db::Options o;
    o.TTL = s.AckDBCleanup;
    o.WithoutParentDirHash = true;
    o.WithoutDevID = true;
    o.Shared = true;
    o.Completeness = false;
    auto store = db::NewAckDB(*handle, o);
    if (!store)
      return core::Fail(core::Error::Wrap(
          fmt::format("failed to initialize the acknowledgement database for the volume type {}, volume {}, pod {} - {}",
                      volume.Type, volume.Name, uid, store.error().Message()),
          store.error()));
    inst.ackDB = std::make_shared<ownStore<db::SQLiteAckDB>>(std::shared_ptr<db::SQLiteAckDB>(std::move(*store)));
    return core::Ok();
  }

  const std::string rawPath = join(where.databaseRoot, kRawDir);
  auto failRaw = [&](const core::Error& err) {
    return core::Fail(core::Error::Wrap(fmt::format("failed to create raw ack db directory for volume {}, pod {} - {}",
                                                    volume.Name, uid, err.Message()),
                                        err));
  };
  if (!rootFD) return failRaw(rootFD.error());
  // Owns the descriptor from here on and closes it on every return below.
  fdDir root(*rootFD, where.databaseRoot);
  if (auto r = mkdirOwn(root.fd(), std::string(kRawDir), rawPath); !r) return failRaw(r.error());
  // What mkdirOwn saw under the name may have been replaced since, so the open refuses a link or a
  // file once more, and all further work goes through this descriptor.
  auto rawFD = openDirNoFollow(root.fd(), std::string(kRawDir), rawPath);
  if (!rawFD) return failRaw(rawFD.error());
  // Runs after the raw directory exists, because the lock file lies in it, and before the
  // watcher's store is opened, so that the copied positions are there first and the migration's
  // own store on the directory is closed again.
  migrateRawAckDB(root.fd(), *rawFD, where.databaseRoot, volume.Name, uid, clk());
  kubeLogger().Debug().Printf("creating raw ack db for volume type {}, volume {}, pod {} on {}", volume.Type,
                              volume.Name, pod.ID, rawPath);
  auto store = db::NewRawAckDBAt(*rawFD, rawPath, s.AckDBCleanup, clock);
  if (!store)
    return core::Fail(core::Error::Wrap(
        fmt::format("failed to initialize the acknowledgement database for the volume type {}, volume {}, pod {} - {}",
                    volume.Type, volume.Name, uid, store.error().Message()),
        store.error()));
  inst.ackDB = std::make_shared<ownStore<db::RawAckDB>>(std::shared_ptr<db::RawAckDB>(std::move(*store)));
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
