/*
 * Turns the watch stream of one kind of Kubernetes object into pipeline events. Initialize opens
 * the stream and must come before Next, which hands out waiting made-up deletions first and then
 * reads the stream. Each raw record goes through a fast simdjson reader or, when that refuses it,
 * a full tree reader; both end in forward, which routes by namespace, applies the lists, rewrites
 * the message and tells absent_ the outcome. When a listing completes, absent_ returns the objects
 * that are gone, and nextAbsent makes DELETED events of them.
 */
#include "pipeline/input/kube/cluster/watch_objects_input.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <simdjson.h>

#include <deque>
#include <mutex>

#include "core/jsonx/parse.h"
#include "core/jsonx/value_stream.h"
#include "core/jsonx/writer.h"
#include "core/kubernetes/api/smart_watch.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/cluster/absent_objects.h"
#include "pipeline/input/kube/cluster/object_rules.h"
#include "pipeline/output/elasticsearch/ecs.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using client::kubeLogger;
namespace api = core::kubernetes::api;

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The pointer leads into obj and holds until that member is changed. A member of another kind
// counts as missing, so a numeric uid reads as no uid.
const std::string* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Like member, but for objects and open to changes, which buildFull needs to erase managedFields
// in place.
json* objectMember(json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

core::metrics::Counter* newAbsentCounter(const std::string& product, const std::string& apiVersion,
                                         const std::string& kind, const std::string& ns) {
  return core::metrics::Factory(product)
      .NewCounterVec("watch_objects_absent",
                     "DELETED records a kubernetes_watch input made up for objects that a complete re-list no longer "
                     "reported, because they were deleted while the watch was not watching and the API server never "
                     "sent a DELETED for them.",
                     {"apiVersion", "kind", "namespace"})
      .WithLabels({apiVersion, kind, ns});
}

// The read state (absent_, pending_, namespaces_, parser_, encoded_) is used without a lock, so
// calls to Next must not overlap. Close touches stream_ alone, which has its own lock, and may
// therefore come from another task during a read.
class kubeWatchObjectsInput final : public Input, public Closer {
 public:
  // Members are built in the order of their declaration, so apiVersion_ and kind_ must stay
  // declared before their lowercase forms, which are made from them. The input works on a clone of
  // fields.
  kubeWatchObjectsInput(std::shared_ptr<EventFields> fields, std::shared_ptr<client::ListNamespace> nsLookup,
                        core::Duration metadataTTL, std::string product, core::Duration refresh,
                        EventAnnotations annotations, std::string defaultOutput, std::string apiVersion,
                        std::string kind, std::string ns, bool excludeManagedFields,
                        const std::map<std::string, std::string>& modifyValues, RegexMap whitelist,
                        RegexMap blacklist, core::Clock& clock, StreamOpener streams, bool fullReadsOnly,
                        size_t* fullReads)
      : product_(std::move(product)),
        annotations_(std::move(annotations)),
        fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        defaultOutput_(std::move(defaultOutput)),
        apiVersion_(std::move(apiVersion)),
        apiVersionLowercase_(lower(apiVersion_)),
        kind_(std::move(kind)),
        kindLowercase_(lower(kind_)),
        namespace_(std::move(ns)),
        refresh_(refresh),
        excludeManagedFields_(excludeManagedFields),
        modifyValueFactories_(valueRules(modifyValues)),
        whitelist_(std::move(whitelist)),
        blacklist_(std::move(blacklist)),
        clock_(clock),
        streams_(std::move(streams)),
        namespaces_(std::move(nsLookup), metadataTTL, clock, true),
        fullReadsOnly_(fullReadsOnly),
        fullReads_(fullReads) {
    if (annotations_.Type.empty()) annotations_.Type = product_ + "_objects";
    // The namespace keeps its case here while apiVersion and kind are lowered: product "p",
    // namespace "Prod", "apps/v1" and "Pod" give "/p/Prod/apps/v1/pod".
    if (annotations_.Source.empty())
      annotations_.Source = fmt::format("/{}/{}/{}/{}", product_, namespace_, apiVersionLowercase_, kindLowercase_);
    metricsCount_ = core::metrics::GetCounter(
        product_ + fmt::format("_watch_{}_{}_{}_count", apiVersionLowercase_, kindLowercase_, namespace_),
        "Number of Kubernetes objects forwarded by the watch-objects input, partitioned by apiVersion/kind/namespace; "
        "counts events that survived whitelist/blacklist filtering.");
    metricsAbsent_ = newAbsentCounter(product_, apiVersionLowercase_, kindLowercase_, namespace_);
    // Built after the defaults above are filled in, because it takes a copy of annotations_.
    config_ = std::make_shared<PipelineConfiguration>();
    config_->Polling = 1s;
    config_->MaxPolling = 600s;
    config_->Annotations = std::make_shared<const EventAnnotations>(annotations_);
  }

  ~kubeWatchObjectsInput() override { (void)Close(); }

  // For example "p_watch_apps/v1_deployment_prod" for product "p", "apps/v1", "Deployment" and
  // namespace "prod".
  std::string Name() const override {
    return product_ + "_watch_" + apiVersionLowercase_ + "_" + kindLowercase_ + "_" + namespace_;
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
    // Tests the prefix, so an output named "elasticsearch-main" is included. This comes before the
    // first look-up, since namespaces_ does not convert entries it already holds, and before
    // madeUpDeletionsOff, which looks up fields_ by name.
    if (ctx.OutputName.starts_with("elasticsearch")) {
      fields_ = output::elasticsearch::ConvertToESCFields(*fields_);
      namespaces_.setECS(true);
    }
    // Settled before the stream is opened, because list boundaries are requested just when absent_
    // is there to follow them.
    if (!madeUpDeletionsOff()) absent_ = std::make_unique<absentObjects>();
    std::shared_ptr<client::WatchStream> s = streams_({.Namespace = namespace_,
                                                        .Kind = kind_,
                                                        .APIVersion = apiVersion_,
                                                        .RelistInterval = refresh_,
                                                        .ListBoundaries = absent_ != nullptr});
    stream_.adopt(std::move(s));
    return std::shared_ptr<const PipelineConfiguration>(config_);
  }

  // Loops until a record yields an event, passing over the dropped ones. ErrExhausted means that
  // no stream was adopted or that the stream has ended.
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    std::shared_ptr<client::WatchStream> s = stream_.forRead(ctx);
    if (!s) return core::Fail(ErrExhausted);
    while (true) {
      // Comes before the stream is read, so the deletions found by one listing go out ahead of
      // whatever the stream brings next.
      if (auto ev = nextAbsent()) {
        metricsCount_->Increment();
        return ev;
      }
      auto item = s->Next();
      if (!item) {
        const core::Error& err = item.error();
        // The end of the stream is the one error that ends the read; after the others the loop
        // reads on.
        if (core::Is(err, core::jsonx::ErrEOF)) return core::Fail(ErrExhausted);
        if (!absent_) continue;
        if (core::Is(err, api::ErrListStarted)) {
          absent_->listStarted();
        } else if (core::Is(err, api::ErrListComplete)) {
          // pending_ is empty at this point, as nextAbsent has just drained it, so the size logged
          // below counts this listing alone.
          for (auto& gone : absent_->listComplete()) pending_.push_back(std::move(gone));
          if (!pending_.empty())
            kubeLogger().Info().Printf(
                "{}: a complete listing no longer includes {} objects, deleted while the watch was not watching",
                Name(), pending_.size());
        } else if (core::Is(err, client::ErrStreamContinue) || core::Is(err, client::ErrStreamRetry)) {
          // Absence proves nothing unless the listing is complete, so absent_ is told that the one
          // in hand will not be finished.
          absent_->listAbandoned();
        }
        continue;
      }
      // The pointer form of any_cast gives null for an item of another type instead of throwing,
      // and such items are skipped.
      const auto* raw = std::any_cast<std::string>(&*item);
      if (!raw) continue;
      if (auto ev = build(*raw)) {
        metricsCount_->Increment();
        return ev;
      }
    }
  }

  core::Result<void> Close() override { return stream_.close(); }

 private:
  // fields_ is shared by the events, while EventFields is new for each and Annotations is copied,
  // so what route changes stays with one event.
  std::unique_ptr<Event> newEvent(std::string_view message) const {
    auto ev = std::make_unique<Event>();
    ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now());
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = annotations_;
    ev->Message = message;
    return ev;
  }

  // Routing by the namespace's workload-wide settings; false when they
  // drop the event.
  bool route(Event& ev, const namespaceData& ns) const {
    // Stands in when the namespace has no configuration, so the tests below need no null check;
    // its unset values lead to the defaults.
    static const Definition none;
    const Definition* def = ns.info->GetConfiguration();
    if (!def) def = &none;
    if (def->Index && !def->Index->empty()) ev.Annotations.Index = *def->Index;
    // The namespace's output wins over the default, and the drop test looks at the result. A
    // default of "devnull" thus drops the events of namespaces that name no output and keeps those
    // of a namespace that names another.
    std::string output = def->Output && !def->Output->empty() ? *def->Output : defaultOutput_;
    if ((def->Disabled && *def->Disabled) || equalFold(output, "devnull")) return false;
    ev.Annotations.Output = std::move(output);
    // Merged before forward applies the lists, so they can also match on the namespace's fields.
    ev.EventFields->Merge(ns.fields);
    return true;
  }

  // True when the lists would drop a made-up deletion whatever the object.
  bool madeUpDeletionsOff() const {
    // Type and reason are the two values known ahead for every made-up deletion, so a list entry
    // on either can be judged without an object.
    for (const auto& [key, value] : {std::pair<std::string, std::string_view>{"type", "DELETED"},
                                     std::pair<std::string, std::string_view>{"reason", kAbsentReason}}) {
      // With a base field of this name the answer is not settled here, and the entry does not
      // switch the tracking off.
      if (stringField(fields_.get(), key)) continue;
      // The match is unanchored: a blacklist entry "DEL" on type is enough. An entry without an
      // expression refuses nothing here, but in the whitelist below it lets nothing through. A
      // whitelist of "ADDED|MODIFIED" on type also turns made-up deletions off.
      if (auto it = blacklist_.find(key); it != blacklist_.end() && it->second && RE2::PartialMatch(value, *it->second))
        return true;
      if (auto it = whitelist_.find(key);
          it != whitelist_.end() && (!it->second || !RE2::PartialMatch(value, *it->second)))
        return true;
    }
    return false;
  }

  // Whether a made-up deletion of this object would pass the lists.
  bool deletionPasses(const Event& ev, json& watchEvent) const {
    // The event's own tree is changed and put back, which saves copying a large object. The
    // optionals tell a missing member from a null one, so a missing one is erased again and does
    // not show up in the message that rewrite encodes later.
    std::optional<json> oldType, oldReason;
    if (auto it = watchEvent.find("type"); it != watchEvent.end()) oldType = std::move(*it);
    if (auto it = watchEvent.find("reason"); it != watchEvent.end()) oldReason = std::move(*it);
    watchEvent["type"] = "DELETED";
    watchEvent["reason"] = kAbsentReason;
    const bool passes = passesLists(whitelist_, blacklist_, watchEvent, ev.EventFields.get(), ev.BaseFields.get());
    if (oldType) watchEvent["type"] = std::move(*oldType);
    else watchEvent.erase("type");
    if (oldReason) watchEvent["reason"] = std::move(*oldReason);
    else watchEvent.erase("reason");
    return passes;
  }

  // What both readers do once they have read the watch event's type, uid
  // and namespace: route, filter, rewrite and remember. passes(ev,
  // asDeletion) applies the lists (to the event as its made-up deletion
  // would be); rewrite(ev) replaces the message when the event changes.
  template <class Passes, class Rewrite>
  std::unique_ptr<Event> forward(std::unique_ptr<Event> ev, std::string_view type, const std::string& uid,
                                 const std::string& nsName, Passes&& passes, Rewrite&& rewrite) {
    // Every way out of this method reports to absent_ first, when there is one, so its record of
    // an object follows what was really sent.
    const bool deletion = equalFold(type, "DELETED");
    std::shared_ptr<const namespaceData> ns;
    if (!nsName.empty()) ns = namespaces_.get(nsName);
    // An object without a namespace is not routed and keeps the input's own annotations.
    if (ns && !route(*ev, *ns)) {
      if (absent_) absent_->dropped(uid);
      return nullptr;
    }
    // Whether a made-up deletion of this object would pass the lists.
    auto deletionPasses = [&] { return !absent_ || (whitelist_.empty() && blacklist_.empty()) || passes(*ev, true); };
    // The lists run before rewrite and so see the original values, not the ones the value rules
    // put in.
    if (!passes(*ev, false)) {
      if (absent_) {
        // A refused update can still be an object whose deletion would pass: a blacklist of
        // "MODIFIED" on type stops the update but not a DELETED. That is why the lists are asked a
        // second time for records that are not deletions.
        if (deletion) absent_->dropped(uid);
        else absent_->filteredOut(uid, deletionPasses());
      }
      return nullptr;
    }
    // A real deletion has just passed the lists as one, so the second run is skipped.
    const bool deletable = deletion || deletionPasses();
    rewrite(*ev);
    // Comes after rewrite, so absent_ is handed the message as it was sent, with managed fields
    // removed and values replaced. nextAbsent relies on this. ns is moved, as this is its last
    // use.
    if (absent_) absent_->forwarded(type, uid, std::move(ns), ev->Message.view(), deletable);
    return ev;
  }

  std::unique_ptr<Event> build(const std::string& raw) {
    if (!fullReadsOnly_) {
      // The two levels differ: an empty optional means the reader refused the text, while a null
      // event inside it means the record was dropped. A dropped record must not go the full way,
      // or it would be reported to absent_ twice.
      if (auto fast = buildFast(raw)) return std::move(*fast);
    }
    if (fullReads_) ++*fullReads_;
    return buildFull(raw);
  }

  // simdjson reads the document several times faster than a tree is built,
  // and the changed message is written straight from it. What it refuses
  // (invalid text, numbers out of its range, very deep nesting) goes the
  // full way, which reports the error or reads what simdjson cannot.
  std::optional<std::unique_ptr<Event>> buildFast(const std::string& raw) {
    simdjson::dom::element doc;
    // Valid JSON that is not an object is refused as well, so that buildFull words the error.
    if (parser_.parse(raw.data(), raw.size()).get(doc) != simdjson::SUCCESS || !doc.is_object()) return std::nullopt;
    const simdjson::dom::object top = doc.get_object().value_unsafe();
    // A view into parser_'s memory, good until the next parse; forward is done with it by then.
    const std::string_view type = lastString(top, "type").value_or(std::string_view());
    std::string uid, nsName;
    simdjson::dom::object object, metadata;
    if (lastObject(top, "object", object) && lastObject(object, "metadata", metadata)) {
      if (auto u = lastString(metadata, "uid")) uid = *u;
      if (auto n = lastString(metadata, "namespace")) nsName = *n;
    }
    auto passes = [&](const Event& ev, bool asDeletion) {
      return documentPassesLists(whitelist_, blacklist_, doc, ev.EventFields.get(), ev.BaseFields.get(), asDeletion);
    };
    auto rewrite = [&](Event& ev) {
      // With nothing to change, the message stays the raw text byte for byte.
      if (!excludeManagedFields_ && modifyValueFactories_.empty()) return;
      // The buffer is reused from record to record, and the writer appends to it.
      encoded_.clear();
      core::jsonx::Writer w(encoded_);
      // On false, as after the failed write below, the event goes out with its raw text.
      if (!rewriter_.write(w, doc, modifyValueFactories_, excludeManagedFields_)) return;
      if (w.Ok()) {
        ev.Message = encoded_;
      } else {
        kubeLogger().Warn().Printf("failed to marshal event back to JSON with excluded managed fields");
      }
    };
    return forward(newEvent(raw), type, uid, nsName, passes, rewrite);
  }

  std::unique_ptr<Event> buildFull(const std::string& raw) {
    auto ev = newEvent(raw);
    auto parsed = core::jsonx::Parse(raw);
    // Sends JSON of another kind down the same error path: for [1] the text is "json: cannot
    // unmarshal array into a watch event".
    if (parsed && !parsed->is_object())
      parsed = core::Fail(fmt::format("json: cannot unmarshal {} into a watch event", parsed->type_name()));
    if (!parsed) {
      kubeLogger().Warn().Printf("Failed to parse event {}. {}", raw, parsed.error().Message());
      // Without a readable uid the record cannot be tied to an object, so absent_ is told just
      // that one went by. The event is still forwarded as raw text, with neither routing nor lists
      // applied.
      if (absent_) absent_->unidentified();
      return ev;
    }
    json& doc = *parsed;
    const std::string* typeText = member(doc, "type");
    // A copy, because deletionPasses moves the member out for a while and the value rules may
    // rewrite it, yet forward needs the original type to the end.
    const std::string type = typeText ? *typeText : std::string();
    json* object = objectMember(doc, "object");
    // Stays valid through deletionPasses, which changes members of the top level alone; the
    // std::map behind a JSON object does not move its other entries.
    json* metadata = object ? objectMember(*object, "metadata") : nullptr;
    std::string uid, nsName;
    if (metadata) {
      if (const std::string* u = member(*metadata, "uid")) uid = *u;
      if (const std::string* n = member(*metadata, "namespace")) nsName = *n;
    }
    auto passes = [&](const Event& ev, bool asDeletion) {
      return asDeletion ? deletionPasses(ev, doc)
                        : passesLists(whitelist_, blacklist_, doc, ev.EventFields.get(), ev.BaseFields.get());
    };
    auto rewrite = [&](Event& ev) {
      bool changed = false;
      if (excludeManagedFields_ && metadata) changed = metadata->erase("managedFields") > 0;
      // The call stands left of the ||, so the rules run even when managedFields was erased. The
      // other way round they would be skipped.
      changed = applyValueRules(modifyValueFactories_, doc) || changed;
      // An unchanged event keeps its raw text instead of being encoded again with sorted keys.
      if (!changed) return;
      std::string out;
      if (encodeSorted(doc, out)) {
        ev.Message = out;
      } else {
        kubeLogger().Warn().Printf("failed to marshal event back to JSON with excluded managed fields");
      }
    };
    return forward(std::move(ev), type, uid, nsName, passes, rewrite);
  }

  // Goes on past objects that cannot be rebuilt or that routing drops, so null means the queue is
  // empty. absent_ is set whenever pending_ holds something, as Next fills the queue from it.
  std::unique_ptr<Event> nextAbsent() {
    while (!pending_.empty()) {
      swept s = std::move(pending_.front());
      pending_.pop_front();
      json object;
      auto description = absent_->absent(s, object);
      std::string message;
      core::Result<void> made = description ? core::Ok() : core::Result<void>(core::Fail(description.error()));
      if (made) {
        json record = json::object();
        record["type"] = "DELETED";
        record["reason"] = kAbsentReason;
        // The rules run before the object is attached. Its message was handed to absent_ already
        // rewritten, and a second run could change replaced values again.
        applyValueRules(modifyValueFactories_, record);
        record["object"] = std::move(object);
        made = encodeSorted(record, message);
      }
      if (!made) {
        kubeLogger().Warn().Printf("{}: object {} is gone, but its last record could not be rebuilt as a DELETED. {}",
                                   Name(), s.uid, made.error().Message());
        // One object that fails is given up, and the rest of the queue still goes out.
        continue;
      }
      auto ev = newEvent(message);
      // Uses the namespace data kept with the object instead of a new look-up. The lists are not
      // run here, since forward already gave absent_ their verdict on a deletion.
      if (s.object.ns && !route(*ev, *s.object.ns)) continue;
      if (kubeLogger().DebugEnabled())
        kubeLogger().Debug().Printf("{}: {} was deleted while the watch was not watching; forwarding a DELETED for it",
                                    Name(), *description);
      // Next also raises metricsCount_ for this event, so a made-up deletion shows in both
      // counters.
      metricsAbsent_->Increment();
      return ev;
    }
    return nullptr;
  }

  const std::string product_;
  EventAnnotations annotations_;
  // Not const: Initialize replaces it with the converted fields for an Elasticsearch output.
  std::shared_ptr<EventFields> fields_;
  core::metrics::Counter* metricsCount_ = nullptr;
  core::metrics::Counter* metricsAbsent_ = nullptr;
  heldStream stream_;
  std::unique_ptr<absentObjects> absent_;        // null while the sweep is off
  // Filled when a listing completes and drained by nextAbsent before the next read of the stream.
  std::deque<swept> pending_;
  const std::string defaultOutput_;
  const std::string apiVersion_, apiVersionLowercase_;
  const std::string kind_, kindLowercase_;
  const std::string namespace_;
  const core::Duration refresh_;
  const bool excludeManagedFields_;
  const std::vector<hashValueFactory> modifyValueFactories_;
  const RegexMap whitelist_, blacklist_;
  // Held by reference, so the clock must outlive the input.
  core::Clock& clock_;
  StreamOpener streams_;
  namespaceCache namespaces_;
  std::shared_ptr<PipelineConfiguration> config_;
  const bool fullReadsOnly_;
  // Null when nobody counts; otherwise the caller's counter, which must outlive the input.
  size_t* const fullReads_;
  // Kept between records so that its memory is reused. Each parse ends the views and elements of
  // the one before, so a record must be finished before the next is parsed.
  simdjson::dom::parser parser_;
  documentRewriter rewriter_;
  std::string encoded_;
};

}  // namespace

