/*
 * Turns the cluster's watch stream of core/v1 Events into pipeline events, drops those replayed by
 * a new listing, and applies each namespace's output settings. Initialize opens the stream, then
 * Next pulls items until one yields an event or the stream ends. An item goes through build, which
 * tries a fast simdjson read and falls back to a full parse, and then through route for the
 * namespace settings. Control results in the stream start a new round of duplicate detection by
 * resource version. Malformed items are still forwarded, as raw text with the input's own
 * annotations.
 */
#include "pipeline/input/kube/cluster/events_input.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <mutex>

#include "core/jsonx/parse.h"
#include "core/jsonx/value_stream.h"
#include "core/jsonx/writer.h"
#include "core/kubernetes/api/smart_watch.h"
#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/cluster/object_rules.h"
#include "pipeline/output/elasticsearch/ecs.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using client::kubeLogger;

// The first of the Event's times that parses, in the order of precedence.
std::optional<Time> eventTime(const json& object) {
  // A missing, non-string or unparsable value counts as no time, so the search moves on. An Event
  // whose lastTimestamp is null but whose eventTime is valid gets the eventTime.
  auto parse = [](const json& obj, const char* key) -> std::optional<Time> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    auto t = core::text::ParseRFC3339(it->get_ref<const std::string&>());
    if (!t) return std::nullopt;
    return *t;
  };
  if (auto series = object.find("series"); series != object.end() && series->is_object()) {
    if (auto t = parse(*series, "lastObservedTime")) return t;
  }
  for (const char* key : {"lastTimestamp", "eventTime", "firstTimestamp"}) {
    if (auto t = parse(object, key)) return t;
  }
  return std::nullopt;
}

// Next uses the parser, the scratch buffer and the version marks without a lock, so calls to Next
// must not overlap.
class kubeEventsInput final : public Input, public Closer {
 public:
  kubeEventsInput(std::shared_ptr<EventFields> fields, std::shared_ptr<client::ListNamespace> nsLookup,
                  core::Duration metadataTTL, std::string product, bool excludeManagedFields,
                  EventAnnotations annotations, std::string defaultOutput, bool reduceDuplicate,
                  core::Duration relistInterval, core::Clock& clock, StreamOpener streams, bool fullReadsOnly,
                  size_t* fullReads)
      : product_(std::move(product)),
        annotations_(std::move(annotations)),
        excludeManagedFields_(excludeManagedFields),
        relistInterval_(relistInterval),
        fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        metricsEventsCount_(core::metrics::GetCounter(
            product_ + "_events_count",
            "Number of Kubernetes core/v1 Event objects forwarded by the kube events input (post "
            "namespace/configuration filtering and after duplicate-resourceVersion suppression).")),
        defaultOutput_(std::move(defaultOutput)),
        reduceDuplicate_(reduceDuplicate),
        clock_(clock),
        streams_(std::move(streams)),
        namespaces_(std::move(nsLookup), metadataTTL, clock, false),
        fullReadsOnly_(fullReadsOnly),
        fullReads_(fullReads) {
    // The defaults must be set before the annotations are copied into config_ below. A product
    // "fuzz" gets the type "fuzz_events" and the source "/fuzz".
    if (annotations_.Type.empty()) annotations_.Type = product_ + "_events";
    if (annotations_.Source.empty()) annotations_.Source = "/" + product_;
    config_ = std::make_shared<PipelineConfiguration>();
    config_->Polling = 1s;
    config_->MaxPolling = 5s;
    config_->Annotations = std::make_shared<const EventAnnotations>(annotations_);
  }

  ~kubeEventsInput() override { (void)Close(); }

  std::string Name() const override { return product_ + "_events"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
    // The input's own fields and the namespace cache are switched together, so both sets of fields
    // on an event follow the same naming.
    if (ctx.OutputName.starts_with("elasticsearch")) {
      fields_ = output::elasticsearch::ConvertToESCFields(*fields_);
      namespaces_.setECS(true);
    }
    // With list boundaries: the API client also lists again inside one
    // watch (after 410 Gone), and that list replays the same Events.
    std::shared_ptr<client::WatchStream> s = streams_(
        {.Namespace = "",
         .Kind = "Event",
         .APIVersion = "v1",
         .RelistInterval = relistInterval_,
         .ListBoundaries = true,
         .KeepsNothing = true});
    stream_.adopt(std::move(s));
    return std::shared_ptr<const PipelineConfiguration>(config_);
  }

