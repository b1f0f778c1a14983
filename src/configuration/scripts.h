// Script input sections, [input.script::<name>].
//
// A script runs arbitrary code with the agent's rights, so its section is
// validated strictly: the executable and the directories must be absolute,
// clean paths; arguments and environment variables are numbered keys turned
// into ordered lists (ArgList, EnvList); the variables the runner sets itself
// are reserved; the output format decides which other keys may be used.
// InputScriptConfig::finalize applies every check and default and fills the
// two lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Regex;
using core::ini::Size;

// Variables with this prefix are set by the script runner itself.
inline constexpr std::string_view kScriptReservedEnvPrefix = "QUORVAND_SCRIPT_";

// [input.script::<name>]
struct InputScriptConfig {
  bool Disabled = false;
  std::string Command;
  std::map<std::string, std::string> Args;  // arg.<n>
  std::map<std::string, std::string> Env;   // env.<n>
  Duration Interval{};
  Duration StartDelay{};
  Duration Timeout{};
  std::string Format;
  Regex EventPattern;
  std::string User;
  std::string Root;
  std::string WorkingDirectory;
  Size MaxOutputSize;
  std::string Type;
  std::string Source;
  std::string Index;
  std::string Output;
  std::map<std::string, Regex> Whitelists;  // whitelist.<name>
  std::map<std::string, Regex> Blacklists;  // blacklist.<name>
  bool IncludeHelp = false;
  std::string IndexType;
  std::string MetricsIndex;
  std::string MetricsOutput;

  // Filled by finalize, not keys: the argument values in key order, and the
  // "NAME=value" entries in key order without duplicate names.
  std::vector<std::string> ArgList;
  std::vector<std::string> EnvList;

  // Checks and completes an enabled section named `name`; a disabled one is
  // left as it is. Returns the first problem, naming the section and key.
  core::Result<void> finalize(std::string_view name, bool printNotices);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputScriptConfig>& IniFields();
};

// One entry of a numbered family (arg.<n>, env.<n>).
struct numberedValue {
  uint32_t n = 0;
  std::string key;
  std::string value;
};

// The entries of a numbered family sorted by number (then key text), without
// those whose value is empty. Keys must be 32-bit unsigned decimal numbers
// and no two may be the same number (1 and 01). label names the section in
// messages, prefix the family ("arg", "env").
core::Result<std::vector<numberedValue>> numbered(std::string_view label,
                                                  const std::map<std::string, std::string>& family,
                                                  std::string_view prefix);

// Fails with "must be an absolute path" or "must be written without . or ..
// or repeated or trailing /, as <clean form>"; never changes the path.
core::Result<void> cleanAbsolute(std::string_view path);

// The lexically cleaned form of a path ("/usr/bin/../bin/" -> "/usr/bin").
std::string cleanPath(std::string_view path);

}  // namespace quorvand::configuration
