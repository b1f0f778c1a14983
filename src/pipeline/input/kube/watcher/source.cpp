#include "pipeline/input/kube/watcher/source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/channel.h"
#include "core/httpx/request_head.h"
#include "core/jsonx/lookup.h"
#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/client.h"
#include "core/kubernetes/api/list_client.h"
#include "core/signal.h"
#include "core/text/text.h"
#include "core/thread_name.h"
#include "core/thread_start.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/filter_annotations.h"
#include "pipeline/input/kube/client/http/text.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace quorvand::pipeline::input::kube::watcher {

namespace api = core::kubernetes::api;
namespace http = client::http;

namespace {

// The pause before the pods' client is built again when its watch found no
// thread.
constexpr core::Duration kNoThreadPause = std::chrono::seconds(1);

// The accept values of auxiliary kinds other than configuration resources:
// only their metadata is compared.
constexpr std::string_view kWatchMetadataAccept =
    "application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io,application/json";
constexpr std::string_view kListMetadataAccept =
    "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json";
constexpr core::Duration kPrepopulateTimeout = std::chrono::seconds(30);

core::Duration defaultRebuildDelay() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, 19);
  return std::chrono::seconds(5 + extra(rng));
}

// One watch event of an auxiliary kind, or (its object part) one listed item.
struct auxEvent {
  std::string Type;
  struct {
    std::string UID;
    client::StringMap Annotations, Labels;
    bool Force = false;
    std::string Spec;  // raw JSON, empty when absent
  } Object;
};

core::Result<void> decodeAuxObject(const nlohmann::json& obj, auxEvent& out) {
  if (!obj.is_object()) return core::Fail("json: cannot unmarshal the object: not an object");
  auto md = client::decode::member(obj, "metadata", "", nlohmann::json::value_t::object);
  if (!md) return core::Fail(md.error());
  if (*md) {
    if (auto r = client::decode::text(**md, "uid", "metadata", out.Object.UID); !r) return core::Fail(r.error());
    if (auto r = client::decode::textMap(**md, "annotations", "metadata", out.Object.Annotations); !r)
      return core::Fail(r.error());
    if (auto r = client::decode::textMap(**md, "labels", "metadata", out.Object.Labels); !r)
      return core::Fail(r.error());
  }
  if (auto r = client::decode::boolean(obj, "force", "", out.Object.Force); !r) return core::Fail(r.error());
  if (const auto* spec = core::jsonx::FindMember(obj, "spec"); spec != nullptr && !spec->is_null()) {
    try {
      out.Object.Spec = spec->dump();
    } catch (const std::exception& e) {
      return core::Fail(core::Error(fmt::format("json: cannot encode the spec: {}", e.what())));
    }
  }
  return core::Ok();
}

core::Result<auxEvent> decodeAuxEvent(std::string_view raw) {
  auto doc = client::decode::parse(raw);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail("json: cannot unmarshal the watch event: not an object");
  auxEvent ev;
  if (auto r = client::decode::text(*doc, "type", "", ev.Type); !r) return core::Fail(r.error());
  if (const auto* obj = core::jsonx::FindMember(*doc, "object"); obj != nullptr && !obj->is_null()) {
    if (auto r = decodeAuxObject(*obj, ev); !r) return core::Fail(r.error());
  }
  return ev;
}

// What of an auxiliary object can change pod metadata.
struct auxObject {
  uint64_t epoch = 0;
  client::StringMap annotations, labels;
  bool force = false;
  std::string spec;
};

bool equal(const auxObject& a, const auxObject& b) {
  return a.force == b.force && a.annotations == b.annotations && a.labels == b.labels && a.spec == b.spec;
}

struct auxWatch {
  std::string kind, apiVersion;
  bool isConfiguration = false;
  // Touched by the watch's pre-population task, then by its consumer task.
  std::map<std::string, auxObject> objs;
};

