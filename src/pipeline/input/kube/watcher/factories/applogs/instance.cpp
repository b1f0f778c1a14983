/*
 * Builds the watcher of one volume-log definition of a pod and takes care of its teardown. setup
 * opens the volume's store, derives the event fields and the pipeline steps from the definition
 * and the factory's defaults, works out which files earlier definitions already read, and hands
 * all of it to dir::NewWatcher in one config. The instance it returns holds watcher and store
 * together. Its blocking closes wait on BeginClose, whose result passes through closed, and closed
 * holds back the release of the store until the watcher's Done signal has closed. releaseDatabase
 * can be reached from several paths and does its work once.
 */
#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>

#include "core/database/configuration.h"
#include "core/ini/location.h"
#include "core/text/text.h"
#include "pipeline/close_and_wait.h"
#include "pipeline/input/file/dir/glob.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/watcher/factories/applogs/internal.h"
#include "pipeline/output/elasticsearch/ecs.h"
#include "pipeline/output/factory.h"
#include "pipeline/output_name.h"
#include "pipeline/pipes/blacklist/blacklist.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/pipes/thruput/exempt.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/time_extract/time_extract.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/pipes/trim/trim.h"
#include "pipeline/pipes/whitelist/whitelist.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

namespace pw = quorvand::pipeline::watcher;
namespace dir = file::dir;
using client::kubeLogger;

namespace {

// Written in the reference-time notation of Go's time package: RFC 3339 with up to nine fraction
// digits. It applies when a definition names a timestamp field but gives no format, or an empty
// one.
constexpr std::string_view kDefaultTimestampLayout = "2006-01-02T15:04:05.999999999Z07:00";

template <typename T>
T valueOr(const Leaf<T>& leaf, T fallback) {
  // Only an unset leaf falls back: one set to false, to zero or to an empty text is returned as it
  // is, so a definition can override a default with such a value.
  return leaf ? *leaf : fallback;
}

std::optional<std::string> optionalOf(const Leaf<std::string>& leaf) {
  return leaf ? std::optional<std::string>(*leaf) : std::nullopt;
}

// An s shorter than p simply compares unequal, since substr clamps the length. Outputs are told
// apart by this prefix, so a longer name that begins with "splunk" is treated like "splunk"
// itself.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The builder goes in by value and the extended one comes back, so a caller that does not assign
// the result loses the step.
PipelineBuilder addProcessor(PipelineBuilder b, std::shared_ptr<PipeProcessor> p) {
  return b.AddPipe(std::make_shared<PipeStream>(std::move(p)));
}

std::map<std::string, core::regexpx::Regexp> regexpTable(const RegexpMap& m) {
  std::map<std::string, core::regexpx::Regexp> out;
  // Entries that are unset or hold no expression drop out, so the table can come out empty
  // although m is not.
  for (const auto& [name, re] : m)
    if (re && *re) out.emplace(name, *re);
  return out;
}

std::string podKey(const client::PodInfo& pod, const std::string& volume, std::string_view suffix) {
  std::string k = pod.ID;
  // The NUL bytes keep the parts apart: without them "a" with volume "bc" and "ab" with volume "c"
  // would share a key, and the message of one would hold back that of the other.
  k += '\0';
  k += volume;
  k += '\0';
  k += suffix;
  return k;
}

}  // namespace

// ---- the instance ----

watcherInstance::~watcherInstance() {
  // The release waits on the watcher's Done by registration; one running
  // is waited out here.
  core::Registration wait;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but stopped after it is given up, so that waiting for a running
    // callback does not happen with mu_ held.
    wait = std::move(releaseWait_);
  }
  wait.Stop();
  (void)releaseDatabase();
}

