/*
 * Turns the [input.journald] section into one running pipeline and returns it as a closer for the
 * shutdown group. setupJournald chooses how journals are opened, picks a directory with that
 * factory, stacks the pipes, then hands the input its directory, start point and position stores
 * before building. The same factory goes to the first pick, the later repicks and the input, so
 * they all open journals the same way. A disabled section or no usable journal gives an empty
 * list, not an error; a failed build gives an error.
 */
#include "environment/journald.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log/logger.h"
#include "environment/pipes.h"
#include "pipeline/builder.h"
#include "pipeline/output/factory.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "pipeline/input/journald/child_reader.h"
#include "pipeline/input/journald/input.h"
#include "pipeline/input/journald/picker.h"
#include "pipeline/input/journald/stores.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/trim/trim.h"

namespace quorvand::environment {
namespace {

using namespace std::chrono_literals;
namespace journald = pipeline::input::journald;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

}  // namespace

// Lists the candidates for the warning text, the single path first; the names that key Paths are
// dropped.
std::vector<std::string> journaldPaths(const configuration::InputJournaldConfig& section) {
  std::vector<std::string> out;
  if (!section.Path.empty()) out.push_back(section.Path);
  for (const auto& [name, dir] : section.Paths) out.push_back(dir);
  return out;
}

core::Result<std::vector<ContextClosable>> setupJournald(const PipelineContext& ctx) {
  const auto& conf = *ctx.Configuration;
  if (!conf.InputJournald || conf.InputJournald->Disabled) return std::vector<ContextClosable>{};
  const configuration::InputJournaldConfig& section = *conf.InputJournald;

  // A field's value is cut at the line limit of the file inputs.
  const size_t maxField = conf.General && conf.General->FileInputLineMaxSize.Bytes() != 0
                              ? static_cast<size_t>(conf.General->FileInputLineMaxSize.Bytes())
                              : journald::JournalOptions::kDefaultMaxFieldBytes;
  journald::ReaderFactory factory;
  if (section.SpawnExternalProcess) {
    // maxField is captured by value because the factory is stored in the input and outlives this
    // call.
    factory = [maxField](const std::string& dir) {
      journald::ChildReaderOptions o;
      o.MaxFieldBytes = maxField;
      return journald::OpenJournalAsChildReader(dir, o);
    };
  } else {
    factory = [maxField](const std::string& dir) {
      journald::JournalOptions o;
      o.MaxFieldBytes = maxField;
      return journald::OpenJournal(dir, o);
    };
  }
  auto dir = journald::PickWorkingPath(section.Path, section.Paths, factory);
  if (!dir) {
    logger().Warn().Printf(
        "journald input: {} ({}): no host logs are read from a journal; on a host without journald, set disabled = "
        "false in [input.files::syslog] and disabled = true in [input.journald]",
        dir.error().Message(), fmt::join(journaldPaths(section), ", "));
    // Success with nothing to close, so a host without a journal does not fail the set-up.
    return std::vector<ContextClosable>{};
  }

  auto outputBuilder = ctx.OutputFactory ? ctx.OutputFactory->Get(section.Output) : nullptr;
  pipeline::PipelineBuilder b = pipeline::PipelineBuilder("journald").SetOutputBuilder(outputBuilder);
  // Trimming comes before the join, so line ends from the journal do not double the join's own
  // separator: "a\r\n" and "b\r\n" joined into one event give "a\nb".
  b = b.AddPipeBuilder(newProcessorBuilder(
      [] { return std::make_shared<pipeline::pipes::trim::pipe>(pipeline::pipes::trim::Side::kEnd, "\r\n"); }));
  b = addEventJoin(b, conf, section.EventPattern,
                   [](pipeline::pipes::join::Config& j) { j.Separator.assign(1, '\n'); });

  // Cloned because the base fields are shared with other pipelines; the file_path set below would
  // otherwise show up in their events too.
  auto fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  if (b.GetOutputName() == "syslog") fields->V.insert_or_assign("file_path", section.Path);

  pipeline::EventAnnotations annotations;
  annotations.Source = section.Source;
  annotations.Type = section.Type;
  annotations.Index = section.Index;
  annotations.Host = ctx.Annotations.Host;

  InputCommonOptions o = commonOptions("journald", section);
  b = addInputCommonPipes(b, ctx, o);

  // The start point: a duration back from now, whichever sign it was
  // written with.
  core::Duration back = section.TooOldEvents.value_or(section.StartFromRel);
  // The general limit applies only when the section yields zero. Either 3h or -3h then becomes now
  // minus 3h, and zero throughout leaves startFrom unset.
  if (back.count() == 0 && conf.General && conf.General->TooOldEvents) back = *conf.General->TooOldEvents;
  std::optional<core::WallTime> startFrom;
  if (back.count() > 0) back = -back;
  if (back.count() != 0) startFrom = core::RealClock().Now() + back;

  journald::InputOptions in;
  in.Path = *dir;
  in.Repick = journald::Repicker(section.Path, section.Paths, factory);
  in.Fields = fields;
  in.Polling = section.PollingInterval;
  in.StartFrom = startFrom;
  in.ReopenInterval = section.ReopenInterval;
  in.Factory = factory;
  in.MaxFieldBytes = maxField;
  in.WriterUID = 0;
  in.Annotations = annotations;
  in.AckWriteInterval = conf.General ? conf.General->FileInputAckWriteInterval : core::Duration{0};
  // Each store is attached only if its database exists; otherwise the option keeps its default.
  if (ctx.Settings) in.Store = journald::HostStoreOf(ctx.Settings);
  if (ctx.AckDB) in.AckDB = journald::ContainerStoreOf(ctx.AckDB);
  auto input = journald::NewInput(std::move(in));

  b = b.SetOutputBuilder(outputBuilder).SetInput(input);
  auto p = b.Build();
  if (!p) {
    logger().Debug().Printf("failed to create journald pipeline. {}", p.error().Message());
    return core::Fail(core::Error::Wrap("failed to construct journald pipeline. " + p.error().Message(), p.error()));
  }
  // Takes ownership of the built pipeline, which the returned closer then keeps alive.
  std::shared_ptr<pipeline::Closer> closer(std::move(*p));
  return std::vector<ContextClosable>{ContextClosable{100, "journald", closer}};
}

}  // namespace quorvand::environment
