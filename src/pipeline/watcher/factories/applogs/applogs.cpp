/*
 * Decides which application-log configuration of a container reads a file when several select it,
 * and relabels the source of what is read. Before lists the configurations that run ahead of a
 * given one, SameOutput narrows them to those writing to the same output, and Skip turns the
 * remaining selections into a path predicate. Separately, SourcePipe computes one source text in
 * Initialize and stamps it on events in Next, so Initialize has to run first.
 */
#include "pipeline/watcher/factories/applogs/applogs.h"

#include <algorithm>
#include <filesystem>

#include "core/slashpath.h"
#include "core/log/logger.h"
#include "core/natural/natural.h"
#include "pipeline/output/factory.h"
#include "pipeline/output_name.h"

namespace quorvand::pipeline::watcher::factories::applogs {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/watcher");
  return l;
}

constexpr std::string_view kUserOutputPrefix = "splunk::user/";

// `path` is `root` or continues it with "/": a sibling that only shares a
// prefix of the last component is not under it.
bool under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  // Returning here for equal lengths keeps the index below in range. Root "/" needs its own case
  // because in "/data" the character after the root is "d", not a slash.
  if (path.size() == root.size() || root == "/") return true;
  return path[root.size()] == '/';
}

}  // namespace

std::vector<Configuration> Before(const std::map<std::string, DefinitionVolume>& table, std::string_view name) {
  std::vector<Configuration> out;
  auto self = table.find(std::string(name));
  // Only the volume name of the configuration itself matters here; its own Disabled flag is not
  // consulted.
  if (self == table.end() || !self->second.Logs.Name) return out;
  std::vector<const std::pair<const std::string, DefinitionVolume>*> ordered;
  ordered.reserve(table.size());
  for (const auto& entry : table) ordered.push_back(&entry);
  // The map iterates in byte order, which puts "logs-10" before "logs-2", so the entries are
  // sorted again in natural order. For the name "logs-10" the result is then "logs", "logs-2".
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return core::natural::Compare(a->first, b->first) < 0; });
  for (const auto* entry : ordered) {
    // The list is sorted, so nothing after this entry can come earlier. Stopping on equality also
    // leaves out the configuration itself.
    if (core::natural::Compare(entry->first, name) >= 0) break;
    const DefinitionApplicationLogs& logs = entry->second.Logs;
    // An unset Disabled counts as enabled.
    if ((logs.Disabled && *logs.Disabled) || !logs.Name) continue;
    out.push_back(Configuration{entry->first, logs});
  }
  return out;
}

std::function<bool(std::string_view)> Skip(std::vector<Earlier> earlier, TakenFunc taken) {
  if (earlier.empty()) return {};
  struct compiled {
    input::file::dir::Selector selector;
    Earlier earlier;
  };
  // std::function needs a copyable callable; through the shared pointer, copies of the predicate
  // use one compiled list, which the lambda only reads.
  auto all = std::make_shared<std::vector<compiled>>();
  all->reserve(earlier.size());
  for (Earlier& e : earlier) {
    // The selector is made before e is moved from, since the move empties the selection it is
    // built from.
    auto sel = e.Selection.Selector();
    all->push_back(compiled{std::move(sel), std::move(e)});
  }
  return [all, taken = std::move(taken)](std::string_view path) {
    // The first match wins, so the order of the input decides which configuration is reported to
    // taken.
    for (const compiled& c : *all) {
      if (!c.selector.Selects(path)) continue;
      if (taken) taken(path, c.earlier);
      return true;
    }
    return false;
  };
}

std::string OutputName(output::Factory& outputs, std::string_view defaultName,
                       const std::optional<std::string>& configured) {
  if (!configured) return std::string(defaultName);
  const std::string& text = *configured;
  if (HasAnIndexOrMoreThanOneOutput(text)) return std::string(defaultName);
  // Only a factory that is also a Resolver can reject a name here. This comes before the prefix
  // test, so a user output the resolver does not know also falls back to the default.
  if (auto* r = dynamic_cast<output::Resolver*>(&outputs); r && !r->Resolves(text)) return std::string(defaultName);
  if (text.starts_with(kUserOutputPrefix)) return text;
  auto builder = outputs.Get(text);
  if (!builder) return std::string(defaultName);
  return builder->Name();
}

bool SameOutput(output::Factory& outputs, std::string_view defaultName, std::string_view current,
                const std::optional<std::string>& mine, const std::optional<std::string>& earlier) {
  const std::string e = OutputName(outputs, defaultName, earlier);
  // Comparing with current first avoids resolving mine. If both settings are unset, both lead to
  // defaultName and the outputs count as the same.
  if (e == current) return true;
  return e == OutputName(outputs, defaultName, mine);
}

core::Duration ReaderPolling(core::Duration configured) {
  return configured > core::Duration::zero() ? configured : std::chrono::milliseconds(250);
}

core::Duration WalkPolling(core::Duration configured) {
  return configured > core::Duration::zero() ? configured : std::chrono::seconds(5);
}

core::Result<void> SourcePipe::Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>& conf) {
  // On this early return, as on the one for a source outside Root, source_ stays empty and Next
  // passes events through unchanged.
  if (!conf) return core::Ok();
  const std::string s = conf->Annotations ? conf->Annotations->Source : std::string();
  if (!under(s, Root)) {
    logger().Warn().Printf("failed to resolve relative path. {} is not under of {}", s, Root);
    return core::Ok();
  }
  // The computation is purely lexical and does not touch the disk. With Root "/v/app" and source
  // "/v/app/a/b.log" it gives "a/b.log"; Volume "logs" and Prefix "c1" then make
  // "c1/logs:a/b.log".
  std::string r = std::filesystem::path(core::SlashClean(s)).lexically_relative(core::SlashClean(Root)).generic_string();
  if (r.empty()) {
    logger().Warn().Printf("failed to resolve relative path. Rel: can't make {} relative to {}", s, Root);
  }
  std::string text = Volume + ":" + r;
  std::string joined = Prefix.empty() ? core::SlashClean(text) : core::SlashClean(Prefix + "/" + text);
  // The pipeline hands this configuration to every stage in turn, and this
  // pipe is the one writer of its source; a fresh annotation record leaves
  // any record the input shares untouched.
  auto ann = std::make_shared<EventAnnotations>(conf->Annotations ? *conf->Annotations : EventAnnotations{});
  ann->Source = joined;
  const_cast<PipelineConfiguration&>(*conf).Annotations = std::move(ann);
  source_ = std::move(joined);
  return core::Ok();
}

core::Result<std::unique_ptr<Event>> SourcePipe::Next(const Context& ctx, pipeline::Source& source) {
  auto ev = source.Next(ctx);
  // A failed result or a null event is handed on as it came, and an event that already carries the
  // source is not edited.
  if (ev && *ev && !source_.empty() && (*ev)->Annotations.Source != source_) (*ev)->EditAnnotations().Source = source_;
  return ev;
}

}  // namespace quorvand::pipeline::watcher::factories::applogs