// Tells the task that reads the pods stream of a rebuild request, as it
// comes: set while a stream is read, empty otherwise.
class rebuildBell {
 public:
  void set(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void ring() {
    std::lock_guard lock(mu_);
    if (fn_) fn_();
  }

 private:
  std::mutex mu_;  // guards fn_, and is held while it runs
  std::function<void()> fn_;
};

class auxWatches {
 public:
  explicit auxWatches(const Config& config) : config_(config) {
    for (const auto& w : config_.Watches) {
      auto aw = std::make_unique<auxWatch>();
      aw->kind = w.Kind;
      aw->apiVersion = w.APIVersion;
      aw->isConfiguration =
          core::httpx::server::EqualFoldASCII(w.Kind, "configuration") && core::httpx::server::EqualFoldASCII(w.APIVersion, "quorvand.example/v1");
      watches_.push_back(std::move(aw));
    }
  }

  ~auxWatches() { wait(); }

  core::Channel<int>& rebuild() { return rebuild_; }
  rebuildBell& bell() { return bell_; }

  void prepopulate(const core::Context& ctx) {
    if (watches_.empty()) return;
    auto limited = core::WithTimeout(ctx, kPrepopulateTimeout);
    std::vector<std::jthread> lists;
    for (auto& w : watches_)
      lists.push_back(core::RunOnThreadOrHere("a Kubernetes list", [this, &limited, aw = w.get()] {
        core::NameThread("kube-list");
        prepopulateOne(limited, *aw);
      }));
    for (auto& t : lists) t.join();
  }

  void start(const core::Context& ctx) {
    // A watch without a thread is not followed (warned where it was
    // asked for); the pods are.
    for (auto& w : watches_)
      if (auto t = core::StartThread("a Kubernetes watch", [this, ctx, aw = w.get()] {
            core::NameThread("kube-aux-watch");
            consume(ctx, *aw);
          }))
        tasks_.push_back(std::move(*t));
    if (!watches_.empty())
      if (auto t = core::StartThread("the Kubernetes rebuilds", [this, ctx] {
            core::NameThread("kube-rebuilds");
            schedule(ctx);
          }))
        tasks_.push_back(std::move(*t));
  }

  void wait() {
    for (auto& t : tasks_)
      if (t.joinable()) t.join();
    tasks_.clear();
  }

 private:
  auxObject toObject(const auxEvent& ev, uint64_t epoch, const auxWatch& w) const {
    auxObject o;
    o.epoch = epoch;
    o.annotations = http::FilterAnnotations(ev.Object.Annotations, config_.Metadata.AnnotationsSubdomain);
    o.labels = ev.Object.Labels;
    o.force = ev.Object.Force;
    if (w.isConfiguration) o.spec = canonicalJSON(ev.Object.Spec);
    return o;
  }

  void prepopulateOne(const core::Context& ctx, auxWatch& w) {
    auto& log = client::kubeLogger();
    auto listed = config_.Client->List(
        ctx,
        {.Kind = w.kind, .APIVersion = w.apiVersion,
         .Accept = w.isConfiguration ? std::string() : std::string(kListMetadataAccept)},
        [&](std::string_view item) -> std::optional<core::Error> {
          auxEvent ev;
          auto doc = client::decode::parse(item);
          auto decoded = doc ? decodeAuxObject(*doc, ev) : core::Result<void>(core::Fail(doc.error()));
          if (!decoded) {
            log.Warn().Printf("failed to unmarshal a {}/{} object while pre-populating. {}", w.apiVersion, w.kind,
                              decoded.error().Message());
            return std::nullopt;
          }
          w.objs.insert_or_assign(ev.Object.UID, toObject(ev, 0, w));
          return std::nullopt;
        });
    if (!listed) {
      log.Warn().Printf("failed to pre-populate {}/{} objects, the first relist may rebuild the pods client once. {}",
                        w.apiVersion, w.kind, listed.error().Message());
      w.objs.clear();
    }
  }

