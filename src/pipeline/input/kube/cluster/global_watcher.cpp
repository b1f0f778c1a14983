/*
 * Keeps a table from IP address to a readable name in step with the pods, services and nodes of a
 * cluster. monitor opens one stream per kind and starts a thread for each; the thread passes each
 * raw watch event to that kind's update method, which decodes it, gathers address and name pairs
 * and hands them to apply. The three threads share the resolver and nothing else that they change.
 * Close ends the streams first and then joins the threads. monitor and Close both work on streams_
 * and tasks_ without a lock here, so they must not overlap.
 */
#include "pipeline/input/kube/cluster/global_watcher.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/list_client.h"
#include "core/thread_start.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/system/netsockettable/input.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace {

using nlohmann::json;
using client::kubeLogger;

// The decoded parts of a watch event, with the type errors a strict
// decoder reports.
core::Error mismatch(const json& v, std::string_view path, std::string_view want) {
  // A number where the spec should be gives "json: cannot unmarshal number into spec of type
  // object".
  return core::Error(fmt::format("json: cannot unmarshal {} into {} of type {}", v.type_name(), path, want));
}

// Has three outcomes: a null pointer when the key is absent or null, an error when the value has
// another type, else a pointer into parent that is good for as long as parent is.
core::Result<const json*> object(const json& parent, const char* key, std::string_view path) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return core::Fail(mismatch(*it, path, "object"));
  return &*it;
}

// Accepts a null parent, so callers can pass on what object returned without a test. Absent, null
// and empty all come back as an empty string.
core::Result<std::string> text(const json* parent, const char* key, std::string_view path) {
  if (!parent) return std::string();
  auto it = parent->find(key);
  if (it == parent->end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(mismatch(*it, path, "string"));
  return it->get<std::string>();
}

// The elements are not checked: a null or a value of the wrong type is still in the result, and
// the caller has to deal with it. The pointers lead into parent.
core::Result<std::vector<const json*>> array(const json* parent, const char* key, std::string_view path) {
  std::vector<const json*> out;
  if (!parent) return out;
  auto it = parent->find(key);
  if (it == parent->end() || it->is_null()) return out;
  if (!it->is_array()) return core::Fail(mismatch(*it, path, "array"));
  for (const auto& item : *it) out.push_back(&item);
  return out;
}

// object and metadata point into doc. Moving the struct keeps them good, because the JSON object's
// members stay where they are on the heap; a copy would still point into the original's doc.
struct watchEvent {
  std::string type;
  json doc;
  const json* object = nullptr;
  const json* metadata = nullptr;
  std::string name, ns;
};

// Decodes just what the three kinds have in common; spec and status are left to the update
// methods.
core::Result<watchEvent> decodeEvent(std::string_view raw) {
  watchEvent e;
  auto parsed = core::jsonx::Parse(raw);
  if (!parsed) return core::Fail(parsed.error());
  e.doc = std::move(*parsed);
  if (!e.doc.is_object()) return core::Fail(mismatch(e.doc, "watch event", "object"));
  auto type = text(&e.doc, "type", "type");
  if (!type) return core::Fail(type.error());
  e.type = std::move(*type);
  auto obj = object(e.doc, "object", "object");
  if (!obj) return core::Fail(obj.error());
  e.object = *obj;
  // An event without an object is no error. Name and namespace stay empty, and the update methods
  // then find no addresses to apply.
  if (!e.object) return e;
  auto md = object(*e.object, "metadata", "metadata");
  if (!md) return core::Fail(md.error());
  e.metadata = *md;
  // With no metadata both look-ups give empty strings.
  auto name = text(e.metadata, "name", "metadata.name");
  if (!name) return core::Fail(name.error());
  auto ns = text(e.metadata, "namespace", "metadata.namespace");
  if (!ns) return core::Fail(ns.error());
  e.name = std::move(*name);
  e.ns = std::move(*ns);
  return e;
}

// Stores or removes each address under its name, as the event's type says.
void apply(system::netsockettable::IPResolver& resolver, const std::string& type,
           const std::vector<std::pair<std::string, std::string>>& entries) {
  // Types other than these three, such as BOOKMARK, change nothing.
  if (type == "ADDED" || type == "MODIFIED") {
    for (const auto& [address, name] : entries) resolver.Store(address, name);
  } else if (type == "DELETED") {
    // Only while the entry is still this object's: the address may have
    // been given to a newer object since.
    for (const auto& [address, name] : entries) resolver.CompareAndDelete(address, name);
  }
}

// Collects address -> name, a later equal address replacing the earlier.
void collect(std::vector<std::pair<std::string, std::string>>& entries, std::string address, std::string name) {
  // Replacing keeps one name per address within an object. A service whose externalIPs repeat an
  // ingress address ends up with the ingress name, since that is collected later.
  for (auto& e : entries) {
    if (e.first == address) {
      e.second = std::move(name);
      return;
    }
  }
  entries.emplace_back(std::move(address), std::move(name));
}

}  // namespace

