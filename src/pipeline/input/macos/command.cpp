#include "pipeline/input/macos/command.h"

#include <csignal>

#include "core/childproc/childproc.h"

namespace quorvand::pipeline::input::macos {
namespace {

using namespace std::chrono_literals;

// How long a killed program's output pipes may stay open (held by its own
// children) before the run gives up on them.
constexpr core::Duration kWaitAfterKill = 1s;

}  // namespace

core::Result<std::string> runCommand(const core::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0].front() != '/') {
    return core::Fail("macos: " + (args.empty() ? std::string() : args[0]) + " is not an absolute path");
  }
  core::childproc::Options o;
  o.Path = args[0];
  o.Args.assign(args.begin() + 1, args.end());
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
  o.StopSignal = SIGKILL;
  o.WaitDelay = kWaitAfterKill;
  return core::childproc::Output(ctx, std::move(o));
}

}  // namespace quorvand::pipeline::input::macos