// The first call does the work; any later one returns Ok at once, even while the first is still
// closing or after it has failed. The flag is set under mu_, but the closing runs without it, so a
// slow store does not hold up other users of the lock.
core::Result<void> watcherInstance::releaseDatabase() {
  {
    std::lock_guard lock(mu_);
    if (released_) return core::Ok();
    released_ = true;
  }
  std::vector<core::Error> errs;
  // The store goes first because the SQLite form works on the database handle closed next. A
  // failed step does not stop the following ones; their errors are collected.
  if (ackDB) {
    if (auto r = ackDB->Close(); !r) errs.push_back(r.error());
  }
  if (database) {
    if (auto r = database->Close(); !r) errs.push_back(r.error());
  }
  // The name can be set without a database, when the open failed, and its configuration must go
  // then too.
  if (!databaseID.empty()) core::database::RemoveConfiguration(databaseID);
  if (errs.empty()) return core::Ok();
  if (errs.size() == 1) return core::Fail(errs[0]);
  return core::Fail(core::Error::Join(std::move(errs)));
}

// Last step of every close that had a watcher: settles when the store may be released and passes
// the outcome to done. If the watcher has not finished, done is called with the store still open.
void watcherInstance::closed(core::Result<void> r, const std::function<void(core::Result<void>)>& done) {
  // With no Done signal to wait on, the store is released at once and its error is reported
  // together with that of the close.
  if (!wDone) {
    auto rel = releaseDatabase();
    if (r && rel) return done(core::Ok());
    std::vector<core::Error> errs;
    if (!r) errs.push_back(r.error());
    if (!rel) errs.push_back(rel.error());
    // At least one of the two has failed here, so errs is not empty.
    return done(core::Fail(errs.size() == 1 ? errs[0] : core::Error::Join(std::move(errs))));
  }
  core::Signal watcherDone = wDone();
  if (watcherDone.Closed()) {
    // Released before the close is reported done, as a blocking close did.
    if (auto rel = releaseDatabase(); !rel)
      kubeLogger().Warn().Printf("failed to release the volume database. {}", rel.error().Message());
    return done(std::move(r));
  }
  {
    std::lock_guard lock(mu_);
    // A drain that times out and a Close after it both come through here; releaseArmed_ keeps the
    // second from registering another callback, and released_ means that nothing is left to do.
    if (!released_ && !releaseArmed_) {
      releaseArmed_ = true;
      // The store's close is short but not for the signal's closing task:
      // it runs on the read pool (on this task in a process without one).
      std::weak_ptr<watcherInstance> weak = weak_from_this();
      // Holds a weak reference only: the instance keeps the registration in releaseWait_, and a
      // strong one in the callback would let the instance keep itself alive.
      auto release = [weak] {
        if (auto self = weak.lock())
          if (auto rel = self->releaseDatabase(); !rel)
            kubeLogger().Warn().Printf("failed to release the volume database. {}", rel.error().Message());
      };
      releaseWait_ = watcherDone.OnClose([release] {
        if (!pipeline::ReadPoolUsable()) return release();
        pipeline::PostReadCall(release);
      });
    }
  }
  // Does not wait for the release, since the watcher can go on using the store until its Done
  // signal closes.
  done(std::move(r));
}

// Carries out all three kinds of close. A watcher that is no AsyncStreamCloser is closed on the
// calling task, which blocks, and done is then called before this returns.
void watcherInstance::BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                                 std::function<void(core::Result<void>)> done) {
  // No watcher was set, so only the store is left to release.
  if (!w) {
    done(releaseDatabase());
    return;
  }
  // The callback owns the instance, so it lives until the close has been reported even if the
  // caller drops it meanwhile. This needs an instance held by a shared_ptr, as setup makes it.
  auto self = shared_from_this();
  auto then = [self, done = std::move(done)](core::Result<void> r) { self->closed(std::move(r), done); };
  if (auto* a = dynamic_cast<pipeline::AsyncStreamCloser*>(w.get())) {
    a->BeginClose(kind, deadline, std::move(then));
    return;
  }
  switch (kind) {
    case pipeline::CloseKind::kClose:
      return then(w->Close());
    case pipeline::CloseKind::kDrainWithTimeout:
      return then(w->DrainAndCloseWithTimeout(deadline));
    default:
      return then(w->DrainAndClose());
  }
}

core::Result<void> watcherInstance::Close() {
  return pipeline::CloseAndWait(*this, pipeline::CloseKind::kClose, {});
}

core::Result<void> watcherInstance::DrainAndClose() {
  return pipeline::CloseAndWait(*this, pipeline::CloseKind::kDrain, {});
}

