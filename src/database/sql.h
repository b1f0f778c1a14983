// SQL texts of the state database schema and its migrations, kept together.
// The create statements are the stored schema: their words must stay exactly
// as they are (SQLite keeps the text in sqlite_master).
#pragma once

#include <string_view>

namespace quorvand::database::sql {

inline constexpr std::string_view kSelectSettingsTable =
    "SELECT name FROM sqlite_master WHERE type='table' AND name='settings' LIMIT 1;";
inline constexpr std::string_view kSelectVersion = "SELECT number FROM settings WHERE key = ? LIMIT 1;";
inline constexpr std::string_view kSaveVersion = "REPLACE INTO settings(key, number) VALUES (?, ?)";
inline constexpr std::string_view kVersionKey = "db_version";

// SQLite's quick integrity check: one row "ok", or one row per problem.
inline constexpr std::string_view kQuickCheck = "PRAGMA quick_check;";

// Version 2: the settings table and the first form of the ack table.
inline constexpr std::string_view kCreateSettingsV2 = R"(CREATE TABLE IF NOT EXISTS settings (
	key TEXT PRIMARY KEY,
	number NUMBER,
	text TEXT,
	blob BLOB,
	real REAL,
	timestamp TIMESTAMP
);)";
inline constexpr std::string_view kCreateAckV2 = R"(CREATE TABLE IF NOT EXISTS ack (
	dev NUMBER,
	inode NUMBER,
	parentdirhash NUMBER,
	output TEXT,
	pos NUMBER,
	timestamp NUMBER,
	checksum NUMBER,
	PRIMARY KEY (dev, inode, parentdirhash, output)
);)";

// Version 3: time texts in ack.timestamp become Unix seconds.
inline constexpr std::string_view kTimestampsToSecondsV3 =
    R"(UPDATE ack SET "timestamp" = unixepoch("timestamp") WHERE length("timestamp") > 12;)";

// Version 4: ack keyed by container journal as well. The journal columns
// are spelled "jounald" in the stored schema.
inline constexpr std::string_view kRenameAckV4 = "ALTER TABLE ack RENAME TO ack_v3;";
inline constexpr std::string_view kCreateAckV4 = R"(CREATE TABLE IF NOT EXISTS ack (
	dev NUMBER,
	inode NUMBER,
	parentdirhash NUMBER,
	containerid TEXT,
	jounaldBootid TEXT,
	jounaldMonotonicUsec NUMBER,
	jounaldRealtimeUsec NUMBER,
	output TEXT,
	pos NUMBER,
	timestamp NUMBER,
	checksum NUMBER,
	PRIMARY KEY (dev, inode, parentdirhash, containerid, output)
);)";
inline constexpr std::string_view kCopyAckV4 =
    R"(INSERT INTO ack (dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum) SELECT dev, inode, parentdirhash, '', output, pos, timestamp, checksum FROM ack_v3;)";

// Version 5: the old ack table goes.
inline constexpr std::string_view kDropAckV3 = "DROP TABLE ack_v3;";

// Column check of every read-write open.
inline constexpr std::string_view kCountAckColumn = "SELECT COUNT(*) FROM pragma_table_info('ack') WHERE name = ?;";
inline constexpr std::string_view kAddAckColumnPrefix = "ALTER TABLE ack ADD COLUMN ";
inline constexpr std::string_view kAddAckColumnSuffix = " NUMBER;";

// Files refused for their other names (hard links), by device and inode:
// kept while they live. Created when missing at every read-write open, as
// the added ack columns are: a file of any version gains it.
inline constexpr std::string_view kCreateRefused = R"(CREATE TABLE IF NOT EXISTS refused (
	dev NUMBER,
	inode NUMBER,
	bornsec NUMBER,
	bornnsec NUMBER,
	handletype NUMBER,
	handle BLOB,
	folder TEXT,
	PRIMARY KEY (dev, inode)
);)";

}  // namespace quorvand::database::sql