// Keeps its arguments and no more; no watch is opened before monitor runs.
globalWatcher::globalWatcher(std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
                             std::shared_ptr<system::netsockettable::IPResolver> ipResolver,
                             core::Duration relistInterval, core::Clock& clock)
    : kClient_(std::move(kClient)), ipResolver_(std::move(ipResolver)), relistInterval_(relistInterval), clock_(clock) {}

// The threads use this object, so they have to be joined before its members go.
globalWatcher::~globalWatcher() { (void)Close(); }

// Reads and checks all the fields it needs before it touches the resolver, so an event that fails
// to decode leaves the table as it was.
core::Result<void> globalWatcher::updatePod(std::string_view raw) {
  auto e = decodeEvent(raw);
  if (!e) return core::Fail(e.error());
  const json* spec = nullptr;
  const json* status = nullptr;
  if (e->object) {
    auto s = object(*e->object, "spec", "spec");
    if (!s) return core::Fail(s.error());
    spec = *s;
    auto st = object(*e->object, "status", "status");
    if (!st) return core::Fail(st.error());
    status = *st;
  }
  // Absent or null means false, the default in Kubernetes.
  bool hostNetwork = false;
  if (spec) {
    if (auto it = spec->find("hostNetwork"); it != spec->end() && !it->is_null()) {
      if (!it->is_boolean()) return core::Fail(mismatch(*it, "spec.hostNetwork", "bool"));
      hostNetwork = it->get<bool>();
    }
  }
  auto podIP = text(status, "podIP", "status.podIP");
  if (!podIP) return core::Fail(podIP.error());
  auto phase = text(status, "phase", "status.phase");
  if (!phase) return core::Fail(phase.error());
  // A pod that has no address yet gives nothing to store. One on the host network has its node's
  // address, and storing it would replace the node's name with the pod's.
  if (podIP->empty() || hostNetwork) return core::Ok();
  // A finished pod keeps its entry until it is deleted.
  if ((e->type == "ADDED" || e->type == "MODIFIED") && (*phase == "Succeeded" || *phase == "Failed"))
    return core::Ok();
  // Pod web in namespace shop is stored as "Pod: web (shop)". The same text is built again for
  // DELETED, and it has to match for the entry to be removed.
  apply(*ipResolver_, e->type, {{*podIP, fmt::format("Pod: {} ({})", e->name, e->ns)}});
  return core::Ok();
}

