// The state database: the one SQLite file that keeps what must survive a
// restart (settings, acknowledged read positions).
//
// New is the only way to open such a file. It registers a connection
// configuration (write-ahead log, synchronous NORMAL, 5000 ms busy timeout)
// under the caller's configuration name, opens a handle limited to one
// connection and brings the schema to kCurrentVersion inside one transaction
// before handing the handle out; a failed open leaves the file at the
// version and with the contents it had.
//
//   auto db = database::New(false, dataPath + "/db", "main");
//   if (!db) return Fail(db.error());      // "migrate \"...\": ..."
//   ...
//   db->Close();                            // the caller owns the handle
//
// A read-only open never writes: it succeeds only at the current version and
// fails with ErrNotMigrated (test with core::Is) while the file is older, so
// that a reader can wait for the writer to migrate it. A file written by a
// newer version is refused in both modes. New may be called from any thread;
// concurrent opens of one file are arbitrated by SQLite's locking.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database/configuration.h"
#include "core/database/handle.h"
#include "core/error.h"

namespace quorvand::database {

// The schema version this build writes and reads.
inline constexpr int kCurrentVersion = 5;

// "the database is not at the current schema version yet".
extern const core::Error ErrNotMigrated;

// Opens the state database at location (see above). The caller owns the
// handle and closes it; a caller that chose its own configuration name
// removes it after closing (core::database::RemoveConfiguration).
// Failures: "open %q: %w" when no handle can be made, "migrate %q: %w"
// around the failed migration step.
core::Result<core::database::Handle> New(bool read_only, std::string_view location,
                                         std::string_view configuration_name);

// New for a writable file that someone else may have written or planted
// (a pod's volume): a link in place of the file fails the open, and the
// connection runs in SQLite's defensive mode with trusted_schema off.
core::Result<core::database::Handle> NewUntrusted(std::string_view location, std::string_view configuration_name);

// NewUntrusted for the file `name` in the open folder `beneath`: the file
// and its journal, WAL and shared-memory files are reached through the
// folder's descriptor, never by a path on which someone may swap a folder
// for a link. `location` is the path shown in messages.
core::Result<core::database::Handle> NewUntrustedBeneath(std::shared_ptr<const core::database::Folder> beneath,
                                                         std::string_view name, std::string_view location,
                                                         std::string_view configuration_name);

// New for the file `name` in the open folder `beneath`, as NewUntrustedBeneath
// reaches it (through the folder's descriptor; a link in place of the file,
// or of its WAL or shared-memory file, fails the open) but without the
// defensive mode: the daemon's own state database in its data path.
core::Result<core::database::Handle> NewBeneath(bool read_only, std::shared_ptr<const core::database::Folder> beneath,
                                                std::string_view name, std::string_view location,
                                                std::string_view configuration_name);

// What SQLite's quick integrity check ("PRAGMA quick_check") found in the
// file `name` in the open folder `beneath`, reached as NewBeneath reaches it
// but without touching the schema: nothing when the file answers "ok" (a
// missing or empty file is sound: it holds nothing yet), else the damage in
// SQLite's words (its first lines). A file that is no database at all, or
// whose pages cannot be read as such, is damage too. Fails only when the
// file cannot be asked (not readable, locked): that is no proof of damage.
core::Result<std::optional<std::string>> QuickCheckBeneath(std::shared_ptr<const core::database::Folder> beneath,
                                                           std::string_view name, std::string_view location,
                                                           bool read_only);

// True when err (or what it wraps) says the file is not a sound database:
// SQLite's "database disk image is malformed" or "file is not a database".
bool IsDamage(const core::Error& err);

// The import of an older generation's store, run inside the migration
// transaction of a read-write open that brings a file from version 0 or 1 to
// version 2, between creating the tables and saving the version. Its error
// fails the open as "v1 import: %w" and rolls everything back. Without an
// importer there is nothing to import.
using V1Importer = std::function<core::Result<void>(std::string_view location, core::database::HandleTx& tx)>;

// Installs the importer used by every later New; returns the one it
// replaces. An empty function restores "nothing to import".
V1Importer SetV1Importer(V1Importer importer);

}  // namespace quorvand::database
