/*
 * Turns Kubernetes API answers into namespace records, node records and host:port targets. Each
 * look-up builds a request, sends it through a shared ReadClient and picks fields out of the JSON
 * with the decode helpers, stopping at the first field of the wrong type. Namespace and node reads
 * hand that error to the caller, while the service and endpoint listings log it and return an
 * empty answer. Those two share the port decoding, port choice and address formatting at the top.
 * The namespace look-up alone keeps state between calls, a mutex-guarded map of bodies it has
 * already decoded.
 */
#include "pipeline/input/kube/client/http/lookups.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <unordered_map>

#include "core/kubernetes/api/client.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/filter_annotations.h"
#include "pipeline/input/kube/client/log.h"

namespace quorvand::pipeline::input::kube::client::http {

namespace {

namespace api = core::kubernetes::api;
namespace decode = client::decode;

// One port of a service or slice.
struct port {
  std::string name;
  int64_t number = 0;
  std::string protocol;
};

// Reads the ports array of obj, where path is the place of obj in the document and is used for
// error texts. No array gives an empty list rather than an error, so a caller can't tell a missing
// list from an empty one. One bad entry fails the whole list.
core::Result<std::vector<port>> decodePorts(const nlohmann::json& obj, std::string_view path) {
  std::vector<port> out;
  auto ports = decode::member(obj, "ports", path, nlohmann::json::value_t::array);
  if (!ports) return core::Fail(ports.error());
  if (!*ports) return out;
  std::string p = fmt::format("{}.ports", path);
  for (const auto& item : **ports) {
    port one;
    if (!item.is_null()) {
      if (!item.is_object()) return core::Fail(core::Error(fmt::format("json: cannot unmarshal {} into {} of type object", item.type_name(), p)));
      if (auto r = decode::text(item, "name", p, one.name); !r) return core::Fail(r.error());
      if (auto r = decode::integer(item, "port", p, one.number); !r) return core::Fail(r.error());
      if (auto r = decode::text(item, "protocol", p, one.protocol); !r) return core::Fail(r.error());
    }
    // A null entry still adds a port, with an empty name, number 0 and an empty protocol, which
    // choosePort reads as TCP.
    out.push_back(std::move(one));
  }
  return out;
}

// The chosen port among the TCP ones (an empty protocol is TCP): by name,
// else by number, else the first.
std::optional<int64_t> choosePort(const std::vector<port>& ports, int64_t wantNumber, const std::string& wantName) {
  for (const auto& p : ports) {
    if (!p.protocol.empty() && p.protocol != "TCP") continue;
    // A name wins over a number: once wantName is set, wantNumber is ignored, and a name that
    // matches nothing ends in nullopt instead of falling back. With TCP metrics 9090 and UDP dns
    // 53, the name "metrics" gives 9090, the number 53 gives nothing, and no wish at all gives
    // 9090.
    if (!wantName.empty()) {
      if (p.name == wantName) return p.number;
      continue;
    }
    // Zero and negative numbers count as no wish, so the first TCP port is taken.
    if (wantNumber > 0) {
      if (p.number == wantNumber) return p.number;
      continue;
    }
    return p.number;
  }
  return std::nullopt;
}

std::string hostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Reads a namespace and turns its labels and annotations into event fields as the metadata config
// asks. A record found in decoded_ is handed out as the same shared object again, so a change made
// through one pointer is seen by the other holders.
class listNamespace final : public client::ListNamespace {
 public:
  listNamespace(std::shared_ptr<api::ReadClient> reader, kube::MetadataConfig config, core::Duration cacheTTL)
      : reader_(std::move(reader)), config_(std::move(config)), cacheTTL_(cacheTTL) {}

  core::Result<std::shared_ptr<client::NamespaceInfo>> GetNamespace(const std::string& name) override {
    return GetNamespace(core::Background(), name);
  }

