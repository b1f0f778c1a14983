/*
 * Plans and builds the reading of a container's own log. Plan finds the log driver, turns away
 * what cannot be read and returns at most one unit. The unit's Build checks the folder again,
 * makes one pipeline per output through configureForOutput and builderForOutput, and joins them
 * into one handler. driverOf is asked anew at each of these steps and decides between the journal,
 * Podman's file and Docker's JSON file, so all steps rest on its answer. Units point back to the
 * factory, which therefore has to outlive them; the warning limiter and the gauge are shared by
 * all its containers.
 */
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs.h"

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "core/log/logger.h"
#include "core/slashpath.h"
#include "core/text/text.h"
#include "pipeline/definition.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/file/rotated/config.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/journald/input.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/input/journald/stores.h"
#include "pipeline/output/elasticsearch/ecs.h"
#include "pipeline/output/factory.h"
#include "pipeline/output_name.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/podman_log.h"
#include "pipeline/pipes/crio_parser/crio_parser.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/reserved.h"
#include "pipeline/template.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/read_on.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {

namespace pw = ::quorvand::pipeline::watcher;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

constexpr std::string_view kJournald = "journald";
constexpr std::string_view kJSONFile = "json-file";

// Podman has no rotated generations of a log file: it writes the named file
// anew when rotating. A pattern that only the live file matches, which the
// input never takes for a generation.
core::regexpx::Regexp onlyItself(const std::string& path) {
  // The path is quoted because its dots would otherwise match any character: unquoted, "ctr.log"
  // would also match "ctr-log". The anchors rule out longer names such as "ctr.log.1".
  return core::regexpx::Compile("^" + RE2::QuoteMeta(path) + "$").value();
}

// substr cuts the count to what is there, so a string shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Each empty field of a taken from b.
EventAnnotations fillEmpty(EventAnnotations a, const EventAnnotations& b) {
  if (a.Source.empty()) a.Source = b.Source;
  if (a.Type.empty()) a.Type = b.Type;
  if (a.Index.empty()) a.Index = b.Index;
  if (a.Host.empty()) a.Host = b.Host;
  if (a.Output.empty()) a.Output = b.Output;
  return a;
}

// Stands in for a container without configuration. It is static, so references to it stay valid
// for as long as the program runs.
const Definition& emptyDefinition() {
  static const Definition d;
  return d;
}

}  // namespace

// Reading starts a minute before the container was created: for 10:00:30 it starts at 09:59:30. A
// zero time means the creation is unknown and gives no start at all, rather than a moment before
// the zero time.
std::optional<core::WallTime> journalStart(client::Time t) {
  if (t == client::kZeroTime) return std::nullopt;
  return std::chrono::time_point_cast<core::WallTime::duration>(t - std::chrono::seconds(60));
}

// Removes from the event's own fields those whose names are in own_. An event's own field is found
// before a base field of the same name, so a leftover would hide the base value. own_ must be
// sorted, as newOwnFieldsPipe leaves it, because it is searched by halving.
void ownFieldsPipe::Process(const Context&, Event& event) {
  if (!event.EventFields || own_.empty()) return;
  // Names are put through FieldKey here as in newOwnFieldsPipe; comparing the raw name would miss
  // spellings that share a key.
  auto owned = [&](const std::string& name) {
    return std::binary_search(own_.begin(), own_.end(), pipeline::FieldKey(name));
  };
  // Looks before changing anything, so events without such a field, the usual case, are not
  // copied.
  bool any = false;
  for (const auto& [name, value] : event.EventFields->V) {
    if (owned(name)) {
      any = true;
      break;
    }
  }
  if (!any) return;
  // Own fields may be shared between events: change a copy.
  if (event.EventFields.use_count() > 1) event.EventFields = event.EventFields->Clone();
  event.EventFields->V.erase_if([&](const std::string& name, const FieldValue&) { return owned(name); });
}

std::shared_ptr<Pipe> newSourcePipe(const EventAnnotations& stdOut, const EventAnnotations& stdErr) {
  auto p = std::make_shared<stages::SourcePipe>();
  p->Field = std::string(stages::kStreamField);
  p->StdOutAnnotations = stdOut;
  p->StdErrAnnotations = stdErr;
  return p;
}

