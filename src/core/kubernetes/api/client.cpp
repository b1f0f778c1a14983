/*
 * Builds the HTTP stack of a Kubernetes client and forwards the calls made on it to a listClient.
 * NewInClusterClient completes and checks the configuration, then newClient wires the parts: a
 * request goes from the listClient to authClient, which sets the Authorization header, and on to
 * the httpx client, whose before-send hook adds the impersonation headers. The listClient borrows
 * that front by reference, so shared ownership of transport is what keeps it valid. WithCache puts
 * a second listClient over the same client, differing in its Config, which names a cache and its
 * TTL.
 */
#include "core/kubernetes/api/client.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/filecontent/filecontent.h"
#include "core/text/text.h"

namespace quorvand::core::kubernetes::api {

namespace {

constexpr Duration kTokenTTL = std::chrono::seconds(60);
constexpr Duration kKeepAlive = std::chrono::seconds(30);

// Sets the Authorization header of every call before the HTTP client sees
// it, so that a token unfit for a header fails the call instead of being sent.
class authClient final : public httpx::ClientBase {
 public:
  // With neither a token nor a path, fixed_ and reader_ both stay unset and Do leaves the headers
  // as they came, which suits a client identified by its TLS certificate.
  authClient(httpx::Client& inner, const Config& cfg, Clock& clock) : inner_(inner), path_(cfg.BearerTokenPath) {
    if (cfg.BearerToken) {
      fixed_ = "Bearer " + *cfg.BearerToken;
    } else if (!cfg.BearerTokenPath.empty()) {
      reader_ = filecontent::NewReader(cfg.BearerTokenPath, kTokenTTL, clock);
    }
  }

  Result<std::unique_ptr<httpx::ClientResponse>> Do(httpx::ClientRequest req) override {
    if (fixed_) {
      req.Headers.Set("Authorization", *fixed_);
    } else if (reader_) {
      // The reader is asked on every call, so a rotated file takes effect without a new client. A
      // refused token returns here, before inner_ is reached.
      auto header = bearerFromFile(reader_->GetContent());
      if (!header) return Fail(header.error());
      req.Headers.Set("Authorization", *header);
    }
    return inner_.Do(std::move(req));
  }

 private:
  // The file's token without the line end and blanks editors and secret
  // mounts leave behind; a control byte left inside would corrupt the
  // request head, so such a token is refused.
  Result<std::string> bearerFromFile(std::string token) const {
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
      token.pop_back();
    // The bytes must be unsigned: where char is signed, 0xC3 would be negative, fall below 0x20
    // and be refused as a control byte.
    for (unsigned char c : token)
      if (c < 0x20 || c == 0x7f)
        return Fail(fmt::format("kubernetes/api: the token in {} holds a control character", text::Quote(path_)));
    return "Bearer " + token;
  }

  httpx::Client& inner_;
  std::string path_;
  std::optional<std::string> fixed_;
  std::unique_ptr<filecontent::Reader> reader_;
};

// The HTTP client and its authenticating front, shared by the client and
// every list client made from it (watch responses outlive the client).
struct transport {
  std::unique_ptr<httpx::Client> http;
  std::unique_ptr<authClient> auth;  // refers to http: released first
};

class client final : public Client {
 public:
  client(std::shared_ptr<transport> t, std::shared_ptr<listClient> lc) : transport_(std::move(t)), lists_(std::move(lc)) {}
  // A client of httpx::New cannot be closed: nothing to do.
  Result<void> Close() override { return Ok(); }
  Result<void> GetItem(const Context& ctx, const GetItemRequest& req, nlohmann::json& dest) override {
    return lists_->GetItem(ctx, req, dest);
  }
  Result<std::shared_ptr<const std::string>> GetItemBody(const Context& ctx, const GetItemRequest& req) override {
    return lists_->GetItemBody(ctx, req);
  }
  Result<std::string> List(const Context& ctx, const ListRequest& req, const ItemFunc& fn) override {
    return lists_->List(ctx, req, fn);
  }
  std::unique_ptr<WatchResponse> Watch(const Context& ctx, const WatchRequest& req) override {
    return lists_->Watch(ctx, req);
  }
  std::pair<std::string, bool> Plural(const Context& ctx, std::string_view apiVersion, std::string_view kind) override {
    return lists_->Plural(ctx, apiVersion, kind);
  }
  const Config& Configuration() const override { return lists_->conf(); }
  const std::shared_ptr<listClient>& lists() const override { return lists_; }

 private:
  // Not called through here: it owns the HTTP client that lists_ sends with, and being declared
  // first it is released after lists_.
  std::shared_ptr<transport> transport_;
  std::shared_ptr<listClient> lists_;
};

class withCacheReadClient final : public ReadClient {
 public:
  withCacheReadClient(std::shared_ptr<Client> wrapped, std::shared_ptr<listClient> lc, std::shared_ptr<Cache> cache)
      : wrapped_(std::move(wrapped)), lists_(std::move(lc)), cache_(std::move(cache)) {}
  // Closes the cache and nothing else; the wrapped client stays usable for its other owners.
  Result<void> Close() override { return cache_->Close(); }
  Result<void> GetItem(const Context& ctx, const GetItemRequest& req, nlohmann::json& dest) override {
    return lists_->GetItem(ctx, req, dest);
  }
  Result<std::shared_ptr<const std::string>> GetItemBody(const Context& ctx, const GetItemRequest& req) override {
    return lists_->GetItemBody(ctx, req);
  }
  Result<std::string> List(const Context& ctx, const ListRequest& req, const ItemFunc& fn) override {
    return lists_->List(ctx, req, fn);
  }
  std::unique_ptr<WatchResponse> Watch(const Context& ctx, const WatchRequest& req) override {
    return lists_->Watch(ctx, req);
  }