  // Fetches the raw body first and decodes it only if this body has not been decoded for this
  // name. The mutex is held for the map look-up and not during the request or the decoding, so two
  // tasks may decode the same body at once; the later one then replaces the entry with an equal
  // record.
  core::Result<std::shared_ptr<client::NamespaceInfo>> GetNamespace(const core::Context& ctx,
                                                                    const std::string& name) override {
    const api::GetItemRequest req{.Kind = "Namespace",
                                  .APIVersion = "v1",
                                  .Name = name,
                                  .Accept = std::string(kPartialObjectMetadataAccept),
                                  .CacheTTL = cacheTTL_};
    auto body = reader_->GetItemBody(ctx, req);
    if (!body) return core::Fail(body.error());
    // A body seen before was decoded before: a caching reader hands out the
    // same bytes for every pod of the namespace.
    {
      std::lock_guard lock(decodedMu_);
      // The name must match as well as the address, because the record's namespace field carries
      // the name that was asked for.
      if (auto known = decoded_.find(body->get()); known != decoded_.end() && known->second.name == name)
        return known->second.info;
    }
    nlohmann::json doc;
    if (auto parsed = decode::parse(**body)) {
      doc = std::move(*parsed);
    } else if (auto got = reader_->GetItem(ctx, req, doc); !got) {
      // The reader's own answer to a body that does not decode.
      return core::Fail(got.error());
    } else {
      // The document now comes from the second read and not from these bytes, so the body is
      // dropped to keep the pair out of decoded_.
      body = std::shared_ptr<const std::string>();
    }
    auto info = decodeNamespace(name, doc);
    // Failed decodes are not remembered, so the next call for the same body tries again and
    // reports the error again.
    if (info && *body) remember(std::move(*body), name, *info);
    return info;
  }

  // Builds the record from the parsed document. The record's Name is the one read from the
  // metadata, while the namespace field below holds the requested name, so without metadata Name
  // is empty and the field is still set.
  core::Result<std::shared_ptr<client::NamespaceInfo>> decodeNamespace(const std::string& name,
                                                                       const nlohmann::json& doc) const {
    std::string readName;
    client::StringMap labels, annotations;
    auto md = decode::member(doc, "metadata", "", nlohmann::json::value_t::object);
    if (!md) return core::Fail(md.error());
    if (*md) {
      if (auto r = decode::text(**md, "name", "metadata", readName); !r) return core::Fail(r.error());
      if (auto r = decode::textMap(**md, "labels", "metadata", labels); !r) return core::Fail(r.error());
      if (auto r = decode::textMap(**md, "annotations", "metadata", annotations); !r) return core::Fail(r.error());
    }
    auto meta = std::make_shared<client::ObjectMetadata>();
    meta->Fields = std::make_shared<EventFields>();
    meta->Fields->V.insert_or_assign(config_.Prefix + "namespace", name);
    // This filtered set is kept on the record, whereas AddAnnotations below gets the full set. An
    // annotation such as owner can therefore become a field without appearing in Annotations.
    meta->Annotations = FilterAnnotations(annotations, config_.AnnotationsSubdomain);
    // Without labels, Labels is left unset, so readers of the record have to check the pointer
    // first.
    if (!labels.empty()) {
      meta->Labels = client::InternMap(labels);
      config_.AddLabels(config_.Prefix + "namespace" + config_.FieldsSeparator + "labels", &labels, *meta->Fields);
    }
    config_.AddAnnotations(config_.Prefix + "namespace" + config_.FieldsSeparator + "annotations", &annotations,
                           *meta->Fields);
    auto info = record(readName);
    info->Metadata = std::move(meta);
    return info;
  }

  // Builds a record without any request, so it also works for a namespace that can't be read. It
  // carries the name field but no labels or annotations.
  std::shared_ptr<client::NamespaceInfo> NameOnly(const std::string& name) override {
    auto meta = std::make_shared<client::ObjectMetadata>();
    meta->Fields = std::make_shared<EventFields>();
    meta->Fields->V.insert_or_assign(config_.Prefix + "namespace", name);
    auto info = record(name);
    info->Metadata = std::move(meta);
    return info;
  }

