/*
 * Turns each configured diagnostics section into a running check and the record that closes it.
 * The section's name picks the check, the same settings then give the interval it is wrapped in,
 * and the wrapped check is started and handed over to its closer. A refusal at either step is
 * logged as a warning and the loop goes on to the next section.
 */
#include "environment/diagnostics.h"

#include <memory>

#include "core/log/logger.h"
#include "diagnostics/diagnostics.h"

namespace quorvand::environment {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// Owns the interval check, which therefore lives as long as some closer record refers to it.
class checkCloser final : public pipeline::Closer {
 public:
  explicit checkCloser(std::unique_ptr<diagnostics::IntervalCheck> check) : check_(std::move(check)) {}
  core::Result<void> Close() override { return check_->Close(); }

 private:
  std::unique_ptr<diagnostics::IntervalCheck> check_;
};

core::Result<std::unique_ptr<diagnostics::Check>> buildCheck(const std::string& name,
                                                             const diagnostics::Settings& settings) {
  if (name == "node-entropy") return diagnostics::NewEntropy(settings);
  // These two constructors return a check and not a Result, so they cannot refuse a missing path;
  // it is tested here instead. NewEntropy tests its own.
  if (name == "node-reboot-required" || name == "cpu-vulnerabilities") {
    auto path = settings.find("path");
    if (path == settings.end() || path->second.empty()) return core::Fail("path must be set");
    if (name == "node-reboot-required") return diagnostics::NewRebootRequired(path->second);
    return diagnostics::NewCPUVulnerabilities(path->second);
  }
  return core::Fail("unknown diagnostics check " + name);
}

}  // namespace

std::vector<ContextClosable> setupDiagnostics(const configuration::Configuration& conf) {
  std::vector<ContextClosable> closers;
  if (conf.Diagnostics.empty()) {
    logger().Debug().Printf("no diagnostics");
    return closers;
  }
  logger().Debug().Printf("setting up diagnostics");
  for (const auto& [name, section] : conf.Diagnostics) {
    static const diagnostics::Settings kNone;
    // A null section counts as one without settings, so it ends in a warning.
    const diagnostics::Settings& settings = section ? section->Settings : kNone;
    auto check = buildCheck(name, settings);
    // Holds a failure until the wrapper is built. If the check itself was refused, the warning
    // takes the check's error and not this one.
    core::Result<std::unique_ptr<diagnostics::IntervalCheck>> ic = core::Fail("");
    if (check) {
      logger().Debug().Printf("configuring {}", name);
      ic = diagnostics::NewIntervalCheck(std::move(*check), settings);
    }
    if (!check || !ic) {
      logger().Warn().Printf("could not setup diagnostics check {} - {}", name,
                             (!check ? check.error() : ic.error()).Message());
      continue;
    }
    (*ic)->Start();
    // The move empties ic, so it has to come after Start.
    closers.push_back(ContextClosable{100, "diagnostics::" + name, std::make_shared<checkCloser>(std::move(*ic))});
  }
  return closers;
}

}  // namespace quorvand::environment
