/*
 * Turns the volume log configurations of a container into watcher units and, when a unit is built,
 * into a directory watcher with its pipeline. Plan filters the configurations and leaves the rest
 * to each unit's Build, which calls build and then setup. setup checks the volume's folder on the
 * host, lets pipelineOf put together the output, fields and stages, lets skip find the files an
 * earlier configuration already reads, and fills the watcher's configuration. The warning limiter
 * and the reader set belong to the factory and are shared by its containers. Options must be
 * applied before the first build, because pipelineOf reads their settings.
 */
#include "pipeline/input/docker/watcher/factories/applogs/applogs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/slashpath.h"
#include "core/ini/location.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/dir/config.h"
#include "pipeline/input/file/dir/watcher.h"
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
#include "pipeline/template.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::docker::watcher::factories::applogs {

namespace pw = ::quorvand::pipeline::watcher;
namespace dir = ::quorvand::pipeline::input::file::dir;

namespace {
inline namespace QUORVAND_UNITY_ID {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Written in Go's reference-time notation: RFC 3339 with an optional fraction of a second. It
// applies when a TimestampField is configured without a format.
constexpr std::string_view kDefaultTimestampLayout = "2006-01-02T15:04:05.999999999Z07:00";

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <typename T>
T leafOr(const Leaf<T>& leaf, T fallback) {
  return leaf ? *leaf : fallback;
}

std::optional<std::string> leafText(const Leaf<std::string>& leaf) {
  return leaf ? std::optional<std::string>(*leaf) : std::nullopt;
}

// The limiter key of a container's message: the parts joined by zero bytes.
std::string limitKey(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (auto p : parts) {
    // Without the zero byte the parts ab and c would give the same key as a and bc, and one
    // message would silence the other.
    if (!k.empty()) k += '\0';
    k += p;
  }
  return k;
}

PipelineBuilder withProcessor(PipelineBuilder b, std::shared_ptr<PipeProcessor> p) {
  return b.AddPipe(std::make_shared<PipeStream>(std::move(p)));
}

std::map<std::string, core::regexpx::Regexp> expressionsOf(const RegexpMap& m) {
  std::map<std::string, core::regexpx::Regexp> out;
  for (const auto& [name, re] : m)
    if (re && *re) out.emplace(name, *re);
  return out;
}

std::string expand(const std::string& text, const EventFields& fields, const EventAnnotations& a) {
  const std::array<const EventFields*, 1> sets{&fields};
  return TemplateString(text, sets, nullptr, std::nullopt, a, false);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::optional<core::Duration> holdAfterClose(const Leaf<core::Duration>& configured) {
  if (!configured) return std::nullopt;
  // The cast cuts towards zero before the sign is tested: 1500ms becomes 1s, -500ms becomes 0s and
  // is kept, and -1s is refused. No value means the setting is left unset, which differs from a
  // hold of zero.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*configured);
  if (seconds.count() < 0) return std::nullopt;
  return core::Duration(seconds);
}

Option WithRepeat(pipes::repeat::Settings settings) {
  // The lambda keeps its own copy and assigns from it, so one Option can be applied to several
  // factories.
  return [settings = std::move(settings)](factory& f) { f.repeat_ = settings; };
}
Option WithFold(pipes::fold::Settings settings) {
  return [settings = std::move(settings)](factory& f) { f.fold_ = settings; };
}
Option WithPatterns(pipes::patterns::Settings settings) {
  return [settings = std::move(settings)](factory& f) { f.patterns_ = settings; };
}

factory::factory(Config c, core::Clock& clock)
    : c_(std::move(c)),
      mRate_(core::metrics::GetGauge(
          "docker_handlers(name=app_logs)",
          "Number of currently active app-logs watcher handlers across all Docker containers; each per-container, "
          "per-volume application-logs configuration contributes one to this gauge.")),
      warned_(pw::NewLogLimiter(pw::LogLimiter::kPeriod, pw::LogLimiter::kCapacity, clock)),
      readers_(dir::NewReaderSet()) {
  // A private copy, so later changes to the caller's fields do not show here. A null becomes an
  // empty set, which lets pipelineOf clone it without a check.
  c_.Fields = c_.Fields ? c_.Fields->Clone() : std::make_shared<EventFields>();
}

core::Result<std::shared_ptr<pw::Factory>> NewFactory(Config c, const std::vector<Option>& options,
                                                      core::Clock& clock) {
  // The factory must be owned by a shared_ptr, because Plan calls weak_from_this for its units.
  auto f = std::make_shared<factory>(std::move(c), clock);
  for (const auto& o : options)
    if (o) o(*f);
  return std::shared_ptr<pw::Factory>(std::move(f));
}

// Gives the first mount of that name. The pointer leads into r.Mounts and is good only while r
// lives unchanged, which is why Plan copies the mount into the unit.
const client::MountInfo* factory::findMount(const client::ContainerInfo& r, const std::string& volume) {
  auto it = std::find_if(r.Mounts.begin(), r.Mounts.end(), [&](const auto& m) { return m.Name == volume; });
  return it == r.Mounts.end() ? nullptr : &*it;
}

std::string factory::hostPath(const client::MountInfo& mount) const { return core::SlashJoin({c_.Root, mount.Source}); }

// Used for a configuration's own files in setup and for those of earlier configurations in skip,
// so both are judged by the same defaults; a change here moves both sides of the overlap check.
dir::Selection factory::selection(const std::string& hostPath, const DefinitionApplicationLogs& v) const {
  dir::Selection sel;
  sel.Root = hostPath;
  sel.Glob = v.Glob ? *v.Glob : c_.DefaultGlob;
  if (v.Match && *v.Match) sel.Match = v.Match->Shared();
  sel.Recursive = leafOr(v.Recursive, false);
  sel.MaxDepth = c_.WalkerMaxDepth;
  return sel;
}

core::Result<std::vector<pw::Unit>> factory::Plan(std::shared_ptr<const pw::Object> object) {
  auto info = std::dynamic_pointer_cast<const client::ContainerInfo>(object);
  if (!info) return core::Fail("invalid type");
  const client::ContainerInfo& r = *info;
  auto def = r.GetConfiguration();
  if (!def || def->Volume.empty()) return std::vector<pw::Unit>{};
  if (r.RootlessUID > 0) {
    if (warned_->Allow(limitKey({r.Key(), "rootless"})))
      logger().Warn().Printf(
          "container {} of rootless podman (uid {}) configures volume logs, which quorvand does not read for "
          "rootless containers",
          r.ID, r.RootlessUID);
    return std::vector<pw::Unit>{};
  }
  if (r.NotStartedYet()) return std::vector<pw::Unit>{};

  pw::Fingerprint cfp = pw::NewFingerprint();
  r.WriteFingerprint(cfp);
  // Summed once and mixed with the configuration's name for each unit, so a change in what the
  // container writes into it changes the fingerprint of all its units.
  const std::string containerSum = cfp.Sum();
  logger().Debug().Printf("found {} app logs configurations for {}", def->Volume.size(), r.ID);

  std::vector<pw::Unit> units;
  // Planned in the map's (string) order; which configuration reads a shared
  // file is decided by natural order in the skip functions.
  for (const auto& [name, entry] : def->Volume) {
    const DefinitionApplicationLogs& v = entry.Logs;
    if (v.Disabled && *v.Disabled) {
      logger().Debug().Printf("{} disabled for {}", name, r.ID);
      continue;
    }
    if (!v.Name) continue;
    const client::MountInfo* m = findMount(r, *v.Name);
    if (m == nullptr) {
      if (warned_->Allow(limitKey({r.ID, *v.Name})))
        logger().Warn().Printf("volume is not attached with name {} to container {}", *v.Name, r.ID);
      continue;
    }
    const std::string host = hostPath(*m);
    // An error from PathGone does not drop the unit: setup checks the folder again at build time
    // and reports it.
    if (r.RemovedNotSeenStarted()) {
      auto gone = pw::PathGone(host);
      if (gone && *gone) continue;
    }
    pw::Unit u;
    u.Key = name;
    u.Fingerprint = pw::NewFingerprint().String("container", containerSum).String("configuration", name).Sum();
    u.Source = r.ID;
    // The zero byte is appended as a char, since a string literal would end at it. Two
    // configurations on the same folder of a container get the same Source and are told apart by
    // Key.
    u.Source += '\0';
    u.Source += host;
    u.GoneWhenAbsent = host;
    u.Finite = r.IsFinished();
    // The unit outlives this call: it keeps the record, the mount and the
    // configurations; the factory may be gone by the time it builds.
    std::weak_ptr<factory> self = weak_from_this();
    u.Build = [self, info, name, mount = *m, earlier = common::Before(def->Volume, name),
               v]() -> core::Result<std::shared_ptr<pw::Handler>> {
      // The unit holds only a weak reference, so it does not keep the factory alive; the lock then
      // keeps it alive until build returns.
      auto f = self.lock();
      if (!f) return core::Fail("app logs factory is gone");
      return f->build(*info, name, mount, earlier, v);
    };
    units.push_back(std::move(u));
  }
  return units;
}

core::Result<std::shared_ptr<pw::Handler>> factory::build(const client::ContainerInfo& r, const std::string& name,
                                                          const client::MountInfo& mount,
                                                          const std::vector<common::Configuration>& earlier,
                                                          const DefinitionApplicationLogs& v) {
  auto w = setup(r, name, mount, earlier, v);
  if (!w) return core::Fail(w.error());
  // A null watcher without an error means there is nothing to read. It is passed on as a null
  // handler before the gauge is touched, because no close would take the count down again.
  if (!*w) return std::shared_ptr<pw::Handler>{};
  mRate_->Increment();
  // Copied out of the member so the close callback does not go through the factory, which may be
  // gone by then.
  auto* rate = mRate_;
  // A handler may be closed more than once (a drain, then the watcher's
  // close): the gauge goes down once.
  return std::shared_ptr<pw::Handler>(pw::HandlerFrom(
      fmt::format("docker_app_logs({}/{})", r.ID, name), {std::static_pointer_cast<pipeline::StreamCloser>(*w)},
      [rate, once = std::make_shared<std::once_flag>()] { std::call_once(*once, [rate] { rate->Decrement(); }); }));
}

// Builds the pipeline from a copy of the template, so the factory's configuration stays unchanged
// between containers. The output is settled first, because its name decides the field names, the
// source stage and whether the configuration's stages are added at all.
factory::built factory::pipelineOf(const client::ContainerInfo& r, const std::string& host,
                                   const DefinitionApplicationLogs& v) {
  const std::string volume = v.Name ? *v.Name : std::string();
  // 6. Fields: the container's over the base ones.
  auto fields = c_.Fields->Clone();
  if (r.Fields) fields->Merge(r.Fields);
  // 7. The output.
  PipelineBuilder b = c_.Template;
  // An override that names an index or several outputs is ignored, as is one when there is no
  // output factory; the template's output then stays.
  if (v.Output) {
    if (HasAnIndexOrMoreThanOneOutput(*v.Output)) {
      logger().Debug().Printf(
          "application logs do not support index override with output, or multiple output definitions. using the "
          "default output instead. container {} ({})",
          r.Name, r.ID);
    } else if (c_.OutputFactory) {
      b = b.SetOutputBuilder(c_.OutputFactory->Get(*v.Output));
    }
  }
  const std::string outputName = b.GetOutputName();
  // 8.
  if (hasPrefix(outputName, "elasticsearch")) fields = output::elasticsearch::ConvertToESCFields(*fields);
  // 9. Annotations, expanded over the fields.
  EventAnnotations a = c_.Annotations;
  // Source, Index and Type are expanded in turn, each call being given the annotations as they
  // stand by then. For an elasticsearch output the fields are already converted; the volume name
  // and user fields set further down are not yet among them.
  if (v.Source) a.Source = *v.Source;
  a.Source = expand(a.Source, *fields, a);
  if (v.Index) a.Index = *v.Index;
  a.Index = expand(a.Index, *fields, a);
  if (v.Type) a.Type = *v.Type;
  a.Type = expand(a.Type, *fields, a);

  // 10. A devnull output gets none of the configuration's stages.
  if (!b.IsOutputDevNull()) {
    // 11.1 Where the event came from.
    if (hasPrefix(outputName, "splunk")) {
      // A source from the configuration or the base annotations wins; only when it is empty after
      // expansion is a source stage added, given the folder, the volume and a prefix.
      if (a.Source.empty()) {
        common::SourcePipe p;
        p.Root = host;
        p.Volume = volume;
        p.Prefix = core::SlashJoin({"/", c_.Product, "logs"});
        b = b.AddPipeBuilder(std::make_shared<common::SourcePipeBuilder>(std::move(p)));
      }
    } else {
      fields->V.insert_or_assign(hasPrefix(outputName, "elasticsearch") ? "volume.name" : "volume_name", volume);
    }
    // 11.2 Multi-line join.
    core::regexpx::Regexp pattern;
    // The configuration's pattern comes before the base one; with neither there is no join stage.
    if (v.EventPattern && *v.EventPattern) pattern = *v.EventPattern;
    if (!pattern) pattern = c_.EventPatternRegex;
    if (pattern) {
      logger().Debug().Printf(
          "creating join pipe with regexp {} (max interval {}, max wait {}, max size {}) for {} - container {}",
          pattern.String(), core::text::FormatDuration(c_.EventPatternMaxInterval),
          core::text::FormatDuration(c_.EventPatternMaxWait), c_.EventPatternMaxSize, volume, r.ID);
      pipes::join::Config jc;
      jc.Pattern = pattern;
      jc.Interval = c_.EventPatternMaxInterval;
      jc.Wait = c_.EventPatternMaxWait;
      jc.GapBased = false;
      jc.MaxSize = c_.EventPatternMaxSize;
      b = b.AddPipeBuilder(pipes::join::NewPipeBuilder(std::move(jc)));
    } else {
      logger().Debug().Printf("event pattern regexp is null for {} - container {}", volume, r.ID);
    }
    // 11.3 Line ends.
    b = withProcessor(std::move(b), std::make_shared<pipes::trim::pipe>(pipes::trim::Side::kEnd, "\r\n"));
    // 11.4, 11.5 Allow and deny lists.
    auto lineFilter = [&](const RegexpMap& table, std::string_view kind, auto make) {
      // Compiles a whole table into one expression. A failure is logged and leaves out just this
      // list, so the volume is still read; a null result adds no stage.
      auto re = core::regexpx::CompileMultiCoreRegexp(expressionsOf(table));
      if (!re) {
        logger().Warn().Printf("failed to compile {} regexp for container {}, volume {}: {}", kind, r.ID, volume,
                               re.error().Message());
        return;
      }
      if (!*re) return;
      logger().Debug().Printf("applogs {} for container {} = {}", kind, r.ID, re->String());
      b = withProcessor(std::move(b), make(*re));
    };
    lineFilter(v.Whitelist, "whitelist", [](const core::regexpx::Regexp& re) { return pipes::whitelist::NewProcessor(re); });
    lineFilter(v.Blacklist, "blacklist", [](const core::regexpx::Regexp& re) { return pipes::blacklist::NewProcessor(re); });
    // 11.6 Throughput exemption over the container's fields.
    if (auto re = pipes::thruput::ExemptionFor(c_.ThruputExemptRules, "", r.Fields.get()); !re) {
      logger().Warn().Printf("failed to compile the thruput exemption for container {}, volume {}: {}", r.ID, volume,
                             re.error().Message());
    } else if (*re) {
      logger().Debug().Printf("applogs thruput exemption for container {} = {}", r.ID, re->String());
      b = b.AddPipe(pipes::thruput::NewExemptPipe(pipes::thruput::NewExemptProcessor(*re)));
    }
    // 11.7 Replace rules by name.
    for (const auto& [ruleName, rule] : v.Replace) {
      // A rule without an expression is passed over, while one without Val gets an empty
      // replacement.
      if (!rule.Search || !*rule.Search) continue;
      b = withProcessor(std::move(b), pipes::replace::NewProcessor(*rule.Search, leafOr(rule.Val, std::string())));
    }
    // 11.8 Field extraction.
    if (v.Extraction && *v.Extraction) {
      logger().Debug().Printf("adding extraction pipe with {} for {}", v.Extraction->String(), r.ID);
      b = withProcessor(std::move(b), pipes::extract_fields::NewProcessor(
                                          *v.Extraction, leafOr(v.ExtractionMessageField, std::string()), {}));
    }
    // 11.9 Time extraction.
    if (v.TimestampField) {
      pipes::time_extract::Config tc;
      tc.Field = *v.TimestampField;
      // An empty format counts as unset, and without a zone the host's local one is used, so the
      // same text can mean different instants on different hosts.
      tc.Layout = v.TimestampFormat && !v.TimestampFormat->empty() ? *v.TimestampFormat
                                                                   : std::string(kDefaultTimestampLayout);
      tc.Location = v.TimestampLocation && *v.TimestampLocation ? *v.TimestampLocation : core::ini::Location::Local();
      tc.NumericUnit = std::chrono::seconds(1);
      tc.SetMonth = leafOr(v.TimestampSetMonth, false);
      tc.SetDay = leafOr(v.TimestampSetDay, false);
      b = withProcessor(std::move(b), pipes::time_extract::NewProcessor(std::move(tc)));
    }
    // 11.10 Hashing by name.
    for (const auto& [hashName, h] : v.Hashing) {
      // Without an expression there is nothing to hash. An unset Field stays without a value
      // instead of becoming an empty name.
      if (!h.Match || !*h.Match) continue;
      std::optional<std::string> field;
      if (h.Field) field = *h.Field;
      b = withProcessor(std::move(b),
                        pipes::hashing::NewProcessor(*h.Match, leafOr(h.Function, std::string()), std::move(field)));
    }
    // 11.11 Overrides, one pattern per entry by name.
    if (!v.Override.empty()) {
      std::vector<pipes::override::Pattern> patterns;
      for (const auto& [overrideName, o] : v.Override) {
        pipes::override::Pattern pat;
        if (o.Match) pat.Match = *o.Match;
        pat.Type = leafOr(o.Type, std::string());
        pat.Source = leafOr(o.Source, std::string());
        pat.Index = leafOr(o.Index, std::string());
        patterns.push_back(std::move(pat));
      }
      b = withProcessor(std::move(b), std::make_shared<pipes::override::pipe>(std::move(patterns)));
    }
    // 11.12 Sampling: only a percentage strictly between 0 and 100 samples.
    {
      // The configuration's percentage wins even when it is 0: with a base of 10, a 0 here turns
      // sampling off for this volume.
      const int64_t percent = v.Sampling.Percent ? *v.Sampling.Percent : c_.SamplingPercent;
      if (percent >= 1 && percent <= 99) {
        core::regexpx::Regexp key = v.Sampling.Key ? *v.Sampling.Key : c_.SamplingKey;
        // This pipe is made and thrown away just to learn whether the percentage and key are
        // accepted. key is moved only afterwards, into the builder that will be used.
        if (auto probe = pipes::sampling::NewPipe(percent, key); !probe)
          logger().Warn().Printf("failed to create sampling pipe for {} - container {}. {}", volume, r.ID,
                                 probe.error().Message());
        else
          b = b.AddPipeBuilder(pipes::sampling::NewBuilder(percent, std::move(key)));
      }
    }
    // 11.13 Time correction.
    {
      // An explicit zero beats the base value. With TooOldEvents 0, a base of 24h and no limit on
      // new events, both tests fail and no stage is added; if only one limit is set, the other is
      // passed as 0.
      const std::optional<core::Duration> tooOld = v.TooOldEvents ? std::optional(*v.TooOldEvents) : c_.TooOldEvents;
      const std::optional<core::Duration> tooNew = v.TooNewEvents ? std::optional(*v.TooNewEvents) : c_.TooNewEvents;
      if ((tooOld && tooOld->count() != 0) || (tooNew && tooNew->count() != 0))
        b = b.AddPipeBuilder(pipes::timecorrection::NewBuilder(r.ID + ":" + volume, tooOld.value_or(core::Duration{0}),
                                                               tooNew.value_or(core::Duration{0})));
    }
    // 11.14-16 Fold, repeat, patterns: a refusal leaves that stage out.
    const auto formats = pipes::repeat::Formats(a.Source, v.Override);
    auto refused = [&](std::string_view stage, std::string_view text, const std::string& reason) {
      // No builder and no reason means there is nothing to report; a refusal with a reason is
      // logged at the limiter's pace, per container, volume and stage.
      if (reason.empty() || !warned_->Allow(limitKey({r.ID, volume, stage}))) return;
      logger().Warn().Printf("{} volume.{}-logs of container {}: {}", text, volume, r.ID, reason);
    };
    if (auto [builder, reason] = fold_.Builder(&v.Fold, outputName, formats); builder)
      b = b.AddPipeBuilder(std::move(builder));
    else
      refused("fold", "not folding the lines of", reason);
    if (auto [builder, reason] = repeat_.Builder(&v.Repeat, formats, outputName); builder)
      b = b.AddPipeBuilderWithOrder(std::move(builder), 101);
    else
      refused("repeat", "not grouping the repeated lines of", reason);
    if (auto [builder, reason] = patterns_.Builder(&v.Patterns, outputName); builder)
      b = b.AddPipeBuilderWithOrder(std::move(builder), 300);
    else
      refused("patterns", "not reporting the patterns of", reason);
    // 11.17 Throughput cap.
    const int64_t limit =
        v.ThruputPerSecond ? static_cast<int64_t>(std::min<uint64_t>(v.ThruputPerSecond->Bytes(), INT64_MAX))
                           : c_.ThruputPerSecond;
    // Bytes() is unsigned, so it is capped at INT64_MAX above; a larger value could turn negative
    // in the cast and lose the limit. A configured 0 lifts the base limit, as only a positive one
    // adds the stage.
    if (limit > 0) b = b.AddPipeBuilder(pipes::thruput::NewBuilder(r.ID + ":" + volume, limit));
  }
  // 13. The configuration's user fields win over every other field.
  for (const auto& [field, value] : v.UserFields) fields->V.insert_or_assign(field, value);
  return built{.Builder = std::move(b), .Fields = std::move(fields), .Annotations = std::move(a)};
}

// Collects the earlier configurations that may read the same files into the same output, each with
// its selection, from which common::Skip makes the test the watcher runs on a path.
std::function<bool(std::string_view)> factory::skip(const client::ContainerInfo& r, const std::string& name,
                                                    const std::string& host, const std::string& outputName,
                                                    const DefinitionApplicationLogs& v,
                                                    const std::vector<common::Configuration>& earlier) {
  std::vector<common::Earlier> kept;
  const std::string defaultOutput = c_.Template.GetOutputName();
  for (const auto& e : earlier) {
    // Without an output factory outputs cannot be compared, so no earlier configuration is kept.
    if (!c_.OutputFactory ||
        !common::SameOutput(*c_.OutputFactory, defaultOutput, outputName, leafText(v.Output), leafText(e.Logs.Output)))
      continue;
    if (!e.Logs.Name) continue;
    std::string root;
    // A different volume name is not ruled out here, since two mounts can lead to the same host
    // folder; its root is looked up through the container's mounts. One that is not attached is
    // left out.
    if (v.Name && *e.Logs.Name == *v.Name) {
      root = host;
    } else if (const client::MountInfo* m = findMount(r, *e.Logs.Name)) {
      root = hostPath(*m);
    } else {
      continue;
    }
    kept.push_back(common::Earlier{.Config = e, .Selection = selection(root, e.Logs)});
  }
  const std::string volume = v.Name ? *v.Name : std::string();
  common::TakenFunc report = [this, id = r.ID, name, v, volume, outputName, host](std::string_view path,
                                                                                  const common::Earlier& by) {
    // When SelectsSameFiles holds, the overlap is not logged; otherwise one message goes out per
    // pair of configurations at the limiter's pace.
    if (v.SelectsSameFiles(by.Config.Logs)) return;
    if (!warned_->Allow(limitKey({id, name, by.Config.Name, "overlap"}))) return;
    std::string rel(path);
    // Cuts the path down to the part inside the volume: /data/v/a/x.log under /data/v gives
    // a/x.log. The test for the slash keeps /data/v2/x.log whole, as it only shares the leading
    // text.
    if (rel.size() > host.size() && rel.compare(0, host.size(), host) == 0 && rel[host.size()] == '/')
      rel = rel.substr(host.size() + 1);
    logger().Info().Printf(
        "volume.{}-logs and volume.{}-logs of container {} both select {} on volume {} into output {}: a file is read "
        "into an output once, so volume.{}-logs, the first by name, reads it, and volume.{}-logs leaves it and every "
        "other file both select",
        by.Config.Name, name, id, rel, volume, outputName, by.Config.Name, name);
  };
  return common::Skip(std::move(kept), std::move(report));
}

// Has three outcomes: a watcher, an error, or a null watcher without an error, which build takes
// as nothing to read.
core::Result<std::shared_ptr<dir::Watcher>> factory::setup(const client::ContainerInfo& r, const std::string& name,
                                                           const client::MountInfo& mount,
                                                           const std::vector<common::Configuration>& earlier,
                                                           const DefinitionApplicationLogs& v) {
  // 1.
  logger().Debug().Printf("need watcher {}", r.ID);
  const std::string volume = v.Name ? *v.Name : std::string();
  // 3. The per-volume database of other environments is not kept here; the
  // shared store holds the positions.
  if (v.OnVolumeDatabase) logger().Warn().Printf("onVolumeDatabase is not supported for docker app logs");
  // 5. The volume's folder.
  const std::string host = hostPath(mount);
  auto gone = pw::PathGone(host);
  if (!gone)
    return core::Fail(core::Error::Wrap(fmt::format("cannot tell whether volume {} of container {} is there at {}: {}",
                                                    volume, r.ID, host, gone.error().Message()),
                                        gone.error()));
  if (*gone) {
    // For a finished container a missing folder is an empty result with a warning; for the others
    // it is an error, so build fails instead of giving a null handler.
    if (r.IsFinished()) {
      if (warned_->Allow(limitKey({r.ID, volume, "root"})))
        logger().Warn().Printf("volume {} of container {} is not there at {}; nothing to read", volume, r.ID, host);
      return std::shared_ptr<dir::Watcher>{};
    }
    return core::Fail(fmt::format("volume {} of container {} is not there at {}", volume, r.ID, host));
  }
  // 6-13.
  built p = pipelineOf(r, host, v);
  const std::string outputName = p.Builder.GetOutputName();
  // 14.
  auto skipPath = skip(r, name, host, outputName, v, earlier);
  // 15.
  const dir::Selection sel = selection(host, v);
  dir::Config c;
  c.Name = volume;
  c.PipelineBuilder = p.Builder;
  c.Root = sel.Root;
  c.Glob = sel.Glob;
  c.Match = sel.Match;
  c.Recursive = sel.Recursive;
  c.MaxDepth = sel.MaxDepth;
  // An empty skipPath must not be wrapped: calling it through the lambda would throw
  // std::bad_function_call.
  if (skipPath) c.Skip = [skipPath](const std::string& path) { return skipPath(path); };
  std::string group = r.ID;
  group += '\0';
  group += outputName;
  // The group is keyed by container and output, so configurations of one container that write to
  // the same output share it, and those with different outputs do not.
  c.Readers = readers_->Group(std::move(group));
  c.MaxFiles = c_.FileInputMaxFiles;
  c.AutodetectGzip = c_.AutoSkipGzipFiles;
  c.WithLock = leafOr(v.WithLock, false);
  // What a container writes into its volume is read confined to the volume:
  // see Config::FollowSymlinks.
  c.FollowSymlinks = false;
  c.WalkPolling = c_.WalkingInterval;
  c.RelativeFilePath = true;
  // 2.
  c.MaxHoldAfterClose = holdAfterClose(v.MaxHoldAfterClose);
  c.HardCloseMonitorGrace = core::Duration{0};
  c.Fields = std::move(p.Fields);
  c.Annotations = std::move(p.Annotations);
  // The shared pointer keeps the store alive for the watcher; AckDB is the plain pointer to the
  // same store, null when none is configured.
  c.SharedAckDB = c_.AckDB;
  c.AckDB = c_.AckDB.get();
  c.Reader.VerboseLevel = c_.VerboseLevel;
  c.Reader.Polling = c_.PollingInterval;
  c.Reader.AckWait = c_.AckWait;
  c.Reader.BufferSize = c_.FileInputBufferSize;
  c.Reader.MaxLineSize = c_.FileInputLineMaxSize;
  c.Reader.ChecksumSize = c_.FileInputChecksumSize;
  c.Reader.AckWriteInterval = c_.AckWriteInterval;
  auto w = dir::NewWatcher(std::move(c));
  if (!w) return core::Fail(core::Error::Wrap("failed to create a watcher. " + w.error().Message(), w.error()));
  return *w;
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::applogs
