/*
 * Parses a flag set that defines no flags of its own, then passes the process's three standard
 * streams to the log reader and returns its result.
 */
#include "cmd/logreader/logreader.h"

#include "internal/cliutil/flags.h"
#include "pipeline/input/macos/log_reader.h"

namespace quorvand::cmd::logreader {

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  if (auto r = fs.Parse(args); !r) return r;
  return pipeline::input::macos::RunLogReader(stdin, stdout, stderr);
}

}  // namespace quorvand::cmd::logreader
