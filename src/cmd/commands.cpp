/*
 * Maps the first command-line argument to a row of a static table, runs that row's function and
 * turns its result into the process exit status. Help and look-up read the same table, so a new
 * row is at once listed and callable. A failed command leaves through the error logger with status
 * 1, while a successful one ends with the status held by cliutil.
 */
#include "cmd/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cmd/describe/describe.h"
#include "cmd/diag/diag.h"
#include "cmd/journaldreader/journaldreader.h"
#include "cmd/logreader/logreader.h"
#include "cmd/monitor/monitor.h"
#include "cmd/scriptrunner/scriptrunner.h"
#include "cmd/verify/verify.h"
#include "core/log/logger.h"
#include "internal/cliutil/exit_status.h"
#include "internal/version/version.h"

namespace quorvand::cmd {
namespace {

core::Result<void> showHelp(const std::vector<std::string>&) {
  ShowHelp();
  return core::Ok();
}

core::Result<void> showVersion(const std::vector<std::string>&) {
  std::printf("%s\n", std::string(internal::version::Version).c_str());
  return core::Ok();
}

// Built on first use and never changed afterwards, so the span and the pointers handed out from it
// stay valid until exit.
const std::vector<Command>& table() {
  static const std::vector<Command> rows = {
      {monitor::kName, monitor::kDescription, monitor::Run},
      {verify::kName, verify::kDescription, verify::Run},
      {diag::kName, diag::kDescription, diag::Run},
      {describe::kName, describe::kDescription, describe::Run},
      {journaldreader::kName, journaldreader::kDescription, journaldreader::Run},
      {logreader::kName, logreader::kDescription, logreader::Run},
      {scriptrunner::kName, scriptrunner::kDescription, scriptrunner::Run},
      {"version", "Print the release version", showVersion},
      {"help", "Show this help", showHelp},
  };
  return rows;
}

// Text of whitespace alone gives an empty string. For " \tbad flag\n" the first kept index is 2
// and the last 9, so 8 characters are copied.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::span<const Command> Commands() { return table(); }

const Command* Find(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

void ShowHelp() {
  size_t width = 0;
  // Names are padded to the longest one so that descriptions line up: with a longest name of 12,
  // "help" gets 8 spaces before the fixed gap of three.
  for (const auto& c : table()) width = std::max(width, c.name.size());
  std::string out = "Usage: quorvand <command> [flags]\n\nCommands:\n";
  for (const auto& c : table()) {
    out += "  " + c.name + std::string(width - c.name.size(), ' ') + "   " + c.desc + "\n";
  }
  out += "\nRun 'quorvand <command> -h' to see flags for that command.\n";
  std::fputs(out.c_str(), stderr);
}

void ExitOnError(const std::string& name, const core::Error& err) {
  auto& root = core::log::ForName("");
  std::string msg = trimSpace(err.Message());
  if (root.ErrorEnabled()) {
    root.Error().Printf("quorvand {}: {}", name, msg);
  } else {
    root.Fatal().Printf("quorvand {}: {}", name, msg);
  }
  std::fflush(stdout);
  std::exit(1);
}

void Main(int argc, char** argv) {
  if (argc < 2) {
    ShowHelp();
    std::exit(1);
  }
  const Command* c = Find(argv[1]);
  if (!c) {
    std::fprintf(stderr, "unknown command: %s\n\n", argv[1]);
    ShowHelp();
    std::exit(1);
  }
  // Skips the program and command names; with argc 2 the range is empty and the command gets no
  // arguments.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (auto r = c->run(args); !r) ExitOnError(c->name, r.error());
  std::fflush(stdout);
  // Returning success does not by itself mean status 0, as the value comes from cliutil.
  std::exit(internal::cliutil::ExitStatus());
}

}  // namespace quorvand::cmd
