#include "internal/daemon/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/database/errors.h"
#include "core/filelock/table.h"
#include "core/readfile.h"
#include "core/text/text.h"
#include "core/generator/generator.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "internal/daemon/datapath.h"
#include "internal/daemon/root_logger.h"
#include "internal/fips/fips.h"
#include "core/syserr.h"
#include "database/database.h"
#include "environment/docker/docker.h"
#include "environment/kubernetes/kubernetes.h"
#include "environment/linux/linux.h"
#include "environment/macos/macos.h"
#include "environment/outputs.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs.h"
#include "pipeline/input/kube/cluster/global_watcher.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "settings/store.h"

namespace quorvand::internal::daemon {
namespace {

// The driver configuration of the daemon's state database.
constexpr std::string_view kDBConfiguration = "main";
// That of its read-only handle for the acknowledgement store's look-ups.
constexpr std::string_view kLookUpConfiguration = "main look-ups";

// Reads one identity key up to kStartupAttempts times (an addon instance
// waits for the DaemonSet instance to write it).
template <typename F>
auto readWithRetry(const core::Context& ctx, F read) -> decltype(read()) {
  auto r = read();
  for (int attempt = 1; attempt < kStartupAttempts && !r; ++attempt) {
    if (!ctx.WaitFor(kStartupRetryDelay)) break;
    r = read();
  }
  return r;
}

// The state database's name in the data folder.
constexpr std::string_view kDBName = "db";
// The files SQLite keeps beside it, named by appending to its name.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// The database's folder for the SQLite binding: a duplicate of the data
// folder's descriptor, owned by the connections that use it.
core::Result<std::shared_ptr<const core::database::Folder>> databaseFolder(const DataFolder& folder) {
  auto fd = folder.Duplicate();
  if (!fd) return std::unexpected(fd.error());
  return std::make_shared<const core::database::Folder>(fd->Release());
}

// Makes the database file (and, when they exist, its companions) regular
// files readable by this account alone: SQLite gives the files it creates
// beside the database the database's mode. A link, a FIFO or another file
// in their place is refused (never waited on), and nothing is created where
// a link points.
core::Result<void> ownDatabaseFiles(const DataFolder& folder) {
  const std::string name(kDBName);
  for (std::string_view suffix : {std::string_view(), kCompanions[0], kCompanions[1], kCompanions[2]}) {
    const std::string file = name + std::string(suffix);
    auto fd = folder.OpenFile(file, O_RDONLY | (suffix.empty() ? O_CREAT : 0), 0600);
    if (!fd) {
      if (!suffix.empty() && core::IsNotExist(fd.error())) continue;
      return std::unexpected(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return core::Fail(core::SysError("fstat", folder.PathOf(file), errno));
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd->Get(), 0600) != 0)
      return core::Fail(core::SysError("chmod", folder.PathOf(file), errno));
  }
  return core::Ok();
}

// How many damaged databases set aside are kept (the newest): enough to
// compare a few, never a folder that fills up with them.
constexpr size_t kKeptDamaged = 3;

// The name a set-aside file belongs to ("db.damaged-<seconds>[-<n>]") and
// its order (seconds, n); none for other names.
std::optional<std::pair<std::string, std::pair<int64_t, int64_t>>> damagedSet(std::string_view file) {
  const std::string prefix = std::string(kDBName) + ".damaged-";
  if (!file.starts_with(prefix)) return std::nullopt;
  std::string_view base = file;
  for (std::string_view suffix : kCompanions) {
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      break;
    }
  }
  std::string_view rest = base.substr(prefix.size());
  int64_t secs = 0, n = 0;
  const size_t dash = rest.find('-');
  const std::string_view secsText = rest.substr(0, dash);
  auto [p1, e1] = std::from_chars(secsText.data(), secsText.data() + secsText.size(), secs);
  if (e1 != std::errc() || p1 != secsText.data() + secsText.size() || secsText.empty()) return std::nullopt;
  if (dash != std::string_view::npos) {
    const std::string_view nText = rest.substr(dash + 1);
    auto [p2, e2] = std::from_chars(nText.data(), nText.data() + nText.size(), n);
    if (e2 != std::errc() || p2 != nText.data() + nText.size() || nText.empty()) return std::nullopt;
  }
  return std::pair{std::string(base), std::pair{secs, n}};
}

// Removes the damaged databases set aside before the newest kKeptDamaged,
// with their companions, and names them in one INFO.
void pruneDamaged(const DataFolder& folder) {
  auto dup = folder.Duplicate();
  if (!dup) return;
  DIR* d = ::fdopendir(dup->Get());
  if (d == nullptr) return;
  (void)dup->Release();  // the listing owns it now
  std::map<std::pair<int64_t, int64_t>, std::string> sets;
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(d)) {
    if (auto set = damagedSet(e->d_name)) {
      sets.emplace(set->second, set->first);
      files.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  if (sets.size() <= kKeptDamaged) return;
  std::set<std::string> gone;
  for (auto it = sets.begin(); sets.size() - gone.size() > kKeptDamaged; ++it) gone.insert(it->second);
  std::vector<std::string> removed;
  for (const std::string& f : files) {
    auto set = damagedSet(f);
    if (!gone.contains(set->first)) continue;
    if (auto r = folder.Remove(f); r) {
      removed.push_back(folder.PathOf(f));
    } else {
      logger().Warn().Printf("cannot remove the older damaged database {}. {}", folder.PathOf(f), r.error().Message());
    }
  }
  std::sort(removed.begin(), removed.end());
  if (!removed.empty())
    logger().Info().Printf("removed older damaged databases set aside (the newest {} are kept): {}", kKeptDamaged,
                           fmt::join(removed, ", "));
}

// Moves the damaged database and its companions aside under one new name,
// kept for inspection, and says so in one ERROR. Returns the error of a
// move that failed (the start then stops: reading the damaged file again
// and again would send every file again at every start).
core::Result<void> setDatabaseAside(const DataFolder& folder, const std::string& damage) {
  const std::string name(kDBName);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string aside;
  core::Result<void> moved = core::Fail("no name tried");
  for (int n = 0; n < 100; ++n) {
    aside = fmt::format("{}.damaged-{}{}", name, now, n == 0 ? "" : fmt::format("-{}", n));
    moved = folder.Rename(name, aside, RENAME_NOREPLACE);
    if (moved || core::ErrnoOf(moved.error()) != EEXIST) break;
  }
  if (!moved)
    return core::Fail(fmt::format(
        "the state database {} is damaged ({}) and cannot be moved aside: {}. Move it away (with its -wal and -shm "
        "files) and start again; every file is then read from its start once",
        folder.PathOf(name), damage, moved.error().Message()));
  for (std::string_view suffix : kCompanions) {
    const std::string from = name + std::string(suffix);
    // The shared-memory file is an index SQLite makes anew from the log,
    // and an empty log or journal holds nothing: neither is kept.
    if (auto st = folder.Lstat(from); st && (suffix == "-shm" || st->st_size == 0)) {
      (void)folder.Remove(from);
      continue;
    }
    if (auto r = folder.Rename(from, aside + std::string(suffix), RENAME_NOREPLACE);
        !r && !core::IsNotExist(r.error()))
      logger().Warn().Printf("cannot move {} aside with the damaged database; it is removed. {}", folder.PathOf(from),
                             r.error().Message());
    // A companion left under the old name would be read into the new file.
    (void)folder.Remove(from);
  }
  logger().Error().Printf(
      "the state database {} is damaged and cannot answer ({}). It is kept as {} for inspection and a new one is made "
      "in its place: the read positions saved in it are lost, so every file is read from its start once (what was "
      "sent before is sent again), and the settings kept in it (the instance's identity, journal cursors) are made "
      "anew",
      folder.PathOf(name), damage, folder.PathOf(aside));
  pruneDamaged(folder);
  return core::Ok();
}

// The daemon's own database: checked, set aside once when damaged, made
// (or migrated) and opened.
core::Result<core::database::Handle> openOwnDatabase(const DataFolder& folder) {
  const std::string name(kDBName);
  const std::string path = folder.PathOf(name);
  auto dbFolder = databaseFolder(folder);
  if (!dbFolder) return std::unexpected(dbFolder.error());
  if (auto r = ownDatabaseFiles(folder); !r) return std::unexpected(r.error());
  // Read-only, so that a file set aside is the one found: a connection
  // that may write merges the write-ahead log into the file when it closes.
  // A file a read-only connection cannot ask (a journal left to roll back)
  // is asked as before.
  auto damage = database::QuickCheckBeneath(*dbFolder, name, path, true);
  if (!damage) damage = database::QuickCheckBeneath(*dbFolder, name, path, false);
  if (!damage) return std::unexpected(damage.error());
  bool setAside = false;
  if (*damage) {
    if (auto r = setDatabaseAside(folder, **damage); !r) return std::unexpected(r.error());
    setAside = true;
    if (auto r = ownDatabaseFiles(folder); !r) return std::unexpected(r.error());
  }
  auto db = database::NewBeneath(false, *dbFolder, name, path, kDBConfiguration);
  // Damage the quick check does not reach shows in the migration's reads.
  if (!db && !setAside && database::IsDamage(db.error())) {
    if (auto r = setDatabaseAside(folder, db.error().Message()); !r) return std::unexpected(r.error());
    if (auto r = ownDatabaseFiles(folder); !r) return std::unexpected(r.error());
    db = database::NewBeneath(false, *dbFolder, name, path, kDBConfiguration);
  }
  return db;
}

}  // namespace

core::Result<core::database::Handle> openAddonDB(const core::Context& ctx, std::shared_ptr<const DataFolder> folder) {
  const std::string name(kDBName);
  const std::string path = folder->PathOf(name);
  core::Error last("no attempt");
  for (int attempt = 0; attempt < kStartupAttempts; ++attempt) {
    if (attempt > 0 && !ctx.WaitFor(kStartupRetryDelay)) break;
    auto st = folder->Lstat(name);
    if (!st) {
      last = st.error();
    } else if (st->st_size == 0) {
      last = core::Error("the file is empty");
    } else {
      auto dbFolder = databaseFolder(*folder);
      if (!dbFolder) return std::unexpected(dbFolder.error());
      auto db = database::NewBeneath(true, *dbFolder, name, path, kDBConfiguration);
      if (db) return db;
      if (!core::Is(db.error(), database::ErrNotMigrated)) return std::unexpected(db.error());
      last = db.error();
    }
    logger().Debug().Printf("waiting for the daemonset to create and migrate the database {}. {}", path,
                            last.Message());
  }
  return core::Fail("the daemonset did not create and migrate the database " + path + " within 30s. " + last.Message());
}

namespace {

// Free room below which a failed open is put down to a full file system:
// the database's shared-memory file alone takes 32 KiB, and its first
// writes more.
constexpr uint64_t kLeastRoom = 1 << 20;

// What a full file system under the data path makes of a failed open: SQLite
// says only "disk I/O error" when the shared-memory file cannot grow.
std::string fullDiskNote(const DataFolder& folder) {
  struct statvfs st {};
  if (::fstatvfs(folder.Fd(), &st) != 0) return {};
  const uint64_t room = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const bool noFiles = st.f_files > 0 && st.f_favail == 0;
  if (room >= kLeastRoom && !noFiles) return {};
  return fmt::format(
      "the file system of the data path {} is full ({}): free room on it (or point dataPath elsewhere) and start "
      "again. ",
      folder.Path(), noFiles ? std::string("no free inodes") : fmt::format("{} bytes free", room));
}

// Who another process holding the database is, as far as the kernel's lock
// table tells and /proc names it: "pid 1234 \"sqlite3\"".
std::string describeHolder(int pid) {
  std::string out = fmt::format("pid {}", pid);
  if (auto comm = core::ReadFile(fmt::format("/proc/{}/comm", pid)); comm && !comm->empty()) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    out += " " + core::text::Quote(*comm);
  }
  return out;
}

// "another process holds the state database <path> (<its holders>)" when
// err is SQLite's "database is locked" (a tool keeping it in an exclusive
// transaction), else nothing: SQLite's words name neither. A holder keeps
// its locks on the file (an exclusive transaction) or on its shared-memory
// file (a write transaction over the write-ahead log).
std::string heldBy(const DataFolder& folder, const core::Error& err) {
  if (!core::database::Is(err, core::database::Error{core::database::kCodeBusy})) return {};
  std::vector<int> pids;
  for (const std::string& name : {std::string(kDBName), std::string(kDBName) + "-shm"}) {
    auto st = folder.Lstat(name);
    if (!st) continue;
    for (const int pid : core::filelock::HoldersOf(*st)) {
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
  }
  std::vector<std::string> holders;
  for (const int pid : pids) holders.push_back(describeHolder(pid));
  return fmt::format("another process holds the state database {} ({})", folder.PathOf(std::string(kDBName)),
                     holders.empty() ? std::string("the kernel's lock table does not tell which")
                                     : fmt::format("{}", fmt::join(holders, ", ")));
}

// What a failed open says of another process holding the database.
std::string heldNote(const DataFolder& folder, const core::Error& err) {
  const std::string held = heldBy(folder, err);
  if (held.empty()) return {};
  return held +
         " and quorvand can neither read nor write it meanwhile: end that process (or the transaction it keeps "
         "open), or give this quorvand a dataPath of its own, and start again. ";
}

}  // namespace

core::Result<core::database::Handle> openDatabase(const core::Context& ctx, bool addon,
                                                  std::shared_ptr<const DataFolder> folder) {
  auto db = addon ? openAddonDB(ctx, folder) : openOwnDatabase(*folder);
  if (!db)
    return core::Fail(core::Error::WrapPrefix(
        "failed to initialize the database. " + fullDiskNote(*folder) + heldNote(*folder, db.error()), db.error()));
  for (int attempt = 0; attempt < kStartupAttempts; ++attempt) {
    if (attempt > 0 && !ctx.WaitFor(kStartupRetryDelay)) break;
    auto ping = db->Ping(ctx);
    if (ping) return db;
    logger().Debug().Printf("ping failed. {}", ping.error().Message());
  }
  db->Close();
  return core::Fail("could not read the database");
}

pipeline::input::file::db::Options ackDBOptions(const configuration::GeneralConfig& general) {
  pipeline::input::file::db::Options o;
  if (!general.Addon) o.TTL = general.DBCleanup ? core::Duration(*general.DBCleanup) : kDefaultDBCleanup;
  o.WithoutParentDirHash = general.FileInputUseParentDirHash.has_value() && !*general.FileInputUseParentDirHash;
  o.WithoutDevID = false;
  o.Shared = false;
  o.Completeness = !general.Addon;
  // Nothing at start waits for the completeness heartbeat, and after a
  // restart it is the first write: the write-ahead log's creation and sync.
  o.FirstHeartbeatInBackground = true;
  return o;
}

namespace {

// A read-only handle on the daemon's own database, reached as its first
// handle is (through the data folder's descriptor), for the look-ups of
// the acknowledgement store: they then never wait for a write that hangs.
// None, with a WARN, when it cannot be opened: they share the first.
std::optional<core::database::Handle> openLookUps(const DataFolder& folder) {
  const std::string name(kDBName);
  auto dbFolder = databaseFolder(folder);
  auto db = dbFolder ? database::NewBeneath(true, *dbFolder, name, folder.PathOf(name), kLookUpConfiguration)
                     : core::Result<core::database::Handle>(std::unexpected(dbFolder.error()));
  if (!db) {
    logger().Warn().Printf(
        "cannot open a read-only connection to the state database {}: a file found while a write to it hangs is read "
        "once the write returns. {}",
        folder.PathOf(name), db.error().Message());
    return std::nullopt;
  }
  return *db;
}

}  // namespace

core::Result<std::shared_ptr<pipeline::input::file::db::SQLiteAckDB>> newAckDB(
    const configuration::GeneralConfig& general, core::database::Handle db,
    std::shared_ptr<const DataFolder> folder) {
  auto options = ackDBOptions(general);
  // An addon's own handle is read-only: nothing of this process writes on it.
  std::optional<core::database::Handle> lookUps;
  if (folder && !general.Addon) lookUps = openLookUps(*folder);
  if (folder) {
    options.HeldNote = [folder](const core::Error& err) {
      const std::string held = heldBy(*folder, err);
      if (held.empty()) return held;
      return held + ": no position is saved while it does; end that process (or the transaction it keeps open). ";
    };
  }
  auto store = pipeline::input::file::db::NewAckDB(std::move(db), options, std::move(lookUps));
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<pipeline::input::file::db::SQLiteAckDB>(std::move(*store));
}

core::Result<InstanceIdentity> seedInstanceIdentity(const core::Context& ctx, settings::Store& store, bool addon) {
  using core::database::EndOfData;
  InstanceIdentity id;
  if (addon) {
    auto instanceID = readWithRetry(ctx, [&] { return store.GetString(ctx, "instanceID"); });
    if (!instanceID)
      return core::Fail(
          core::Error::WrapPrefix("failed to read instanceid from database (addon). ", instanceID.error()));
    auto createdAt = readWithRetry(ctx, [&] { return store.GetTimestamp(ctx, "createdAt"); });
    if (!createdAt)
      return core::Fail(core::Error::WrapPrefix("failed to read createdAt from database (addon). ", createdAt.error()));
    return InstanceIdentity{*instanceID, core::WallTime(createdAt->time_since_epoch())};
  }

  auto instanceID = store.GetString(ctx, "instanceID");
  if (instanceID) {
    id.InstanceID = *instanceID;
  } else if (core::Is(instanceID.error(), EndOfData)) {
    static auto gen = core::generator::NewID128Generator();
    id.InstanceID = gen->New().String();
    if (auto r = store.SaveString(ctx, "instanceID", id.InstanceID); !r)
      return core::Fail(core::Error::WrapPrefix("failed to save instanceid in database. ", r.error()));
  } else {
    return core::Fail(core::Error::WrapPrefix("failed to read instanceid from database. ", instanceID.error()));
  }

  auto createdAt = store.GetTimestamp(ctx, "createdAt");
  if (createdAt) {
    id.CreatedAt = core::WallTime(createdAt->time_since_epoch());
  } else if (core::Is(createdAt.error(), EndOfData)) {
    id.CreatedAt = ctx.GetClock().Now();
    core::database::TimePoint t(std::chrono::duration_cast<std::chrono::nanoseconds>(id.CreatedAt.time_since_epoch()));
    if (auto r = store.SaveTimestamp(ctx, "createdAt", t); !r)
      return core::Fail(core::Error::WrapPrefix("failed to save createdAt in database. ", r.error()));
  } else {
    return core::Fail(core::Error::WrapPrefix("failed to read createdAt from database. ", createdAt.error()));
  }
  return id;
}

std::vector<std::string> backendNames(const configuration::Configuration& conf) {
  const std::string env = conf.General ? conf.General->Environment : "";
  if (env == "linux" || env == "macos" || env == "docker") return {env};
  if (env == "kubernetes" || env == "openshift") {
    if (conf.GeneralDocker && conf.GeneralDocker->EnableOwnWatcher) return {"docker", "kubernetes"};
    return {"kubernetes"};
  }
  return {};
}

// The Docker-tree container-log factory for the Docker containers of a
// pod: the settings the Kubernetes-tree factory gets, over the Docker
// container folder. Its template already joins partial reads.
static core::Result<std::shared_ptr<pipeline::watcher::Factory>> dockerLogsOfPods(
    const pipeline::input::kube::watcher::factories::containerlogs::Settings& k,
    const std::vector<pipeline::watcher::factories::containerlogs::Option>& options, const std::string& containerRoot,
    std::shared_ptr<settings::Store> store) {
  namespace dlogs = pipeline::input::docker::watcher::factories::containerlogs;
  dlogs::Config c;
  c.Stages = k.Stages;
  c.Product = k.Product;
  c.Template = k.Template;
  c.Root = containerRoot;
  c.Fields = k.Fields ? std::make_shared<pipeline::EventFields>(*k.Fields) : std::make_shared<pipeline::EventFields>();
  c.PollingInterval = k.PollingInterval;
  c.Annotations = k.Annotations;
  c.VerboseFields = k.VerboseFields;
  c.AckWait = k.AckWait;
  c.FileInputBufferSize = k.BufferSize;
  c.FileInputLineMaxSize = k.LineMaxSize;
  c.FileInputChecksumSize = k.ChecksumSize;
  c.SamplingPercent = k.SamplingPercent;
  c.SamplingKey = k.SamplingKey;
  c.ThruputPerSecond = k.ThruputPerSecond;
  c.TooOldEvents = k.TooOldEvents;
  c.TooNewEvents = k.TooNewEvents;
  c.OutputFactory = k.OutputFactory;
  // Kubernetes runs Docker containers with the json-file driver, which the
  // kubelet's own log links point at.
  c.LoggingDriver = "json-file";
  c.MaxFilesPerContainer = k.MaxFilesPerContainer;
  c.RetainedLogsMinFreeSpacePercent = k.RetainedLogsMinFreeSpacePercent;
  c.AckWriteInterval = k.AckWriteInterval;
  c.Store = std::move(store);
  c.AckDB = std::dynamic_pointer_cast<pipeline::input::file::db::AckDB>(k.AckDB);
  return dlogs::NewFactory(std::move(c), options);
}

std::vector<std::shared_ptr<environment::Backend>> chooseBackends(const configuration::Configuration& conf) {
  std::vector<std::shared_ptr<environment::Backend>> out;
  for (const auto& name : backendNames(conf)) {
    if (name == "linux") {
      out.push_back(std::make_shared<environment::linux::Environment>());
      continue;
    }
    if (name == "kubernetes") {
      auto k = std::make_shared<environment::kubernetes::Environment>(environment::SplunkUserOutputs);
      k->SetDockerContainerLogs(dockerLogsOfPods);
      // Socket tables name the cluster's addresses through the resolver.
      k->SetAddressResolver([](std::shared_ptr<core::kubernetes::api::Client> client,
                               std::shared_ptr<pipeline::input::system::netsockettable::IPResolver> resolver,
                               core::Duration relist) -> core::Result<std::shared_ptr<pipeline::Closer>> {
        auto w = pipeline::input::kube::cluster::NewGlobalWatcher(std::move(client), std::move(resolver), relist);
        w->monitor();
        return std::shared_ptr<pipeline::Closer>(std::move(w));
      });
      out.push_back(std::move(k));
      continue;
    }
    if (name == "docker") {
      out.push_back(std::make_shared<environment::docker::Environment>());
      continue;
    }
    if (name == "macos") {
      out.push_back(std::make_shared<environment::macos::Environment>());
      continue;
    }
    logger().Warn().Printf(
        "the {} runtime backend is not part of this build; its inputs and watchers do not run, the host inputs do",
        name);
  }
  return out;
}

std::optional<std::string> fipsLine() {
  const fips::State s = fips::Query();
  if (!s.Mode()) return std::nullopt;
  const std::string version = s.Version.empty() ? "unknown" : s.Version;
  return (s.Enforced ? "FIPS 140 mode enforced (" : "FIPS 140 mode enabled (") + version + ")";
}

}  // namespace quorvand::internal::daemon