// Gathers the service's addresses from four places, two single fields and two lists, and applies
// them together at the end. The order matters where they overlap: cluster IP, load balancer IP,
// external IPs, ingress, with the later name winning.
core::Result<void> globalWatcher::updateService(std::string_view raw) {
  auto e = decodeEvent(raw);
  if (!e) return core::Fail(e.error());
  const json* spec = nullptr;
  const json* status = nullptr;
  if (e->object) {
    auto s = object(*e->object, "spec", "spec");
    if (!s) return core::Fail(s.error());
    spec = *s;
    auto st = object(*e->object, "status", "status");
    if (!st) return core::Fail(st.error());
    status = *st;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  auto clusterIP = text(spec, "clusterIP", "spec.clusterIP");
  if (!clusterIP) return core::Fail(clusterIP.error());
  // A headless service has the text None in place of a cluster IP.
  if (!clusterIP->empty() && *clusterIP != "None")
    collect(entries, *clusterIP, fmt::format("Service (ClusterIP): {} ({})", e->name, e->ns));
  auto lbIP = text(spec, "loadBalancerIP", "spec.loadBalancerIP");
  if (!lbIP) return core::Fail(lbIP.error());
  if (!lbIP->empty() && *lbIP != "None")
    collect(entries, *lbIP, fmt::format("Service (LoadBalancerIP): {} ({})", e->name, e->ns));
  auto external = array(spec, "externalIPs", "spec.externalIPs");
  if (!external) return core::Fail(external.error());
  // A null in this list is a type error and fails the whole event, unlike in the ingress list
  // below, where it is skipped.
  for (const json* ip : *external) {
    if (!ip->is_string()) return core::Fail(mismatch(*ip, "spec.externalIPs", "string"));
    collect(entries, ip->get<std::string>(), fmt::format("Service (ExternalIP): {} ({})", e->name, e->ns));
  }
  const json* lb = nullptr;
  if (status) {
    auto l = object(*status, "loadBalancer", "status.loadBalancer");
    if (!l) return core::Fail(l.error());
    lb = *l;
  }
  auto ingress = array(lb, "ingress", "status.loadBalancer.ingress");
  if (!ingress) return core::Fail(ingress.error());
  for (const json* entry : *ingress) {
    if (entry->is_null()) continue;
    if (!entry->is_object()) return core::Fail(mismatch(*entry, "status.loadBalancer.ingress", "object"));
    // The host name goes into the stored name and is not used as a key.
    auto hostname = text(entry, "hostname", "status.loadBalancer.ingress.hostname");
    if (!hostname) return core::Fail(hostname.error());
    auto ip = text(entry, "ip", "status.loadBalancer.ingress.ip");
    if (!ip) return core::Fail(ip.error());
    collect(entries, *ip, fmt::format("Service (Ingress - {}): {} ({})", *hostname, e->name, e->ns));
  }
  apply(*ipResolver_, e->type, entries);
  return core::Ok();
}

// Nodes have no namespace, so the brackets hold the kind of address instead: "Node: n1
// (InternalIP)".
core::Result<void> globalWatcher::updateNode(std::string_view raw) {
  auto e = decodeEvent(raw);
  if (!e) return core::Fail(e.error());
  const json* status = nullptr;
  if (e->object) {
    auto st = object(*e->object, "status", "status");
    if (!st) return core::Fail(st.error());
    status = *st;
  }
  auto addresses = array(status, "addresses", "status.addresses");
  if (!addresses) return core::Fail(addresses.error());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const json* a : *addresses) {
    if (a->is_null()) continue;
    if (!a->is_object()) return core::Fail(mismatch(*a, "status.addresses", "object"));
    auto type = text(a, "type", "status.addresses.type");
    if (!type) return core::Fail(type.error());
    auto address = text(a, "address", "status.addresses.address");
    if (!address) return core::Fail(address.error());
    // The address of such an entry is a name and not an IP. It is skipped after decoding, so a
    // wrong type in it still fails the event.
    if (*type == "Hostname") continue;
    collect(entries, *address, fmt::format("Node: {} ({})", e->name, *type));
  }
  apply(*ipResolver_, e->type, entries);
  return core::Ok();
}

