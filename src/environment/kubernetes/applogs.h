// The set-up of the application-log volume factory from [input.app_logs]
// (Environment::setupApplicationLogs runs it at its step of Configure).
//
//   auto f = kubernetes::newApplicationLogsFactory(ctx, client);
//   if (!f) return f.error();          // the factory's constructor error
//   if (*f) env.fileFactory(*f);        // null: the section is off
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "configuration/input_files.h"
#include "core/clock.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::environment::kubernetes {

// 3 with VerboseFields; else 1 when the output is "syslog"; else 0.
int appLogsVerbosity(const configuration::InputApplicationLogsConfig& section, std::string_view outputName);

// The whole seconds of MaxHoldAfterClose; -1 when unset.
int64_t appLogsHoldAfterClose(const std::optional<core::Duration>& maxHoldAfterClose);

// The factory, or null when the section is absent or disabled ("app logs
// disabled" at debug level). A constructor error is logged at debug level
// and returned unchanged.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> newApplicationLogsFactory(
    const SystemContext& ctx, std::shared_ptr<core::kubernetes::api::Client> client);

}  // namespace quorvand::environment::kubernetes
