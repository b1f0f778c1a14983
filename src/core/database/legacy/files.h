// The file-level steps of the older table-file store, shared by its source
// files and tests; not for other packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/database/legacy/value.h"
#include "core/error.h"
#include "core/log/logger.h"

namespace quorvand::core::metrics {
class Counter;
}

namespace quorvand::core::database::legacy::internal {

// The store logs through the default logger.
log::Logger& logger();

// The process-wide counters of the store.
metrics::Counter& bytesWritten();
metrics::Counter& compactionFailures();
metrics::Counter& uncommittedLogs();
metrics::Counter& corruptedLogs();
metrics::Counter& uncommittedCompactions();

// The current Unix time in nanoseconds and in seconds.
std::int64_t nowNanos();
std::int64_t nowSeconds();

// The format version, the first byte of every file.
inline constexpr char kFormatVersion = 1;

// An open file being appended to, and its size (the version byte included).
struct Writer {
  int fd = -1;
  std::int64_t size = 0;
  std::string path;
};

// Creates `path` exclusively (failing when it exists: the error carries
// EEXIST), write-only and appending, mode 0600, writes the version byte and
// synchronises it.
Result<Writer> newWriter(const std::string& path);

// Writes one cell with a single write. Refuses a variable-length value
// over kMaxValueLength and a fixed-size value of another length ("unexpected
// cell value length. expected is %d") before writing anything. `written` is
// the count written, also after a failure.
Result<void> writeValueToWriter(Writer& w, const Value& v, std::int64_t& written);

// Closes the writer's file and, with `remove`, removes it (a missing file
// is no failure); the first failure.
Result<void> cleanWriter(Writer& w, bool remove);

// Writes a whole table file: a new file at path with every row.
Result<void> writeAll(const std::string& path, const std::vector<KeyValuePair>& rows);

using Rows = std::unordered_map<std::string, KeyValuePair>;

// Reads one table file (wal false) or write-ahead log (wal true) into rows.
// A missing or empty file adds nothing. Records read before a failure stay.
Result<void> readAll(const std::string& path, Rows& rows, bool wal);

// What reading a table's files found.
struct TableFiles {
  Rows rows;
  // The logs replayed without damage.
  std::vector<std::string> replayed;
  // The logs found damaged (renamed away unless read-only).
  int corrupted = 0;
};

// Reads the table file `tableFile` (TABLE.tbl) of the store in `dir` with
// its logs and removes the leftovers of interrupted compactions, as the
// open of a table does. Fails only when the directory cannot be listed.
Result<TableFiles> readTableFiles(const std::string& dir, const std::string& tableFile, bool readOnly);

// The table name of a store file: its name less ".tbl.l" when it ends in
// ".l", else less its last four characters.
std::string getTableNameFromFile(std::string_view name);

}  // namespace quorvand::core::database::legacy::internal