// Works in two passes: all streams are created and stored first, then the threads are started over
// the finished map. It returns once they run.
void globalWatcher::monitor() {
  using update = core::Result<void> (globalWatcher::*)(std::string_view);
  // The first name is the key in streams_ and appears in the logs, the second is the kind the
  // stream asks for.
  const std::vector<std::tuple<std::string, std::string, update>> kinds = {
      {"pods", "pod", &globalWatcher::updatePod},
      {"services", "service", &globalWatcher::updateService},
      {"nodes", "node", &globalWatcher::updateNode}};
  // Needed until the threads have started; each takes a copy of its own method pointer.
  std::map<std::string, update> updates;
  for (const auto& [name, kind, fn] : kinds) {
    // Only pods that have not finished name their addresses: the finished
    // ones, which a cluster keeps by the thousand until its garbage
    // collection removes them, are left out of every list, and a pod that
    // finishes leaves the watch as deleted.
    core::kubernetes::api::QueryValues query;
    if (name == "pods") query["fieldSelector"] = {std::string(kUnfinishedPods)};
    // Raw events, applied by the task: what a conversion would do, without
    // a conversion function (whose std::function over Result<std::any> one
    // of the supported compilers cannot instantiate).
    streams_[name] = client::NewStream(kClient_, "", kind, "v1", std::move(query), "", nullptr, relistInterval_, {},
                                       clock_);
    updates[name] = fn;
  }
  for (const auto& [name, stream] : streams_) {
    // A kind without a thread is not followed (warned where it was asked
    // for); the others are.
    auto t = core::StartThread("a Kubernetes watch", [this, name = name, stream = stream, fn = updates[name]] {
      auto& log = kubeLogger();
      while (true) {
        auto item = stream->Next();
        if (item) {
          // The pointer form of any_cast gives null for another type instead of throwing, and such
          // an item is passed over.
          const auto* raw = std::any_cast<std::string>(&*item);
          if (!raw) continue;
          // A failed update is logged at debug level and the loop goes on, so one malformed object
          // doesn't stop its kind.
          if (auto r = (this->*fn)(*raw); !r && log.DebugEnabled())
            log.Debug().Printf("failed to convert item v1/{}. {}", name, r.error().Message());
          continue;
        }
        // The one way out of the loop, and so what the join in Close waits for.
        if (core::Is(item.error(), core::jsonx::ErrEOF)) {
          if (log.DebugEnabled()) log.Debug().Printf("done with {}", name);
          return;
        }
        // The watch is starting over. Nothing has to be reset, since storing an address again
        // under the same name changes nothing.
        if (core::Is(item.error(), client::ErrStreamContinue) || core::Is(item.error(), client::ErrStreamRetry))
          continue;
        if (log.DebugEnabled()) log.Debug().Printf("error while streaming {}. {}", name, item.error().Message());
      }
    });
    // Holds just the threads that did start, which are the ones Close has to join.
    if (t) tasks_.push_back(std::move(*t));
  }
}

// The streams are closed before the join, because a thread blocked in Next would otherwise never
// finish. A stream that fails to close is reported as a warning and the result is still Ok. The
// destructor calls this again after an explicit Close, so closing a stream twice has to be
// harmless. It must not be called from one of the watch threads, which would then wait for itself.
core::Result<void> globalWatcher::Close() {
  for (const auto& [name, stream] : streams_) {
    if (auto r = stream->Close(); !r)
      kubeLogger().Warn().Printf("failed to close watch {}. {}", name, r.error().Message());
  }
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  // Leaves nothing to join for a second call.
  tasks_.clear();
  return core::Ok();
}

// The watcher comes back idle; monitor still has to be run.
std::shared_ptr<globalWatcher> NewGlobalWatcher(std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
                                                std::shared_ptr<system::netsockettable::IPResolver> ipResolver,
                                                core::Duration relistInterval, core::Clock& clock) {
  return std::make_shared<globalWatcher>(std::move(kClient), std::move(ipResolver), relistInterval, clock);
}

}  // namespace quorvand::pipeline::input::kube::cluster