core::Result<void> watcherInstance::DrainAndCloseWithTimeout(core::WallTime deadline) {
  return pipeline::CloseAndWait(*this, pipeline::CloseKind::kDrainWithTimeout, deadline);
}

core::Signal watcherInstance::Done() {
  if (wDone) return wDone();
  // Without a watcher nothing would ever close a signal, so the instance's own is closed here and
  // a waiter returns at once.
  noWatcherDone_.Close();
  return noWatcherDone_;
}

// ---- the pipeline ----

EventBase eventBase(const factory& f, const client::PodInfo& pod, const DefinitionApplicationLogs& def,
                    const client::VolumeInfo& volume, const std::string& outputName, bool devNull) {
  EventBase out;
  // A fresh set is filled, so the fields of the factory, the pod and the container, which other
  // builds share, stay unchanged.
  auto fields = std::make_shared<pipeline::EventFields>();
  if (f.s.Fields) fields->Merge(f.s.Fields);
  if (pod.Metadata.Fields) fields->Merge(pod.Metadata.Fields);
  if (const auto* c = soleContainer(pod, volume); c && c->Fields) fields->Merge(c->Fields);
  // Converted before the volume name and the user fields are added: these two keep the names given
  // below and are not converted.
  if (startsWith(outputName, "elasticsearch")) fields = output::elasticsearch::ConvertToESCFields(*fields);
  pipeline::EventAnnotations a = f.s.Annotations;
  if (def.Source) a.Source = *def.Source;
  if (def.Index) a.Index = *def.Index;
  if (def.Type) a.Type = *def.Type;
  // The templates of the annotations see the fields as they stand here, so they cannot refer to
  // the volume name or the user fields, which follow further down.
  const std::array<const pipeline::EventFields*, 1> sets{fields.get()};
  // The order matters, because each call is given the annotations as they stand: Index is expanded
  // with Source already rendered, and Type with both.
  a.Source = TemplateString(a.Source, sets, nullptr, std::nullopt, a, false);
  a.Index = TemplateString(a.Index, sets, nullptr, std::nullopt, a, false);
  a.Type = TemplateString(a.Type, sets, nullptr, std::nullopt, a, false);
  if (!devNull && !startsWith(outputName, "splunk"))
    fields->V.insert_or_assign(startsWith(outputName, "elasticsearch") ? "volume.name" : "volume_name", volume.Name);
  // Added last and with insert_or_assign, so a user field replaces any field of the same name, the
  // volume name included.
  for (const auto& [name, value] : def.UserFields) fields->V.insert_or_assign(name, value);
  out.fields = std::move(fields);
  out.annotations = std::move(a);
  return out;
}

// The error of the first component of glob that is no shell pattern.
std::optional<core::Error> malformedGlob(std::string_view glob) {
  size_t start = 0;
  while (start <= glob.size()) {
    size_t slash = glob.find('/', start);
    if (slash == std::string_view::npos) slash = glob.size();
    if (slash > start) {
      if (auto m = dir::GlobMatch(glob.substr(start, slash - start), ""); !m) return m.error();
    }
    start = slash + 1;
  }
  return std::nullopt;
}

// Used both for the definition being built and for the earlier ones it is compared with, so that
// both sides are worked out by the same rules.
dir::Selection selection(const factory& f, const DefinitionApplicationLogs& def, const std::string& root,
                         const EventBase& base) {
  dir::Selection sel;
  sel.Root = root;
  const std::array<const pipeline::EventFields*, 1> sets{base.fields.get()};
  // The glob is a template as well, but it is rendered from the finished event base, so unlike the
  // annotations it can use the user fields.
  sel.Glob = TemplateString(def.Glob ? *def.Glob : f.s.DefaultGlob, sets, nullptr, std::nullopt, base.annotations,
                            false);
  if (def.Match && *def.Match) sel.Match = def.Match->Shared();
  sel.Recursive = valueOr(def.Recursive, false);
  sel.MaxDepth = f.s.WalkerMaxDepth;
  return sel;
}