// Stores the field names as sorted keys. They are taken at the time of the call; fields added to
// the set later are not covered.
std::shared_ptr<ownFieldsPipe> newOwnFieldsPipe(const EventFields& fields) {
  std::vector<std::string> keys;
  keys.reserve(fields.V.size());
  for (const auto& [name, value] : fields.V) keys.push_back(pipeline::FieldKey(name));
  std::sort(keys.begin(), keys.end());
  // Different names can have the same key. unique drops only neighbours, so it relies on the sort
  // above.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return std::make_shared<ownFieldsPipe>(std::move(keys));
}

// The journal is opened and read through the two function members, which builderForOutput calls,
// so they can be replaced without touching the rest.
factory::factory(Config c, core::Clock& clock)
    : openJournal([](const std::string& dir) { return journald::OpenJournal(dir); }),
      newJournalInput([](journald::InputOptions o) { return journald::NewInput(std::move(o)); }),
      c_(std::move(c)),
      warned_(pw::NewLogLimiter(pw::LogLimiter::kPeriod, pw::LogLimiter::kCapacity, clock)),
      mRate_(core::metrics::GetGauge(
          "docker_handlers(name=container_logs)",
          "Number of currently active container-logs watcher handlers across all Docker containers; each Docker "
          "container whose stdout/stderr logs are being tailed contributes one to this gauge.")) {
  // Works on a copy, so later changes to the caller's set do not reach the factory. A missing set
  // becomes an empty one, which lets builderForOutput clone it without a null check.
  c_.Fields = c_.Fields ? c_.Fields->Clone() : std::make_shared<EventFields>();
}

core::Result<std::shared_ptr<pw::Factory>> NewFactory(Config c, const std::vector<stages::Option>& options,
                                                      core::Clock& clock) {
  // Options change the stages inside the configuration, so they must run before it is moved into
  // the factory.
  for (const auto& o : options)
    if (o) o(c.Stages);
  return std::shared_ptr<pw::Factory>(std::make_shared<factory>(std::move(c), clock));
}

// Gives the folder whose absence means the log is gone. For a Podman file it is the parent of the
// log, so "/s/abc/ctr.log" gives "/s/abc"; otherwise it is the ID below the root, so "/r" and
// "abc" give "/r/abc". It means nothing for the journal, and callers skip it then.
std::string factory::folderOf(const client::ContainerInfo& c) const {
  if (driverOf(c) == kPodmanFileDriver)
    return core::SlashClean(std::filesystem::path(c.LogPath).parent_path().string());
  return core::SlashJoin({c_.Root, c.ID});
}

std::string factory::driverOf(const client::ContainerInfo& c) const {
  if (c.Podman || c.RootlessUID > 0) {
    // Podman's compatible API calls both of its file drivers "json-file"
    // and writes CRI lines with either; an empty driver is the engine's own
    // (known for the primary engine only).
    std::string d = c.LogDriver;
    // The configured driver describes the primary engine, so it does not fill in for a rootless
    // container. There the name stays empty, and Plan refuses it with a warning.
    if (d.empty() && c.RootlessUID <= 0) d = c_.LoggingDriver;
    if (d == kJSONFile || d == kPodmanFileDriver) return std::string(kPodmanFileDriver);
    return d;
  }
  // For Docker only these two names are taken from the container. Any other, the empty one
  // included, gives way to the configured driver.
  if (c.LogDriver == kJournald) return std::string(kJournald);
  if (c.LogDriver == kJSONFile) return std::string(kJSONFile);
  return c_.LoggingDriver;
}

core::Result<std::string> factory::rootlessStorage(int uid) const {
  return c_.RootlessStorage ? c_.RootlessStorage(uid) : DefaultRootlessStorage(uid);
}

// Fails both when the user's storage cannot be found and when the log does not pass the check
// against it, so callers need to look at one result only.
core::Result<void> factory::rootlessLogAllowed(const client::ContainerInfo& c) const {
  auto storage = rootlessStorage(c.RootlessUID);
  if (!storage) return std::unexpected(storage.error());
  return CheckRootlessLog(c.LogPath, *storage, c.RootlessUID);
}

