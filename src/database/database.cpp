/*
 * Opens SQLite state databases and brings their schema up to date before handing them out. The
 * public openers differ only in the arguments they pass to one shared open, which registers a
 * configuration, makes a handle with one connection and runs the migrator on it. The migrator
 * works in a single transaction, so tables, imported rows and version number are committed or
 * rolled back together. The integrity check takes a separate way: it uses a configuration of its
 * own, removes it at the end and does not run the migrator. The importer is process-wide state
 * behind a mutex.
 */
#include "database/database.h"

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "core/database/configuration.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "database/sql.h"

namespace quorvand::database {
namespace {

using core::Fail;
using core::Ok;
using core::Result;
namespace cdb = core::database;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/database");
  return l;
}

struct ImporterSlot {
  std::mutex mu;
  V1Importer importer;
};
ImporterSlot& importerSlot() {
  // Allocated once and not freed, so the slot stays usable for code that still runs during static
  // destruction.
  static ImporterSlot* s = new ImporterSlot();
  return *s;
}

// Returns a copy, so the mutex is not held while the importer runs: an importer may call
// SetV1Importer without a deadlock, and replacing it does not disturb an import under way.
V1Importer currentImporter() {
  ImporterSlot& s = importerSlot();
  std::lock_guard lock(s.mu);
  return s.importer;
}

// Brings the schema of one handle to the current version.
class databaseMigrator {
 public:
  explicit databaseMigrator(cdb::Handle db) : db_(std::move(db)) {}

  // Runs migrate inside one transaction. On an error everything is rolled back; a rollback that
  // fails too is only logged, so the caller still gets the error that stopped the migration. A
  // read-only open takes the same path and commits a transaction that has only read.
  Result<void> ensureLatestVersion(std::string_view location, bool readOnly) {
    core::Context ctx = core::Background();
    auto tx = db_.Begin(ctx);
    if (!tx) return Fail(core::Error::WrapPrefix("begin: ", tx.error()));
    auto r = migrate(ctx, *tx, location, readOnly);
    if (!r) {
      if (auto rb = tx->Rollback(); !rb)
        logger().Warn().Printf("failed to rollback db migration transaction: {}", rb.error().Message());
      return r;
    }
    if (auto c = tx->Commit(); !c) return Fail(core::Error::WrapPrefix("commit: ", c.error()));
    return Ok();
  }

 private:
  Result<void> migrate(const core::Context& ctx, cdb::HandleTx& tx, std::string_view location, bool readOnly) {
    auto v = getVersion(ctx, tx);
    if (!v) return Fail(core::Error::WrapPrefix("read version: ", v.error()));
    std::int64_t version = *v;
    logger().Debug().Printf("database version = {}", version);

    // Tested before the first write and in both modes: with a current version of 5, a stored 6 or
    // -1 is refused, while 0 to 5 go on.
    if (version < 0 || version > kCurrentVersion) return Fail(unexpectedVersion(version));
    if (readOnly) {
      if (version < kCurrentVersion) {
        return Fail(core::Error::Wrap(
            fmt::format("{}: it is at version {}, this build uses {} and opens it read-only",
                        ErrNotMigrated.Message(), version, kCurrentVersion),
            ErrNotMigrated));
      }
      logger().Debug().Printf("db is at current version {}, no migration required", kCurrentVersion);
      return Ok();
    }

    if (version == kCurrentVersion)
      logger().Debug().Printf("db is at current version {}, no migration required", kCurrentVersion);
    // Each block raises version to the value the next block tests, so an older file walks through
    // all the later steps: one at 2 runs the steps to 3, 4 and 5, one at 4 only the last. Versions
    // 0 and 1 share this block, the only one that runs the importer.
    if (version <= 1) {
      if (auto r = migrateToV2(ctx, tx); !r) return Fail(core::Error::WrapPrefix("v2 schema: ", r.error()));
      if (auto r = copyDataFromV1(location, tx); !r) return Fail(core::Error::WrapPrefix("v1 import: ", r.error()));
      if (auto r = saveVersion(ctx, tx, 2); !r) return r;
      version = 2;
    }
    if (version == 2) {
      // Returns nothing to check: after a failed conversion the version still moves on, so a later
      // open does not try the conversion again.
      migrateToV3(ctx, tx);
      if (auto r = saveVersion(ctx, tx, 3); !r) return r;
      version = 3;
    }
    if (version == 3) {
      if (auto r = migrateToV4(ctx, tx); !r) return Fail(core::Error::WrapPrefix("v4 schema: ", r.error()));
      if (auto r = saveVersion(ctx, tx, 4); !r) return r;
      version = 4;
    }
    if (version == 4) {
      // This last block leaves version at 4, which nothing below reads; a further step added after
      // it would need version set to 5 here.
      if (auto r = migrateToV5(ctx, tx); !r) return Fail(core::Error::WrapPrefix("v5 schema: ", r.error()));
      if (auto r = saveVersion(ctx, tx, 5); !r) return r;
    }
    // Stands outside the version steps, so a file already at version 5 also gains missing columns
    // and the refused table. Both statements run on every read-write open and must therefore
    // accept a file that has them already.
    if (auto r = addColumns(ctx, tx); !r) return Fail(core::Error::WrapPrefix("add columns: ", r.error()));
    if (auto r = tx.Exec(ctx, sql::kCreateRefused); !r)
      return Fail(core::Error::WrapPrefix("add the refused table: ", r.error()));
    return Ok();
  }

