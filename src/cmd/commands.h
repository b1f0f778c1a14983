// The command table of the quorvand executable and the process entry that
// dispatches it. The table is fixed at start; its order is the order of the
// help listing and of the look-up.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd {

struct Command {
  std::string name;
  std::string desc;
  std::function<core::Result<void>(const std::vector<std::string>& args)> run;
};

// The rows of the table, in order.
std::span<const Command> Commands();

// The table row named exactly `name`, or nullptr.
const Command* Find(std::string_view name);

// Writes the help to standard error.
void ShowHelp();

// Logs "quorvand <name>: <message>" (trimmed) at ERROR, or at FATAL when ERROR
// is disabled for the root logger, and ends the process with status 1.
[[noreturn]] void ExitOnError(const std::string& name, const core::Error& err);

// Runs the command named by argv[1] with the remaining arguments and ends the
// process with its exit status; never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace quorvand::cmd