  void request(const std::string& reason) {
    const int64_t pending = requests_.fetch_add(1) + 1;
    auto& log = client::kubeLogger();
    if (log.DebugEnabled()) log.Debug().Printf("rebuild requested: {} ({} pending)", reason, pending);
  }

  void consume(const core::Context& ctx, auxWatch& w) {
    auto& log = client::kubeLogger();
    const std::string apiVersion = w.apiVersion, kind = w.kind;
    auto stream = client::NewStream(
        config_.Client, "", w.kind, w.apiVersion, {},
        w.isConfiguration ? std::string() : std::string(kWatchMetadataAccept),
        [apiVersion, kind](const core::Context&, std::string_view raw) -> core::Result<std::any> {
          auto ev = decodeAuxEvent(raw);
          if (!ev) {
            client::kubeLogger().Warn().Printf("failed to unmarshal a {}/{} event. {}", apiVersion, kind,
                                               ev.error().Message());
            return core::Fail(ev.error());
          }
          return std::any(std::move(*ev));
        },
        config_.RelistInterval, {client::WithListBoundaries()});
    // The stream's Close neither waits nor fails: it may run on the task
    // that ends ctx.
    core::Registration closeAtEnd = ctx.OnCancel([s = stream.get()] { (void)s->Close(); });
    uint64_t epoch = 0;
    while (true) {
      auto next = stream->Next();
      if (!next) {
        const core::Error& e = next.error();
        if (core::Is(e, core::jsonx::ErrEOF)) break;
        if (core::Is(e, api::ErrListStarted)) {
          ++epoch;
        } else if (core::Is(e, api::ErrListComplete)) {
          for (auto it = w.objs.begin(); it != w.objs.end();) {
            if (it->second.epoch == epoch) {
              ++it;
              continue;
            }
            request(fmt::format("{}/{} {} vanished during a watch gap", w.apiVersion, w.kind, it->first));
            it = w.objs.erase(it);
          }
        } else if (!core::Is(e, client::ErrStreamContinue) && !core::Is(e, client::ErrStreamRetry)) {
          if (log.DebugEnabled())
            log.Debug().Printf("failed to read the {}/{} stream. {}", w.apiVersion, w.kind, e.Message());
        }
        continue;
      }
      const auto& ev = std::any_cast<const auxEvent&>(*next);
      const std::string& uid = ev.Object.UID;
      if (core::httpx::server::EqualFoldASCII(ev.Type, "DELETED")) {
        if (w.objs.erase(uid) > 0) request(fmt::format("{}/{} {} deleted", w.apiVersion, w.kind, uid));
        continue;
      }
      auxObject obj = toObject(ev, epoch, w);
      auto it = w.objs.find(uid);
      if (it == w.objs.end()) {
        w.objs.emplace(uid, std::move(obj));
        request(fmt::format("{}/{} {} appeared", w.apiVersion, w.kind, uid));
      } else if (!equal(it->second, obj)) {
        it->second = std::move(obj);
        request(fmt::format("{}/{} {} changed", w.apiVersion, w.kind, uid));
      } else {
        it->second.epoch = epoch;
      }
    }
    closeAtEnd.Stop();
  }

  void schedule(const core::Context& ctx) {
    auto& log = client::kubeLogger();
    core::Context timed = core::WithClock(ctx, *config_.Clock);
    while (timed.WaitFor(config_.RebuildDelay())) {
      const int64_t pending = requests_.exchange(0);
      if (pending <= 0) continue;
      if (log.DebugEnabled()) log.Debug().Printf("scheduling a rebuild of the pods client ({} requests)", pending);
      // A signal already queued covers this one.
      rebuild_.TrySend(1);
      bell_.ring();
    }
  }

