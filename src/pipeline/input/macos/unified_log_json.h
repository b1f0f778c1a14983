// The JSON forms of log packs and forwarded entries, as the log-reader child
// and the daemon exchange them: keys in their order, empty lists and zero
// values left out where the wire leaves them out; on reading, a missing key
// is zero, false or empty and keys the record does not define are ignored.
//
//   nlohmann::ordered_json j = pack;          // {"name":…,"subsystems":[…]}
//   auto back = j.get<LogPack>();             // throws nlohmann's errors on a wrong type
#pragma once

#include <nlohmann/json.hpp>

#include "pipeline/input/macos/unified_log.h"

namespace quorvand::pipeline::input::macos {

void to_json(nlohmann::ordered_json& j, const LogSelector& s);
void from_json(const nlohmann::ordered_json& j, LogSelector& s);
void from_json(const nlohmann::json& j, LogSelector& s);

// The compiled patterns are not on the wire.
void to_json(nlohmann::ordered_json& j, const LogPack& p);
void from_json(const nlohmann::ordered_json& j, LogPack& p);
void from_json(const nlohmann::json& j, LogPack& p);

void to_json(nlohmann::ordered_json& j, const logOut& e);
void from_json(const nlohmann::ordered_json& j, logOut& e);
void from_json(const nlohmann::json& j, logOut& e);

}  // namespace quorvand::pipeline::input::macos