core::Result<std::vector<pw::Unit>> factory::Plan(std::shared_ptr<const pw::Object> object) {
  auto info = std::dynamic_pointer_cast<const client::ContainerInfo>(object);
  if (!info) return core::Fail("invalid type");
  const client::ContainerInfo& r = *info;
  auto def = r.GetConfiguration();
  const Definition& d = def ? *def : emptyDefinition();
  // Disabled has to be set and true; an unset value leaves the container enabled.
  if (d.Logs.Disabled && *d.Logs.Disabled) {
    logger().Debug().Printf("disabled for {}", r.ID);
    return std::vector<pw::Unit>{};
  }
  const std::string driver = driverOf(r);
  if (r.RootlessUID > 0 && driver != kJournald && driver != kPodmanFileDriver) {
    // The warnings in this method share the container's key, so a container that has been warned
    // about for one reason stays quiet about another until the limiter's period is over.
    if (warned_->Allow(r.Key()))
      logger().Warn().Printf(
          "container {} of rootless podman (uid {}) logs with \"{}\", quorvand reads the logs of rootless containers "
          "from the journal or from their k8s-file or json-file log only",
          r.ID, r.RootlessUID, r.LogDriver);
    return std::vector<pw::Unit>{};
  }
  if (r.NotStartedYet()) return std::vector<pw::Unit>{};
  if (driver == kPodmanFileDriver) {
    // folderOf takes the parent of this path, so an empty or relative one is turned away before it
    // is used.
    if (r.LogPath.empty() || r.LogPath[0] != '/') {
      logger().Debug().Printf("container {} logs with \"{}\" and names no log file", r.ID, r.LogDriver);
      return std::vector<pw::Unit>{};
    }
    if (r.RootlessUID > 0) {
      // A user's engine names whatever it likes: only a file of the user's
      // own is read.
      if (auto ok = rootlessLogAllowed(r); !ok) {
        // A log file that is not there is an ordinary state and is told at debug level only; other
        // refusals are warned about.
        if (core::Is(ok.error(), ErrNoLogFile))
          logger().Debug().Printf("no log file to read for container {}: {}", r.ID, ok.error().Message());
        else if (warned_->Allow(r.Key()))
          logger().Warn().Printf(
              "container {} of rootless podman (uid {}) logs to {}, which quorvand does not read: {}", r.ID,
              r.RootlessUID, r.LogPath, ok.error().Message());
        return std::vector<pw::Unit>{};
      }
    }
  } else if (r.Podman && driver != kJournald) {
    // "none", "passthrough" and the like leave nothing to read.
    logger().Debug().Printf("container {} logs with \"{}\", which leaves no log to read", r.ID, r.LogDriver);
    return std::vector<pw::Unit>{};
  }
  // The engine's container ID names the container's folder below the
  // engine's root: an ID such as "../other" would read another folder.
  if (driver != kJournald && driver != kPodmanFileDriver && !core::PlainPathElement(r.ID)) {
    if (warned_->Allow(r.Key()))
      logger().Warn().Printf(
          "container {}: the engine gave an ID that is not one plain path element (it is empty, \".\" or \"..\", "
          "or holds \"/\" or NUL); refused: its logs are not read",
          core::text::QuoteRunes(r.ID, 128));
    return std::vector<pw::Unit>{};
  }

  pw::Fingerprint fp = pw::NewFingerprint();
  r.WriteFingerprint(fp);

  const bool journal = driver == kJournald;
  const std::string folder = journal ? std::string() : folderOf(r);
  pw::Unit u;
  u.Key = "container";
  u.Fingerprint = fp.Sum();
  if (journal) {
    // The prefix keeps a journal source from being mistaken for a folder. GoneWhenAbsent stays
    // empty, since no folder tells when a journal's entries are gone.
    u.Source = "journald:" + r.Key();
  } else {
    u.Source = folder;
    u.GoneWhenAbsent = folder;
  }
  if (r.RemovedNotSeenStarted() && !u.GoneWhenAbsent.empty()) {
    // The unit is dropped only when the folder is known to be gone. If that cannot be told, the
    // unit is planned and build decides.
    auto gone = pw::PathGone(folder);
    if (gone && *gone) return std::vector<pw::Unit>{};
  }
  u.AbsentIsFinal = !u.GoneWhenAbsent.empty();
  u.Finite = r.IsFinished();
  // A zero start time leaves Started empty instead of formatting a meaningless date.
  if (r.StartedAt != client::kZeroTime) u.Started = core::text::FormatRFC3339Nano(r.StartedAt);
  // The unit outlives this call: it keeps the record and its definition.
  u.Build = [this, info, def]() -> core::Result<std::shared_ptr<pw::Handler>> {
    return build(*info, def ? *def : emptyDefinition());
  };
  std::vector<pw::Unit> units;
  units.push_back(std::move(u));
  return units;
}