// Adds the processing steps in the numbered order, and the order matters: the allow and deny lists
// see joined lines with their ends trimmed, and extraction sees the replaced text. A step that is
// not configured is left out; one that cannot be built is left out with a message, and the rest of
// the pipeline stands.
PipelineBuilder addPipes(const factory& f, PipelineBuilder b, const client::PodInfo& pod,
                         const DefinitionApplicationLogs& def, const client::VolumeInfo& volume, const EventBase& base,
                         const std::string& watchedRoot) {
  const std::string outputName = b.GetOutputName();
  // 1. The source, as the path on the volume.
  if (startsWith(outputName, "splunk") && base.annotations.Source.empty()) {
    common::SourcePipe p;
    p.Root = watchedRoot;
    p.Volume = volume.Name;
    p.Prefix = "/" + f.s.Product + "/log";
    b = b.AddPipeBuilder(std::make_shared<common::SourcePipeBuilder>(std::move(p)));
  }
  // 2. Multi-line join.
  core::regexpx::Regexp pattern;
  // A pattern that is set but holds no expression falls back to the factory's like an unset one.
  // If that is missing too, lines are not joined.
  if (def.EventPattern && *def.EventPattern) pattern = *def.EventPattern;
  if (!pattern) pattern = f.s.EventPatternRegex;
  if (pattern) {
    pipeline::pipes::join::Config jc;
    jc.Pattern = pattern;
    jc.Interval = f.s.EventPatternMaxInterval;
    jc.Wait = f.s.EventPatternMaxWait;
    jc.MaxSize = f.s.EventPatternMaxSize;
    jc.GapBased = false;
    b = b.AddPipeBuilder(pipeline::pipes::join::NewPipeBuilder(std::move(jc)));
  }
  // 3. Line ends.
  b = addProcessor(std::move(b),
                   std::make_shared<pipeline::pipes::trim::pipe>(pipeline::pipes::trim::Side::kEnd, "\r\n"));
  // 4, 5. Allow and deny lists.
  auto lineFilter = [&](const RegexpMap& table, std::string_view kind, auto make) {
    if (table.empty()) return;
    // The named expressions are compiled into one. If that fails, the list is left out as a whole
    // and the lines pass as if it were not configured; the warning tells of it.
    auto re = core::regexpx::CompileMultiCoreRegexp(regexpTable(table));
    if (!re) {
      kubeLogger().Warn().Printf("failed to compile {} regexp for pod {}, volume {}: {}", kind, pod.ID, volume.Name,
                                 re.error().Message());
      return;
    }
    // No expression came out of the table, so there is nothing to filter by.
    if (!*re) return;
    kubeLogger().Debug().Printf("applogs {} for pod {} = {}", kind, pod.ID, re->String());
    b = addProcessor(std::move(b), make(*re));
  };
  lineFilter(def.Whitelist, "whitelist",
             [](const core::regexpx::Regexp& re) { return pipeline::pipes::whitelist::NewProcessor(re); });
  lineFilter(def.Blacklist, "blacklist",
             [](const core::regexpx::Regexp& re) { return pipeline::pipes::blacklist::NewProcessor(re); });
  // 6. Thruput exemption over the pod's (and the sole container's) fields.
  {
    // Cloned because the container's fields are merged in below and the pod's own set must not
    // change. The rules are matched against these fields as the pod carries them, not against
    // base.fields, which may be converted for the output and hold user fields.
    auto ruleFields = pod.Metadata.Fields ? pod.Metadata.Fields->Clone() : std::make_shared<pipeline::EventFields>();
    if (const auto* c = soleContainer(pod, volume); c && c->Fields) ruleFields->Merge(c->Fields);
    auto re = pipeline::pipes::thruput::ExemptionFor(f.s.ThruputExemptRules, "", ruleFields.get());
    if (!re) {
      kubeLogger().Warn().Printf("failed to compile the thruput exemption for pod {}, volume {}: {}", pod.ID,
                                 volume.Name, re.error().Message());
    } else if (*re) {
      kubeLogger().Debug().Printf("applogs thruput exemption for pod {} = {}", pod.ID, re->String());
      b = b.AddPipe(pipeline::pipes::thruput::NewExemptPipe(pipeline::pipes::thruput::NewExemptProcessor(*re)));
    }
  }
  // 7. Replace rules by name.
  for (const auto& [name, r] : def.Replace) {
    if (!r.Search || !*r.Search) continue;
    // Each rule is a processor of its own, so a later rule works on the text the earlier ones have
    // left. Without a Val the match is replaced by nothing.
    b = addProcessor(std::move(b), pipeline::pipes::replace::NewProcessor(*r.Search, valueOr(r.Val, std::string())));
  }
  // 8. Field extraction.
  if (def.Extraction && *def.Extraction)
    b = addProcessor(std::move(b), pipeline::pipes::extract_fields::NewProcessor(
                                       *def.Extraction, valueOr(def.ExtractionMessageField, std::string()), {}));
  // 9. Time extraction.
  if (def.TimestampField) {
    // The field can be one that the extraction above has produced, which is why this step follows
    // it.
    pipeline::pipes::time_extract::Config tc;
    tc.Field = *def.TimestampField;
    tc.Layout = def.TimestampFormat && !def.TimestampFormat->empty() ? *def.TimestampFormat
                                                                     : std::string(kDefaultTimestampLayout);
    // Without a location the agent's local time zone applies, not the pod's.
    tc.Location = def.TimestampLocation && *def.TimestampLocation ? *def.TimestampLocation
                                                                  : core::ini::Location::Local();
    tc.NumericUnit = std::chrono::seconds(1);
    tc.SetMonth = valueOr(def.TimestampSetMonth, false);
    tc.SetDay = valueOr(def.TimestampSetDay, false);
    b = addProcessor(std::move(b), pipeline::pipes::time_extract::NewProcessor(std::move(tc)));
  }
  // 10. Hashing by name.
  for (const auto& [name, h] : def.Hashing) {
    if (!h.Match || !*h.Match) continue;
    std::optional<std::string> field;
    if (h.Field) field = *h.Field;
    b = addProcessor(std::move(b), pipeline::pipes::hashing::NewProcessor(*h.Match, valueOr(h.Function, std::string()),
                                                                          std::move(field)));
  }
  // 11. Overrides.
  if (!def.Override.empty()) {
    const std::array<const pipeline::EventFields*, 1> sets{base.fields.get()};
    auto render = [&](const Leaf<std::string>& v) {
      // Rendered once while the pipeline is built, from the base fields and annotations; fields
      // extracted from a single event cannot appear in an override.
      return v ? TemplateString(*v, sets, nullptr, std::nullopt, base.annotations, false) : std::string();
    };
    std::vector<pipeline::pipes::override::Pattern> patterns;
    for (const auto& [name, o] : def.Override) {
      pipeline::pipes::override::Pattern pat;
      if (o.Match) pat.Match = *o.Match;
      pat.Index = render(o.Index);
      pat.Source = render(o.Source);
      pat.Type = render(o.Type);
      patterns.push_back(std::move(pat));
    }
    b = addProcessor(std::move(b), std::make_shared<pipeline::pipes::override::pipe>(std::move(patterns)));
  }
  // 12. Sampling.
  {
    const int64_t percent = def.Sampling.Percent ? *def.Sampling.Percent : f.s.SamplingPercent;
    // Only 1 to 99 samples. With 0, 100 or a value outside that range no step is added, and every
    // event goes on.
    if (percent >= 1 && percent <= 99) {
      core::regexpx::Regexp key = def.Sampling.Key ? *def.Sampling.Key : f.s.SamplingKey;
      // The pipe is made only to learn whether these settings work, and is then dropped: the error
      // shows up here, where pod and volume can be named.
      if (auto probe = pipeline::pipes::sampling::NewPipe(percent, key); !probe)
        kubeLogger().Warn().Printf("failed to create sampling pipe for {} - pod {}. {}", volume.Name, pod.ID,
                                   probe.error().Message());
      else
        b = b.AddPipeBuilder(pipeline::pipes::sampling::NewBuilder(percent, std::move(key)));
    }
  }
  // 13. Time correction.
  {
    // Each limit is taken from the definition if set there, else from the factory. A definition
    // can thus switch off a factory limit of 24 h by setting 0; if the other limit is unset or 0
    // as well, no step is added.
    std::optional<core::Duration> tooOld = def.TooOldEvents ? std::optional(*def.TooOldEvents) : f.s.TooOldEvents;
    std::optional<core::Duration> tooNew = def.TooNewEvents ? std::optional(*def.TooNewEvents) : f.s.TooNewEvents;
    const bool set = (tooOld && tooOld->count() != 0) || (tooNew && tooNew->count() != 0);
    if (set)
      b = b.AddPipeBuilder(pipeline::pipes::timecorrection::NewBuilder(
          pod.ID + ":" + volume.Name, tooOld.value_or(core::Duration{0}), tooNew.value_or(core::Duration{0})));
  }
  // 14-16. Fold, repeat, patterns.
  const auto formats = pipeline::pipes::repeat::Formats(base.annotations.Source, def.Override);
  auto reportRefusal = [&](std::string_view suffix, std::string_view text, const std::string& reason) {
    // An empty reason means the step was simply not wanted, and it is tested first so that such a
    // case does not use up the message allowed for this key.
    if (reason.empty() || !f.warned->Allow(podKey(pod, volume.Name, suffix))) return;
    kubeLogger().Warn().Printf("{} volume.{}-logs of pod {}: {}", text, volume.Name, pod.ID, reason);
  };
  {
    auto [builder, reason] = f.fold.Builder(&def.Fold, outputName, formats);
    if (builder) b = b.AddPipeBuilder(std::move(builder));
    else reportRefusal("fold", "not folding the lines of", reason);
  }
  {
    auto [builder, reason] = f.repeat.Builder(&def.Repeat, formats, outputName);
    if (builder) b = b.AddPipeBuilderWithOrder(std::move(builder), 101);
    else reportRefusal("repeat", "not grouping the repeated lines of", reason);
  }
  {
    auto [builder, reason] = f.patterns.Builder(&def.Patterns, outputName);
    if (builder) b = b.AddPipeBuilderWithOrder(std::move(builder), 300);
    else reportRefusal("patterns", "not reporting the patterns of", reason);
  }
  // 17. Thruput cap.
  {
    // The size is unsigned: anything above INT64_MAX is capped to it, since a plain cast would
    // turn it negative and the test below would then drop the limit. A definition that sets 0
    // removes the factory's cap.
    const int64_t limit =
        def.ThruputPerSecond ? static_cast<int64_t>(std::min<uint64_t>(def.ThruputPerSecond->Bytes(), INT64_MAX))
                             : f.s.ThruputPerSecond;
    if (limit > 0) b = b.AddPipeBuilder(pipeline::pipes::thruput::NewBuilder(pod.ID + ":" + volume.Name, limit));
  }
  return b;
}