 private:
  std::shared_ptr<client::NamespaceInfo> record(const std::string& name) const {
    auto info = std::make_shared<client::NamespaceInfo>();
    info->Name = name;
    info->AnnotationsSubdomain = config_.AnnotationsSubdomain;
    info->CrossNamespaceUserOutputs = config_.CrossNamespaceUserOutputs;
    return info;
  }

  // Stores a decoded record and keeps the map bounded. At 1024 entries the next call first drops
  // those whose body nobody else holds; if that frees nothing, the whole map is cleared, which
  // costs fresh decoding but no wrong answers.
  void remember(std::shared_ptr<const std::string> body, const std::string& name,
                const std::shared_ptr<client::NamespaceInfo>& info) {
    std::lock_guard lock(decodedMu_);
    if (decoded_.size() >= kDecodedKept) {
      // Bodies only this map still holds are gone from the reader's cache.
      std::erase_if(decoded_, [](const auto& e) { return e.second.body.use_count() == 1; });
      if (decoded_.size() >= kDecodedKept) decoded_.clear();
    }
    // The address has to be read before body is moved into the entry, since a moved-from
    // shared_ptr is null.
    const std::string* key = body.get();
    decoded_.insert_or_assign(key, decodedNamespace{std::move(body), name, info});
  }

  const std::shared_ptr<api::ReadClient> reader_;
  const kube::MetadataConfig config_;
  const core::Duration cacheTTL_;
  // Namespaces by the address of the body they were decoded from (the body
  // held, so that no other body takes its address meanwhile).
  struct decodedNamespace {
    std::shared_ptr<const std::string> body;
    std::string name;
    std::shared_ptr<client::NamespaceInfo> info;
  };
  static constexpr size_t kDecodedKept = 1024;
  // Guards decoded_, the one member that changes after construction.
  std::mutex decodedMu_;
  std::unordered_map<const std::string*, decodedNamespace> decoded_;
};

class listNode final : public client::ListNode {
 public:
  explicit listNode(std::shared_ptr<api::ReadClient> reader) : reader_(std::move(reader)) {}

  // Reads one node with a negative CacheTTL, so the answer is fresh on each call. Fetch errors and
  // decoding errors both go back to the caller.
  core::Result<client::NodeInfo> GetNodeByName(const std::string& name) override {
    nlohmann::json doc;
    auto got = reader_->GetItem(core::Background(),
                                {.Kind = "node", .APIVersion = "v1", .Name = name, .CacheTTL = core::Duration(-1)}, doc);
    if (!got) return core::Fail(got.error());
    return decode::nodeInfo(doc);
  }

 private:
  const std::shared_ptr<api::ReadClient> reader_;
};

class listService final : public prometheus::ListService {
 public:
  explicit listService(std::shared_ptr<api::ReadClient> reader) : reader_(std::move(reader)) {}