  static core::Error unexpectedVersion(std::int64_t version) {
    return core::Error(
        fmt::format("unexpected db version {}: corrupted, or written by a future version of quorvand", version));
  }

  // A missing settings table and a missing version row both count as version 0, which sends a new
  // file through every step. The table is looked up first because reading the version from a table
  // that does not exist would be an SQL error, not NoRows.
  Result<std::int64_t> getVersion(const core::Context& ctx, cdb::HandleTx& tx) {
    std::string name;
    if (auto r = tx.QueryRow(ctx, sql::kSelectSettingsTable).Scan(&name); !r) {
      if (core::Is(r.error(), cdb::NoRows)) return 0;
      return Fail(r.error());
    }
    std::int64_t version = 0;
    if (auto r = tx.QueryRow(ctx, sql::kSelectVersion, sql::kVersionKey).Scan(&version); !r) {
      if (core::Is(r.error(), cdb::NoRows)) return 0;
      return Fail(r.error());
    }
    return version;
  }

  Result<void> saveVersion(const core::Context& ctx, cdb::HandleTx& tx, int version) {
    if (auto r = tx.Exec(ctx, sql::kSaveVersion, sql::kVersionKey, version); !r)
      return Fail(core::Error::WrapPrefix(fmt::format("save version {}: ", version), r.error()));
    return Ok();
  }

  // Runs the statements in the order given and stops at the first failure; what ran before it is
  // undone by the rollback in ensureLatestVersion.
  static Result<void> execAll(const core::Context& ctx, cdb::HandleTx& tx,
                              std::initializer_list<std::string_view> statements) {
    for (std::string_view s : statements)
      if (auto r = tx.Exec(ctx, s); !r) return Fail(r.error());
    return Ok();
  }

  Result<void> migrateToV2(const core::Context& ctx, cdb::HandleTx& tx) {
    logger().Debug().Printf("migrating to database v2");
    return execAll(ctx, tx, {sql::kCreateSettingsV2, sql::kCreateAckV2});
  }

  // Times that cannot be converted do not stop the migration: the rows keep
  // what they had.
  void migrateToV3(const core::Context& ctx, cdb::HandleTx& tx) {
    logger().Debug().Printf("migrating to database v3");
    if (auto r = tx.Exec(ctx, sql::kTimestampsToSecondsV3); !r)
      logger().Debug().Printf("failed to update timestamps: {}", r.error().Message());
  }

  Result<void> migrateToV4(const core::Context& ctx, cdb::HandleTx& tx) {
    logger().Debug().Printf("migrating to database v4");
    // The order matters: the old table must give up the name ack before the new one can be
    // created, and the rows are copied from the one to the other. The old table then stays until
    // migrateToV5 drops it.
    return execAll(ctx, tx, {sql::kRenameAckV4, sql::kCreateAckV4, sql::kCopyAckV4});
  }

  Result<void> migrateToV5(const core::Context& ctx, cdb::HandleTx& tx) {
    logger().Debug().Printf("migrating to database v5");
    return execAll(ctx, tx, {sql::kDropAckV3});
  }

