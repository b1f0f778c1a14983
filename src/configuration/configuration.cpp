/*
 * Holds the parts of Configuration that belong to no single section: its special members, the
 * environment lookup and the filling of empty Output keys, plus the comma-list splitter. Default
 * filling goes through two overloads, one for a single section and one for a named family, so each
 * member needs just one line whatever its kind.
 */
#include "configuration/configuration.h"

#include "configuration/util.h"

namespace quorvand::configuration {
namespace {

// A null pointer means the section is absent and is skipped; an Output already set is kept.
template <typename T>
void defaultOutput(const std::shared_ptr<T>& section, const std::string& output) {
  if (section && section->Output.empty()) section->Output = output;
}

// The family is const, but the records its pointers refer to are not, so Output can still be
// written.
template <typename T>
void defaultOutput(const SectionMap<T>& family, const std::string& output) {
  for (const auto& [name, section] : family) defaultOutput(section, output);
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound includes size() so that text after the last comma is handled, even when empty. For
  // "a," start goes 0, 2, 3: the pass at 2 sees an empty item and drops it, and 3 ends the loop
  // before substr could throw.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trimSpace(text.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

Configuration::Configuration() noexcept = default;
// Copies the pointers, not the records: both configurations then share their sections, and a
// change made through one shows in the other.
Configuration::Configuration(const Configuration&) = default;
Configuration::Configuration(Configuration&&) noexcept = default;
Configuration& Configuration::operator=(const Configuration&) = default;
Configuration& Configuration::operator=(Configuration&&) noexcept = default;
Configuration::~Configuration() = default;

// The view points into the General record, so it must not outlive that record or a change to its
// Environment.
std::string_view Configuration::environment() const {
  if (!General) return {};
  return General->Environment;
}

void Configuration::applyInputOutputDefaults() {
  if (!General) return;
  const std::string& output = General->DefaultOutput;
  defaultOutput(InputContainerFiles, output);
  defaultOutput(InputApplicationLogs, output);
  defaultOutput(InputFiles, output);
  defaultOutput(InputDocker, output);
  defaultOutput(InputDockerApi, output);
  defaultOutput(InputKubernetesEvents, output);
  defaultOutput(InputKubernetesWatch, output);
  defaultOutput(InputSystem, output);
  defaultOutput(InputMount, output);
  defaultOutput(InputDiskStats, output);
  defaultOutput(InputProc, output);
  defaultOutput(InputNetworkStats, output);
  defaultOutput(InputNetworkSocketTable, output);
  defaultOutput(InputSystemdUnits, output);
  defaultOutput(InputScripts, output);
  defaultOutput(InputPrometheus, output);
  defaultOutput(InputPrometheusAuto, output);
  defaultOutput(InputJournald, output);
  defaultOutput(InputQuorvandMetrics, output);
  defaultOutput(InputMacOSStats, output);
  defaultOutput(InputMacOSProcesses, output);
  defaultOutput(InputMacOSStatus, output);
  defaultOutput(InputMacOSEvents, output);
  defaultOutput(InputMacOSCrashReports, output);
  defaultOutput(InputMacOSConnections, output);
  defaultOutput(InputMacOSApps, output);
  defaultOutput(InputMacOSLogs, output);
  defaultOutput(InputMacOSLogCounts, output);
}

}  // namespace quorvand::configuration