  // Lists the services of that name, in the given namespace or across namespaces when ns is empty,
  // and returns the address of the first usable one. The callback runs once per listed item and
  // fills result and counted by reference.
  std::string GetService(const std::string& service, const std::string& ns, int64_t portNumber,
                         const std::string& portName) override {
    std::string result;
    int counted = 0;
    auto listed = reader_->List(
        core::Background(),
        {.Namespace = ns, .Kind = "Service", .APIVersion = "v1", .Query = {{"fieldSelector", {"metadata.name=" + service}}}},
        [&](std::string_view item) -> std::optional<core::Error> {
          auto doc = decode::parse(item);
          if (!doc) return doc.error();
          std::string name, clusterIP;
          auto md = decode::member(*doc, "metadata", "", nlohmann::json::value_t::object);
          if (!md) return md.error();
          if (*md) {
            if (auto r = decode::text(**md, "name", "metadata", name); !r) return r.error();
            std::string itemNs;
            if (auto r = decode::text(**md, "namespace", "metadata", itemNs); !r) return r.error();
          }
          auto spec = decode::member(*doc, "spec", "", nlohmann::json::value_t::object);
          if (!spec) return spec.error();
          std::vector<port> ports;
          if (*spec) {
            if (auto r = decode::text(**spec, "clusterIP", "spec", clusterIP); !r) return r.error();
            auto p = decodePorts(**spec, "spec");
            if (!p) return p.error();
            ports = std::move(*p);
          }
          // Returning nullopt means "no error, carry on", so an unsuitable item is skipped and the
          // listing goes on. A headless service has the cluster IP "None" and offers no address to
          // connect to.
          if (name != service || clusterIP.empty() || clusterIP == "None") return std::nullopt;
          auto chosen = choosePort(ports, portNumber, portName);
          if (!chosen) return std::nullopt;
          // Only services with a usable address and port get this far, so a headless namesake
          // elsewhere causes no warning. The warning is given at the second match, and a third or
          // fourth adds no more lines.
          if (++counted == 1) {
            result = hostPort(clusterIP, *chosen);
          } else if (counted == 2) {
            client::kubeLogger().Warn().Printf(
                "service {} matches in multiple namespaces; using the first. Disambiguate with service = "
                "<name>.<namespace>.",
                core::text::Quote(service));
          }
          return std::nullopt;
        });
    if (!listed) {
      client::kubeLogger().Warn().Printf("failed to list Service {} (namespace {}): {}", core::text::Quote(service),
                                         core::text::Quote(ns), listed.error().Message());
      // A result found before the failure is discarded, so the caller never gets an answer from
      // half a listing.
      return "";
    }
    return result;
  }

 private:
  const std::shared_ptr<api::ReadClient> reader_;
};

class listEndpoint final : public prometheus::ListEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<api::ReadClient> reader) : reader_(std::move(reader)) {}

  // Collects one target per address of each usable endpoint, over the slices labelled with the
  // service name. A service may be split over several slices, and the port is chosen for each
  // slice by itself, so targets of one service can have different ports.
  std::vector<std::string> GetEndpoints(const std::string& service, const std::string& ns, int64_t portNumber,
                                        const std::string& portName) override {
    std::vector<std::string> out;
    std::set<std::string> namespaces;
    auto listed = reader_->List(
        core::Background(),
        {.Namespace = ns,
         .Kind = "EndpointSlice",
         .APIVersion = "discovery.k8s.io/v1",
         .Query = {{"labelSelector", {"kubernetes.io/service-name=" + service}}}},
        [&](std::string_view item) -> std::optional<core::Error> {
          auto doc = decode::parse(item);
          if (!doc) return doc.error();
          std::string sliceNs, addressType;
          auto md = decode::member(*doc, "metadata", "", nlohmann::json::value_t::object);
          if (!md) return md.error();
          if (*md) {
            if (auto r = decode::text(**md, "namespace", "metadata", sliceNs); !r) return r.error();
          }
          if (auto r = decode::text(*doc, "addressType", "", addressType); !r) return r.error();
          struct endpoint {
            std::vector<std::string> addresses;
            // The defaults mean usable, so an endpoint without a conditions object passes the
            // filter below.
            bool notReady = false, terminating = false;
          };
          std::vector<endpoint> endpoints;
          auto eps = decode::member(*doc, "endpoints", "", nlohmann::json::value_t::array);
          if (!eps) return eps.error();
          if (*eps) {
            for (const auto& e : **eps) {
              endpoint one;
              if (!e.is_null()) {
                if (!e.is_object())
                  return core::Error(fmt::format("json: cannot unmarshal {} into endpoints of type object", e.type_name()));
                if (auto r = decode::textList(e, "addresses", "endpoints", one.addresses); !r) return r.error();
                auto cond = decode::member(e, "conditions", "endpoints", nlohmann::json::value_t::object);
                if (!cond) return cond.error();
                if (*cond) {
                  // Absent conditions count as ready and not terminating.
                  bool ready = true, terminating = false;
                  if (auto r = decode::boolean(**cond, "ready", "endpoints.conditions", ready); !r) return r.error();
                  if (auto r = decode::boolean(**cond, "terminating", "endpoints.conditions", terminating); !r)
                    return r.error();
                  one.notReady = !ready;
                  one.terminating = terminating;
                }
              }
              endpoints.push_back(std::move(one));
            }
          }
          auto ports = decodePorts(*doc, "");
          if (!ports) return ports.error();
          // Noted before the address type and port are checked, so a namespace whose slices yield
          // no target still counts towards the warning. The set also sorts the names and removes
          // duplicates for the log line.
          if (ns.empty()) namespaces.insert(sliceNs);
          if (addressType != "IPv4" && addressType != "IPv6") return std::nullopt;
          std::vector<port> numbered;
          for (const auto& p : *ports)
            if (p.number != 0) numbered.push_back(p);
          auto chosen = choosePort(numbered, portNumber, portName);
          if (!chosen) return std::nullopt;
          for (const auto& e : endpoints) {
            // An endpoint that is shutting down is left out even if it still reports ready.
            if (e.notReady || e.terminating) continue;
            for (const auto& a : e.addresses) out.push_back(hostPort(a, *chosen));
          }
          return std::nullopt;
        });
    if (!listed) {
      client::kubeLogger().Warn().Printf("failed to list EndpointSlice for service {} (namespace {}): {}",
                                         core::text::Quote(service), core::text::Quote(ns), listed.error().Message());
      // Targets gathered before the failure are dropped, so an empty list can mean a failed
      // listing as well as no endpoints.
      return {};
    }
    if (ns.empty() && namespaces.size() > 1)
      client::kubeLogger().Warn().Printf(
          "EndpointSlice LIST for service {} (no namespace specified) matched {} namespaces: [{}]. Set `endpointSlice "
          "= {}.<namespace>` to scope to one.",
          core::text::Quote(service), namespaces.size(), fmt::join(namespaces, " "), service);
    return out;
  }