  // Dropped events and control results are passed over inside the loop, so the caller gets either
  // an event or ErrExhausted, never a null event. Errors other than end of file do not end the
  // reading.
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    std::shared_ptr<client::WatchStream> s = stream_.forRead(ctx);
    if (!s) return core::Fail(ErrExhausted);
    while (true) {
      auto item = s->Next();
      if (!item) {
        if (core::Is(item.error(), core::jsonx::ErrEOF)) return core::Fail(ErrExhausted);
        const bool listStarted = core::Is(item.error(), core::kubernetes::api::ErrListStarted);
        if (core::Is(item.error(), client::ErrStreamContinue) || core::Is(item.error(), client::ErrStreamRetry) ||
            listStarted) {
          // A new list follows, which replays what the cluster holds.
          if (currentMax_ > 0) {
            // One relist can send two signals, such as a continue and then a list start. With
            // versions seen up to 120, the first sets previousMax_ to 120 and currentMax_ to 0.
            // The second finds 0 and leaves the 120 alone; without the check above it would be
            // overwritten with 0 and the whole list would be forwarded again.
            previousMax_ = currentMax_;
            currentMax_ = 0;
          }
        }
        // The Events of one list share their namespaces' reads: a list of
        // thousands reads each namespace once, with or without metadataTTL.
        if (listStarted) namespaces_.share();
        else namespaces_.forget();
        continue;
      }
      const auto* raw = std::any_cast<std::string>(&*item);
      if (!raw) continue;
      std::optional<uint64_t> version;
      auto ev = build(*raw, version);
      // build fills in the version even when it drops the event. The largest is kept rather than
      // the latest, since the items of a list need not come in version order.
      if (version && *version > currentMax_) currentMax_ = *version;
      if (ev) {
        metricsEventsCount_->Increment();
        return ev;
      }
    }
  }

  core::Result<void> Close() override { return stream_.close(); }

 private:
  // The starting point of both readers, and what they return when a member they need is missing or
  // has the wrong type: the raw text, the current time and the input's annotations. BaseFields is
  // shared by all events, while EventFields is new for each because route merges into it.
  std::unique_ptr<Event> newEvent(const std::string& raw) const {
    auto ev = std::make_unique<Event>();
    ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now());
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = annotations_;
    ev->Message = raw;
    ev->AckID = "kube-events";
    return ev;
  }

  // simdjson validates and reads the few members used several times faster
  // than a full tree is built, and the message is rewritten from its
  // document. Anything it refuses goes the full way, which reports the error.
  std::optional<std::unique_ptr<Event>> buildFast(const std::string& raw, std::optional<uint64_t>& version) {
    // Has three outcomes: nullopt sends the item to the full read, a null pointer drops it as a
    // duplicate, and otherwise the event is ready. The checks and their order mirror those in
    // build, since both readers must yield the same event; a change to one needs the same change
    // in the other.
    simdjson::dom::element doc;
    if (parser_.parse(raw.data(), raw.size()).get(doc) != simdjson::SUCCESS || !doc.is_object()) return std::nullopt;
    auto ev = newEvent(raw);
    const simdjson::dom::object top = doc.get_object().value_unsafe();
    simdjson::dom::object object;
    if (!lastObject(top, "object", object)) return ev;
    auto parseTime = [&](simdjson::dom::object obj, std::string_view key) -> std::optional<Time> {
      auto v = lastString(obj, key);
      if (!v) return std::nullopt;
      auto t = core::text::ParseRFC3339(*v);
      if (!t) return std::nullopt;
      return *t;
    };
    std::optional<Time> t;
    if (simdjson::dom::object series; lastObject(object, "series", series)) t = parseTime(series, "lastObservedTime");
    // Runs even after a series was found, because its time may have been missing or unparsable;
    // the first time that parses stops the loop.
    for (const char* key : {"lastTimestamp", "eventTime", "firstTimestamp"}) {
      if (t) break;
      t = parseTime(object, key);
    }
    if (t) ev->Time = *t;
    simdjson::dom::object metadata;
    if (!lastObject(object, "metadata", metadata)) return ev;
    if (simdjson::dom::element rv; lastMember(metadata, "resourceVersion", rv)) {
      // A version of the wrong type ends the reading here, before the rewrite and the routing. A
      // missing version only skips the duplicate check.
      if (!rv.is_string()) return ev;
      if (!noteVersion(rv.get_string().value_unsafe(), version)) return std::unique_ptr<Event>();
    }
    auto ns = lastString(metadata, "namespace");
    // Without a namespace there are no settings to apply, and the message stays raw, managed
    // fields included.
    if (!ns) return ev;
    if (excludeManagedFields_) {
      encoded_.clear();
      core::jsonx::Writer w(encoded_);
      rewriter_.write(w, doc, {}, true);
      if (w.Ok()) {
        ev->Message = encoded_;
      } else {
        kubeLogger().Warn().Printf("failed to marshal event back to JSON with excluded managed fields");
      }
    }
    return route(std::move(ev), std::string(*ns));
  }

  // Reads a resource version; false when the event is a replayed duplicate.
  bool noteVersion(std::string_view text, std::optional<uint64_t>& version) {
    // A version that does not parse leaves the result empty, so the event passes and does not move
    // the marks.
    auto n = parseResourceVersion(text);
    if (n) {
      version = *n;
    } else if (kubeLogger().DebugEnabled()) {
      kubeLogger().Debug().Printf("failed to parse resource version {}. {}", text, n.error().Message());
    }
    // The comparison is with the mark from before the current list, not with currentMax_, so items
    // out of order within one list all pass. With previousMax_ at 120, versions 90 and 120 are
    // dropped and 121 is forwarded. The mark starts at 0, so the first list comes through.
    if (reduceDuplicate_ && version && *version <= previousMax_) {
      if (kubeLogger().TraceEnabled())
        kubeLogger().Trace().Printf("Filtering duplicate event with resourceVersion {} (previous max: {})", *version,
                                    previousMax_);
      return false;
    }
    return true;
  }

  std::unique_ptr<Event> build(const std::string& raw, std::optional<uint64_t>& version) {
    if (!fullReadsOnly_) {
      // The test asks whether the fast reader took the item, not whether there is an event: the
      // pointer inside may be null, which tells Next to drop it.
      if (auto fast = buildFast(raw, version)) return std::move(*fast);
    }
    if (fullReads_) ++*fullReads_;
    auto ev = newEvent(raw);
    auto parsed = core::jsonx::Parse(raw);
    // Valid JSON that is not an object, such as [1], is turned into a parse error here, so it is
    // logged and forwarded raw like broken text.
    if (parsed && !parsed->is_object())
      parsed = core::Fail(fmt::format("json: cannot unmarshal {} into a watch event", parsed->type_name()));
    if (!parsed) {
      kubeLogger().Warn().Printf("Failed to parse event {}. {}", raw, parsed.error().Message());
      return ev;
    }
    json& doc = *parsed;
    auto objectIt = doc.find("object");
    if (objectIt == doc.end() || !objectIt->is_object()) return ev;
    json& object = *objectIt;
    if (auto t = eventTime(object)) ev->Time = *t;

    auto mdIt = object.find("metadata");
    if (mdIt == object.end() || !mdIt->is_object()) return ev;
    json& metadata = *mdIt;

    // Duplicates are dropped before the message is rewritten and the namespace looked up, which
    // spares both for a replayed list.
    if (auto rv = metadata.find("resourceVersion"); rv != metadata.end()) {
      if (!rv->is_string()) return ev;
      if (!noteVersion(rv->get_ref<const std::string&>(), version)) return nullptr;
    }

    auto nsIt = metadata.find("namespace");
    if (nsIt == metadata.end() || !nsIt->is_string()) return ev;
    const std::string ns = nsIt->get<std::string>();

    if (excludeManagedFields_) {
      metadata.erase("managedFields");
      std::string out;
      // If encoding fails, the event keeps its raw message, managed fields included, instead of
      // being lost.
      if (encodeSorted(doc, out)) {
        ev->Message = out;
      } else {
        kubeLogger().Warn().Printf("failed to marshal event back to JSON with excluded managed fields");
      }
    }

    return route(std::move(ev), ns);
  }

  // The namespace's events settings applied; null when they drop the event.
  std::unique_ptr<Event> route(std::unique_ptr<Event> ev, const std::string& ns) {
    // Without namespace data the event leaves as it was built: no setting, field or output is
    // applied to it.
    auto nsData = namespaces_.get(ns);
    if (!nsData) return ev;
    const Definition* def = nsData->info->GetConfiguration();
    static const DefinitionEvents noEvents;
    const DefinitionEvents& events = def ? def->Events : noEvents;

    // An empty setting counts as unset, so a namespace with an empty index keeps the input's
    // index.
    auto set = [](const Leaf<std::string>& leaf, std::string& target) {
      if (leaf && !leaf->empty()) target = *leaf;
    };
    set(events.Index, ev->Annotations.Index);
    set(events.Source, ev->Annotations.Source);
    set(events.Type, ev->Annotations.Type);
    set(events.Host, ev->Annotations.Host);
    ev->EventFields->Merge(nsData->fields);
    ev->EventFields->MergeMap(events.UserFields);

    // The default output is chosen before the devnull test. A default of devnull therefore drops
    // the events of every namespace whose data was found but that names no output of its own.
    std::string output = events.Output && !events.Output->empty() ? *events.Output : defaultOutput_;
    if ((events.Disabled && *events.Disabled) || equalFold(output, "devnull")) return nullptr;
    ev->Annotations.Output = std::move(output);
    return ev;
  }

  // Must stay declared ahead of metricsEventsCount_: members are initialized in declaration order,
  // and the counter's name is built from this one after the constructor's parameter has been moved
  // from.
  const std::string product_;
  EventAnnotations annotations_;
  const bool excludeManagedFields_;
  const core::Duration relistInterval_;
  std::shared_ptr<EventFields> fields_;
  core::metrics::Counter* metricsEventsCount_;
  heldStream stream_;
  const std::string defaultOutput_;
  const bool reduceDuplicate_;
  // Highest resource version seen since the last new list or restart; it becomes previousMax_ at
  // the next one.
  uint64_t currentMax_ = 0;
  // Versions up to and including this one count as replayed when reduceDuplicate_ is set.
  uint64_t previousMax_ = 0;
  // Held by reference, so a clock passed in through the hooks must outlive the input.
  core::Clock& clock_;
  StreamOpener streams_;
  namespaceCache namespaces_;
  std::shared_ptr<PipelineConfiguration> config_;
  const bool fullReadsOnly_;
  // May be null. When set, it counts the items the fast reader did not handle, and it must outlive
  // the input.
  size_t* const fullReads_;
  // Reused for every item. A parsed document lives in the parser's buffers, so it is valid only
  // until the next parse.
  simdjson::dom::parser parser_;
  documentRewriter rewriter_;
  // Scratch buffer for the rewritten message, cleared before each use so that its memory can be
  // reused.
  std::string encoded_;
};

}  // namespace

std::shared_ptr<Input> NewKubeEventsInput(std::shared_ptr<EventFields> fields,
                                          std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
                                          std::shared_ptr<client::ListNamespace> nsLookup, core::Duration metadataTTL,
                                          std::string product, bool excludeManagedFields,
                                          EventAnnotations annotations, std::string defaultOutput,
                                          bool reduceDuplicate, core::Duration relistInterval, Hooks hooks) {
  core::Clock& clock = hooks.Clock ? *hooks.Clock : core::RealClock();
  // The API client is used only when no stream hook is given, so a caller that supplies its own
  // streams may pass a null client.
  StreamOpener streams = hooks.Streams ? std::move(hooks.Streams) : clientStreams(std::move(kClient), clock);
  return std::make_shared<kubeEventsInput>(std::move(fields), std::move(nsLookup), metadataTTL, std::move(product),
                                           excludeManagedFields, std::move(annotations), std::move(defaultOutput),
                                           reduceDuplicate, relistInterval, clock, std::move(streams),
                                           hooks.FullReadsOnly, hooks.FullReads);
}

}  // namespace quorvand::pipeline::input::kube::cluster
