// The macOS block of the verify report: its readers, which the report
// holds as replaceable operations (the Mac's own are left out of builds
// for other systems, where they fail with ErrUnsupported), and the
// formatters of its lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "environment/macos/macos.h"

namespace quorvand::configuration {
struct Configuration;
struct ManagedReport;
}  // namespace quorvand::configuration
namespace quorvand::pipeline::input::macos {
struct StatsOptions;
}
namespace quorvand::pipeline::input::system {
class Info;
}

namespace quorvand::cmd::verify {

// What the statistics input finds of the Mac's hardware.
struct hardwareReading {
  std::vector<std::string> clusters;
  int64_t channels = 0;
  std::map<std::string, int64_t> sensors;
  int64_t fans = 0;
  bool systemPower = false;
  int64_t gpuCores = 0;
  int64_t disks = 0;
  std::vector<std::string> interfaces;
};

// Whether sudo sends the commands it runs to the system log, and the
// Defaults text that says so.
struct sudoLogging {
  bool logged = false;
  std::string defaults;
};

struct macosReaders {
  std::function<core::Result<environment::macos::hostFactsReading>()> readHostFacts;
  // The host statistics' system information (SystemInfo of the provider).
  std::function<core::Result<std::shared_ptr<pipeline::input::system::Info>>()> systemInfo;
  // The hardware the statistics input finds with these options.
  std::function<core::Result<hardwareReading>(const pipeline::input::macos::StatsOptions&)> readHardware;
  std::function<core::Result<sudoLogging>(const core::Context&)> readSudoLogging;
  // The mode bits of the file a path names (links followed).
  std::function<core::Result<unsigned>(const std::string&)> fileMode;

  // The platform's readers.
  static macosReaders Platform();
};

std::string hardwareSummary(const hardwareReading& h);
std::vector<std::string> managedLines(const configuration::ManagedReport* report);
std::string logPacksSummary(const configuration::Configuration& conf);
// Reads `sudo -V` as root prints it: logged when the sudoers policy says it
// logs the commands it allows; otherwise the setting that turned it off.
// An error when the output holds no sudoers policy (not run as root).
core::Result<sudoLogging> parseSudoLogging(std::string_view output);

// parseSudoLogging over `sudo -V` run through the command runner.
core::Result<sudoLogging> readSudoLoggingWith(const core::Context& ctx,
                                              const std::function<core::Result<std::string>(
                                                  const core::Context&, const std::vector<std::string>&)>& run);

std::vector<std::string> sudoLoggingLines(bool logged, const std::string& defaults,
                                          const std::optional<core::Error>& err);

}  // namespace quorvand::cmd::verify