 private:
  const std::shared_ptr<api::ReadClient> reader_;
};

// Joins both look-ups behind one interface by forwarding the calls; the two parts share one
// reader.
class kubeClient final : public prometheus::KubeClient {
 public:
  explicit kubeClient(std::shared_ptr<api::ReadClient> reader) : services_(reader), endpoints_(reader) {}
  std::string GetService(const std::string& service, const std::string& ns, int64_t port,
                         const std::string& portName) override {
    return services_.GetService(service, ns, port, portName);
  }
  std::vector<std::string> GetEndpoints(const std::string& service, const std::string& ns, int64_t port,
                                        const std::string& portName) override {
    return endpoints_.GetEndpoints(service, ns, port, portName);
  }

 private:
  listService services_;
  listEndpoint endpoints_;
};

}  // namespace

// The decoded bodies belong to the returned object, so callers gain from them by keeping one
// instance instead of making a new one per look-up.
std::shared_ptr<client::ListNamespace> NewListNamespace(std::shared_ptr<api::ReadClient> reader,
                                                        kube::MetadataConfig config, core::Duration cacheTTL) {
  return std::make_shared<listNamespace>(std::move(reader), std::move(config), cacheTTL);
}

std::shared_ptr<client::ListNode> NewListNode(std::shared_ptr<api::ReadClient> reader) {
  return std::make_shared<listNode>(std::move(reader));
}

std::shared_ptr<prometheus::ListService> NewListService(std::shared_ptr<api::ReadClient> reader) {
  return std::make_shared<listService>(std::move(reader));
}

std::shared_ptr<prometheus::ListEndpoint> NewListEndpoint(std::shared_ptr<api::ReadClient> reader) {
  return std::make_shared<listEndpoint>(std::move(reader));
}

std::shared_ptr<prometheus::KubeClient> NewKubeClient(std::shared_ptr<api::ReadClient> reader) {
  return std::make_shared<kubeClient>(std::move(reader));
}

}  // namespace quorvand::pipeline::input::kube::client::http
