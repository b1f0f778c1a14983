// httpx::Client: the agent's one HTTP client.
//
// New builds a client from options (options.h): one or several endpoints
// with fail-over, TLS with private roots and client certificates, proxies,
// timeouts, connection-pool sizes and an optional cap of connections per
// host. Do sends one ClientRequest with retries spaced at least 100 ms
// apart, fail-over to the next endpoint, one Retry-After wait on 429/503,
// optional gzip request bodies and refusal of redirects, and gives a
// ClientResponse (response.h) the caller must Close:
//
//   auto client = httpx::New({httpx::WithMultiURL(urls, ""), httpx::WithTimeout(30s)});
//   if (!client) return Fail(client.error());
//   httpx::ClientRequest req;
//   req.Context = ctx;
//   req.URL = httpx::ParseURL("/services/collector/event").value();
//   req.Body = std::make_shared<httpx::BytesReader>(std::move(payload));
//   req.Retry = 2;
//   auto resp = (*client)->Do(std::move(req));
//   if (!resp) return Fail(resp.error());   // a ResponseError for a non-2xx answer
//   (*resp)->Close();
//
// A client is safe to share between any number of tasks. Connections are
// kept and reused across calls; the client owns one I/O thread, joined when
// the client is destroyed (close every response first). Callbacks given in
// the options (VerifyConnection, the dial) run on whichever thread drives
// the transfers: never call the client from them. No URL reaches an
// error text or a log line except in its log form (url.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpx/body.h"
#include "core/httpx/header.h"
#include "core/httpx/message.h"
#include "core/httpx/options.h"
#include "core/httpx/response.h"
#include "core/httpx/url.h"

namespace quorvand::core::httpx {

// "refusing to follow a redirect on a request carrying a credential"; the
// error of a refused redirect is "<this> to <Location in log form> (HTTP 302)".
extern const Error ErrRedirectRefused;
// "httpx: NoClientTimeout requires a Context that can be cancelled".
extern const Error ErrNoClientTimeoutUncancellable;
// "no connection came free": with a cap of connections per host, every
// allowed connection stayed in use for the whole request timeout. The error
// Do returns reads "no connection came free: all 2 connections stayed in use
// for 30s", answers true to IsTimeout, and is retried without fail-over.
extern const Error ErrConnectionWait;

// How the last attempt of a call obtained its connection. Filled only when
// an on-request hook is set.
struct ConnInfo {
  bool Asked = false;
  bool Got = false;
  bool Reused = false;
  Duration Wait{};
};

struct ClientRequest {
  // Retries after the first attempt; negative counts as 0.
  int Retry = 0;
  // Request credentials, used when both are set.
  std::optional<std::string> BasicAuthUsername;
  std::optional<std::string> BasicAuthPassword;
  // A prepared request: sent as it is, without URL resolution.
  std::optional<Request> Raw;
  // Cancellation and clock of the call; absent: never cancelled, real clock.
  std::optional<core::Context> Context;
  // Headers added where the request has none of that name.
  Header Headers;
  // Empty: "POST" with a body, else "GET".
  std::string Method;
  // Resolved against the client's current endpoint.
  std::optional<httpx::URL> URL;
  // Rewound before each retry.
  std::shared_ptr<ReadSeeker> Body;
  // Return any answer without checking its status.
  bool SkipCheckStatus = false;
  // Send without the overall request timeout; needs a cancellable Context.
  bool NoClientTimeout = false;
  // Return a 429 or 503 at once instead of waiting its "Retry-After": for a
  // caller that paces its requests itself (RetryAfterOf reads the wait).
  bool NoRetryAfterWait = false;
  // Handed untouched to the on-request hook.
  std::map<std::string, std::string> Labels;
};

// What the on-request hook learns of one call.
struct RequestInfo {
  std::string Method;
  std::optional<httpx::URL> URL;
  int StatusCode = 0;
  std::optional<Error> Err;
  Duration Elapsed{};
  int Retries = 0;
  ConnInfo Conn;
  std::map<std::string, std::string> Labels;
};

class ClientBase {
 public:
  virtual ~ClientBase() = default;
  // Sends req with retries and fail-over. Success: a response the caller
  // must Close. Failure: the error (with a ResponseError detail for a
  // non-2xx answer). Under SkipCheckStatus every received answer is a
  // success.
  virtual Result<std::unique_ptr<ClientResponse>> Do(ClientRequest req) = 0;
};

class Client : public ClientBase {
 public:
  // u resolved against the current endpoint, as Do resolves a request URL.
  virtual std::optional<httpx::URL> ResolveURL(const std::optional<httpx::URL>& u) = 0;
  // Replaces the on-request hook (an empty function switches it off);
  // calls already running keep the hook they read.
  virtual void SetOnRequest(OnRequestFunc hook) = 0;
};

// Builds a client. Defaults of zero fields: request timeout 30 s, idle
// timeout twice the request timeout, keep-alive twenty times the idle
// timeout, 10 idle connections, 2 per host, no cap, dial and TLS handshake
// timeouts 10 s. Fails with the TLS, client-certificate, endpoint and proxy
// errors; contacts nothing.
Result<std::unique_ptr<Client>> New(const std::vector<Option>& options);

// The configuration a client was built with, defaults filled (for tests
// and diagnostics).
const Config& ConfigOf(const Client& client);

// The most of a "Retry-After" that is waited: a server that asks for more
// is asked again after this long.
inline constexpr Duration kRetryAfterCap = std::chrono::seconds(30);

// The wait a 429 or 503 answer asked for in its "Retry-After" (seconds or
// an HTTP date, at most kRetryAfterCap), read at now; nullopt for other
// errors and values that do not parse.
std::optional<Duration> RetryAfterOf(const Error& err, WallTime now);

}  // namespace quorvand::core::httpx