// ---- the build after resolution ----

core::Result<std::shared_ptr<watcherInstance>> factory::setup(const client::PodInfo& pod, const std::string& name,
                                                              const DefinitionApplicationLogs& def,
                                                              const client::VolumeInfo& volume,
                                                              const std::vector<common::Configuration>& earlier,
                                                              const Resolved& where) {
  auto inst = std::make_shared<watcherInstance>();
  // Until the watcher exists every return releases what was opened.
  struct releaseOnReturn {
    std::shared_ptr<watcherInstance>& inst;
    ~releaseOnReturn() {
      // The guard refers to inst itself, so it sees the watcher as soon as it is set. The final
      // return can move inst out before this runs, hence the test for null.
      if (!inst || inst->w) return;
      if (auto r = inst->releaseDatabase(); !r)
        kubeLogger().Debug().Printf("returning on error, failed to close watcherInstance error. {}",
                                    r.error().Message());
    }
  } guard{inst};

  // A volume store that cannot be opened fails the build; it does not fall back to the factory's
  // store.
  if (auto r = openDatabase(*inst, pod, def, volume, where); !r) return core::Fail(r.error());

  // 3. The pipeline.
  PipelineBuilder b = s.Pipeline->Rename(fmt::format("kube_app_logs({})", pod.ID));
  if (def.Output) {
    if (HasAnIndexOrMoreThanOneOutput(*def.Output)) {
      kubeLogger().Debug().Printf(
          "application logs do not support index override with output, or multiple output definitions. using the "
          "default output instead. pod {} ({})",
          pod.Name, pod.ID);
    } else if (s.OutputFactory) {
      b = b.SetOutputBuilder(s.OutputFactory->Get(*def.Output));
    }
  }
  // Read only after the definition's output has been set, because the fields and several steps
  // depend on the output's name.
  const std::string outputName = b.GetOutputName();
  const bool devNull = b.IsOutputDevNull();
  EventBase base = eventBase(*this, pod, def, volume, outputName, devNull);
  // Events for the null output are thrown away, so processing them would be wasted work.
  if (!devNull) b = addPipes(*this, std::move(b), pod, def, volume, base, where.watchedRoot);

  // 4. The files other definitions read first.
  std::vector<common::Earlier> taken;
  const std::string defaultOutput = s.Pipeline->GetOutputName();
  for (const auto& e : earlier) {
    // A file is read once per output, so only definitions that end in the same output compete for
    // it. Without an output factory the outputs cannot be compared, and nothing is skipped.
    if (!s.OutputFactory ||
        !common::SameOutput(*s.OutputFactory, defaultOutput, outputName, optionalOf(def.Output), optionalOf(e.Logs.Output)))
      continue;
    if (!e.Logs.Name) continue;
    std::string root;
    // On the same CSI volume the earlier definition may be rooted at the directory or at its mount
    // subdirectory, depending on its own glob and expression, so its root is worked out anew and
    // not taken from this definition.
    if (*e.Logs.Name == volume.Name) {
      if (!where.csiDir.empty())
        root = csiRoot(where.csiDir, e.Logs.Glob ? *e.Logs.Glob : s.DefaultGlob, e.Logs.Match).first;
      else
        root = where.watchedRoot;
    } else if (auto v = pod.Volumes.find(*e.Logs.Name); v != pod.Volumes.end() && v->second &&
                                                         v->second->Type == "hostPath") {
      // relative_path drops the leading slash, without which the host path would replace the root:
      // "/host" and "/var/log" give "/host/var/log".
      root = (std::filesystem::path(s.Root.empty() ? "/" : s.Root) /
              std::filesystem::path(v->second->HostPath).relative_path())
                 .string();
    } else {
      continue;
    }
    // The earlier definition's glob may be a template over its own user fields, so it is rendered
    // from its own event base.
    EventBase eb = eventBase(*this, pod, e.Logs, volume, outputName, devNull);
    taken.push_back(common::Earlier{.Config = e, .Selection = selection(*this, e.Logs, root, eb)});
  }
  // Called from the watcher after setup has returned, so everything but the factory is captured by
  // value. The factory is captured as a pointer and must outlive the watcher.
  common::TakenFunc report = [this, podID = pod.ID, name, def, volumeName = volume.Name, outputName,
                              root = where.watchedRoot](std::string_view path, const common::Earlier& by) {
    // Two definitions that select the same files altogether are not reported; the message is for a
    // partial overlap.
    if (def.SelectsSameFiles(by.Config.Logs)) return;
    if (!warned->Allow(podID + '\0' + name + '\0' + by.Config.Name + '\0' + "overlap")) return;
    std::string rel(path);
    // Shows the path relative to the volume: with root "/v", "/v/a/b.log" becomes "a/b.log". The
    // test for the slash leaves "/v2/x" whole, and the size test keeps the index within the text.
    if (rel.size() > root.size() && rel.compare(0, root.size(), root) == 0 && rel[root.size()] == '/')
      rel = rel.substr(root.size() + 1);
    kubeLogger().Info().Printf(
        "volume.{}-logs and volume.{}-logs of pod {} both select {} on volume {} into output {}: a file is read into "
        "an output once, so volume.{}-logs, the first by name, reads it, and volume.{}-logs leaves it and every other "
        "file both select",
        by.Config.Name, name, podID, rel, volumeName, outputName, by.Config.Name, name);
  };
  auto skipPath = common::Skip(std::move(taken), std::move(report));

  dir::Selection sel = selection(*this, def, where.watchedRoot, base);
  // A malformed glob selects nothing, and the walker would say so of every
  // file on every walk without naming the pod: say it once, of the pod, and
  // watch nothing.
  if (auto bad = malformedGlob(sel.Glob)) {
    if (warned->Allow(pod.ID + '\0' + name + '\0' + "glob"))
      kubeLogger().Warn().Printf("not reading volume.{}-logs of pod {}/{} ({}): its glob {} is malformed. {}", name,
                                 pod.Namespace, pod.Name, pod.ID, core::text::Quote(sel.Glob), bad->Message());
    // A null instance without an error: the caller must tell it apart from a failure. The guard
    // still releases the store, since inst has no watcher.
    return std::shared_ptr<watcherInstance>{};
  }
  dir::Config c;
  c.Name = volume.Name;
  c.PipelineBuilder = b;
  c.Root = sel.Root;
  c.Glob = sel.Glob;
  c.Match = sel.Match;
  c.Exclude = sel.Exclude;
  c.Recursive = sel.Recursive;
  c.MaxDepth = sel.MaxDepth;
  c.StateDir = where.databaseRoot;
  if (skipPath) c.Skip = [skipPath](const std::string& p) { return skipPath(p); };
  // Definitions of one pod that write to the same output share a reader group; another output gets
  // a group of its own. The NUL keeps uid and output name apart.
  c.Readers = readers->Group(kubeletUID(pod) + std::string(1, '\0') + outputName);
  c.MaxFiles = s.FileInputMaxFiles;
  c.AutodetectGzip = s.AutoSkipGzipFiles;
  // Setting WithLock to false does not switch locking off for a volume with its own store; it only
  // matters when the factory's store is used.
  c.WithLock = def.WithLock && *def.WithLock ? true : static_cast<bool>(inst->ackDB);
  // A pod's volume is read confined to its root: a link there names a path
  // of the container, so it is followed only to a file beneath the volume.
  // A hostPath volume too: it is a folder of the host, but one the pod
  // writes, and a link it plants there must not have the node's files read
  // into the pod's index.
  c.FollowSymlinks = s.FollowSymlinks;
  c.ConfineLinks = true;
  c.WalkPolling = s.WalkingInterval;
  c.RelativeFilePath = false;
  c.MaxHoldAfterClose = holdAfterClose(def.MaxHoldAfterClose ? std::optional(*def.MaxHoldAfterClose) : std::nullopt,
                                       s.MaxHoldAfterClose);
  c.HardCloseMonitorGrace = core::Duration{0};
  c.Fields = base.fields;
  c.Annotations = base.annotations;
  if (inst->ackDB) {
    // The watcher becomes a further owner of the store, but closing it remains the task of
    // releaseDatabase.
    c.SharedAckDB = inst->ackDB->shared();
  } else {
    c.SharedAckDB = s.AckDB;
  }
  // Must follow the choice above: it is a plain pointer to the same store and holds only as long
  // as SharedAckDB does.
  c.AckDB = c.SharedAckDB.get();
  c.Reader.VerboseLevel = s.VerboseLevel;
  c.Reader.Polling = s.PollingInterval;
  c.Reader.AckWait = s.AckWait;
  c.Reader.BufferSize = s.FileInputBufferSize;
  c.Reader.MaxLineSize = s.FileInputLineMaxSize;
  c.Reader.ChecksumSize = s.FileInputChecksumSize;
  c.Reader.AckWriteInterval = s.AckWriteInterval;
  c.Reader.NoRowState = false;
  c.Clock = clock;
  auto w = dir::NewWatcher(std::move(c));
  if (!w) return core::Fail(core::Error::Wrap("failed to create a watcher. " + w.error().Message(), w.error()));
  std::shared_ptr<dir::Watcher> dw = *w;
  // Set together with w, because closed takes an unset wDone to mean that there is no watcher to
  // wait for.
  inst->wDone = [dw] { return dw->Done(); };
  // From here on the guard leaves the store alone; it is released through closed or by the
  // instance's destructor.
  inst->w = dw;
  return inst;
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