  // The import of the older store beside the database file.
  Result<void> copyDataFromV1(std::string_view location, cdb::HandleTx& tx) {
    V1Importer importer = currentImporter();
    if (!importer) return Ok();
    return importer(location, tx);
  }

  // Asks for each column whether ack has it and adds only those missing, so a second run changes
  // nothing. ALTER TABLE puts a new column after the existing ones.
  Result<void> addColumns(const core::Context& ctx, cdb::HandleTx& tx) {
    for (std::string_view name :
         {std::string_view("readstate"), std::string_view("prefixsum"), std::string_view("tailsum"),
          std::string_view("linesums")}) {
      int count = 0;
      if (auto r = tx.QueryRow(ctx, sql::kCountAckColumn, name).Scan(&count); !r) return Fail(r.error());
      if (count > 0) continue;
      logger().Debug().Printf("adding the column ack.{}", name);
      // The name is pasted into the statement because SQLite binds parameters only for values, not
      // for identifiers. That is sound here as the names come from the fixed list above.
      std::string stmt = std::string(sql::kAddAckColumnPrefix) + std::string(name) + std::string(sql::kAddAckColumnSuffix);
      if (auto r = tx.Exec(ctx, stmt); !r) return Fail(r.error());
    }
    return Ok();
  }

  cdb::Handle db_;
};

}  // namespace

const core::Error ErrNotMigrated = core::Error::Sentinel("the database is not at the current schema version yet");

V1Importer SetV1Importer(V1Importer importer) {
  ImporterSlot& s = importerSlot();
  std::lock_guard lock(s.mu);
  // Read and replaced under one lock, so two threads installing importers at once each get back
  // the one they really replaced.
  return std::exchange(s.importer, std::move(importer));
}

namespace {

// The common path of the openers. The location goes into messages and to the importer in every
// case, but it names the file only when beneath is null; otherwise name does, looked up in that
// folder.
Result<cdb::Handle> open(bool read_only, std::string_view location, std::string_view configuration_name,
                         bool untrusted, std::shared_ptr<const cdb::Folder> beneath = nullptr,
                         std::string_view name = {}, bool noFollow = false) {
  cdb::Configuration cfg;
  // Must come before the move on the next line, which leaves beneath null and would make this pick
  // location.
  cfg.Location = std::string(beneath ? name : location);
  cfg.Beneath = std::move(beneath);
  cfg.ReadOnly = read_only;
  cfg.JournalMode = "WAL";
  cfg.Synchronous = "NORMAL";
  cfg.NoFollow = untrusted || noFollow;
  cfg.Defensive = untrusted;
  cfg.UntrustedSchema = untrusted;
  cdb::RegisterConfiguration(configuration_name, cfg);

  auto db = cdb::Open(cdb::kDriverName, configuration_name);
  if (!db)
    return Fail(core::Error::WrapPrefix(fmt::format("open {}: ", core::text::Quote(location)), db.error()));
  // Set before the handle's first use, so the migration already runs on the single connection.
  db->SetMaxOpenConns(1);
  if (auto r = databaseMigrator(*db).ensureLatestVersion(location, read_only); !r) {
    (void)db->Close();
    return Fail(core::Error::WrapPrefix(fmt::format("migrate {}: ", core::text::Quote(location)), r.error()));
  }
  return *db;
}

// How many lines of the check's answer are kept in the damage text.
constexpr int kCheckLines = 3;

}  // namespace

bool IsDamage(const core::Error& err) {
  return cdb::Is(err, cdb::Error{11}) /* SQLITE_CORRUPT */ || cdb::Is(err, cdb::Error{26}) /* SQLITE_NOTADB */;
}

