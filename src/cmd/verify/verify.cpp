/*
 * Carries out the command from its arguments to the printed report. The flags are parsed first,
 * since the log level and the configuration's path and overrides come from them. A configuration
 * that does not load is logged and returned as an error before any check runs. Otherwise the log
 * levels and build environment are set, and verifyReport then runs the checks and prints to
 * stdout.
 */
#include "cmd/verify/verify.h"

#include <cstdio>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/load.h"
#include "core/log/logger.h"
#include "environment/instance.h"
#include "internal/cliutil/flags.h"
#include "internal/version/version.h"

namespace quorvand::cmd::verify {

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  auto common = internal::cliutil::RegisterCommon(fs);
  if (auto r = fs.Parse(args); !r) return r;

  // At once, so that the load below logs at this level.
  if (!common.LogLevel->empty()) core::log::SetLevel(*common.LogLevel);

  commandLogger().Info().Printf("Build date = {}, version = {}, commit = {}", internal::version::BuildDate,
                         internal::version::Version, internal::version::CommitString());
  commandLogger().Info().Printf("configuration path = {}", *common.ConfFile);
  commandLogger().Info().Printf("configuration override = {}", *common.EnvOverride);

  configuration::Options opts;
  opts.ConfFile = *common.ConfFile;
  opts.EnvOverride = *common.EnvOverride;
  opts.Environment = *common.Environment;
  opts.PrintObsoleteNotices = true;
  opts.ManagedPreferences = "";
  auto conf = configuration::Load(opts);
  if (!conf) {
    commandLogger().Error().Printf("failed to load configuration. {}", conf.error().Message());
    return core::Fail(conf.error());
  }
  (*conf)->ApplyLogLevels(*common.LogLevel);
  // Scripts that a check runs see what the daemon's scripts see.
  environment::ExportBuildEnv();

  // Moves the configuration out of conf, so anything that needs it, like ApplyLogLevels above, has
  // to come before this line.
  verifyReport report(std::move(*conf));
  report.run(stdout);
  return core::Ok();
}

}  // namespace quorvand::cmd::verify
