// The status the process exits with when its command returns no error: 0,
// unless the command named another (`monitor` after a stop cut short).
//
//   cliutil::SetExitStatus(daemon::kStopCutShortStatus);   // in the command
//   std::exit(cliutil::ExitStatus());                      // in main
//
// Safe from any thread.
#pragma once

namespace quorvand::internal::cliutil {

void SetExitStatus(int status);
int ExitStatus();

}  // namespace quorvand::internal::cliutil