// Checks the folder again, because it may have vanished since Plan. A folder known to be gone
// gives a null handler for a finished container and an error for one that is not; a failed check
// is an error in both cases.
core::Result<std::shared_ptr<pw::Handler>> factory::build(const client::ContainerInfo& r, const Definition& d) {
  logger().Debug().Printf("need watcher {}", r.ID);
  const bool journal = driverOf(r) == kJournald;
  const std::string folder = journal ? std::string() : folderOf(r);
  if (!journal) {
    auto gone = pw::PathGone(folder);
    if (!gone)
      return core::Fail(core::Error::Wrap(
          "cannot tell whether the logs of container " + r.ID + " are there: " + gone.error().Message(), gone.error()));
    if (*gone) {
      if (r.IsFinished()) {
        logger().Debug().Printf("no logs to read for container {}: {} is gone", r.ID, folder);
        return std::shared_ptr<pw::Handler>();
      }
      return core::Fail("the logs of container " + r.ID + " are not there at " + folder);
    }
  }
  // Looked at again as close to the reading as the factory gets.
  if (r.RootlessUID > 0 && !journal) {
    if (auto ok = rootlessLogAllowed(r); !ok)
      return core::Fail(core::Error::Wrap("the log of container " + r.ID + " of rootless podman (uid " +
                                              std::to_string(r.RootlessUID) + ") is not read: " + ok.error().Message(),
                                          ok.error()));
  }

  std::vector<OutputDefinition> outputs = ParseOutput(d.Logs.Output ? *d.Logs.Output : std::string());
  // Without a configured output there is still one pipeline. Its empty name makes builderForOutput
  // keep the template's output.
  if (outputs.empty()) outputs.emplace_back();
  std::vector<std::shared_ptr<pipeline::StreamCloser>> built;
  for (const auto& o : outputs) {
    auto p = configureForOutput(o.Name, o.Index, d, r);
    // One failing output fails the whole build. Pipelines already made may hold log files open, so
    // they are closed before the error is returned, and a failure to close does not replace that
    // error.
    if (!p) {
      for (auto& b : built)
        if (auto cr = b->Close(); !cr)
          logger().Debug().Printf("failed to close pipeline while failed to construct other pipelines. {}",
                                  cr.error().Message());
      return std::unexpected(p.error());
    }
    std::shared_ptr<pipeline::StreamCloser> sp(std::move(*p));
    built.push_back(std::move(sp));
  }
  if (!journal) {
    // Wraps each pipeline with a test for the folder's absence. The lambda holds a copy of the
    // path because it outlives this call, and a check that fails counts as not gone.
    for (auto& b : built)
      b = pw::ReadOn(b, [folder] {
        auto gone = pw::PathGone(folder);
        return gone && *gone;
      });
  }
  // The handler may be closed more than once; the gauge goes down once.
  auto tracker = std::make_shared<core::metrics::GaugeTracker>(mRate_);
  return std::shared_ptr<pw::Handler>(
      pw::HandlerFrom("docker_container_logs(" + r.ID + ")", std::move(built), [tracker] { tracker->Close(); }));
}

core::Result<std::unique_ptr<pipeline::Pipeline>> factory::configureForOutput(const std::string& name,
                                                                              const std::string& index,
                                                                              const Definition& d,
                                                                              const client::ContainerInfo& r) {
  // The input comes back beside the builder, so it can still be reached by its own type once the
  // pipeline is built.
  auto b = builderForOutput(name, index, d, r);
  if (!b) return std::unexpected(b.error());
  auto p = b->Builder.Build();
  if (!p) {
    logger().Warn().Printf("failed to build a pipeline. {}", p.error().Message());
    return std::unexpected(p.error());
  }
  // Held open from the build on: a container removed right after it
  // started takes its folder with it, whether or not the first turn came.
  if (auto* files = dynamic_cast<file::rotated::Input*>(b->In.get())) files->OpenNow();
  return std::move(*p);
}

