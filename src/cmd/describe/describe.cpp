#include "cmd/describe/describe.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "configuration/configuration.h"
#include "configuration/load.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "internal/cliutil/flags.h"

namespace quorvand::cmd::describe {
namespace {

// The environments describe reads, as its messages name them.
constexpr std::string_view kServes = "describe serves docker, kubernetes and openshift";

}  // namespace

core::Result<std::string> describeCmd::run() const {
  // The flag alone decides: an environment named only in the configuration
  // files does not count, so that a describe never reads a cluster or an
  // engine the operator did not name.
  if (envType == "docker") return docker();
  if (envType == "kubernetes" || envType == "openshift") return kubernetes();
  if (envType.empty()) return core::Fail(fmt::format("no environment: {}; name one with -environment", kServes));
  return core::Fail(fmt::format("unknown environment {}: {}", core::text::Quote(envType), kServes));
}

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  auto common = internal::cliutil::RegisterCommon(fs);
  std::string* ns = fs.String("namespace", "", "name of the namespace");
  std::string* pod = fs.String("pod", "", "name of the pod");
  std::string* container = fs.String("container", "", "name of the container");
  if (auto r = fs.Parse(args); !r) return r;

  if (!common.LogLevel->empty()) core::log::SetLevels({{"", *common.LogLevel}});

  const std::string& env = *common.Environment;
  // The command table writes "quorvand describe: " in front of these.
  if (env == "docker" && container->empty()) return core::Fail("-container is required for docker");
  if ((env == "kubernetes" || env == "openshift") && (ns->empty() || pod->empty()))
    return core::Fail("-namespace and -pod are required for kubernetes/openshift");

  configuration::Options opts;
  opts.ConfFile = *common.ConfFile;
  opts.EnvOverride = *common.EnvOverride;
  opts.Environment = env;
  opts.PrintObsoleteNotices = true;
  opts.ManagedPreferences = "";
  auto conf = configuration::Load(opts);
  if (!conf) return core::Fail(core::Error::WrapPrefix("failed to load configuration. ", conf.error()));
  (*conf)->ApplyLogLevels(*common.LogLevel);

  describeCmd cmd{.conf = std::move(*conf),
                  .envType = env,
                  .namespace_ = *ns,
                  .podName = *pod,
                  .containerName = *container};
  auto text = cmd.run();
  if (!text) return core::Fail(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return core::Ok();
}

}  // namespace quorvand::cmd::describe
