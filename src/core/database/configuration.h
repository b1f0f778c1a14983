// Named connection configurations of the SQLite binding.
//
// A caller registers a Configuration under a name of its choice and later
// opens handles by that name (Open in handle.h). The registry is
// process-wide and guarded by one mutex: every function here is safe to call
// from any thread. Opening copies the configuration, so changing or removing
// a name afterwards does not affect handles already open; remove a name you
// chose after closing the handle that used it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::core::database {

// An open folder that a database file is looked up beneath: owns the
// descriptor and closes it when the last configuration and connection that
// share it are gone.
struct Folder {
  explicit Folder(int fd) : Fd(fd) {}
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const int Fd;
};

struct Configuration {
  // Path of the database file, handed to SQLite as a plain file name.
  std::string Location;
  // Open read-only; otherwise read-write, creating a missing file.
  bool ReadOnly = false;
  // Value for PRAGMA journal_mode ("WAL"); empty: not set.
  std::string JournalMode;
  // Value for PRAGMA synchronous ("NORMAL"); empty: not set.
  std::string Synchronous;
  // How long SQLite retries a locked database: zero means 5000 ms, a
  // negative value no retry; otherwise whole milliseconds (truncated).
  std::chrono::nanoseconds BusyTimeout{0};
  // Switch foreign-key enforcement on.
  bool ForeignKeys = false;
  // For a file that someone else may have written (a volume of a pod): a
  // link in place of the file fails the open, the connection runs in
  // defensive mode (no writable schema, no direct page edits) and SQL
  // functions named in the file's schema are not trusted.
  bool NoFollow = false;
  bool Defensive = false;
  bool UntrustedSchema = false;
  // When set, Location is a name in this folder, and the file with its
  // journal, WAL and shared-memory files is reached through the folder's
  // descriptor (its /proc/self/fd entry, which SQLite is not let resolve to
  // a path), never by the folder's path: a folder on the way that someone
  // swaps for a link does not move them. Needs /proc.
  std::shared_ptr<const Folder> Beneath;
};

// Stores a copy under name, replacing any configuration of that name.
void RegisterConfiguration(std::string_view name, const Configuration& configuration);

// Removes name; a name that is not registered is no error.
void RemoveConfiguration(std::string_view name);

// A copy of the configuration registered under name, if any.
std::optional<Configuration> LookupConfiguration(std::string_view name);

// The busy timeout in milliseconds that a configuration gives SQLite.
int BusyTimeoutMillis(std::chrono::nanoseconds busy_timeout);

// The SQLite library's version text (sqlite3_libversion), "3.40.1".
std::string GetDatabaseVersion();

}  // namespace quorvand::core::database
