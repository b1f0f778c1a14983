// SQL texts of the acknowledgement database, kept together. Arguments are
// always bound by position; only column names chosen here are joined into
// statement texts. Unsigned 64-bit values travel as the signed 64-bit
// integer with the same bits; times as integer Unix seconds.
#pragma once

#include <string>
#include <string_view>

namespace quorvand::pipeline::input::file::db::sql {

// Whether the ack table has an optional column; parameter: the name.
inline constexpr std::string_view kCountColumn = "SELECT COUNT(*) FROM pragma_table_info('ack') WHERE name = ?;";
inline constexpr std::string_view kReadStateColumn = "readstate";
inline constexpr std::string_view kPrefixSumColumn = "prefixsum";
inline constexpr std::string_view kTailSumColumn = "tailsum";
inline constexpr std::string_view kLineSumsColumn = "linesums";

// insertStmt, composed by Insert(): dev, inode, parent, output, pos,
// timestamp, checksum, then readstate, prefixsum, tailsum and linesums when
// the table has them.
// '' is the empty container identifier of a file row (single quotes: a
// double-quoted "" is an identifier, and connections take it for a string
// no longer).
inline constexpr std::string_view kInsertHead = "REPLACE INTO ack(";
inline constexpr std::string_view kInsertColumns = "dev, inode, parentdirhash, containerid, output, pos, timestamp, checksum";
inline constexpr std::string_view kInsertValuesHead = ") VALUES(";
inline constexpr std::string_view kInsertValues = "?, ?, ?, '', ?, ?, ?, ?";
inline constexpr std::string_view kInsertTail = ");";

// queryStmt, composed by Query(): dev, inode, parent, output, output, parent.
// Rows of the asked output first, then those of the asked directory, then
// the newest, then the lowest position.
inline constexpr std::string_view kQueryHead = "SELECT pos, checksum, ";
inline constexpr std::string_view kQueryTail =
    R"( FROM ack WHERE dev = ? AND inode = ? AND (parentdirhash = ? OR parentdirhash = 0) AND (output = ? OR output IS NULL OR output = 'devnull') ORDER BY COALESCE(output = ?, 0) DESC, (parentdirhash = ?) DESC, "timestamp" DESC, pos ASC LIMIT 1;)";

// touchStmt: now, dev, inode, parent.
inline constexpr std::string_view kTouch =
    "UPDATE ack SET timestamp = ? WHERE dev = ? AND inode = ? AND (parentdirhash = ? OR parentdirhash = 0);";

// forgetStmt: dev, inode, parent, output. The rows queryStmt could find.
inline constexpr std::string_view kForget =
    "DELETE FROM ack WHERE dev = ? AND inode = ? AND (parentdirhash = ? OR parentdirhash = 0) AND (output = ? OR "
    "output IS NULL OR output = 'devnull');";

// insertJournaldStmt: container, output, boot id, monotonic, realtime,
// timestamp. The journal columns are spelled "jounald" in the stored schema.
inline constexpr std::string_view kInsertJournald =
    "REPLACE INTO ack(dev, inode, parentdirhash, containerid, output, jounaldBootid, jounaldMonotonicUsec, "
    "jounaldRealtimeUsec, timestamp) VALUES(0, 0, 0, ?, ?, ?, ?, ?, ?);";

// queryJournaldStmt: container, output, output.
inline constexpr std::string_view kQueryJournald =
    R"(SELECT jounaldBootid, jounaldMonotonicUsec, jounaldRealtimeUsec FROM ack WHERE containerid = ? AND (output = ? OR output IS NULL OR output = 'devnull') ORDER BY COALESCE(output = ?, 0) DESC, "timestamp" DESC LIMIT 1;)";

// cleanupStmt: cutoff.
inline constexpr std::string_view kCleanup = "DELETE FROM ack WHERE timestamp < ?";

// findByContentStmt: dev, checksum, inode, parent, output, output, parent.
inline constexpr std::string_view kFindByContent =
    R"(SELECT pos, checksum FROM ack WHERE dev = ? AND checksum = ? AND inode != ? AND (parentdirhash = ? OR parentdirhash = 0) AND containerid = '' AND (output = ? OR output IS NULL OR output = 'devnull') ORDER BY COALESCE(output = ?, 0) DESC, (parentdirhash = ?) DESC, "timestamp" DESC, pos ASC LIMIT 1;)";

// lastSavedStmt: dev, parent, output.
inline constexpr std::string_view kLastSaved =
    R"(SELECT inode, output, "timestamp" FROM ack WHERE dev = ? AND parentdirhash = ? AND containerid = '' AND (output = ? OR output IS NULL OR output = 'devnull');)";

// settleStmt: dev, inode, parent, output, pos, checksum, exact (1 or 0),
// the listed timestamp.
inline constexpr std::string_view kSettle =
    R"(UPDATE ack SET readstate = 2 WHERE dev = ? AND inode = ? AND parentdirhash = ? AND containerid = '' AND output = ? AND pos = ? AND checksum = ? AND readstate = 1 AND (? = 0 OR "timestamp" = ?);)";

// The rows an earlier process left open, read once at construction.
inline constexpr std::string_view kSelectLeftOpen =
    R"(SELECT dev, inode, parentdirhash, output, pos, checksum, "timestamp" FROM ack WHERE containerid = '' AND readstate = 1 AND output IS NOT NULL;)";

// The newest integer timestamp of the table, for the completeness marker.
inline constexpr std::string_view kSelectNewest =
    R"(SELECT MAX("timestamp") FROM ack WHERE typeof("timestamp") = 'integer')";

// Settings keys of the completeness marker (integer Unix seconds).
inline constexpr std::string_view kCompleteSinceKey = "rotated.compressed.complete_since";
inline constexpr std::string_view kAliveKey = "rotated.compressed.alive";

// The insert statement for a table with or without the optional columns.
inline std::string Insert(bool states, bool prefixes, bool tails, bool lines) {
  std::string s(kInsertHead);
  s += kInsertColumns;
  if (states) s += ", readstate";
  if (prefixes) s += ", prefixsum";
  if (tails) s += ", tailsum";
  if (lines) s += ", linesums";
  s += kInsertValuesHead;
  s += kInsertValues;
  if (states) s += ", ?";
  if (prefixes) s += ", ?";
  if (tails) s += ", ?";
  if (lines) s += ", ?";
  s += kInsertTail;
  return s;
}

// The look-up statement; a missing optional column reads as NULL.
inline std::string Query(bool states, bool prefixes, bool tails, bool lines) {
  std::string s(kQueryHead);
  s += states ? "readstate" : "NULL";
  s += ", ";
  s += prefixes ? "prefixsum" : "NULL";
  s += ", ";
  s += tails ? "tailsum" : "NULL";
  s += ", ";
  s += lines ? "linesums" : "NULL";
  s += kQueryTail;
  return s;
}

}  // namespace quorvand::pipeline::input::file::db::sql