  const Config& config_;
  std::vector<std::unique_ptr<auxWatch>> watches_;
  std::atomic<int64_t> requests_{0};
  core::Channel<int> rebuild_{1};
  rebuildBell bell_;
  std::vector<std::jthread> tasks_;
};

// How many of the pods stream's events wait between its reading task and
// the sink's at most. Beyond it the reader waits, and the watch's own
// buffer takes the rest.
constexpr size_t kHandOff = 4096;
// How many events the sink takes in one batch at most.
constexpr size_t kBatch = 64;

// Reports one pods stream into the sink until it ends, keeping pods, the
// book of the node's pods, up to date before each report.
//
// The watch's events are taken off it on a task of its own, as fast as
// they come, and handed to this one, which converts them and reports them
// to the sink: the work of a burst of pods (each converted, and each
// waking the watcher's tasks) does not hold up the reading of the watch,
// whose buffer would otherwise fill and drop events while the burst lasts.
// This task takes whatever has come at once, and closes the stream at the
// end of ctx or at a rebuild request.
//
// What a pod's config.hash may name depends on the other pods of the node
// (kubelet_dir.h): so that no pod is planned with a hash that names a pod
// the list has not reported yet, pods that claim a hash are held back
// while a complete list runs and reported at its end, before the list is
// closed. A pod whose kubelet uid a report may have changed (one that
// claimed the uid of a pod that just arrived, or shared a claim) is
// reported again, so that its units are planned anew.
void consume(const core::Context& ctx, http::PodsStream& stream, pipeline::watcher::Sink& sink,
             core::Channel<int>& rebuild, rebuildBell& bell, const std::shared_ptr<client::KubeletPods>& pods) {
  auto& log = client::kubeLogger();
  // An empty item only wakes this task to look at closeWanted.
  using item = std::optional<core::Result<std::string>>;
  core::Channel<item> handed(kHandOff);
  std::atomic<bool> closeWanted{false};
  auto wake = [&] {
    closeWanted = true;
    // A full hand-off needs no wake-up: this task is at work on it.
    handed.TrySend(item());
  };
  auto started = core::StartThread("the pods' watch", [&] {
    core::NameThread("kube-pod-watch");
    while (true) {
      auto next = stream.Take();
      const bool end = !next && core::Is(next.error(), core::jsonx::ErrEOF);
      if (end) break;
      handed.Send(item(std::move(next)));
    }
    handed.Close();
  });
  if (!started) {
    // The caller builds the client again after this pause, and tries again.
    (void)ctx.WaitFor(kNoThreadPause);
    return;
  }
  std::jthread reader = std::move(*started);
  core::Registration onCancel = ctx.OnCancel(wake);
  bell.set(wake);
  bool closed = false;
  bool listing = false;
  std::vector<std::shared_ptr<client::PodInfo>> held;
  auto isHeld = [&](const std::string& id) {
    for (const auto& p : held)
      if (p->ID == id) return true;
    return false;
  };
  auto again = [&](const std::vector<std::shared_ptr<const client::PodInfo>>& changed) {
    for (const auto& p : changed) {
      if (listing && isHeld(p->ID)) continue;
      if (log.DebugEnabled()) log.Debug().Printf("pod {}: the pods of the node changed its kubelet uid", p->ID);
      sink.Upsert(p);
    }
  };
  auto report = [&](core::Result<http::PodsStream::Event>& next) {
    if (!next) {
      const core::Error& e = next.error();
      if (core::Is(e, api::ErrListStarted)) {
        // A list cut short reports its pods again in the next one; those
        // it reported first are forgotten meanwhile, so that a server whose
        // lists never end costs one list's pods, not one more each time.
        held.clear();
        auto cut = pods->BeginList();
        if (!cut.dropped.empty())
          log.Info().Printf("a list of the node's pods was cut short: the {} pods it reported first are forgotten "
                            "until a complete list or the watch reports them",
                            cut.dropped.size());
        for (const auto& uid : cut.dropped) sink.Delete(uid);
        listing = true;
        sink.BeginEnumeration();
        again(cut.changed);
      } else if (core::Is(e, api::ErrListComplete)) {
        auto changed = pods->EndList();
        listing = false;
        for (auto& p : held) sink.Upsert(p);
        held.clear();
        again(changed);
        sink.EndEnumeration();
      } else if (!core::Is(e, client::ErrStreamContinue) && !core::Is(e, client::ErrStreamRetry)) {
        if (log.DebugEnabled()) log.Debug().Printf("failed to read the pods stream. {}", e.Message());
      }
      return;
    }
    auto& pod = next->Pod;
    pod->NodePods = pods;
    const size_t containers = pod->Containers.size();
    const bool deleted = core::httpx::server::EqualFoldASCII(next->Type, "DELETED");
    if (containers == 0) {
      if (log.DebugEnabled())
        log.Debug().Printf("pod {} event={} containers={}: not watched", pod->ID, next->Type, containers);
      auto changed = deleted ? pods->Remove(pod->ID) : pods->Put(pod, false);
      sink.Delete(pod->ID);
      again(changed);
    } else if (deleted) {
      if (log.DebugEnabled()) log.Debug().Printf("pod {} event={} containers={}: gone", pod->ID, next->Type, containers);
      pod->Deleted = true;
      // An ended pod the watcher let go had its logs read to their end: a
      // final read would read them again, or find them gone and tell them
      // lost.
      const bool readToEnd = pods->ReadToEnd(pod->ID);
      auto changed = pods->Remove(pod->ID);
      if (readToEnd)
        sink.Delete(pod->ID);
      else
        sink.DeleteFinal(pod);
      again(changed);
    } else {
      // Reported as ended, let go by the watcher once its logs were read,
      // and finished still (its metadata may have gone unresolved for a
      // while): not reported again. The watcher's record of it was most of
      // what a finished pod cost; a pod the watcher still holds (its logs
      // still read, or a build to try again) is reported as any other.
      const bool readToEnd = pod->Finished() && pods->ReadToEnd(pod->ID);
      auto changed = pods->Put(pod, !readToEnd);
      if (readToEnd) {
        if (log.DebugEnabled())
          log.Debug().Printf("pod {} event={}: ended, and its logs were read to their end: not reported again",
                             pod->ID, next->Type);
      } else {
        if (pod->Ended()) pods->MarkEnded(pod->ID);
        if (listing && !client::KubeletPods::ClaimOf(*pod).empty())
          held.push_back(pod);
        else
          sink.Upsert(pod);
      }
      again(changed);
    }
  };
  std::deque<item> batch;
  std::vector<core::Result<http::PodsStream::Event>> converted;
  while (true) {
    // A request left queued rebuilds the next stream at once.
    if (!closed && (rebuild.TryReceive().has_value() || closeWanted.load())) {
      closed = true;
      // The reader's Take then ends, and with it the hand-off.
      if (auto r = stream.Close(); !r) log.Warn().Printf("failed to close the stream. {}", r.error().Message());
    }
    if (!handed.ReceiveAll(batch)) break;
    // Everything taken so far converts with the same look-ups: a burst of
    // events (deletions of a workload's pods, say) reads its namespace once.
    stream.SharedFromHere();
    // Converted kBatch at a time, then reported in one batch: the watcher's
    // tasks are woken once for them, and start on the first soon. No
    // conversion (which may ask the API server) runs inside a batch.
    // Once ctx ends nothing more is converted, so nothing more is asked of
    // the API server: what was taken and not reported is listed again by
    // whoever reads the pods next.
    for (size_t from = 0; from < batch.size() && !ctx.Done(); from += kBatch) {
      converted.clear();
      for (size_t i = from; i < std::min(batch.size(), from + kBatch) && !ctx.Done(); ++i) {
        if (!batch[i]) continue;
        auto next = stream.Settle(std::move(*batch[i]));
        // A conversion that ctx's end cut short is not reported: its reads were given up.
        if (next && !ctx.Done()) converted.push_back(std::move(*next));
      }
      if (converted.empty()) continue;
      pipeline::watcher::BatchScope scope(sink);
      for (auto& next : converted) report(next);
    }
    batch.clear();
  }
  bell.set(nullptr);
  onCancel.Stop();
  reader.join();
}

}  // namespace

