/*
 * Builds one pipeline per enabled script section and returns their closers. setupScripts works out
 * the host root once, then for each section has scriptOptions gather the input's settings, creates
 * the input and chooses the output side by format: prometheus output goes through the metrics
 * route, other formats to the plain output with the text pipes. The first error closes the
 * pipelines built so far, so the caller gets closers for all enabled sections or for none.
 */
#include "environment/scripts.h"

#include <fmt/format.h>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "core/regexpx/regexpx.h"
#include "environment/pipes.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/input/script/input.h"
#include "pipeline/input/system/info.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/pipes/join/join.h"

namespace quorvand::environment {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// Merges the named expressions of one filter into a single one. Entries without an expression are
// left out, and a compile error is returned for the caller to prefix with the section's name.
core::Result<core::regexpx::Regexp> compileAll(const std::map<std::string, core::ini::Regex>& exprs) {
  std::map<std::string, core::regexpx::Regexp> all;
  for (const auto& [name, re] : exprs) {
    if (re) all.emplace(name, core::regexpx::Regexp(re));
  }
  return core::regexpx::CompileMultiCoreRegexp(all);
}

}  // namespace

// The system section's proc path wins over the proc section's, and /proc is the fallback. A system
// section with an empty path does not stop the search; the proc section is still consulted.
std::string scriptsHostRoot(const configuration::Configuration& conf) {
  std::string proc = "/proc";
  if (conf.InputSystem && !conf.InputSystem->PathProc.empty()) {
    proc = conf.InputSystem->PathProc;
  } else if (conf.InputProc && !conf.InputProc->PathProc.empty()) {
    proc = conf.InputProc->PathProc;
  }
  return pipeline::input::system::HostRoot(proc);
}

pipeline::PipelineBuilder scriptTextPipes(pipeline::PipelineBuilder b, const std::string& name,
                                          const configuration::InputScriptConfig& section,
                                          const PipelineContext& ctx) {
  if (ctx.Configuration) {
    // The join is added ahead of the other event pipes. Its separator is set to a single newline,
    // so lines joined into one event keep their line breaks.
    b = addEventJoin(b, *ctx.Configuration, section.EventPattern,
                     [](pipeline::pipes::join::Config& j) { j.Separator.assign(1, '\n'); },
                     fmt::format("script {}: failed to construct the pipe joining its lines", name));
  }
  return AddEventPipes(ctx, std::move(b));
}

// Only a filter that does not compile makes this fail; the other settings are copied over without
// a check here.
core::Result<pipeline::input::script::Options> scriptOptions(const std::string& name,
                                                            const configuration::InputScriptConfig& section,
                                                            const PipelineContext& ctx, const std::string& hostRoot) {
  const configuration::GeneralConfig* general = ctx.Configuration ? ctx.Configuration->General.get() : nullptr;
  // Works on a clone, because the host fields merged in below would otherwise end up in the base
  // fields shared with other inputs.
  auto fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  if (ctx.HostBaseFields) {
    // On an equal key the host field replaces the base field.
    for (const auto& [k, v] : ctx.HostBaseFields->V) fields->V.insert_or_assign(k, v);
  }
  auto white = compileAll(section.Whitelists);
  if (!white) {
    // For a section named backup the message begins "[input.script::backup] whitelist: ".
    return core::Fail(core::Error::WrapPrefix(fmt::format("[input.script::{}] whitelist: ", name), white.error()));
  }
  auto black = compileAll(section.Blacklists);
  if (!black) {
    return core::Fail(core::Error::WrapPrefix(fmt::format("[input.script::{}] blacklist: ", name), black.error()));
  }

  pipeline::input::script::Options o;
  o.Name = name;
  o.Command = section.Command;
  o.Args = section.ArgList;
  o.Env = section.EnvList;
  o.Interval = section.Interval;
  o.StartDelay = section.StartDelay;
  o.Timeout = section.Timeout;
  o.Format = section.Format;
  o.User = section.User;
  o.Root = section.Root;
  o.WorkingDirectory = section.WorkingDirectory;
  o.MaxOutputSize = static_cast<int64_t>(section.MaxOutputSize.Bytes());
  o.Environment = general ? general->Environment : std::string();
  o.Version = ctx.Version;
  o.HostRoot = hostRoot;
  o.Annotations.Source = section.Source;
  o.Annotations.Type = section.Type;
  o.Annotations.Index = section.Index;
  // The host comes from the context, unlike source, type and index, which come from the section.
  o.Annotations.Host = ctx.Annotations.Host;
  o.Fields = fields;
  o.Whitelist = *white;
  o.Blacklist = *black;
  o.IncludeHelp = section.IncludeHelp;
  // Filled in for each format, though setupScripts passes it to the output only for prometheus.
  o.Routing = prometheusRouting(general, section.IndexType, section.MetricsIndex, section.MetricsOutput);
  return o;
}

core::Result<std::vector<ContextClosable>> setupScripts(const PipelineContext& ctx) {
  std::vector<ContextClosable> closers;
  // No configuration is a success with nothing to close, not an error.
  if (!ctx.Configuration) return closers;
  const configuration::Configuration& conf = *ctx.Configuration;
  // An error leaves nothing running outside the shutdown group: what was
  // built for earlier sections is closed before the error is returned.
  auto failWith = [&](core::Error err) -> core::Result<std::vector<ContextClosable>> {
    // Close results are dropped so that the remaining pipelines are still closed and the caller
    // sees the error that stopped the set-up.
    for (auto& c : closers) (void)c.Closer->Close();
    return core::Fail(std::move(err));
  };
  const std::string hostRoot = scriptsHostRoot(conf);

  for (const auto& [name, sectionPtr] : conf.InputScripts) {
    if (!sectionPtr || sectionPtr->Disabled) continue;
    const configuration::InputScriptConfig& section = *sectionPtr;

    auto o = scriptOptions(name, section, ctx, hostRoot);
    if (!o) return failWith(o.error());
    auto input = pipeline::input::script::NewInput(*o);
    if (!input) return failWith(input.error());

    pipeline::PipelineBuilder b("script-" + name);
    if (section.Format == "prometheus") {
      // Takes the routing from the options, so input and output work with the same one.
      b = b.SetOutputBuilder(pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, section.Output, o->Routing));
    } else {
      // The factory is tested because Get is called on it right here.
      b = b.SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(section.Output) : nullptr);
      b = scriptTextPipes(std::move(b), name, section, ctx);
    }
    auto built = b.SetInput(*input).Build();
    if (!built) {
      logger().Debug().Printf("failed to create the script-{} pipeline. {}", name, built.error().Message());
      return failWith(built.error());
    }
    std::shared_ptr<pipeline::Closer> closer(std::move(*built));
    // Must happen before the next section is tried, since failWith closes only what is in this
    // list. If the third script fails, the first two are closed through it.
    closers.push_back(ContextClosable{100, "script-" + name, closer});
  }
  return closers;
}

}  // namespace quorvand::environment
