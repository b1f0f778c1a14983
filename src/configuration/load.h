// Loading the configuration: finding the files, merging them, applying the
// environment overrides and the managed preferences, filling the typed
// record and completing it with Finalize.
//
//   Options opts{.ConfFile = "/etc/quorvand/", .EnvOverride = "QUORVAND__"};
//   auto c = Load(opts);
//   if (!c) return c.error();                // the operator's problem, worded
//   (*c)->ApplyLogLevels(logLevelFlag);      // component log levels
//
// ConfFile names one file (read whatever its name) or a directory, searched
// recursively for files ending exactly in ".conf"; names beginning with "."
// are skipped, files or folders. The files are read in the order of their
// base names (10-in.conf before 20-out.conf wherever they sit), each one
// overriding the keys of those before it. Environment overrides come next
// and, when the environment is "macos", the managed preferences.
//
// Every call builds a new record; nothing of an earlier one is reused or
// changed. Besides its record a load has process-wide effects: the first
// load that names an environment fixes it for the pipeline core, and every
// load hands the event-field separator and prefix to the naming rules, which
// keep the first values and warn when a later load asks for others. Load is
// called by one task at a time (at start, then only under the reloader's
// lock).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/configuration.h"
#include "core/error.h"
#include "core/ini/ini.h"

namespace quorvand::configuration {

// The arguments of a load.
struct Options {
  // A configuration file or a directory of them; empty reads no file.
  std::string ConfFile{};
  // The prefix of environment overrides; empty applies none.
  std::string EnvOverride{};
  // Replaces [general] environment when not empty.
  std::string Environment{};
  // Log the notices about obsolete or suspicious settings and corrected
  // paths (the checks do not depend on it).
  bool PrintObsoleteNotices = false;
  // The macOS managed-preferences file; empty means the default path.
  std::string ManagedPreferences{};
};

// Loads, merges, fills and finalizes the configuration. Returns the new
// record, owned by the caller, or the first problem: a file-system error as
// it is, "parse <file>: ..." for a file that cannot be read or has an
// over-long line, "decode configuration: ..." for a value that does not
// convert, "configuration has no [general] section", or Finalize's error.
core::Result<std::shared_ptr<Configuration>> Load(const Options& opts);

// The configuration files under path: path itself when it is no directory,
// else every ".conf" file below it in walk order (entries sorted by name,
// hidden names skipped, links counted as files). Errors of the file system
// are returned as they are.
core::Result<std::vector<std::string>> findConfigurationFiles(const std::string& path);

// Parses the file at path and merges it over content. A file that cannot
// be opened gives its file-system error; one that cannot be read or parsed
// gives "parse <path>: ...".
core::Result<void> readConfFile(core::ini::Content& content, const std::string& path);

// The component levels of a record: the default (empty name) from the
// override word or [general] logLevel, then one entry per logLevel.<c> key
// with "." turned into "/". Exposed for tests; ApplyLogLevels uses it.
std::map<std::string, std::string> buildLogLevels(const Configuration& c, std::string_view override);

// The first environment name a load of this process settled ("" before).
std::string appliedEnvironment();

namespace detail {
// Forgets the applied environment (tests only).
void ResetAppliedEnvironmentForTest();
}  // namespace detail

}  // namespace quorvand::configuration
