// macOS managed preferences: settings pushed by a device-management service.
//
// On a Mac the agent can be steered through a property list that the
// management service installs for the preference domain
// com.brindlecove.quorvand. When the environment is "macos", every load
// reads it after the configuration files and the environment overrides, so
// a managed key wins over anything the operator wrote. A fixed table
// (managedKeys) turns each known preference key into INI keys of the merged
// section map; unknown keys and values of the wrong kind are recorded and
// skipped, and a file that cannot be read or is not a dictionary applies
// nothing at all. The outcome is a ManagedReport that travels with the
// loaded Configuration: the daemon logs its Problems() after each load and
// the verify command prints the whole report.
//
//   ManagedReport r = applyManagedPreferences(content, kDefaultManagedPreferencesPath);
//   for (const auto& line : r.Problems()) logger.Warn().Printf("{}", line);
//
// A report is a plain value; it is read-only once the load returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ini/ini.h"

namespace quorvand::configuration {

// Where the management service installs the agent's preferences.
inline constexpr std::string_view kDefaultManagedPreferencesPath =
    "/Library/Managed Preferences/com.brindlecove.quorvand.plist";

// One preference key that was applied, and what it set in INI terms
// ("[output.splunk] token").
struct ManagedSetting {
  std::string Key;
  std::string Sets;
  bool operator==(const ManagedSetting&) const = default;
};

// What one reading of the managed-preferences file did.
struct ManagedReport {
  // The file that was looked at.
  std::string Path;
  // The file exists (also when it could not be read or parsed).
  bool Present = false;
  // Why nothing of the file applies; the section map was not changed.
  std::optional<core::Error> Err;
  // The keys applied, in the order they were applied.
  std::vector<ManagedSetting> Applied;
  // Detailed lines about values that were not applied (verify report).
  std::vector<std::string> Skipped;
  // Preference keys the table does not know, sorted.
  std::vector<std::string> Unknown;

  // The lines the daemon warns about: "<error>; nothing of it applies" when
  // the file applies nothing, else "skipped <problem>" per short problem.
  std::vector<std::string> Problems() const;

  // Short problem lines behind Problems(); filled by the table's rows.
  std::vector<std::string> skipped;
};

// Reads the property list at path and applies its known keys to content.
// A missing file gives a report with Present false and changes nothing;
// any other failure is recorded in Err and changes nothing. Never fails.
ManagedReport applyManagedPreferences(core::ini::Content& content, const std::string& path);

// Problems of a report that may be null: none for null.
std::vector<std::string> managedProblems(const ManagedReport* report);

// Stores value under section/key, both lower-cased, creating the section.
void set(core::ini::Content& content, std::string_view section, std::string_view key, std::string value);
// Removes exactly section/key (lower-cased) when the section exists.
void unset(core::ini::Content& content, std::string_view section, std::string_view key);
// ackURL with the scheme, user information and host (with port) of url,
// keeping its own path, query and fragment, when both are URLs with a host;
// otherwise ackURL unchanged.
std::string sameHost(std::string_view ackURL, std::string_view url);

}  // namespace quorvand::configuration