std::shared_ptr<Input> NewKubeWatchObjectsInput(
    std::shared_ptr<EventFields> fields, std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
    std::shared_ptr<client::ListNamespace> nsLookup, core::Duration metadataTTL, std::string product,
    core::Duration refresh, EventAnnotations annotations, std::string defaultOutput, std::string apiVersion,
    std::string kind, std::string ns, bool excludeManagedFields, const std::map<std::string, std::string>& modifyValues,
    std::map<std::string, std::shared_ptr<const re2::RE2>> whitelist,
    std::map<std::string, std::shared_ptr<const re2::RE2>> blacklist, Hooks hooks) {
  // The input and the client's streams get the same clock, so a replaced one drives both the
  // namespace expiry and the waits of the streams.
  core::Clock& clock = hooks.Clock ? *hooks.Clock : core::RealClock();
  // When the hook supplies the streams, kClient goes unused and may be null.
  StreamOpener streams = hooks.Streams ? std::move(hooks.Streams) : clientStreams(std::move(kClient), clock);
  return std::make_shared<kubeWatchObjectsInput>(
      std::move(fields), std::move(nsLookup), metadataTTL, std::move(product), refresh, std::move(annotations),
      std::move(defaultOutput), std::move(apiVersion), std::move(kind), std::move(ns), excludeManagedFields,
      modifyValues, std::move(whitelist), std::move(blacklist), clock, std::move(streams), hooks.FullReadsOnly,
      hooks.FullReads);
}

}  // namespace quorvand::pipeline::input::kube::cluster
