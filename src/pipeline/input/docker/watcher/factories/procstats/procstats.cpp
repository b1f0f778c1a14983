/*
 * Attributes host-wide process records to Docker containers through one map shared by two sides.
 * On the container side, Plan turns a running container into a unit, whose Build resolves output,
 * index, source and type and stores them with the container's fields; closing the resulting
 * handler takes the entry out again. On the record side, Next pulls a record, finds the container
 * in its cpuset path and merges the stored value into the record or drops it. NewFactory creates
 * the map and gives it to both sides, so a record gains container data only between a Build and
 * the matching Close.
 */
#include "pipeline/input/docker/watcher/factories/procstats/procstats.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/definition.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/endpoints/vetter.h"
#include "pipeline/output_name.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"

namespace quorvand::pipeline::input::docker::watcher::factories::procstats {

namespace pw = ::quorvand::pipeline::watcher;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Also the shortest path lookupPath will look at, since nothing shorter can hold an id.
constexpr size_t kIDLength = 64;

// The same three ranges as containerIDRegex, independent of the locale.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Folds ASCII letters; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parent of a cgroup path as a path walk sees it: without the last
// element and the separator before it; "/" for a top-level path, "." for a
// single element.
std::string_view parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Doubled separators need a second trim: "/a//b" is cut to "/a/" here and becomes "/a" below.
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Trailing separators are ignored, and a path without a separator is its own last element; "/"
// gives an empty view.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- the map ------------------------------------------------------------------

void MetadataMap::Add(const std::string& key, MetadataValue v) {
  // Allocated before the lock is taken, so readers wait only for the pointer to be stored.
  auto value = std::make_shared<const MetadataValue>(std::move(v));
  std::lock_guard lock(dataMu_);
  data_.insert_or_assign(key, std::move(value));
}

std::optional<MetadataValue> MetadataMap::Find(std::string_view key) const {
  std::lock_guard lock(dataMu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it->second;
}

std::optional<MetadataValue> MetadataMap::Remove(const std::string& key) {
  std::lock_guard lock(dataMu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  // The pointer is moved out first because erase destroys the node that holds it.
  auto v = std::move(it->second);
  data_.erase(it);
  return *v;
}

// Returns shared ownership, so the pipe can go on reading a value that Remove or Add takes out of
// the map meanwhile.
std::shared_ptr<const MetadataValue> MetadataMap::find(std::string_view key) const {
  std::lock_guard lock(dataMu_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

// ---- helpers --------------------------------------------------------------------

std::string_view findContainerID(std::string_view text) {
  // The same as searching containerIDRegex, without the regular-expression
  // engine: this runs for every path element of every process record.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isAlnum(text[i])) {
      run = 0;
      continue;
    }
    // For "docker-<id>.scope" the dash resets the run, the 64th character is at i = 70, and the
    // view starts at 70 + 1 - 64 = 7. A longer run yields its first 64 characters. The view points
    // into text and must not outlive it.
    if (++run == kIDLength) return text.substr(i + 1 - kIDLength, kIDLength);
  }
  return {};
}

bool ResolvesToDevNull(const pipeline::MetricsRouting& routing, const std::string& output) {
  const std::string metricsOutput = lower(routing.MetricsOutput);
  if (routing.MetricsStream() && !metricsOutput.empty()) {
    // A metrics output other than devnull settles the matter, whatever output says.
    if (metricsOutput != "devnull") return false;
    // With index type "metrics" the regular output no longer counts. With "both" the check falls
    // through to it, so "both", "DevNull" and "splunk" give false.
    if (routing.indexType() == "metrics") return true;
  }
  return lower(output) == "devnull";
}

std::string hideArgs(std::string_view cmdline) {
  const size_t blank = cmdline.find(' ');
  if (blank == std::string_view::npos) return std::string(cmdline);
  // Counts blanks from the first one on, so "a b c d" gives 3 and the doubled blank in "a  b"
  // gives 2.
  const auto rest = std::count(cmdline.begin() + static_cast<std::ptrdiff_t>(blank), cmdline.end(), ' ');
  return std::string(cmdline.substr(0, blank)) + " HIDDEN_ARGS(" + std::to_string(rest) + ")";
}

Option WithEngineOwners(int primaryOwner) {
  return [primaryOwner](EnrichPipe& p) {
    p.byOwner = true;
    p.primaryOwner = primaryOwner;
  };
}

// ---- the pipe -------------------------------------------------------------------

std::shared_ptr<const MetadataValue> EnrichPipe::lookupID(std::string_view id, int uid) const {
  // The plain id is tried first for root and for the primary engine's owner. With primaryOwner
  // 1000, uid 1000 tries "<id>" and then "rootless/1000/<id>", while uid 1001 tries only its
  // rootless key.
  if (uid == 0 || uid == primaryOwner) {
    if (auto v = Metadata->find(id)) return v;
    if (uid == 0) return nullptr;
  }
  if (uid < 0) return nullptr;
  std::string key = "rootless/";
  key += std::to_string(uid);
  key += '/';
  key += id;
  return Metadata->find(key);
}

std::shared_ptr<const MetadataValue> EnrichPipe::lookupPath(std::string_view path) const {
  if (path.size() < kIDLength || !Metadata) return nullptr;
  if (Filter) {
    bool matched = false;
    // Ancestors are tried too, so an expression such as "/docker$" accepts "/docker/<id>". The
    // walk must stop at "/" and ".", because parentOf returns each of them unchanged.
    for (std::string_view p = path; p != "/" && p != "." && !p.empty(); p = parentOf(p)) {
      if (RE2::PartialMatch(p, *Filter)) {
        matched = true;
        break;
      }
    }
    if (!matched) return nullptr;
  }
  // Without known owners, uid 0 limits lookupID to plain ids.
  const int uid = byOwner ? endpoints::SliceOwner(path) : 0;
  std::shared_ptr<const MetadataValue> hit;
  // The outermost matching ancestor wins: a container's own sub-cgroups
  // (a nested engine, systemd inside the container) belong to it.
  for (std::string_view p = path; p.size() >= kIDLength; p = parentOf(p)) {
    const std::string_view id = findContainerID(lastElement(p));
    if (id.empty()) continue;
    // The walk goes on after a hit, and a later hit on a shorter path replaces it; an unknown id
    // higher up leaves the earlier hit in place.
    if (auto v = lookupID(id, uid)) hit = std::move(v);
  }
  return hit;
}

bool EnrichPipe::enrich(pipeline::Event& ev) const {
  bool drop = IsDevNull;
  bool hide = HideArgs;
  std::shared_ptr<const MetadataValue> v;
  if (ev.EventFields) {
    if (const auto* cpuset = ev.EventFields->V.get("cpuset")) {
      // A missing or non-text cpuset leaves v null, and the record is treated as one of no
      // container. A non-null v therefore implies that EventFields exists.
      if (const auto* path = std::get_if<std::string>(cpuset)) v = lookupPath(*path);
    }
  }
  if (v) {
    if (v->Fields && !v->Fields->V.empty()) {
      // A set shared with other events is never changed.
      if (ev.EventFields.use_count() > 1) ev.EventFields = ev.EventFields->Clone();
      // The container's values replace record fields of the same name.
      for (const auto& [name, value] : v->Fields->V) ev.EventFields->V.insert_or_assign(name, value);
    }
    const auto& a = v->Annotations;
    if (!a.Source.empty() || !a.Type.empty() || !a.Index.empty() || !a.Host.empty() || !a.Output.empty()) {
      auto& e = ev.EditAnnotations();
      if (!a.Source.empty()) e.Source = a.Source;
      if (!a.Type.empty()) e.Type = a.Type;
      if (!a.Index.empty()) e.Index = a.Index;
      if (!a.Host.empty()) e.Host = a.Host;
      if (!a.Output.empty()) e.Output = a.Output;
    }
    // The container's verdict replaces the pipe's default in both directions: a container with a
    // real output is kept even where the default is devnull.
    drop = v->DevNull;
    hide = v->HideArgs.value_or(HideArgs);
  }
  if (drop) return true;
  if (hide && ev.EventFields) {
    if (auto* cmd = ev.EventFields->V.get("cmdline")) {
      // Text without a blank would come back unchanged, so no field set is cloned for it.
      if (const auto* text = std::get_if<std::string>(cmd); text && text->find(' ') != std::string::npos) {
        // Built before the clone, since text points into the field set that the next lines may
        // release or overwrite.
        std::string hidden = hideArgs(*text);
        if (ev.EventFields.use_count() > 1) ev.EventFields = ev.EventFields->Clone();
        ev.EventFields->V.insert_or_assign("cmdline", std::move(hidden));
      }
    }
  }
  return false;
}

core::Result<std::unique_ptr<pipeline::Event>> EnrichPipe::Next(const pipeline::Context& ctx,
                                                               pipeline::Source& source) {
  for (;;) {
    auto next = source.Next(ctx);
    // Failures, empty results and records already dropped are handed on without enrichment.
    if (!next || !*next || (*next)->Dropped()) return next;
    if (!enrich(**next)) return next;
    // A record of a container whose process statistics go nowhere: the
    // next one.
  }
}

// ---- the handler ----------------------------------------------------------------

Handler::Handler(std::vector<std::string> ids, std::shared_ptr<MetadataMap> metadata, std::function<void()> onClose)
    : Ids(std::move(ids)), Metadata(std::move(metadata)), OnClose(std::move(onClose)) {}

Handler::~Handler() = default;

core::Result<void> Handler::Close() {
  // The exchange lets a single caller through, even when two closes race.
  if (closed_.exchange(true)) return pipeline::AlreadyClosed();
  for (const auto& id : Ids) Metadata->Remove(id);
  if (OnClose) OnClose();
  return core::Ok();
}

// ---- the factory ----------------------------------------------------------------

factory::factory(std::shared_ptr<MetadataMap> metadata, std::string output, std::string index, std::string source,
                 pipeline::MetricsRouting routing)
    : metadata_(std::move(metadata)),
      defaultOutput_(std::move(output)),
      defaultIndex_(std::move(index)),
      defaultSource_(std::move(source)),
      routing_(std::move(routing)),
      mRate_(core::metrics::GetGauge(
          "docker_handlers(name=procstats)",
          "Number of currently active procstats watcher handlers across all Docker containers; each Docker container "
          "whose per-process /proc metadata is being enriched contributes one to this gauge.")) {}

core::Result<std::vector<pw::Unit>> factory::Plan(std::shared_ptr<const pw::Object> object) {
  auto info = std::dynamic_pointer_cast<const client::ContainerInfo>(object);
  // A null object also ends here, because the cast of null gives null.
  if (!info) return core::Fail("invalid type");
  // A stopped or disabled container is no error; it simply plans no units.
  if (!info->Running) {
    logger().Debug().Printf("container is not running {}", info->ID);
    return std::vector<pw::Unit>{};
  }
  auto def = info->GetConfiguration();
  if (def && def->ProcStats.Disabled && *def->ProcStats.Disabled) {
    logger().Debug().Printf("disabled for {}", info->ID);
    return std::vector<pw::Unit>{};
  }
  pw::Fingerprint fp = pw::NewFingerprint();
  info->WriteFingerprint(fp);
  pw::Unit u;
  u.Key = "container";
  u.Fingerprint = fp.Sum();
  u.Ephemeral = true;
  // Holds the factory by bare pointer, so the factory must outlive any unit still to be built;
  // info is shared and stays alive with the unit.
  u.Build = [this, info, def]() -> core::Result<std::shared_ptr<pw::Handler>> {
    static const pipeline::Definition none;
    return build(*info, def ? *def : none);
  };
  std::vector<pw::Unit> units;
  units.push_back(std::move(u));
  return units;
}

std::shared_ptr<pw::Handler> factory::build(const client::ContainerInfo& c, const pipeline::Definition& d) {
  const auto& ps = d.ProcStats;
  std::string output = defaultOutput_;
  if (ps.Output) {
    // An override is taken only when it names one output without an index. For
    // "splunk::a,splunk::b" the default stays in use and a warning is logged.
    if (pipeline::HasAnIndexOrMoreThanOneOutput(*ps.Output)) {
      logger().Warn().Printf(
          "container proc stats do not support index override with output, or multiple output definitions. using "
          "the default output instead. container {} ({})",
          c.Name, c.ID);
    } else {
      output = *ps.Output;
    }
  }
  pipeline::EventAnnotations ann = ps.AsEventAnnotations();
  ann.Output = output;
  // Defaults are filled in before the templates are expanded, because they may hold placeholders
  // themselves.
  if (ann.Source.empty()) ann.Source = defaultSource_;
  if (ann.Index.empty()) ann.Index = defaultIndex_;
  const bool devNull = ResolvesToDevNull(routing_, output);

  std::vector<const pipeline::EventFields*> sets;
  if (c.Fields) sets.push_back(c.Fields.get());
  auto expand = [&](std::string& text) {
    if (text.empty()) return;
    // ann is captured by reference, so each call passes on what earlier calls expanded: Source is
    // expanded when Index is already final.
    text = pipeline::TemplateString(text, sets, nullptr, std::nullopt, ann, false);
  };
  expand(ann.Index);
  expand(ann.Source);
  expand(ann.Type);

  // The map gets its own copy, as stored values must not change with the container's set.
  auto fields = c.Fields ? c.Fields->Clone() : std::make_shared<pipeline::EventFields>();
  std::optional<bool> hide;
  // Left absent when the container does not say, which makes enrich use the pipe's default.
  if (ps.HideArgs) hide = *ps.HideArgs;
  const std::string key = c.Key();
  metadata_->Add(key, MetadataValue{std::move(fields), std::move(ann), devNull, hide});
  mRate_->Increment();
  // The callback takes the gauge pointer instead of this, so closing a handler does not reach into
  // the factory.
  auto* rate = mRate_;
  return std::make_shared<Handler>(std::vector<std::string>{key}, metadata_, [rate] { rate->Decrement(); });
}

core::Result<Made> NewFactory(core::ini::Regex filter, std::string output, std::string index, std::string source,
                              bool hideArgs, pipeline::MetricsRouting routing, const std::vector<Option>& options) {
  auto metadata = std::make_shared<MetadataMap>();
  auto pipe = std::make_shared<EnrichPipe>();
  // Must come before output and routing are moved into the factory below.
  pipe->IsDevNull = ResolvesToDevNull(routing, output);
  pipe->Metadata = metadata;
  pipe->Filter = std::move(filter);
  pipe->HideArgs = hideArgs;
  // Options run after the members above are set and may therefore override them; empty ones are
  // skipped.
  for (const auto& o : options)
    if (o) o(*pipe);
  auto f = std::make_shared<factory>(metadata, std::move(output), std::move(index), std::move(source),
                                     std::move(routing));
  return Made{std::move(f), std::move(pipe), std::move(metadata)};
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::procstats
