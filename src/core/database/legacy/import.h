// The import of the older table-file store into the state database.
//
// Hosts upgraded from an earlier generation of the agent may hold its store
// ("*.tbl" files) in the data path: the instance identity, the host journal
// and Docker events positions, and the acknowledged file positions. The
// import carries them into the state database once, inside the migration
// transaction that first brings the file `db` of the data path to schema
// version 2, and the store is moved into a directory "snapshot-N" (N: Unix
// seconds) of the data path once that migration has committed.
//
// The daemon, before it opens its state database:
//
//   legacy::InstallV1Import(dataPath);
//   auto db = database::New(false, dataPath + "/db", "main");
//   if (!db) return db.error();                 // the store stays in place
//   legacy::FinishV1Import();                   // moves it into snapshot-N/
//
// Only a database file directly in dataPath is looked beside; every other
// database (the per-volume position databases of application volumes,
// where an application's own ".tbl" files live) imports nothing. A
// migration that fails after the import rolls the imported rows back and
// leaves the store where it was, so the next start imports it again.
//
// What is imported: meta byte 1 -> "instanceID", byte 2 -> "createdAt";
// journald bytes 1, 2, 3 -> "journald_bootid", "journald_realtimeusec",
// "journald_monotonicusec"; docker_events bytes 1, 2 ->
// "dockerevents_acktimestamp", "dockerevents_acksha"; every file_ackdb row
// -> an ack row with output NULL. A table or value that cannot be read is
// logged and skipped; only a store that exists but cannot be opened fails
// the migration ("open v1 db: %w"). Logs through "quorvand/database".
//
// The functions are safe to call from any thread; the import runs on the
// task that opens the database.
#pragma once

#include <string>

namespace quorvand::core::database::legacy {

// Installs the import (database::SetV1Importer) for the state database in
// dataPath, replacing any importer installed before, and forgets a store
// imported earlier but not yet moved.
void InstallV1Import(std::string dataPath);

// Moves the store that the import read into "snapshot-N" of its directory.
// Call it only after database::New of the state database has succeeded
// (the migration that imported the store has committed); does nothing when
// nothing was imported. A failure is logged at WARN ("failed to drop v1
// database after import: %s"), never returned: the data is in the state
// database either way.
void FinishV1Import();

// Registers the store's series that must be exposed whether or not a store
// is ever opened ("db_writer_bytes_written").
void RegisterMetrics();

}  // namespace quorvand::core::database::legacy