std::string canonicalJSON(std::string_view raw) {
  if (raw.empty()) return {};
  try {
    // Objects of nlohmann::json keep their members sorted by key, so a
    // parsed value is written back in ascending key order.
    return nlohmann::json::parse(raw).dump();
  } catch (const std::exception&) {
    return std::string(raw);
  }
}

core::Result<void> Config::Validate() const {
  if (!Client) return core::Fail("kubernetes source: client is required");
  if (!APIGate) return core::Fail("kubernetes source: api gate is required");
  if (RelistInterval <= core::Duration::zero()) return core::Fail("kubernetes source: relist interval must be positive");
  for (const auto& w : Watches) {
    if (w.Kind.empty() || w.APIVersion.empty())
      return core::Fail(fmt::format("kubernetes source: invalid watch {}/{}", core::text::Quote(w.APIVersion),
                                    core::text::Quote(w.Kind)));
  }
  return core::Ok();
}

core::Result<std::shared_ptr<Source>> NewSource(Config config) {
  if (!config.RebuildDelay) config.RebuildDelay = defaultRebuildDelay;
  if (config.Clock == nullptr) config.Clock = &core::RealClock();
  if (auto r = config.Validate(); !r) return core::Fail(r.error());
  return std::make_shared<Source>(std::move(config));
}

