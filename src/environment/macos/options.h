// The options each macOS input is built with, computed from its section of
// the loaded configuration (defaults already applied when it was loaded),
// the annotations and base fields of the pipeline being built, the shared
// host-events hub and the settings store. They compute and return, nothing
// more:
//
//   auto o = StatsOptions(*conf.InputMacOSStats, baseFields, annotations);
//   auto in = pipeline::input::macos::NewStatsInput(o);
//
// StatsOptions and LogsOptions are also what the verify command computes to
// describe what the daemon would read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "core/ini/values.h"
#include "pipeline/annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/macos/apps_input.h"
#include "pipeline/input/macos/connections_input.h"
#include "pipeline/input/macos/crash_reports.h"
#include "pipeline/input/macos/events_input.h"
#include "pipeline/input/macos/log_feed.h"
#include "pipeline/input/macos/processes_input.h"
#include "pipeline/input/macos/stats_input.h"
#include "pipeline/input/macos/status_input.h"

namespace quorvand::environment::macos {

namespace mi = pipeline::input::macos;

// [input.macos_stats] as the statistics input takes it.
mi::StatsOptions StatsOptions(const configuration::InputMacOSStatsConfig& s,
                              const std::shared_ptr<pipeline::EventFields>& fields,
                              const pipeline::EventAnnotations& annotations);

// [input.macos_logs], its packs and [input.macos_log_counts] as the log
// inputs take them. The configuration must hold [input.macos_logs]; a pack
// whose selectors do not read is left without them (the load refused such
// a configuration already).
mi::LogsOptions LogsOptions(const configuration::Configuration& conf,
                            const std::shared_ptr<pipeline::EventFields>& fields,
                            const std::shared_ptr<mi::State>& state, const pipeline::EventAnnotations& annotations);

mi::StatusOptions statusOptions(const configuration::InputMacOSStatusConfig& s,
                                const std::shared_ptr<pipeline::EventFields>& fields,
                                const std::shared_ptr<mi::HostEvents>& hub, const std::shared_ptr<mi::State>& state,
                                const pipeline::EventAnnotations& annotations);

mi::ProcessesOptions processesOptions(const configuration::InputMacOSProcessesConfig& s,
                                      const std::shared_ptr<pipeline::EventFields>& fields,
                                      const std::shared_ptr<mi::HostEvents>& hub,
                                      const pipeline::EventAnnotations& annotations);

mi::EventsOptions eventsOptions(const configuration::InputMacOSEventsConfig& s,
                                const std::shared_ptr<pipeline::EventFields>& fields,
                                const std::shared_ptr<mi::HostEvents>& hub, const std::shared_ptr<mi::State>& state,
                                const pipeline::EventAnnotations& annotations);

mi::CrashReportsOptions crashReportsOptions(const configuration::InputMacOSCrashReportsConfig& s,
                                            const std::shared_ptr<pipeline::EventFields>& fields,
                                            const std::shared_ptr<mi::State>& state,
                                            const pipeline::EventAnnotations& annotations);

mi::ConnectionsOptions connectionsOptions(const configuration::InputMacOSConnectionsConfig& s,
                                          const std::shared_ptr<pipeline::EventFields>& fields,
                                          const pipeline::EventAnnotations& annotations);

mi::AppsOptions appsOptions(const configuration::InputMacOSAppsConfig& s,
                            const std::shared_ptr<pipeline::EventFields>& fields,
                            const pipeline::EventAnnotations& annotations);

// The source texts of the configured patterns in ascending order of keys;
// absent and empty patterns add nothing.
std::vector<std::string> logPatterns(const std::map<std::string, core::ini::Regex>& patterns);

// The configured selectors as the reader takes them, in the same order.
std::vector<mi::LogSelector> logSelectors(const std::vector<configuration::LogSelector>& selectors);

}  // namespace quorvand::environment::macos
