// api::Client: the agent's client of the Kubernetes API of the cluster it
// runs in, and api::ReadClient, a reader with a response cache in front.
//
//   auto c = api::NewInClusterClient(cfg);   // server from KUBERNETES_SERVICE_HOST/_PORT,
//   if (!c) return c.error();                // service-account token and CA
//   nlohmann::json pod;
//   (*c)->GetItem(ctx, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "web-0"}, pod);
//   auto reader = api::WithCache(*c, 30s);   // GETs within 30 s served from memory
//
// Every request carries the bearer token (a fixed one, or the token file
// re-read at most once a minute), the impersonation headers when a user is
// configured, and is counted in the client's request metrics. Clients and
// readers are shared by any number of tasks; a client has no task of its
// own (a reader's cache has a sweeper, stopped by the reader's Close).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/kubernetes/api/config.h"
#include "core/kubernetes/api/list_client.h"

namespace quorvand::core::kubernetes::api {

inline constexpr std::string_view kServiceAccountTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr std::string_view kServiceAccountCAPath = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

class ReadClient {
 public:
  virtual ~ReadClient() = default;
  virtual Result<void> Close() = 0;
  virtual Result<void> GetItem(const Context& ctx, const GetItemRequest& req, nlohmann::json& dest) = 0;
  // The same object's body, undecoded and shared: a caching reader hands
  // out the same bytes for as long as its entry lives, so a caller may keep
  // what it decodes from them by the pointer. When the decode fails, GetItem
  // gives the reader's own answer (a cached body is fetched again). The
  // default re-encodes what GetItem decoded.
  virtual Result<std::shared_ptr<const std::string>> GetItemBody(const Context& ctx, const GetItemRequest& req);
  virtual Result<std::string> List(const Context& ctx, const ListRequest& req, const ItemFunc& fn) = 0;
  // The list-then-watch stream of req (smart_watch.h); never fails here.
  virtual std::unique_ptr<WatchResponse> Watch(const Context& ctx, const WatchRequest& req) = 0;
};

class Client : public ReadClient {
 public:
  virtual std::pair<std::string, bool> Plural(const Context& ctx, std::string_view apiVersion,
                                              std::string_view kind) = 0;
  // The configuration in use, defaults applied.
  virtual const Config& Configuration() const = 0;
  // The list client behind it (for the watch engine and cache-fronted readers).
  virtual const std::shared_ptr<listClient>& lists() const = 0;
};

// The client of the cluster the process runs in (see the file comment).
// Fails with "kubernetes/api: unable to load in-cluster configuration,
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined", the
// Config.Validate texts, and the HTTP client's errors. clock times the token
// file's re-reads, discovery and caches.
Result<std::shared_ptr<Client>> NewInClusterClient(Config cfg, Clock& clock = RealClock());

// The impersonation headers of cfg: Impersonate-User and one Impersonate-Group
// per group; nothing when no user is configured.
httpx::BeforeSendFunc NewBeforeSendHook(const Config& cfg);

// A reader whose GETs and LISTs may be answered from a memory cache of its
// own (entries at most ttl old; GETs use ttl by default). Another
// implementation of Client is returned as it is; null gives null.
std::shared_ptr<ReadClient> WithCache(const std::shared_ptr<Client>& c, Duration ttl);

}  // namespace quorvand::core::kubernetes::api