core::Result<void> Source::Run(const core::Context& parent, pipeline::watcher::Sink& sink) {
  auto& log = client::kubeLogger();
  core::Context ctx = core::WithCancel(parent);
  auxWatches aux(config_);
  aux.prepopulate(ctx);
  auto owners = std::make_shared<http::KnownOwners>();
  auto pods = std::make_shared<client::KubeletPods>();
  // One back-off for the pods lists and watches of the whole run: a
  // rebuild, however often watched metadata changes, does not start it
  // again, and a server in trouble is asked no more often for it.
  auto podsBackoff = std::make_shared<api::RelistBackoff>();
  // Each rebuild lists the configuration resources again: their failures
  // are warned through one limiter for the run.
  auto configurationWarnings = http::NewConfigurationWarnings(*config_.Clock);
  bool started = false;
  while (true) {
    auto cache = api::WithCache(config_.Client, config_.MetadataTTL);
    auto stream = http::NewPodsStream({.Converter = {.Client = config_.Client,
                                                     .Cached = cache,
                                                     .Owners = owners,
                                                     .Runtimes = config_.Runtimes,
                                                     .Metadata = config_.Metadata,
                                                     .Gate = config_.APIGate,
                                                     .Clock = config_.Clock,
                                                     .Context = ctx,
                                                     .ConfigurationWarnings = configurationWarnings},
                                       .NodeName = config_.NodeName,
                                       .RelistInterval = config_.RelistInterval,
                                       .Backoff = podsBackoff},
                                      config_.StreamClock ? *config_.StreamClock : core::RealClock());
    if (log.InfoEnabled()) log.Info().Printf("pods client created");
    if (!started) {
      aux.start(ctx);
      started = true;
    }
    consume(ctx, *stream, sink, aux.rebuild(), aux.bell(), pods);
    stream.reset();
    if (auto r = cache->Close(); !r) log.Warn().Printf("failed to close the metadata cache. {}", r.error().Message());
    if (ctx.Done()) break;
    if (log.InfoEnabled()) log.Info().Printf("rebuilding the pods client to apply watched metadata changes");
  }
  ctx.Cancel();
  aux.wait();
  if (auto err = parent.Err()) return core::Fail(*err);
  return core::Fail(*ctx.Err());
}

}  // namespace quorvand::pipeline::input::kube::watcher
