// Configuration overrides from environment variables.
//
// Deployments that cannot edit the configuration files override single keys
// through the environment. With the prefix "PFX_", two forms are read:
//
//   PFX_GENERAL__LOGLEVEL=debug                  name form: [general] loglevel = debug
//   PFX_1=output.splunk::second__url=a=b         value form: [output.splunk::second] url = a=b
//
// The section and the key are split at the first "__" and lower-cased (the
// key may itself contain "__"; an empty section is the default section). The
// value is taken exactly as written: not trimmed, may be empty, may hold "=".
// Entries are applied in the order the process received them, so a later
// entry for the same key wins. Malformed entries are logged at WARN through
// the "core/ini" logger and skipped; nothing is returned.
//
// Call it on the merged Content of all files, before unmarshalling. Not safe
// to call while another thread modifies the environment or the Content.
#pragma once

#include <span>
#include <string_view>

#include "core/ini/ini.h"

namespace quorvand::core::ini {

// Applies every entry of the process environment that begins with `prefix`
// (case-sensitive) to `content`.
void OverrideEnv(std::string_view prefix, Content& content);

// The same over an explicit list of "NAME=VALUE" entries, in order.
void OverrideEnvEntries(std::string_view prefix, std::span<const std::string_view> entries, Content& content);

}  // namespace quorvand::core::ini
