// The start-up steps of the daemon that touch its state: the state database
// (opened by a normal instance, waited for by an addon instance), the
// acknowledgement database over it, the instance identity kept in the
// settings store, and the runtime backends chosen by the environment name.
//
// Every wait is a counted loop of 300 tries 100 ms apart on the clock of the
// context it is given (the daemon passes one that never ends; tests drive a
// fake clock). All run on the daemon's start-up task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "core/confined/data_folder.h"
#include "core/context.h"
#include "core/database/handle.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/input/file/db/options.h"

namespace quorvand::settings {
class Store;
}
namespace quorvand::pipeline::input::file::db {
class SQLiteAckDB;
}

namespace quorvand::internal::daemon {

// How many times a start-up wait tries, and how long it waits in between.
inline constexpr int kStartupAttempts = 300;
inline constexpr core::Duration kStartupRetryDelay = std::chrono::milliseconds(100);

// The clean-up age of acknowledgement rows when [general] db.cleanup is not
// set.
inline constexpr core::Duration kDefaultDBCleanup = std::chrono::hours(24 * 7);

// Opens the state database "db" of the data folder: read-write (created and
// migrated) for a normal instance, through openAddonDB for an addon
// instance; then pings it until it answers. The file and its companions are
// reached through the folder's descriptor, never through a link; a normal
// instance makes them 0600 first and runs SQLite's quick integrity check: a
// damaged file (or one whose migration finds damage) is moved aside once,
// kept as "db.damaged-<unix seconds>" with its companions and named in one
// ERROR, and a new one is made. Fails with "failed to initialize the
// database. %s" or "could not read the database". The caller owns the
// handle.
core::Result<core::database::Handle> openDatabase(const core::Context& ctx, bool addon,
                                                  std::shared_ptr<const core::confined::DataFolder> folder);

// Waits for the DaemonSet instance to create and migrate the database of
// the data folder, then opens it read-only. Fails with "the daemonset did
// not create and migrate the database %s within 30s. %s", or at once with
// an open error other than "not migrated yet".
core::Result<core::database::Handle> openAddonDB(const core::Context& ctx,
                                                 std::shared_ptr<const core::confined::DataFolder> folder);

// The options of the acknowledgement database for these [general]
// settings; the clean-up period is also the instance's.
pipeline::input::file::db::Options ackDBOptions(const configuration::GeneralConfig& general);

// Opens the acknowledgement database over db with ackDBOptions; its error
// is returned unchanged. With the data folder, a save that another process
// holding the database fails says so, naming the holder.
core::Result<std::shared_ptr<pipeline::input::file::db::SQLiteAckDB>> newAckDB(
    const configuration::GeneralConfig& general, core::database::Handle db,
    std::shared_ptr<const core::confined::DataFolder> folder = nullptr);

struct InstanceIdentity {
  std::string InstanceID;
  core::WallTime CreatedAt{};
};

// Reads instanceID and createdAt, creating them on the first start of a
// normal instance; an addon instance only reads them, waiting for the
// DaemonSet instance to write them.
core::Result<InstanceIdentity> seedInstanceIdentity(const core::Context& ctx, settings::Store& store, bool addon);

// The backend names the environment asks for, in order: linux, macos,
// docker; kubernetes and openshift give "kubernetes", after "docker" when
// [general.docker] enableOwnWatcher is true; any other name gives none.
std::vector<std::string> backendNames(const configuration::Configuration& conf);

// The backends of backendNames that this build has, created empty. A name
// this build has no backend for is logged at WARN and left out.
std::vector<std::shared_ptr<environment::Backend>> chooseBackends(const configuration::Configuration& conf);

// The FIPS line of the cryptographic library ("FIPS 140 mode enforced
// (%s)" or "FIPS 140 mode enabled (%s)" with the module's version), or
// nullopt when the library does not run in FIPS mode.
std::optional<std::string> fipsLine();

}  // namespace quorvand::internal::daemon