core::Result<factory::forOutput> factory::builderForOutput(const std::string& name, const std::string& index,
                                                        const Definition& d, const client::ContainerInfo& r) {
  const std::string driver = driverOf(r);
  const bool journal = driver == kJournald;
  const bool podmanFile = driver == kPodmanFileDriver;
  if (journal && c_.JournaldPath.empty()) return core::Fail("journald path is not set");

  // A copy for this pipeline: the container's and the user's fields are added below and must not
  // leak into the set shared by all containers.
  auto fields = c_.Fields->Clone();
  fields->Merge(r.Fields.get());

  PipelineBuilder b = c_.Template;
  if (!name.empty() && c_.OutputFactory) b = b.SetOutputBuilder(c_.OutputFactory->GetIndexed(name, index));
  const std::string outputName = b.GetOutputName();
  // Converted before the annotations are expanded, so templates for Elasticsearch see the
  // converted field names.
  if (startsWith(outputName, "elasticsearch")) fields = output::elasticsearch::ConvertToESCFields(*fields);

  EventAnnotations a = c_.Annotations.Override(d.Logs.AsEventAnnotations());
  {
    const EventFields* sets[] = {fields.get()};
    auto expand = [&](std::string& text) {
      text = TemplateString(text, std::span<const EventFields* const>(sets), nullptr, std::nullopt, a, false);
    };
    expand(a.Source);
    expand(a.Type);
    expand(a.Index);
  }
  // Comes after the expansion: an index named with the output wins over the configured one and is
  // used literally.
  if (!index.empty()) a.Index = index;

  if (!journal && c_.FilePartial) b = b.AddPipeBuilderWithOrder(c_.FilePartial, -1);

  // A limit in the container's definition replaces the configured one even when it is zero. With
  // one hour configured, a definition of zero leaves no age limit, because the test further down
  // ignores zero durations.
  const std::optional<core::Duration> tooOld =
      d.Logs.TooOldEvents ? std::optional<core::Duration>(*d.Logs.TooOldEvents) : c_.TooOldEvents;
  const std::optional<core::Duration> tooNew =
      d.Logs.TooNewEvents ? std::optional<core::Duration>(*d.Logs.TooNewEvents) : c_.TooNewEvents;

  if (!b.IsOutputDevNull()) {
    // The line format follows from the driver: Podman's files hold CRI lines and Docker's hold
    // JSON. Journal entries go through neither parser.
    if (podmanFile)
      b = b.AddPipe(pipes::crio_parser::NewPipe());
    else if (!journal)
      b = b.AddPipe(pipes::docker_json_parser::NewPipe());
    b = c_.Stages.SetupWithDefinition(d, r.Fields.get(), b, c_.SamplingPercent, c_.SamplingKey, r.ID);
    // Added after the definition's stages, so it also removes fields that those put on the event.
    // It covers the base and container fields only, since the user fields join the set further
    // down.
    if (r.RootlessUID > 0) b = b.AddPipe(std::make_shared<PipeStream>(newOwnFieldsPipe(*fields)));
    // The settings of a single stream win, and what they leave empty comes from the annotations
    // common to both.
    EventAnnotations errA = fillEmpty(d.StdErr.Logs.AsEventAnnotations(), a);
    EventAnnotations outA = fillEmpty(d.StdOut.Logs.AsEventAnnotations(), a);
    if (startsWith(outputName, "splunk")) {
      // Each stream gets a source of its own when none is configured.
      const std::string base = core::SlashJoin({"/" + c_.Product, "logs", r.Path});
      if (errA.Source.empty()) errA.Source = base + ".stderr";
      if (outA.Source.empty()) outA.Source = base + ".stdout";
    }
    b = b.AddPipe(newSourcePipe(outA, errA));
    b = c_.Stages.SetupOverridePipes(d, b, fields.get(), a);
  }

  // Drops the base and container fields but not the user's, which are added to the fresh set
  // below.
  if (d.Logs.InternalNoFields && *d.Logs.InternalNoFields) fields = std::make_shared<EventFields>();

  // Used by the file reader only; the journal's options have no such setting here.
  int verbose = 0;
  if (c_.VerboseFields)
    verbose = 3;
  else if (outputName == "syslog")
    verbose = 1;

  if ((tooOld && tooOld->count() != 0) || (tooNew && tooNew->count() != 0))
    b = b.AddPipeBuilder(pipes::timecorrection::NewBuilder("timecorrection-" + r.ID, tooOld.value_or(core::Duration{0}),
                                                           tooNew.value_or(core::Duration{0})));

  if (!b.IsOutputDevNull()) {
    b = c_.Stages.SetupFoldPipe(d, b, a.Source, true, r.ID);
    b = c_.Stages.SetupRepeatPipe(d, b, a.Source, true, r.ID);
    b = c_.Stages.SetupPatternsPipe(d, b, r.ID);
  }

  // Bytes are unsigned and the limit is signed. Larger values are cut to INT64_MAX, since a plain
  // cast would turn 2^63 into a negative number and so remove the limit.
  const int64_t thruput =
      d.Logs.ThruputPerSecond ? static_cast<int64_t>(std::min<uint64_t>(d.Logs.ThruputPerSecond->Bytes(), INT64_MAX))
                              : c_.ThruputPerSecond;
  if (thruput > 0) {
    if (r.RootlessUID > 0)
      b = b.AddPipeBuilder(pipes::thruput::NewBuilder("thruput-" + r.ID, thruput, {pipes::thruput::WholeEvent()}));
    else
      b = b.AddPipeBuilder(pipes::thruput::NewBuilder("thruput-" + r.ID, thruput));
  }

  for (const auto& [k, v] : d.Logs.UserFields) {
    // With a base field cluster=base and a user field cluster=x, a rootless container keeps
    // "base", while any other container gets "x".
    if (r.RootlessUID > 0)
      fields->V.try_emplace(k, v);
    else
      fields->V.insert_or_assign(k, v);
  }

  std::shared_ptr<Input> in;
  if (journal) {
    journald::InputOptions o;
    o.Path = c_.JournaldPath;
    o.Repick = c_.JournaldRepick;
    o.Fields = fields;
    o.Polling = c_.PollingInterval;
    o.StartFrom = journalStart(r.Created);
    o.ReopenInterval = c_.JournaldReopenInterval;
    o.Factory = openJournal;
    // A rootless engine runs as its user, so its entries are expected under that user's ID and not
    // under the configured writer.
    o.WriterUID = r.RootlessUID > 0 ? r.RootlessUID : c_.JournaldWriterUID;
    o.Annotations = a;
    o.ContainerID = r.ID;
    o.RootlessUID = r.RootlessUID;
    o.Output = name;
    o.AckWriteInterval = c_.AckWriteInterval;
    if (c_.Store) o.Store = journald::HostStoreOf(c_.Store);
    if (c_.AckDB) o.AckDB = journald::ContainerStoreOf(c_.AckDB);
    in = newJournalInput(std::move(o));
  } else {
    file::rotated::Config rc;
    if (podmanFile) {
      // Pattern is made from the cleaned path, so both fields spell the file the same way.
      rc.Path = core::SlashClean(r.LogPath);
      rc.Pattern = onlyItself(rc.Path);
      if (r.RootlessUID > 0) {
        // The check at planning holds for that moment only: the user may
        // swap any folder on the way afterwards. So every look goes down
        // from the user's storage, which must still be the user's, with no
        // link on the way, and reads only the user's own files.
        auto storage = rootlessStorage(r.RootlessUID);
        if (!storage) return std::unexpected(storage.error());
        rc.Root = core::SlashClean(*storage);
        rc.Owner = static_cast<uid_t>(r.RootlessUID);
      }
    } else {
      // For the ID "abc" this is abc/abc-json.log below the root. The ID enters the path twice,
      // which is why Plan accepts only a plain path element.
      rc.Path = core::SlashJoin({folderOf(r), r.ID + "-json.log"});
      rc.Pattern = file::rotated::DockerJSONLogPattern(rc.Path);
    }
    rc.AscendingOrder = true;
    rc.NumericSuffixCounter = true;
    rc.EarlierLiveFiles = false;
    rc.ReadCompressed = false;
    rc.Polling = c_.PollingInterval;
    rc.MaxFiles = c_.MaxFilesPerContainer;
    rc.MinFreeSpacePercent = c_.RetainedLogsMinFreeSpacePercent;
    rc.Fields = fields;
    rc.Annotations = a;
    // A bare pointer: the input does not own the database, so the factory's configuration must
    // keep it alive while the input reads.
    rc.AckDB = c_.AckDB.get();
    rc.Reader.VerboseLevel = verbose;
    rc.Reader.Polling = c_.PollingInterval;
    rc.Reader.AckWait = c_.AckWait;
    rc.Reader.BufferSize = c_.FileInputBufferSize;
    rc.Reader.MaxLineSize = c_.FileInputLineMaxSize;
    rc.Reader.ChecksumSize = c_.FileInputChecksumSize;
    rc.Reader.AckWriteInterval = c_.AckWriteInterval;
    auto made = file::rotated::New(std::move(rc));
    if (!made) return std::unexpected(made.error());
    in = *made;
  }
  // Builder and result share one input object, so opening its files through In acts on the input
  // the pipeline reads from.
  return forOutput{b.SetInput(in), in};
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