// Sorts failures of the open, the query and the reading of rows into two kinds: damage becomes the
// returned text, anything else an error.
Result<std::optional<std::string>> QuickCheckBeneath(std::shared_ptr<const cdb::Folder> beneath, std::string_view name,
                                                     std::string_view location, bool read_only) {
  if (!beneath) return Fail(fmt::format("open {}: no folder to open it in", core::text::Quote(location)));
  // Its own configuration name: the check's connection shares nothing with
  // the handle opened afterwards, and sets no journal mode (which would
  // write to the file it is asked about).
  const std::string configuration = fmt::format("quick-check {}", location);
  cdb::Configuration cfg;
  cfg.Location = std::string(name);
  cfg.Beneath = std::move(beneath);
  cfg.ReadOnly = read_only;
  cfg.NoFollow = true;
  cdb::RegisterConfiguration(configuration, cfg);
  // Declared before db and so destroyed after it: every return removes the configuration once the
  // handle is gone. The reference stays valid because configuration is declared earlier still.
  struct forget {
    const std::string& name;
    ~forget() { cdb::RemoveConfiguration(name); }
  } forgetConfiguration{configuration};

  auto db = cdb::Open(cdb::kDriverName, configuration);
  if (!db) {
    if (IsDamage(db.error())) return std::optional<std::string>(db.error().Message());
    return Fail(core::Error::WrapPrefix(fmt::format("open {}: ", core::text::Quote(location)), db.error()));
  }
  db->SetMaxOpenConns(1);
  const core::Context ctx = core::Background();
  Result<std::optional<std::string>> out = std::optional<std::string>();
  auto rows = db->Query(ctx, sql::kQuickCheck);
  if (!rows) {
    out = IsDamage(rows.error())
              ? Result<std::optional<std::string>>(std::optional<std::string>(rows.error().Message()))
              : Fail(core::Error::WrapPrefix(fmt::format("check {}: ", core::text::Quote(location)), rows.error()));
  } else {
    std::string found;
    int lines = 0;
    while (rows->Next()) {
      std::string row;
      if (auto r = rows->Scan(&row); !r) break;
      // A row may hold several lines, the first naming the schema.
      for (size_t at = 0; at <= row.size();) {
        // For a row of "a", a newline and "b", the first pass takes "a" and sets at to 2; the
        // second finds no newline, takes "b" and sets at to 4, past the size of 3, which ends the
        // loop. An empty row gives one empty line, which is skipped.
        size_t end = row.find('\n', at);
        if (end == std::string::npos) end = row.size();
        const std::string line = row.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line == "ok" || line.starts_with("*** in database")) continue;
        // Lines beyond the third are counted but not kept: five lines of damage give three joined
        // by "; " and then "; 2 more".
        if (lines++ < kCheckLines) found += (found.empty() ? "" : "; ") + line;
      }
    }
    if (lines > kCheckLines) found += fmt::format("; {} more", lines - kCheckLines);
    // Reading can stop part-way. Damage is added to the lines already found; another error
    // replaces the result, and the test of out below keeps those lines from covering it up.
    if (auto e = rows->Err(); e) {
      if (IsDamage(*e))
        found += (found.empty() ? "" : "; ") + e->Message();
      else
        out = Fail(core::Error::WrapPrefix(fmt::format("check {}: ", core::text::Quote(location)), *e));
    }
    if (out && !found.empty()) out = std::optional<std::string>(found);
  }
  (void)db->Close();
  return out;
}

Result<cdb::Handle> New(bool read_only, std::string_view location, std::string_view configuration_name) {
  return open(read_only, location, configuration_name, false);
}

Result<cdb::Handle> NewUntrusted(std::string_view location, std::string_view configuration_name) {
  return open(false, location, configuration_name, true);
}

Result<cdb::Handle> NewUntrustedBeneath(std::shared_ptr<const cdb::Folder> beneath, std::string_view name,
                                        std::string_view location, std::string_view configuration_name) {
  // Without this test a null folder would make open treat location as an ordinary path.
  if (!beneath) return Fail(fmt::format("open {}: no folder to open it in", core::text::Quote(location)));
  return open(false, location, configuration_name, true, std::move(beneath), name);
}

Result<cdb::Handle> NewBeneath(bool read_only, std::shared_ptr<const cdb::Folder> beneath, std::string_view name,
                               std::string_view location, std::string_view configuration_name) {
  // Needed for the same reason as in NewUntrustedBeneath: open takes a null folder to mean that
  // location is the file.
  if (!beneath) return Fail(fmt::format("open {}: no folder to open it in", core::text::Quote(location)));
  return open(read_only, location, configuration_name, false, std::move(beneath), name, true);
}

}  // namespace quorvand::database
