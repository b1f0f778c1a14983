/*
 * Parses a flag set that defines no flags of its own, then gives the script runner the raw
 * standard input descriptor and returns its result unchanged.
 */
#include "cmd/scriptrunner/scriptrunner.h"

#include <unistd.h>

#include "internal/cliutil/flags.h"
#include "pipeline/input/script/runner.h"

namespace quorvand::cmd::scriptrunner {

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  if (auto r = fs.Parse(args); !r) return r;
  return pipeline::input::script::Runner(STDIN_FILENO);
}

}  // namespace quorvand::cmd::scriptrunner
