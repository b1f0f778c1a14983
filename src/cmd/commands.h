// The command table of the quorvand executable and the process entry that
// dispatches it.
#pragma once

namespace quorvand::cmd {

// Runs the command named by argv[1] with the remaining arguments and ends the
// process with its exit status; never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace quorvand::cmd