 private:
  std::shared_ptr<Client> wrapped_;  // keeps the HTTP client alive
  std::shared_ptr<listClient> lists_;
  std::shared_ptr<Cache> cache_;
};

// An unset variable and an empty one both give "", so callers test with empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Expects cfg with its defaults applied and already validated; what can still fail here is parsing
// the URL and making the HTTP client.
Result<std::shared_ptr<Client>> newClient(const Config& cfg, Clock& clock) {
  auto url = httpx::ParseURL(cfg.ServerURL);
  if (!url) return Fail(url.error());
  auto m = newListClientMetrics(cfg.MetricsPrefix);
  httpx::Header headers;
  headers.Set("User-Agent", cfg.UserAgent);
  headers.Set("Accept-Encoding", "gzip");
  httpx::OnRequestFunc hook = [m](const httpx::RequestInfo& i) { m->onHTTPRequest(i); };
  if (cfg.OnRequest) {
    // Replaces the plain hook by one that counts the request first and then calls the configured
    // function; both are captured by value and so live as long as the hook.
    hook = [m, user = cfg.OnRequest](const httpx::RequestInfo& i) {
      m->onHTTPRequest(i);
      user(i);
    };
  }
  auto http = httpx::New({httpx::WithURL(*url), httpx::WithHeaders(headers), httpx::WithTimeout(cfg.RequestTimeout),
                          httpx::WithKeepAlive(kKeepAlive), httpx::WithBeforeSend(NewBeforeSendHook(cfg)),
                          httpx::WithTLS(cfg.TLS), httpx::WithOnRequest(hook)});
  if (!http) return Fail(http.error());
  auto t = std::make_shared<transport>();
  t->http = std::move(*http);
  // authClient keeps a reference to *t->http, so http has to be in place first. Moving t later is
  // harmless, because the objects stay where they are on the heap.
  t->auth = std::make_unique<authClient>(*t->http, cfg, clock);
  auto lc = newListClientWithMetrics(*t->auth, cfg, m, clock);
  // lc received auth as a bare reference; its share of t keeps the connection usable after the
  // client object is gone.
  lc->keepAlive(t);
  return std::shared_ptr<Client>(std::make_shared<client>(std::move(t), std::move(lc)));
}

}  // namespace

// Every call builds a new string, so with this default the pointers of two calls differ even when
// the object has not changed.
Result<std::shared_ptr<const std::string>> ReadClient::GetItemBody(const Context& ctx, const GetItemRequest& req) {
  nlohmann::json doc;
  if (auto got = GetItem(ctx, req, doc); !got) return Fail(got.error());
  return std::make_shared<const std::string>(doc.dump());
}

httpx::BeforeSendFunc NewBeforeSendHook(const Config& cfg) {
  // Groups without a user are dropped: the hook then does nothing.
  if (cfg.ImpersonateUser.empty()) return [](httpx::Request&) {};
  return [user = cfg.ImpersonateUser, groups = cfg.ImpersonateGroups](httpx::Request& r) {
    r.Headers.Set("Impersonate-User", user);
    // Add appends, so groups already present are removed first; {"g1", "g2"} then gives exactly
    // two Impersonate-Group headers.
    r.Headers.Del("Impersonate-Group");
    for (const auto& g : groups) r.Headers.Add("Impersonate-Group", g);
  };
}

Result<std::shared_ptr<Client>> NewInClusterClient(Config cfg, Clock& clock) {
  if (cfg.ServerURL.empty()) {
    std::string host = env("KUBERNETES_SERVICE_HOST"), port = env("KUBERNETES_SERVICE_PORT");
    if (host.empty() || port.empty())
      return Fail(
          "kubernetes/api: unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
          "KUBERNETES_SERVICE_PORT must be defined");
    cfg.ServerURL = host.find(':') != std::string::npos ? "https://[" + host + "]:" + port : "https://" + host + ":" + port;
  }
  // Filled in even when BearerToken is set; authClient looks at the fixed token first, so the file
  // is then not read.
  if (cfg.BearerTokenPath.empty()) cfg.BearerTokenPath = kServiceAccountTokenPath;
  if (cfg.TLS.CAPath.empty()) cfg.TLS.CAPath = kServiceAccountCAPath;
  // Defaults come before the check so that a bound given alone is compared with the other's
  // default: a minimum backoff of 60 s fails against the default maximum of 30 s.
  cfg.ApplyDefaults();
  if (auto err = cfg.Validate()) return Fail(*err);
  return newClient(cfg, clock);
}

std::shared_ptr<ReadClient> WithCache(const std::shared_ptr<Client>& c, Duration ttl) {
  if (!c) return nullptr;
  // A foreign implementation comes back without a cache, and Close on the result is then that
  // client's own Close.
  if (dynamic_cast<client*>(c.get()) == nullptr) return c;
  // The TTL doubles as the maximum age of the entries, and the zero interval derives the sweep
  // from it: a TTL of 1 min is swept every 15 s.
  auto cache = NewMemoryCache(0, ttl, Duration::zero());
  // A copy, so the cache set below is seen by the reader's list client and not by c, whose calls
  // still go to the server.
  Config conf = c->Configuration();
  conf.Cache = cache;
  conf.DefaultCacheTTL = ttl;
  return std::make_shared<withCacheReadClient>(c, c->lists()->shared(std::move(conf)), cache);
}

}  // namespace quorvand::core::kubernetes::api
